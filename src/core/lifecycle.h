// Process-wide state of the library, owned by the lifecycle functions.
#pragma once

#include <cstdint>

#include "veriviri/log.h"

namespace veriviri {

struct LibraryState {
  bool inited = false;
  qz_log_t *logger = nullptr;   // always the default logger once started
  char path_prefix[256] = {};   // prefix of per-device files, NUL-terminated
  void *telemetry_ctx = nullptr;  // telemetry backend context; never set by the library
};

extern LibraryState g_lib;

// Subsystems started and stopped with the library (transports, shared colour map, telemetry).
void lifecycle_start_subsystems();
void lifecycle_stop_subsystems();
void lifecycle_set_transport_debug(uint32_t level);

}  // namespace veriviri
