// The library's own messages: every format begins with "[%s]" and the name of the function
// that logs, and goes to the default logger with the tag of its level.
#pragma once

#include "veriviri/log.h"

#define VV_LOG_TRC(...) qz_log(nullptr, QZ_LOG_TRACE, "TRC", __VA_ARGS__)
#define VV_LOG_DBG(...) qz_log(nullptr, QZ_LOG_DEBUG, "DBG", __VA_ARGS__)
#define VV_LOG_INF(...) qz_log(nullptr, QZ_LOG_INFO, "INF", __VA_ARGS__)
#define VV_LOG_WRN(...) qz_log(nullptr, QZ_LOG_WARN, "WRN", __VA_ARGS__)
#define VV_LOG_ERR(...) qz_log(nullptr, QZ_LOG_ERROR, "ERR", __VA_ARGS__)

namespace veriviri {

// Where the library cannot go on without memory it was promised (a frame ring, a driver's
// state): logs "[func] malloc failed" and ends the process with exit code -3.
[[noreturn]] void exit_out_of_memory(const char *func);

}  // namespace veriviri
