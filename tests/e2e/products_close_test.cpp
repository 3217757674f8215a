// A frame product call in progress keeps the device alive: tovix_dev_close waits for it (and
// warns when it takes long), and the call finishes on intact state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/fake_camera.h"
#include "core/device.h"
#include "veriviri/frame.h"

namespace {

// A decode that stops until the test lets it go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
};
Gate *g_gate = nullptr;

int32_t held_decode(tovix_drv_t *, void *dst, uint32_t dst_bytes, uint32_t, const uint8_t *,
                    uint32_t, const tovix_frame_info_t *info) {
  {
    std::unique_lock<std::mutex> lk(g_gate->mu);
    g_gate->entered = true;
    g_gate->cv.notify_all();
    g_gate->cv.wait(lk, [] { return g_gate->released; });
  }
  const uint32_t n = std::min(info->width * info->height, dst_bytes / 2);
  auto *out = static_cast<uint16_t *>(dst);
  for (uint32_t i = 0; i < n; ++i) out[i] = uint16_t(1000 + i);
  return int32_t(2 * n);
}

class ProductsCloseTest : public fake::OpenCameraTest {
 protected:
  ProductsCloseTest() : OpenCameraTest("products_close", 62) {}
  void TearDown() override {
    veriviri::dev_close_wait_set({100, 200});
    OpenCameraTest::TearDown();
  }
};

TEST_F(ProductsCloseTest, CloseWaitsForADistanceCallInProgress) {
  Gate gate;
  g_gate = &gate;
  ops_.frame_decode = held_decode;
  veriviri::dev_close_wait_set({5, 4});  // warn after 20 ms, then keep waiting

  tovix_frame_info_t fi{};
  fi.width = 8;
  fi.height = 4;
  fi.frame_size = 16;
  const uint8_t raw[16] = {};
  std::vector<float> dist(32, -1.0f);
  int result = -1;
  std::thread caller([&] {
    result = tovix_frame_get_distance(&dev_, dist.data(), 32, raw, 16, &fi);
  });
  {
    std::unique_lock<std::mutex> lk(gate.mu);
    gate.cv.wait(lk, [&] { return gate.entered; });
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    tovix_dev_close(&dev_);
    closed = true;
  });
  // The close has given up waiting politely and says so, but it does not free the state.
  for (int i = 0; i < 1000 && !log_.has("api wait timeout"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log_.has("api wait timeout"));
  EXPECT_FALSE(closed);
  {
    std::lock_guard<std::mutex> lk(gate.mu);
    gate.released = true;
    gate.cv.notify_all();
  }
  caller.join();
  closer.join();
  g_gate = nullptr;
  EXPECT_EQ(result, 32);
  EXPECT_EQ(dist[31], float(1031) * 0.001f);
  EXPECT_TRUE(closed);
  EXPECT_EQ(dev_.ctx, nullptr);
  // Once closed, the products refuse the handle.
  EXPECT_EQ(tovix_frame_get_distance(&dev_, dist.data(), 32, raw, 16, &fi), 0);
  const tovix_lens_param_f32_t lens{4, 2, 10, 10, {0, 0, 0, 0, 0}};
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, dist.data(), 3, dist.data(), 32, 8, 4, &lens), 0);
}

}  // namespace
