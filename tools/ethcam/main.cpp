// veriviri-ethcam: one emulated Ethernet camera on this machine's sockets until Ctrl+C.
//   veriviri-ethcam [--ip 127.0.0.1] [--port 10000] [--id N] [--fps 30] [--refuse-login]
// Try it on loopback only: discovery answers whoever broadcasts on the port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ethcam.h"

namespace {
// Written only by the signal handlers below; a volatile sig_atomic_t is the type a handler may
// store to, and the main thread polls it.
volatile std::sig_atomic_t g_stop = 0;
}

int main(int argc, char **argv) {
  veriviri::ethcam::Config cfg;
  uint32_t fps = 30;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // v only tells whether a value follows; each option that takes one reads argv[++i], so the
    // loop skips that value.
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--ip" && v) cfg.ip = argv[++i];
    else if (a == "--port" && v) cfg.discovery_port = static_cast<uint16_t>(std::atoi(argv[++i]));
    else if (a == "--id" && v) cfg.device_id = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
    else if (a == "--fps" && v) fps = static_cast<uint32_t>(std::atoi(argv[++i]));
    else if (a == "--refuse-login") cfg.refuse_login = true;
    else {
      std::fprintf(stderr,
                   "usage: %s [--ip A] [--port P] [--id N] [--fps F] [--refuse-login]\n", argv[0]);
      return 2;
    }
  }
  veriviri::ethcam::Camera cam(cfg);
  // Parameter 12 takes the rate as four little-endian bytes, keeping only the low 16 bits of fps:
  // 30 gives {30, 0, 0, 0}, 300 gives {44, 1, 0, 0}.
  uint8_t rate[4] = {static_cast<uint8_t>(fps), static_cast<uint8_t>(fps >> 8), 0, 0};
  cam.model().set_param(12, rate, 4);
  if (!cam.start()) return 1;
  std::printf("ethcam: id %u (0x%x) at %s, discovery port %u; Ctrl+C stops\n", cfg.device_id,
              cfg.device_id, cfg.ip.c_str(), cfg.discovery_port);
  std::fflush(stdout);
  // The handlers are installed only after start succeeds; the 100 ms poll means a stop can take
  // that long to be noticed.
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cam.stop();
  return 0;
}
