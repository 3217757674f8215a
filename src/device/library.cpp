// Library start and stop: the core's state and logger first, then the transports and the shared
// colour map; stopped in the reverse order.
#include <cstdint>

#include "core/lifecycle.h"
#include "veriviri/cmap.h"
#include "veriviri/core.h"
#include "veriviri/ll.h"

using veriviri::g_lib;

extern "C" {

void tovix_init(const char *log_fname) {
  if (!veriviri::lifecycle_begin(log_fname)) return;
  // A failed transport start is logged by the dispatch; the library runs with what started.
  tovix_ll_init();
  qz_cmap_init(&g_lib.cmap, veriviri::kSharedCmapEntries);
  g_lib.subsystems_started = true;
  // Telemetry: no backend is attached, so its context stays null.
}

void tovix_uninit(void) {
  if (!veriviri::lifecycle_end()) return;
  // After a logger failure at start nothing else was started, so there is nothing to stop.
  if (g_lib.subsystems_started) {
    g_lib.subsystems_started = false;
    qz_cmap_uninit(&g_lib.cmap);
    tovix_ll_uninit();
  }
  veriviri::lifecycle_close_log();
}

void tovix_log_cfg(uint32_t console_level, uint32_t file_level, uint32_t transport_level) {
  veriviri::lifecycle_log_cfg(console_level, file_level);
  tovix_ll_set_debug(transport_level);
}

}  // extern "C"
