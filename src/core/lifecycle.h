// Process-wide state of the library, owned by the lifecycle functions.
#pragma once

#include <cstdint>

#include "veriviri/cmap.h"
#include "veriviri/log.h"

namespace veriviri {

// Palette entries of the shared colour map.
constexpr int32_t kSharedCmapEntries = 30000;

struct LibraryState {
  bool inited = false;
  qz_log_t *logger = nullptr;   // always the default logger once started
  char path_prefix[4096] = {};  // prefix of per-device files, NUL-terminated (a path limit)
  qz_cmap_t cmap = {};          // shared colour map; exists while the library is started
  bool subsystems_started = false;  // transports and colour map are up (not after a logger failure)
  void *telemetry_ctx = nullptr;  // telemetry backend context; never set by the library
};

extern LibraryState g_lib;

// The library's own state around tovix_init and tovix_uninit, which start and stop the layers
// above it. Begin sets the path prefix and starts the logger: false when the library was
// started already or the logger failed (nothing else may start then). End clears the state and
// the telemetry context: false when the library was not started. The log closes last.
bool lifecycle_begin(const char *log_fname);
bool lifecycle_end();
void lifecycle_close_log();
// Console and file levels of the library's logger.
void lifecycle_log_cfg(uint32_t console_level, uint32_t file_level);

// The shared colour map (30000 entries) used by the image converters and coloured point clouds.
// Valid between tovix_init and tovix_uninit; it has no lock (see qz_cmap_t).
qz_cmap_t *shared_cmap();

}  // namespace veriviri
