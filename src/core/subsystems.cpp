// What tovix_init starts after the logger and tovix_uninit stops before it.
#include <cstdlib>

#include "core/lifecycle.h"

namespace veriviri {

void lifecycle_start_subsystems() {}

void lifecycle_stop_subsystems() {
  std::free(g_lib.telemetry_ctx);
  g_lib.telemetry_ctx = nullptr;
}

void lifecycle_set_transport_debug(uint32_t) {}

}  // namespace veriviri
