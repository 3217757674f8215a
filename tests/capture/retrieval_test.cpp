// Frame retrieval: waiting with a deadline, the non-blocking and snapshot forms, buffer sizes
// with the chip driver's hooks, and seeking.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "capture/fake_camera.h"
#include "capture/retrieval.h"
#include "core/device.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"

namespace {

constexpr uint32_t kFrame = 320 * 240 * 4;

class RetrievalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(fake::open_camera(cam_, &dev_), nullptr);
    ops_ = fake::recording_driver_ops();
    dev_.ctx->drv->ops = &ops_;
    std::lock_guard<std::mutex> g(fake::g_drv_log.mu);
    fake::g_drv_log.raw_proc_counts.clear();
    fake::g_drv_log.raw_proc_consume = 0;
    fake::g_drv_log.calls.clear();
  }
  void TearDown() override { tovix_dev_close(&dev_); }

  // Starts capture and waits until the camera has sent `n` frames.
  void start_with_frames(uint32_t n) {
    ASSERT_TRUE(tovix_cap_start(&dev_));
    cam_.send_frames(n);
    ASSERT_TRUE(cam_.wait_sent());
  }
  std::vector<uint32_t> raw_proc_counts() {
    std::lock_guard<std::mutex> g(fake::g_drv_log.mu);
    return fake::g_drv_log.raw_proc_counts;
  }

  fake::TestLog log_{"retrieval_test"};
  fake::Camera cam_{10};
  tovix_dev_t dev_{};
  tovix_drv_ops_t ops_{};
};

TEST(RetrievalTimeLimit, GrowsWithTheFrameCountAndThePeriod) {
  EXPECT_EQ(veriviri::cap_get_frames_timeout_ms(5, 10), 3000u);  // 5 x 100 + 5 x 100 + 2000
  EXPECT_EQ(veriviri::cap_get_frames_timeout_ms(1, 0), 2150u);   // no rate known: 20 fps
  EXPECT_EQ(veriviri::cap_get_frames_timeout_ms(1, 2000), 2100u);
  EXPECT_EQ(veriviri::cap_get_frames_timeout_ms(0xFFFFFFFFu, 1), 0xFFFFFFFFu);  // no wrap
}

TEST_F(RetrievalTest, WaitsForFramesThatArriveDuringTheCall) {
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.send_frames(3, 20);  // 20 ms apart: the retrieval has to wait for them
  std::vector<uint8_t> buf(3 * size_t(kFrame));
  tovix_frame_info_t info{};
  ASSERT_EQ(tovix_cap_get_frames(&dev_, 3, buf.data(), uint32_t(buf.size()), &info), 3);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(fake::frame_matches(buf.data() + size_t(i) * kFrame, i, kFrame)) << i;
  }
  EXPECT_EQ(info.frame_idx, 0);
  EXPECT_EQ(info.frame_size, kFrame);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(dev_.ctx->cur_w, 320);
  EXPECT_EQ(dev_.ctx->cur_h, 240);
  {
    std::lock_guard<std::mutex> g(cam_.lock());
    EXPECT_GT(cam_.wait_calls, 0);  // the transport heard of every wait
  }
  // The buffer held all three frames: the driver saw them together.
  EXPECT_EQ(raw_proc_counts().back(), 3u);
}

TEST_F(RetrievalTest, NoFrameBeforeTheDeadlineIsAnEmptyResult) {
  ASSERT_TRUE(tovix_cap_start(&dev_));
  std::vector<uint8_t> buf(kFrame);
  tovix_frame_info_t info{};
  info.frame_size = 77;
  EXPECT_EQ(veriviri::_tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, &info, 30, true), 0);
  EXPECT_TRUE(log_.has("[INF][_tovix_cap_get_frames]  timeout ... ("));
  EXPECT_EQ(info.frame_size, 77u);  // the engine writes info only when a frame was taken
  EXPECT_EQ(dev_.ctx->cur_w, 0);    // an empty retrieval has no frame size

  EXPECT_EQ(tovix_cap_get_frames(&dev_, 0, buf.data(), kFrame, &info), -1);
  EXPECT_TRUE(log_.has("[DBG][_tovix_cap_get_frames] Wrong params\n"));
  tovix_dev_t closed{};
  EXPECT_EQ(tovix_cap_get_frames(&closed, 1, buf.data(), kFrame, &info), -1);
  EXPECT_EQ(tovix_cap_get_frame(&closed, buf.data(), kFrame, &info), -1);
}

TEST_F(RetrievalTest, GetFrameNeverWaits) {
  ASSERT_TRUE(tovix_cap_start(&dev_));
  std::vector<uint8_t> buf(kFrame);
  tovix_frame_info_t info{};
  info.frame_idx = 1234;
  EXPECT_EQ(tovix_cap_get_frame(&dev_, buf.data(), kFrame, &info), 0);
  EXPECT_EQ(info.frame_idx, 1234);  // untouched without a frame
  cam_.send_frames(2);
  ASSERT_TRUE(cam_.wait_sent());
  EXPECT_EQ(tovix_cap_get_frame(&dev_, buf.data(), kFrame, &info), 1);
  EXPECT_EQ(info.frame_idx, 0);
  EXPECT_EQ(fake::ring_ready(&dev_), 1u);
}

TEST_F(RetrievalTest, WithoutForceAllOnlyTheFramesAskedForLeaveTheRing) {
  start_with_frames(5);
  std::vector<uint8_t> buf(3 * size_t(kFrame));
  tovix_frame_info_t info{};
  ASSERT_EQ(veriviri::_tovix_cap_get_frames(&dev_, 3, buf.data(), uint32_t(buf.size()), &info, 0,
                                            false),
            3);
  EXPECT_EQ(fake::ring_ready(&dev_), 2u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(fake::frame_matches(buf.data() + size_t(i) * kFrame, i, kFrame)) << i;
  }
  // A null buffer counts frames without copying them.
  EXPECT_EQ(veriviri::_tovix_cap_get_frames(&dev_, 5, nullptr, 0, &info, 0, true), 2);
  EXPECT_EQ(info.frame_idx, 3);
}

TEST_F(RetrievalTest, BufferSizeDecidesTheDriverHook) {
  struct Case {
    const char *what;
    uint32_t size;
    bool hook;
    bool warns;
  } cases[] = {
      {"exact", 2 * kFrame, true, false},
      {"one byte short", 2 * kFrame - 1, false, false},
      {"less than a frame", kFrame - 1, false, true},
  };
  ASSERT_TRUE(tovix_cap_start(&dev_));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    cam_.send_frames(2);
    ASSERT_TRUE(cam_.wait_sent());
    const size_t hooks = raw_proc_counts().size();
    std::vector<uint8_t> buf(c.size);
    tovix_frame_info_t info{};
    // Every frame taken counts, whether it fitted or not.
    EXPECT_EQ(tovix_cap_get_frames(&dev_, 2, buf.data(), c.size, &info), 2);
    // frame_raw_proc sees single frames during the dispatch (the request is for two), then
    // the whole buffer when it holds every frame.
    const std::vector<uint32_t> counts = raw_proc_counts();
    ASSERT_GE(counts.size(), hooks + 2);
    EXPECT_EQ(counts.size() == hooks + 3 && counts.back() == 2, c.hook);
    const std::string warn = "Buffer size " + std::to_string(c.size) + " too small to keep frame";
    EXPECT_EQ(log_.has(warn), c.warns);
  }
}

TEST_F(RetrievalTest, DriverHooksCanConsumeAndProduceFrames) {
  // A frame consumed during the dispatch is not delivered; the next one takes its place.
  start_with_frames(3);
  {
    std::lock_guard<std::mutex> g(fake::g_drv_log.mu);
    fake::g_drv_log.raw_proc_consume = 1;
  }
  std::vector<uint8_t> buf(2 * size_t(kFrame));
  tovix_frame_info_t info{};
  ASSERT_EQ(veriviri::_tovix_cap_get_frames(&dev_, 2, buf.data(), uint32_t(buf.size()), &info, 0,
                                            false),
            2);
  EXPECT_EQ(info.frame_idx, 1);
  EXPECT_TRUE(fake::frame_matches(buf.data(), 1, kFrame));
  EXPECT_TRUE(fake::frame_matches(buf.data() + kFrame, 2, kFrame));

  // A driver that produces frames itself answers before any waiting.
  ops_.frame_need_data = [](tovix_drv_t *, uint8_t *, uint32_t, tovix_frame_info_t *fi) {
    fi->frame_idx = 4321;
    return int32_t(1);
  };
  EXPECT_EQ(tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, &info), 1);
  EXPECT_EQ(info.frame_idx, 4321);
  EXPECT_TRUE(log_.has("[TRC][_tovix_cap_get_frames] get 1 frames (drv)\n"));
  // A negative answer is the retrieval's result once the wait is over.
  ops_.frame_need_data = [](tovix_drv_t *, uint8_t *, uint32_t, tovix_frame_info_t *) {
    return int32_t(-4);
  };
  cam_.send_frames(1);
  ASSERT_TRUE(cam_.wait_sent());
  EXPECT_EQ(veriviri::_tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, &info, 0, true), -4);
}

TEST_F(RetrievalTest, NotCapturingHandsOutWhatIsLeftWithWrongState) {
  start_with_frames(1);
  ASSERT_TRUE(tovix_cap_stop(&dev_));
  std::vector<uint8_t> buf(kFrame);
  tovix_frame_info_t info{};
  EXPECT_EQ(tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, &info), TOVIX_ERR_CAP_WRONG_STATE);
  EXPECT_EQ(info.frame_size, kFrame);
  EXPECT_TRUE(fake::frame_matches(buf.data(), 0, kFrame));
  EXPECT_TRUE(log_.has("[TRC][_tovix_cap_get_frames] device is not capturing\n"));
}

TEST_F(RetrievalTest, SnapshotStartsAndStopsCaptureAroundOneFrame) {
  cam_.send_frames(1);  // sent as soon as capture starts
  std::vector<uint8_t> buf(kFrame);
  tovix_frame_info_t info{};
  ASSERT_TRUE(tovix_cap_snapshot(&dev_, buf.data(), kFrame, &info));
  EXPECT_EQ(info.frame_size, kFrame);
  EXPECT_TRUE(fake::frame_matches(buf.data(), 0, kFrame));
  EXPECT_EQ(dev_.ctx->capturing, 0);
  EXPECT_EQ(cam_.start_calls, 1);
  EXPECT_FALSE(cam_.capturing());

  // On a running capture the snapshot leaves it running.
  start_with_frames(1);
  ASSERT_TRUE(tovix_cap_snapshot(&dev_, buf.data(), kFrame, &info));
  EXPECT_TRUE(tovix_cap_is_ongoing(&dev_));
  ASSERT_TRUE(tovix_cap_stop(&dev_));

  cam_.fail_cap_start = true;
  EXPECT_FALSE(tovix_cap_snapshot(&dev_, buf.data(), kFrame, &info));
  tovix_dev_t closed{};
  EXPECT_FALSE(tovix_cap_snapshot(&closed, buf.data(), kFrame, &info));
  EXPECT_TRUE(log_.has("[ERR][tovix_cap_snapshot] wrong parameters\n"));
}

TEST_F(RetrievalTest, SeekReachesOnlyReplayTransports) {
  EXPECT_EQ(tovix_cap_seek_frame(&dev_, 5, 0), -1);  // a USB camera
  EXPECT_EQ(tovix_cap_seek_frame(nullptr, 5, 0), -1);
  dev_.type = TOVIX_LL_TYPE_FILE;
  dev_.ctx->info.type = TOVIX_LL_TYPE_FILE;
  EXPECT_EQ(tovix_cap_seek_frame(&dev_, 5, 0), 5);
  EXPECT_EQ(tovix_cap_seek_frame(&dev_, 5, 1), -1);
  // A replay device asked to loop tells its transport so.
  tovix_cap_cfg_t cfg{};
  cfg.frame_buffer = 10;
  cfg.replay_loop = 1;
  ASSERT_TRUE(tovix_cap_config_set(&dev_, &cfg));
  ASSERT_TRUE(tovix_cap_start(&dev_));
  EXPECT_EQ(cam_.last_start_arg, 1u);
  ASSERT_TRUE(tovix_cap_stop(&dev_));
  dev_.type = TOVIX_LL_TYPE_USB;
}

}  // namespace
