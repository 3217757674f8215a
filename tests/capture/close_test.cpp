// Closing a device while other threads are inside device calls: the close wakes a waiting
// retrieval, waits for calls in progress (past its warning time too), and refuses to run from
// inside the device's own callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "capture/fake_camera.h"
#include "core/device.h"
#include "veriviri/capture.h"
#include "veriviri/device.h"

namespace {

constexpr uint32_t kFrame = 320 * 240 * 4;

class CloseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(fake::open_camera(cam_, &dev_), nullptr); }
  void TearDown() override {
    veriviri::dev_close_wait_set({100, 200});
    tovix_dev_close(&dev_);
  }

  // Polls the log until `needle` shows up; false after 10 s.
  bool log_shows(const char *needle) {
    for (int i = 0; i < 1000; ++i) {
      if (log_.has(needle)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fake::TestLog log_{"close_test"};
  fake::Camera cam_{11};
  tovix_dev_t dev_{};
};

TEST_F(CloseTest, CloseWakesAThreadWaitingForFrames) {
  ASSERT_TRUE(tovix_cap_start(&dev_));
  std::atomic<int32_t> result{1};
  std::thread waiter([&] {
    std::vector<uint8_t> buf(kFrame);
    result = tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, nullptr);
  });
  // The retrieval tells the transport right before it sleeps.
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard<std::mutex> g(cam_.lock());
      if (cam_.wait_calls > 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  tovix_dev_close(&dev_);
  EXPECT_EQ(dev_.ctx, nullptr);
  waiter.join();
  EXPECT_EQ(result.load(), TOVIX_ERR_CAP_WRONG_STATE);  // the capture ended under it
  EXPECT_FALSE(log_.has("api wait timeout"));
}

TEST_F(CloseTest, CloseWaitsForACallInProgressEvenPastTheWarning) {
  veriviri::dev_close_wait_set({5, 4});  // warn after 20 ms instead of 20 s
  cam_.hold_param_get();
  std::atomic<bool> read_ok{false};
  tovix_param_item_t item{};
  item.item_id = PARAM_FRAME_RATE;
  std::thread reader([&] { read_ok = tovix_param_batch_get(&dev_, &item, 1); });
  ASSERT_TRUE(cam_.wait_param_get_held());

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    tovix_dev_close(&dev_);
    closed = true;
  });
  ASSERT_TRUE(log_shows("[WRN][tovix_dev_close]  api wait timeout\n"));
  EXPECT_FALSE(closed.load());  // still waiting: the reader is inside the transport
  // Calls that begin now are refused.
  tovix_param_item_t late{};
  EXPECT_FALSE(tovix_param_batch_get(&dev_, &late, 1));

  cam_.release_param_get();
  reader.join();
  closer.join();
  EXPECT_TRUE(read_ok.load());
  EXPECT_EQ(fake::load_le32(item.val), 30u);
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(dev_.ctx, nullptr);
  EXPECT_EQ(cam_.close_calls, 1);
}

tovix_dev_t *g_closing_dev = nullptr;

void close_from_callback(tovix_dev_t *dev, tovix_frame_t *) {
  g_closing_dev = dev;
  tovix_dev_close(dev);
}

TEST_F(CloseTest, CloseInsideTheDevicesOwnCallbackIsRefused) {
  tovix_cap_set_callback_on_frame_ready(&dev_, close_from_callback);
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.send_frames(1);
  ASSERT_TRUE(cam_.wait_sent());
  std::vector<uint8_t> buf(kFrame);
  EXPECT_EQ(tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, nullptr), 1);
  EXPECT_EQ(g_closing_dev, &dev_);
  EXPECT_TRUE(log_.has("[ERR][tovix_dev_close] cannot close the device inside its own capture "
                       "callback\n"));
  EXPECT_TRUE(tovix_cap_is_ongoing(&dev_));
  tovix_dev_close(&dev_);  // from outside the callback it closes
  EXPECT_EQ(dev_.ctx, nullptr);
}

}  // namespace
