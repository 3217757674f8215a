// Shared pieces of the EPC driver tests: an EPC camera opened through the in-process fake
// transport, scenes for the virtual sensor and decoding helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "../capture/fake_camera.h"
#include "drv/epc/epc_priv.h"
#include "veriviri/core.h"
#include "drv_test_frames.h"
#include "vsensor.h"

namespace epctest {

using veriviri::epc_priv_t;

// A per-process parameter directory holding no calibration or lens file, so each camera starts
// uncalibrated with the lens defaults.
inline std::string empty_param_dir() {
  const std::string dir = ::testing::TempDir() + "epc_params_" + std::to_string(getpid()) + "/";
  mkdir(dir.c_str(), 0755);
  return dir;
}

// One open EPC camera. The library must be started (fake::TestLog) before and stopped after.
class EpcCamera : public drvtest::RowFrames {
 public:
  EpcCamera(uint8_t bus, const std::string &product = "QZ-E1-X", uint32_t sensor_mode = 0)
      : cam_(bus) {
    cam_.product = product;
    cam_.regs[{1, 0x12}] = sensor_mode;
    EXPECT_NE(fake::open_camera(cam_, &dev_), nullptr);
    drv_ = dev_.ctx != nullptr ? dev_.ctx->drv : nullptr;
  }
  ~EpcCamera() {
    if (dev_.ctx != nullptr) tovix_dev_close(&dev_);
  }
  EpcCamera(const EpcCamera &) = delete;
  EpcCamera &operator=(const EpcCamera &) = delete;

  tovix_dev_t *dev() { return &dev_; }
  tovix_drv_t *drv() { return drv_; }
  epc_priv_t *priv() { return static_cast<epc_priv_t *>(drv_->priv); }
  fake::Camera &cam() { return cam_; }

  // Writes a uint32 device parameter through the library (its notification follows).
  bool set_param_u32(uint32_t id, uint32_t v) {
    tovix_param_item_t item{};
    item.item_id = id;
    item.val_len = 4;
    std::memcpy(item.val, &v, 4);
    return tovix_param_batch_set(&dev_, &item, 1);
  }
  bool set_freq(uint32_t hz) { return set_param_u32(PARAM_MOD_FREQ, hz); }

 private:
  fake::Camera cam_;
  tovix_dev_t dev_{};
};

// A scene with its own storage.
struct Scene {
  uint32_t w, h;
  std::vector<uint16_t> dist, amp;
  std::vector<uint8_t> state;
  Scene(uint32_t width, uint32_t height, uint16_t d = 1000, uint16_t a = 500)
      : w(width), h(height), dist(size_t(width) * height, d), amp(size_t(width) * height, a),
        state(size_t(width) * height, VS_PIX_OK) {}
  uint16_t &d(uint32_t x, uint32_t y) { return dist[size_t(y) * w + x]; }
  uint16_t &a(uint32_t x, uint32_t y) { return amp[size_t(y) * w + x]; }
  vs_scene_t view() const { return {w, h, dist.data(), amp.data(), state.data()}; }
};

// The library with a test log and an empty parameter directory.
class EpcTest : public ::testing::Test {
 protected:
  explicit EpcTest(const std::string &name) : log_(name) { tovix_path_cfg(empty_param_dir().c_str()); }
  fake::TestLog log_;
};

}  // namespace epctest
