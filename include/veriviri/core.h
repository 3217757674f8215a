/* Library lifecycle, the path prefix of per-device files, and the capture error names.
 * tovix_init, tovix_uninit and tovix_path_cfg touch process-wide state without a lock: call
 * them from one thread, before opening devices and after closing them. */
#ifndef VERIVIRI_CORE_H
#define VERIVIRI_CORE_H

#include <stdbool.h>
#include <stdint.h>

#include "export.h"

VERIVIRI_BEGIN_DECLS

/* Capture error codes, handed to the error callback and returned by frame retrieval. */
#define TOVIX_ERR_CAP_FRAME_DISCARD 3
#define TOVIX_ERR_CAP_WRONG_STATE (-2)
#define TOVIX_ERR_CAP_CANCEL (-3)
#define TOVIX_ERR_CAP_TIMEOUT (-5)
#define TOVIX_ERR_CAP_STALL (-7)
#define TOVIX_ERR_CAP_ERROR (-8)
#define TOVIX_ERR_CAP_EOF (-9)
#define TOVIX_ERR_CAP_UNKNOWN (-10)

/* The library's version string, e.g. "0.1.0" (same as VERIVIRI_VERSION_STRING at build). */
VERIVIRI_EXPORT const char *tovix_version(void);

/* Starts the library: logger, transports, shared colour map. `log_fname` is the log file path,
 * "" for console only, or NULL for "tovix_YYYYMMDD.log" in the current directory.
 * Calls after the first (until tovix_uninit) return at once. */
VERIVIRI_EXPORT void tovix_init(const char *log_fname);
/* Stops the library. Open devices are not closed: close them first. */
VERIVIRI_EXPORT void tovix_uninit(void);
/* Console level (no flush), file level (flush every line) and transport debug level. */
VERIVIRI_EXPORT void tovix_log_cfg(uint32_t console_level, uint32_t file_level,
                                   uint32_t transport_level);
/* Stores the prefix of per-device files (used verbatim: end it with a separator to name a
 * directory) and creates its directories. 0 when the directory exists or was made, -1 if not.
 * A prefix of 4096 characters or more is refused (-1, logged) and the stored one stays. */
VERIVIRI_EXPORT int tovix_path_cfg(const char *prefix);
/* The stored prefix; valid until the next tovix_path_cfg. */
VERIVIRI_EXPORT const char *tovix_path_get(void);
/* Name of a capture error code ("OK", "TOVIX_ERR_CAP_TIMEOUT", ... or "**UNKNOWN**"). */
VERIVIRI_EXPORT const char *tovix_error_name(int code);

VERIVIRI_END_DECLS

#endif
