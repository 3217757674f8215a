// What tovix_init starts after the logger and tovix_uninit stops before it.
#include <cstdlib>

#include "core/lifecycle.h"
#include "veriviri/cmap.h"
#include "veriviri/ll.h"

namespace veriviri {

void lifecycle_start_subsystems() {
  // A failed transport start is logged by the dispatch; the library runs with what started.
  tovix_ll_init();
  qz_cmap_init(&g_lib.cmap, kSharedCmapEntries);
  g_lib.subsystems_started = true;
  // Telemetry: no backend is attached, so its context stays null.
}

void lifecycle_stop_subsystems() {
  std::free(g_lib.telemetry_ctx);
  g_lib.telemetry_ctx = nullptr;
  // After a logger failure at start nothing else was started, so there is nothing to stop.
  if (!g_lib.subsystems_started) return;
  g_lib.subsystems_started = false;
  qz_cmap_uninit(&g_lib.cmap);
  tovix_ll_uninit();
}

void lifecycle_set_transport_debug(uint32_t level) { tovix_ll_set_debug(level); }

qz_cmap_t *shared_cmap() { return &g_lib.cmap; }

}  // namespace veriviri
