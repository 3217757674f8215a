// veriviri-usbcam: an emulated USB camera for trying the library and the command without
// hardware. Run under umockdev's preload; the command after "--" runs as a child process that
// sees the emulated camera, and its exit status is returned.
//
//   umockdev-wrapper veriviri-usbcam [--zip] [--fps N] [--refuse STEP] -- veriviri list
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "usbcam.h"

extern char **environ;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: umockdev-wrapper veriviri-usbcam [--zip] [--fps N] [--refuse STEP] -- "
               "COMMAND [ARGS...]\n"
               "  --zip          serve the calibration package as a zip archive\n"
               "  --fps N        pace the raw stream at N frames per second (default 30)\n"
               "  --refuse STEP  refuse data transfers at STEP: begin, erase or packet\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  bool zip = false;
  unsigned fps = 30;
  auto fault = veriviri::camsim::TransferFault::kNone;
  int i = 1;
  for (; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      ++i;
      break;
    }
    if (std::strcmp(argv[i], "--zip") == 0) {
      zip = true;
    } else if (std::strcmp(argv[i], "--fps") == 0 && i + 1 < argc) {
      fps = unsigned(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--refuse") == 0 && i + 1 < argc) {
      const std::string step = argv[++i];
      using veriviri::camsim::TransferFault;
      if (step == "begin") {
        fault = TransferFault::kRefuseBegin;
      } else if (step == "erase") {
        fault = TransferFault::kEraseFailed;
      } else if (step == "packet") {
        fault = TransferFault::kNackChunk;
      } else {
        return usage();
      }
    } else {
      return usage();
    }
  }
  if (i >= argc) return usage();
  if (!veriviri::usbcam::UsbBus::preloaded()) {
    std::fprintf(stderr, "veriviri-usbcam: run me under umockdev-wrapper\n");
    return 2;
  }
  veriviri::camsim::Camera cam;
  if (zip) cam.set_calib_package(cam.build_calib_package(true));
  cam.set_transfer_fault(fault);
  veriviri::usbcam::DeviceOptions opt;
  opt.fps = fps;
  veriviri::usbcam::UsbBus bus;
  bus.add(&cam, opt);

  // The child inherits $UMOCKDEV_DIR (set by the bus) and the preload, so it sees the camera.
  pid_t pid;
  if (posix_spawnp(&pid, argv[i], nullptr, nullptr, argv + i, environ) != 0) {
    std::fprintf(stderr, "veriviri-usbcam: cannot run %s\n", argv[i]);
    return 127;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
