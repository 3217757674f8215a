// Capture from the emulated USB camera through the public device API: a paced stream of a few
// hundred frames arrives whole and in order (a frame missing only where the full ring dropped
// it), and transfer timeouts and stalls reach capture control with their rules.
#include <atomic>
#include <cstring>
#include <vector>

#include "core/device.h"
#include "usb_fixture.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/stream.h"

namespace usbtest {
namespace {

constexpr uint32_t kFrameBytes = 320 * 240 * 4 * 2;

class UsbCapture : public UsbTest {
 protected:
  void TearDown() override {
    if (dev_ != nullptr) tovix_dev_close(dev_);
    veriviri::g_usb_bulk_timeout_ms = veriviri::kUsbBulkTimeoutMs;
    UsbTest::TearDown();
  }

  // Lists and opens the one camera on the bus.
  tovix_dev_t *open() {
    tovix_dev_t list[2];
    if (tovix_dev_list(list, 2) != 1) return nullptr;
    handle_ = list[0];
    dev_ = tovix_dev_open(&handle_);
    if (dev_ != nullptr) tovix_cap_set_callback_on_error(dev_, on_error);
    return dev_;
  }

  // Retrieves until a capture error shows, as a retrieval's result or through the error
  // callback (which takes it first when it is reported while frames are handed out), or until
  // `ms` pass; the error, or 0.
  int32_t run_until_error(int ms) {
    errors_.clear();
    std::vector<uint8_t> buf(kFrameBytes);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      const int32_t r = tovix_cap_get_frames(dev_, 1, buf.data(), uint32_t(buf.size()), nullptr);
      if (r < 0) return r;
      for (int32_t e : errors_) {
        if (e < 0) return e;
      }
    }
    return 0;
  }

  static bool on_error(tovix_dev_t *, int32_t code, int32_t) {
    errors_.push_back(code);
    return true;
  }

  tovix_dev_t handle_{};
  tovix_dev_t *dev_ = nullptr;
  static std::vector<int32_t> errors_;
};

std::vector<int32_t> UsbCapture::errors_;

TEST_F(UsbCapture, HundredsOfFramesArriveWholeAndInOrder) {
  DeviceOptions o;
  o.fps = 150;
  add(o);
  ASSERT_NE(open(), nullptr);
  errors_.clear();
  ASSERT_TRUE(tovix_cap_start(dev_));
  std::vector<uint8_t> first, buf(kFrameBytes);
  uint16_t prev = 0;
  int32_t skipped = 0;  // frames the numbering jumped over
  for (int n = 0; n < 300; ++n) {
    tovix_frame_info_t info{};
    ASSERT_EQ(tovix_cap_get_frames(dev_, 1, buf.data(), uint32_t(buf.size()), &info), 1) << n;
    ASSERT_EQ(info.frame_size, kFrameBytes);
    EXPECT_EQ(info.frame_format, 2);
    EXPECT_EQ(info.width, 320u);
    if (n == 0) {
      first = buf;
    } else {
      // In order; a frame may be missing only when the ring was full and dropped it (a reader
      // slowed down by a loaded machine or a sanitizer falls behind 150 frames/s).
      const uint16_t step = uint16_t(info.frame_idx - prev);
      ASSERT_GE(step, 1) << n;
      ASSERT_LT(step, 16) << n;
      skipped += step - 1;
      // The scene stands still: every frame carries the same samples.
      ASSERT_EQ(std::memcmp(buf.data(), first.data(), kFrameBytes), 0) << n;
    }
    prev = info.frame_idx;
  }
  qz_stream_state_t st{};
  qz_stream_get_state(dev_->ctx->stream, &st);
  EXPECT_TRUE(tovix_cap_stop(dev_));
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(st.discarded, 0u);
  EXPECT_LE(uint32_t(skipped), st.dropped_full);
}

TEST_F(UsbCapture, TransferTimeoutsStopTheCapture) {
  veriviri::g_usb_bulk_timeout_ms = 20;
  UsbDevice &d = add();
  ASSERT_NE(open(), nullptr);
  d.hold_in(true);
  ASSERT_TRUE(tovix_cap_start(dev_));
  EXPECT_EQ(run_until_error(10000), TOVIX_ERR_CAP_TIMEOUT);
  EXPECT_TRUE(logged("trans timeout -> stop"));
  // Every timed-out transfer was resubmitted until capture control aborted the ring.
  EXPECT_GT(d.in_urbs_cancelled(), 32u);
  EXPECT_TRUE(tovix_cap_stop(dev_));
  EXPECT_EQ(d.urbs_pending(), 0u);
}

TEST_F(UsbCapture, StallsStopTheCaptureOnlyWhenTheyFollowEachOther) {
  struct Case {
    uint32_t stalls;
    int32_t result;  // of the retrievals that follow
  };
  const Case cases[] = {{5, 0}, {40, TOVIX_ERR_CAP_STALL}};
  UsbDevice &d = add();
  ASSERT_NE(open(), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stalls);
    d.stall_in(c.stalls);
    ASSERT_TRUE(tovix_cap_start(dev_));
    EXPECT_EQ(run_until_error(1500), c.result);
    if (c.result == 0) {
      // Frames flow again after the stalls were cleared.
      std::vector<uint8_t> buf(kFrameBytes);
      EXPECT_EQ(tovix_cap_get_frames(dev_, 1, buf.data(), kFrameBytes, nullptr), 1);
    }
    EXPECT_TRUE(tovix_cap_stop(dev_));
  }
  EXPECT_TRUE(logged("trans stall -> stop"));
  EXPECT_TRUE(logged("stall (last_tx=0)"));
}

}  // namespace
}  // namespace usbtest
