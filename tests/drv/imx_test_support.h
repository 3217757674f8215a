// Shared pieces of the IMX driver tests: an IMX driver row started on a device without a
// transport (parameter access fails, everything else works), frames of the virtual sensor
// and error figures against the scene.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drv/drv_internal.h"
#include "drv/imx/imx_priv.h"
#include "veriviri/core.h"
#include "drv_test_frames.h"
#include "vsensor.h"

namespace imxtest {

using veriviri::imx_priv_t;

constexpr uint32_t kW = 640, kH = 480;

// One IMX driver row bound to a device record of its own.
class ImxDev : public drvtest::RowFrames {
 public:
  ImxDev() {
    const char product[] = "ABC-S1-1";
    std::memcpy(dev_.product, product, sizeof(product));
    drv_ = veriviri::drv_instance_create(tovix_drv_find(&dev_), &dev_);
    EXPECT_TRUE(veriviri::drv_instance_init(drv_, &dev_));
  }
  ~ImxDev() { veriviri::drv_instance_destroy(drv_); }
  ImxDev(const ImxDev &) = delete;
  ImxDev &operator=(const ImxDev &) = delete;

  tovix_drv_t *drv() { return drv_; }
  imx_priv_t *p() { return veriviri::imx_priv(drv_); }
  void set_freq(uint32_t f0, uint32_t f1 = 0) { drv_->ops->on_update_mod_freq(drv_, f0, f1, 0); }
  bool filter(uint32_t id, bool on, const tovix_filter_param_t *param = nullptr) {
    return on ? drv_->ops->filter_enable(drv_, id, param) : drv_->ops->filter_disable(drv_, id);
  }

 private:
  tovix_dev_t dev_{};
};

// A scene with its own storage: distances rising from `near` at the left to `far` at the right.
struct Scene {
  uint32_t w, h;
  std::vector<uint16_t> dist, amp;
  Scene(uint32_t width, uint32_t height, double near_mm, double far_mm, uint16_t a = 800)
      : w(width), h(height), dist(size_t(width) * height), amp(size_t(width) * height, a) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        dist[size_t(y) * w + x] =
            uint16_t(std::lround(near_mm + (far_mm - near_mm) * x / double(w - 1) + (y % 7)));
      }
    }
  }
  vs_scene_t view() const { return {w, h, dist.data(), amp.data(), nullptr}; }
};

// Mean and worst absolute error in mm, and the share of pixels within `tol` mm.
struct Error {
  double mean = 0, worst = 0, within = 0;
};
inline Error error_of(const std::vector<uint16_t> &got, const std::vector<uint16_t> &truth,
                      double tol = 5.0) {
  Error e;
  if (got.size() != truth.size() || got.empty()) {
    e.mean = e.worst = 1e9;
    return e;
  }
  size_t ok = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double d = std::fabs(double(got[i]) - double(truth[i]));
    e.mean += d;
    e.worst = std::max(e.worst, d);
    ok += d <= tol;
  }
  e.mean /= double(got.size());
  e.within = double(ok) / double(got.size());
  return e;
}

// The library with an empty per-process parameter directory.
class ImxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tovix_init("");
    const std::string dir = ::testing::TempDir() + "imx_params_" + std::to_string(getpid()) + "/";
    mkdir(dir.c_str(), 0755);
    tovix_path_cfg(dir.c_str());
  }
  static void TearDownTestSuite() { tovix_uninit(); }
};

}  // namespace imxtest
