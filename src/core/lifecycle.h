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

// Subsystems started and stopped with the library (transports, shared colour map, telemetry).
void lifecycle_start_subsystems();
void lifecycle_stop_subsystems();
void lifecycle_set_transport_debug(uint32_t level);

// The shared colour map (30000 entries) used by the image converters and coloured point clouds.
// Valid between tovix_init and tovix_uninit; it has no lock (see qz_cmap_t).
qz_cmap_t *shared_cmap();

}  // namespace veriviri
