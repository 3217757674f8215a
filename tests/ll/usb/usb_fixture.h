// A started library with its log in a file of the test's own, an emulated USB bus with one
// camera model, and helpers to open the camera through the transport or as a device.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "camsim.h"
#include "ll/usb/usb_ll.h"
#include "support/test_util.h"
#include "usbcam.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/ll.h"
#include "veriviri/log.h"

namespace usbtest {

using veriviri::camsim::Camera;
using veriviri::usbcam::DeviceOptions;
using veriviri::usbcam::UsbBus;
using veriviri::usbcam::UsbDevice;

// Polls `cond` every millisecond for up to `ms`.
inline bool eventually(const std::function<bool()> &cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class UsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!UsbBus::preloaded()) GTEST_SKIP() << "needs umockdev's preload (run_emulated.sh)";
    log_path_ = veriviri::test::temp_path("usb.log");
    std::remove(log_path_.c_str());
    data_dir_ = veriviri::test::temp_path("usbdata") + "/";
    mkdir(data_dir_.c_str(), 0755);
    tovix_init(log_path_.c_str());
    // Console silent, every level to the file, libusb's own tracing off.
    tovix_log_cfg(5, 0, 5);
    tovix_path_cfg(data_dir_.c_str());
    bus_ = std::make_unique<UsbBus>();
  }
  void TearDown() override {
    if (!UsbBus::preloaded()) return;
    if (info_.priv != nullptr) tovix_ll_dev_close(&info_);
    // libusb contexts end with the devices; only then may the emulated bus go.
    bus_.reset();
    tovix_path_cfg("");
    tovix_uninit();
    std::remove(log_path_.c_str());
    rmdir(data_dir_.c_str());  // empty unless a test left files behind on purpose
  }

  // Adds the camera model `cam` (default: the fixture's) with `opt`.
  UsbDevice &add(const DeviceOptions &opt = DeviceOptions(), Camera *cam = nullptr) {
    return bus_->add(cam != nullptr ? cam : &cam_, opt);
  }

  // Opens the first camera through the transport dispatch into info_.
  bool open_ll() {
    info_ = tovix_dev_info_t{};
    info_.type = TOVIX_LL_TYPE_ANY;
    return tovix_ll_dev_open(&info_) != nullptr;
  }

  std::string log() const {
    std::fflush(qz_log_default()->fp);
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool logged(const std::string &needle) const { return log().find(needle) != std::string::npos; }

  Camera cam_;
  std::unique_ptr<UsbBus> bus_;
  tovix_dev_info_t info_{};
  std::string log_path_, data_dir_;
};

}  // namespace usbtest
