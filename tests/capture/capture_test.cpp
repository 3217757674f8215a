// Capture control: configuration, ring size, start and stop, the capture event handler's
// treatment of transport events, pending errors with the error callback's verdict, the
// frame-ready callback, and recording while capturing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "capture/capture.h"
#include "capture/fake_camera.h"
#include "capture/retrieval.h"
#include "core/device.h"
#include "rec/oni.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"

using namespace veriviri;

namespace {

// Bytes in one frame as the fake camera sends it here: 320 × 240 × 4 = 307200. The frame-buffer
// sizes below are multiples of it, or one byte short of one.
constexpr uint32_t kFrame = 320 * 240 * 4;

// Reads how many frames the ring can hold from the stream configuration's max_ready. Both
// tovix_cap_config_set and tovix_cap_set_frame_buffer move this value.
uint32_t ring_capacity(tovix_dev_t *dev) {
  qz_stream_cfg_t cfg{};
  qz_stream_get_cfg(dev->ctx->stream, &cfg);
  return cfg.max_ready;
}

// Each test starts with dev_ already open on the fake camera cam_, and with log_ collecting the
// library's log lines.
class CaptureTest : public fake::OpenCameraTest {
 protected:
  CaptureTest() : OpenCameraTest("capture_test", 9) {}

  // A retrieval that does not wait: whatever the ring holds now.
  int32_t take(uint32_t n, std::vector<uint8_t> *buf, tovix_frame_info_t *info = nullptr) {
    // The buffer is sized from cam_.frame_bytes, which a test may change before calling. It is
    // zero-filled so that any bytes the retrieval leaves unwritten stay visible.
    buf->assign(size_t(n) * cam_.frame_bytes, 0);
    // Returns the number of frames handed out, 0 when there are none, or the error that stopped
    // the capture.
    return veriviri::_tovix_cap_get_frames(&dev_, n, buf->data(), uint32_t(buf->size()), info, 0,
                                           false);
  }

};

TEST_F(CaptureTest, ConfigurationIsCopiedAndOnlyChangedWhileNotCapturing) {
  tovix_cap_cfg_t cfg{};
  tovix_cap_config_get(&dev_, &cfg);
  // A freshly opened device defaults to a ring of 10 frames, with no frame-ready callback and no
  // replay file.
  EXPECT_EQ(cfg.frame_buffer, 10u);
  EXPECT_EQ(cfg.on_cap_frdy, nullptr);
  EXPECT_EQ(cfg.replay_file, nullptr);

  // A writable local array, so that changing it after the set shows whether the device copied the
  // string or kept the pointer.
  char name[] = "first.oni";
  cfg.frame_buffer = 4;
  cfg.replay_file = name;
  cfg.on_cap_err = [](tovix_dev_t *, int32_t, int32_t) { return true; };
  ASSERT_TRUE(tovix_cap_config_set(&dev_, &cfg));
  name[0] = 'X';  // the device keeps its own copy
  tovix_cap_cfg_t got{};
  tovix_cap_config_get(&dev_, &got);
  EXPECT_STREQ(got.replay_file, "first.oni");
  // The stored string is at a different address, so it is a copy and not an alias of name.
  EXPECT_NE(got.replay_file, name);
  EXPECT_EQ(got.on_cap_err, cfg.on_cap_err);
  // The ring follows the configured count once the configuration is accepted.
  EXPECT_EQ(ring_capacity(&dev_), 4u);
  EXPECT_TRUE(log_.has("[DBG][tovix_cap_config_set] set frame buffer: 4 frames\n"));

  ASSERT_TRUE(tovix_cap_start(&dev_));
  tovix_cap_cfg_t other{};
  other.frame_buffer = 7;
  EXPECT_TRUE(tovix_cap_config_set(&dev_, &other));  // refused, yet true
  EXPECT_TRUE(log_.has("[WRN][tovix_cap_config_set] Cannot set capture config when device is "
                       "closed or capturing\n"));
  // The refused set changed nothing: both the frame count and the replay file keep their earlier
  // values.
  tovix_cap_config_get(&dev_, &got);
  EXPECT_EQ(got.frame_buffer, 4u);
  EXPECT_STREQ(got.replay_file, "first.oni");
  // The callbacks may change at any time.
  tovix_cap_set_callback_on_error(&dev_, nullptr);
  tovix_cap_config_get(&dev_, &got);
  EXPECT_EQ(got.on_cap_err, nullptr);

  // A null device or a null configuration returns false, unlike the refusals on a valid device,
  // which return true.
  EXPECT_FALSE(tovix_cap_config_set(nullptr, &cfg));
  EXPECT_FALSE(tovix_cap_config_set(&dev_, nullptr));
  // A zero-initialised device counts as closed. Setting on it returns true but stores nothing, and
  // getting from it leaves the output struct untouched, so 99 survives.
  tovix_dev_t closed{};
  EXPECT_TRUE(tovix_cap_config_set(&closed, &cfg));
  tovix_cap_cfg_t untouched{};
  untouched.frame_buffer = 99;
  tovix_cap_config_get(&closed, &untouched);
  EXPECT_EQ(untouched.frame_buffer, 99u);
}

TEST_F(CaptureTest, FrameBufferSizeGivesWholeFramesAndTwoAreNeededToStart) {
  // 614400 bytes is exactly two 307200-byte frames, so the ring holds 2.
  EXPECT_TRUE(tovix_cap_set_frame_buffer(&dev_, nullptr, 614400));
  EXPECT_EQ(ring_capacity(&dev_), 2u);
  tovix_cap_cfg_t cfg{};
  tovix_cap_config_get(&dev_, &cfg);
  EXPECT_EQ(cfg.frame_buffer, 10u);  // the configuration keeps its count

  // One byte short of a whole frame rounds down to 0 frames. Only whole frames count.
  EXPECT_TRUE(tovix_cap_set_frame_buffer(&dev_, nullptr, 307199));
  EXPECT_EQ(ring_capacity(&dev_), 0u);
  // Start is refused before the camera is touched, because a ring of fewer than two frames cannot
  // capture.
  EXPECT_FALSE(tovix_cap_start(&dev_));
  EXPECT_TRUE(log_.has("[ERR][_tovix_cap_start]  capture buffer not set or size is not correct \n"));
  EXPECT_EQ(cam_.start_calls, 0);

  EXPECT_TRUE(tovix_cap_set_frame_buffer(&dev_, nullptr, 3 * kFrame));
  ASSERT_TRUE(tovix_cap_start(&dev_));
  // Resizing while capturing is refused with false, and the ring keeps its 3 frames.
  EXPECT_FALSE(tovix_cap_set_frame_buffer(&dev_, nullptr, 5 * kFrame));
  EXPECT_EQ(ring_capacity(&dev_), 3u);
  EXPECT_TRUE(log_.has("[ERR][tovix_cap_set_frame_buffer]  Set frame buffer is not allowed when "
                       "device is not open or is capturing\n"));
  EXPECT_FALSE(tovix_cap_set_frame_buffer(nullptr, nullptr, 5 * kFrame));
}

TEST_F(CaptureTest, StartStopsTheCameraFirstAndReadsTheSettingsBack) {
  EXPECT_FALSE(tovix_cap_is_ongoing(&dev_));
  ASSERT_TRUE(tovix_cap_start(&dev_));
  // Right after open the camera may still stream: a stop goes out before the start.
  EXPECT_EQ(cam_.stop_calls, 1);
  EXPECT_EQ(cam_.start_calls, 1);
  // The fake camera records the argument of its last start; the library passes 0.
  EXPECT_EQ(cam_.last_start_arg, 0u);
  EXPECT_TRUE(tovix_cap_is_ongoing(&dev_));
  // Start reads the frame rate and integration time back from the camera into the context.
  EXPECT_EQ(dev_.ctx->fps, 30u);
  EXPECT_EQ(dev_.ctx->intg1, 500u);
  // The driver is told the integration time and the frequencies once, in this order.
  EXPECT_EQ(fake::g_drv_log.take(), (std::vector<std::string>{"intg 500 0", "freq 12000000 0 0"}));

  // A dual-frequency format reports both frequencies; unchanged values are not reported again.
  cam_.set_u32(PARAM_FRAME_FORMAT, 14);
  cam_.set_u16(PARAM_HDR_INTG_TIME, 80);
  ASSERT_TRUE(tovix_cap_start(&dev_));
  EXPECT_EQ(cam_.stop_calls, 2);
  EXPECT_EQ(fake::g_drv_log.take(),
            (std::vector<std::string>{"intg 500 1", "freq 12000000 24000000 0"}));
  // A third start with the format unchanged repeats only the integration line. The unchanged
  // frequencies are not sent again.
  ASSERT_TRUE(tovix_cap_start(&dev_));
  EXPECT_EQ(fake::g_drv_log.take(), (std::vector<std::string>{"intg 500 1"}));

  EXPECT_TRUE(tovix_cap_stop(&dev_));
  EXPECT_FALSE(tovix_cap_is_ongoing(&dev_));
  EXPECT_EQ(dev_.ctx->capturing, 0);
  EXPECT_TRUE(tovix_cap_stop(&dev_));  // nothing to stop
  // Three starts each sent a stop first, and the one real stop added a fourth. The idle stop never
  // reached the camera.
  EXPECT_EQ(cam_.stop_calls, 4);

  // A stop the camera does not confirm leaves the device capturing, but still returns true.
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.cap_stop_result = false;
  EXPECT_TRUE(tovix_cap_stop(&dev_));
  // The capturing flag stays set, yet tovix_cap_is_ongoing reports false. It therefore depends on
  // more than ctx->capturing.
  EXPECT_EQ(dev_.ctx->capturing, 1);
  EXPECT_FALSE(tovix_cap_is_ongoing(&dev_));
  cam_.cap_stop_result = true;

  tovix_dev_t closed{};
  // Start and stop both return false on a closed device, and start logs that the handle is null.
  EXPECT_FALSE(tovix_cap_stop(&closed));
  EXPECT_FALSE(tovix_cap_start(&closed));
  EXPECT_TRUE(log_.has("[ERR][tovix_cap_start]  Device handler Is NULL!\r\n"));

  // A start the transport refuses leaves nothing to wait for.
  cam_.fail_cap_start = true;
  EXPECT_FALSE(tovix_cap_start(&dev_));
  // The refused start leaves a stop request set in the context.
  EXPECT_EQ(dev_.ctx->stop_req, 1u);
}

TEST_F(CaptureTest, TransportEventsStopTheCaptureOnlyPastTheirLimits) {
  struct Case {
    const char *what;
    int32_t status;
    // The events before the single frame show whether a data delivery resets that event's counter.
    uint32_t before_data;  // events, then one data delivery
    uint32_t after_data;   // events after it
    bool stops;
    int32_t error;
  } cases[] = {
      {"32 timeouts", TOVIX_ERR_CAP_TIMEOUT, 0, 32, false, 0},
      {"33 timeouts", TOVIX_ERR_CAP_TIMEOUT, 0, 33, true, TOVIX_ERR_CAP_TIMEOUT},
      {"timeouts count across data", TOVIX_ERR_CAP_TIMEOUT, 20, 13, true, TOVIX_ERR_CAP_TIMEOUT},
      {"16 stalls, data, 16 stalls", TOVIX_ERR_CAP_STALL, 16, 16, false, 0},
      {"17 stalls", TOVIX_ERR_CAP_STALL, 0, 17, true, TOVIX_ERR_CAP_STALL},
      {"end of recording", TOVIX_ERR_CAP_EOF, 0, 1, true, TOVIX_ERR_CAP_EOF},
      {"transfer error", TOVIX_ERR_CAP_UNKNOWN, 0, 1, true, TOVIX_ERR_CAP_UNKNOWN},
      {"cancel", TOVIX_ERR_CAP_CANCEL, 0, 1, true, 0},
  };
  // Every case runs on the same device. Each new start begins a fresh capture, so event counters
  // restart.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(tovix_cap_start(&dev_));
    // Taking a snapshot makes only this case's transport aborts count.
    const int aborts = cam_.abort_calls;
    if (c.before_data > 0) {
      cam_.send_event(c.status, c.before_data);
      cam_.send_frames(1);
    }
    cam_.send_event(c.status, c.after_data);
    // Waits until the fake camera has delivered everything, so the capture event handler has seen
    // every event before the checks.
    ASSERT_TRUE(cam_.wait_sent());
    EXPECT_EQ(tovix_cap_is_ongoing(&dev_), !c.stops);
    // The table shows the limits. Timeouts stop past 32 even across data (20 + 13 = 33). Stalls
    // stop past 16 only without data between them (16, data, 16 does not stop). Every stop aborts
    // the transport once.
    EXPECT_EQ(cam_.abort_calls - aborts, c.stops ? 1 : 0);
    // The stopping status is kept as the pending error code. A cancel stops the capture but leaves
    // the code 0.
    EXPECT_EQ(dev_.ctx->err_code, c.error);
  }
  EXPECT_TRUE(log_.has("[WRN][on_capture_event] trans timeout -> stop\n"));
  EXPECT_TRUE(log_.has("[WRN][on_capture_event] trans stall -> stop\n"));
}

// The error callback runs on the retrieving thread and decides whether frames keep coming.
struct ErrorCalls {
  std::vector<std::pair<int32_t, int32_t>> calls;
  bool verdict = true;
  std::thread::id thread;
};
// The callback is a plain function pointer with no user argument, so the calls are collected in a
// global. Each test resets it.
ErrorCalls g_errors;

bool record_error(tovix_dev_t *, int32_t code, int32_t arg) {
  g_errors.calls.emplace_back(code, arg);
  g_errors.thread = std::this_thread::get_id();
  // The callback's return value is its verdict on whether frames keep coming.
  return g_errors.verdict;
}

TEST_F(CaptureTest, DiscardedFramesGoToTheErrorCallbackOnceEach) {
  // Resets what earlier tests recorded, including the verdict.
  g_errors = ErrorCalls{};
  tovix_cap_set_callback_on_error(&dev_, record_error);
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.send_corrupt_frame();
  cam_.send_frames(2);
  ASSERT_TRUE(cam_.wait_sent());
  std::vector<uint8_t> buf;
  // One corrupt frame and two good ones: the retrieval returns a good frame and reports the single
  // discard, with the count 1 as the second argument.
  EXPECT_EQ(take(1, &buf), 1);
  ASSERT_EQ(g_errors.calls.size(), 1u);
  EXPECT_EQ(g_errors.calls[0], std::make_pair(int32_t(TOVIX_ERR_CAP_FRAME_DISCARD), int32_t(1)));
  // The callback ran on the thread that called take, not on the transport's thread.
  EXPECT_EQ(g_errors.thread, std::this_thread::get_id());
  EXPECT_EQ(take(1, &buf), 1);  // nothing new discarded: no second call
  EXPECT_EQ(g_errors.calls.size(), 1u);

  cam_.send_corrupt_frame();
  cam_.send_frames(1);
  ASSERT_TRUE(cam_.wait_sent());
  EXPECT_EQ(take(1, &buf), 1);
  ASSERT_EQ(g_errors.calls.size(), 2u);
  EXPECT_EQ(g_errors.calls[1].second, 2);  // the running total
  EXPECT_TRUE(tovix_cap_is_ongoing(&dev_));
  EXPECT_TRUE(log_.has("[TRC][_cap_handle_rdy_data] error cb invoke: TOVIX_ERR_CAP_FRAME_DISCARD\n"));

  // A new capture counts discards from zero again.
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.send_corrupt_frame();
  cam_.send_frames(1);
  ASSERT_TRUE(cam_.wait_sent());
  EXPECT_EQ(take(1, &buf), 1);
  ASSERT_EQ(g_errors.calls.size(), 3u);
  // The first discard of the new capture reports 1 again.
  EXPECT_EQ(g_errors.calls[2].second, 1);
}

TEST_F(CaptureTest, ErrorCallbackReturningFalseStopsHandingOutFrames) {
  g_errors = ErrorCalls{};
  g_errors.verdict = false;
  tovix_cap_set_callback_on_error(&dev_, record_error);
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.send_corrupt_frame();
  cam_.send_frames(3);
  ASSERT_TRUE(cam_.wait_sent());
  std::vector<uint8_t> buf;
  // Three good frames sit in the ring, yet no retrieval hands any out once the verdict is false.
  // The callback is not asked a second time.
  EXPECT_EQ(take(1, &buf), 0);
  EXPECT_EQ(take(1, &buf), 0);
  EXPECT_EQ(g_errors.calls.size(), 1u);
  EXPECT_FALSE(tovix_cap_is_ongoing(&dev_));
  EXPECT_TRUE(log_.has("[DBG][_cap_handle_rdy_data] error cb return false to stop capture\n"));

  ASSERT_TRUE(tovix_cap_stop(&dev_));
  // Only a stop followed by a new start delivers frames again.
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.send_frames(1);
  ASSERT_TRUE(cam_.wait_sent());
  EXPECT_EQ(take(1, &buf), 1);
}

// An error that stops the capture (the end of a recording, a transport error) leaves the frames
// already in the ring retrievable, in order; the retrieval that finds the ring empty returns the
// error, without the error callback, and later ones return nothing.
TEST_F(CaptureTest, FramesInTheRingGoOutBeforeTheErrorThatStoppedTheCapture) {
  const struct Case {
    const char *what;
    int32_t status;
    uint32_t events;
  } cases[] = {
      {"end of recording", TOVIX_ERR_CAP_EOF, 1},
      {"transfer error", TOVIX_ERR_CAP_UNKNOWN, 1},
      {"33 timeouts", TOVIX_ERR_CAP_TIMEOUT, 33},
      {"17 stalls", TOVIX_ERR_CAP_STALL, 17},
  };
  g_errors = ErrorCalls{};
  tovix_cap_set_callback_on_error(&dev_, record_error);
  // One frame's worth of buffer: each retrieval below asks for a single frame.
  std::vector<uint8_t> buf(kFrame);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(tovix_cap_start(&dev_));
    // The fake camera numbers frames across cases, so each case checks contents against the index
    // of its own first frame.
    const uint32_t first = cam_.frames_sent();
    cam_.send_frames(3);
    cam_.send_event(c.status, c.events);
    ASSERT_TRUE(cam_.wait_sent());
    for (uint32_t i = 0; i < 3; ++i) {
      tovix_frame_info_t info{};
      ASSERT_EQ(tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, &info), 1) << i;
      EXPECT_TRUE(fake::frame_matches(buf.data(), first + i, kFrame)) << i;
      EXPECT_EQ(info.frame_size, kFrame);
    }
    tovix_frame_info_t info{};
    // A nonzero field that the error return must clear. The whole info comes back zeroed.
    info.width = 7;
    EXPECT_EQ(tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, &info), c.status);
    const tovix_frame_info_t zero{};
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0);
    // The error is returned once. After that, both the multi-frame and the single-frame call
    // return 0.
    EXPECT_EQ(tovix_cap_get_frames(&dev_, 1, buf.data(), kFrame, &info), 0);
    EXPECT_EQ(tovix_cap_get_frame(&dev_, buf.data(), kFrame, &info), 0);
  }
  EXPECT_TRUE(g_errors.calls.empty());
}

// The error wakes a waiting retrieval at once: it returns the frame that came before the error,
// and the next retrieval the error, both long before the 2.4 s time limit of the first.
TEST_F(CaptureTest, AnErrorWakesAWaitingRetrieval) {
  ASSERT_TRUE(tovix_cap_start(&dev_));
  const uint32_t first = cam_.frames_sent();
  // Sends one frame and then the end of the recording after 100 ms, so the main thread is already
  // waiting when they arrive.
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cam_.send_frames(1);
    cam_.send_event(TOVIX_ERR_CAP_EOF);
  });
  std::vector<uint8_t> buf(3 * size_t(kFrame));
  const auto t0 = std::chrono::steady_clock::now();
  // Asks for 3 frames but gets 1: the error ends the wait instead of the time limit.
  const int32_t r1 = tovix_cap_get_frames(&dev_, 3, buf.data(), uint32_t(buf.size()), nullptr);
  // Writes into the second slot so that the first frame stays in place for the check below.
  const int32_t r2 = tovix_cap_get_frames(&dev_, 1, buf.data() + kFrame, kFrame, nullptr);
  const auto spent = std::chrono::steady_clock::now() - t0;
  late.join();
  EXPECT_EQ(r1, 1);
  EXPECT_TRUE(fake::frame_matches(buf.data(), first, kFrame));
  EXPECT_EQ(r2, TOVIX_ERR_CAP_EOF);
  EXPECT_LT(spent, std::chrono::seconds(1));
  // No timeout line was logged, so neither retrieval ran to its time limit.
  EXPECT_FALSE(log_.has("timeout ..."));
}

// Frames the frame-ready callback saw, with the thread it ran on.
struct FrameCalls {
  std::vector<uint32_t> sizes;
  std::vector<bool> intact;
  std::vector<std::thread::id> threads;
};
FrameCalls g_frames;

// Checks each frame's contents against its own index and size, which shows whether it arrived
// whole.
void record_frame(tovix_dev_t *, tovix_frame_t *frame) {
  const tovix_frame_info_t &fi = frame->frame_info;
  g_frames.sizes.push_back(fi.frame_size);
  g_frames.intact.push_back(fake::frame_matches(frame->frame_data, fi.frame_idx, fi.frame_size));
  g_frames.threads.push_back(std::this_thread::get_id());
}

TEST_F(CaptureTest, FrameReadyCallbackGetsWholeFramesOnTheRetrievingThread) {
  // Larger than 4 MiB: frames handed out beside a request must still arrive whole.
  cam_.frame_bytes = 5000000;
  cam_.chunk_bytes = 1 << 20;
  g_frames = FrameCalls{};
  tovix_cap_set_callback_on_frame_ready(&dev_, record_frame);
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.send_frames(3);
  ASSERT_TRUE(cam_.wait_sent());
  std::vector<uint8_t> buf(cam_.frame_bytes);
  tovix_frame_info_t info{};
  // One frame into the request's buffer; the other two are counted without a buffer, so the
  // callback gets them from the library's own.
  EXPECT_EQ(tovix_cap_get_frames(&dev_, 1, buf.data(), uint32_t(buf.size()), &info), 1);
  EXPECT_TRUE(fake::frame_matches(buf.data(), 0, cam_.frame_bytes));
  // A null buffer of size 0 still takes 2 frames from the ring and counts them, and the callback
  // sees each one.
  EXPECT_EQ(tovix_cap_get_frames(&dev_, 2, nullptr, 0, &info), 2);
  ASSERT_EQ(g_frames.sizes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(g_frames.sizes[i], 5000000u);
    EXPECT_TRUE(g_frames.intact[i]) << i;
    EXPECT_EQ(g_frames.threads[i], std::this_thread::get_id());
  }
  EXPECT_EQ(fake::ring_ready(&dev_), 0u);
  EXPECT_TRUE(log_.has("[TRC][_cap_handle_rdy_data] frdy cb invoke: 2,2\n"));

  // A request buffer too small for the frame gets what fits; the callback still gets it whole.
  cam_.send_frames(1);
  ASSERT_TRUE(cam_.wait_sent());
  std::vector<uint8_t> small(1000);
  // Only 1000 bytes are copied, and the return still counts the frame. The size mismatch is
  // logged.
  EXPECT_EQ(tovix_cap_get_frames(&dev_, 1, small.data(), uint32_t(small.size()), &info), 1);
  EXPECT_TRUE(fake::frame_matches(small.data(), 3, uint32_t(small.size())));
  ASSERT_EQ(g_frames.sizes.size(), 4u);
  EXPECT_TRUE(g_frames.intact[3]);
  EXPECT_TRUE(log_.has("Buffer size 1000 too small to keep frame (size=5000000)\n"));
}

// Collects every property of a recording with the node it belongs to.
struct Prop {
  std::string node, name;
  int type;
  std::vector<uint8_t> value;
};

// Opens the recording with a property callback and reads records until the reader returns 0 or
// less. Each property is stored with the current node's name, or an empty name when there is none.
// A file that cannot be opened gives an empty list.
std::vector<Prop> read_props(const std::string &path) {
  std::vector<Prop> props;
  auto cb = [](oni_play_t *r, int type, const char *name, const void *value, uint32_t len,
               void *arg) {
    oni_play_node_t *node = oni_play_cur_node(r);
    auto *v = static_cast<const uint8_t *>(value);
    static_cast<std::vector<Prop> *>(arg)->push_back(
        {node != nullptr ? node->name : "", name, type, std::vector<uint8_t>(v, v + len)});
  };
  oni_play_t *p = oni_play_open(path.c_str(), cb, &props);
  if (p == nullptr) return props;
  while (oni_play_read_record(p) > 0) {
  }
  oni_play_close(p);
  return props;
}

// Returns the nth match, counted from 0. nth is decremented only when node and name both match,
// because && short-circuits.
const Prop *find_prop(const std::vector<Prop> &props, const std::string &node,
                      const std::string &name, size_t nth = 0) {
  for (const Prop &p : props) {
    if (p.node == node && p.name == name && nth-- == 0) return &p;
  }
  return nullptr;
}

// Only an 8-byte value is read. A missing property or any other size gives 0.
int64_t int_value(const Prop *p) {
  int64_t v = 0;
  if (p != nullptr && p->value.size() == 8) std::memcpy(&v, p->value.data(), 8);
  return v;
}

TEST_F(CaptureTest, RecordingHoldsIdentityCalibrationSettingsAndTheRawFrames) {
  // A temporary directory per process, so parallel runs do not share files.
  const std::string dir = ::testing::TempDir() + "capture_rec_" + std::to_string(getpid()) + "/";
  // The library's path is pointed at the directory, and the calibration file name below is taken
  // from it.
  ASSERT_EQ(tovix_path_cfg(dir.c_str()), 0);
  char calib_name[512];
  tovix_get_param_absolute_name(&dev_, calib_name, sizeof(calib_name));
  std::vector<uint8_t> calib(600000);  // two pieces in the recording
  // A repeating byte pattern, so that pieces reassembled in the wrong order would not compare
  // equal.
  for (size_t i = 0; i < calib.size(); ++i) calib[i] = uint8_t(i * 13);
  std::ofstream(calib_name, std::ios::binary)
      .write(reinterpret_cast<const char *>(calib.data()), std::streamsize(calib.size()));

  const std::string rec = dir + "capture.oni";
  tovix_cap_cfg_t cfg{};
  cfg.frame_buffer = 10;
  cfg.save_replay = 1;
  cfg.replay_file = rec.c_str();
  ASSERT_TRUE(tovix_cap_config_set(&dev_, &cfg));
  ASSERT_TRUE(tovix_cap_start(&dev_));
  cam_.send_frames(3);
  ASSERT_TRUE(cam_.wait_sent());
  std::vector<uint8_t> buf(2 * size_t(kFrame));
  tovix_frame_info_t info{};
  ASSERT_EQ(veriviri::_tovix_cap_get_frames(&dev_, 2, buf.data(), uint32_t(buf.size()), &info, 0,
                                            false),
            2);
  // A setting changed while the raw node is open is recorded too.
  tovix_param_item_t fps{};
  fps.item_id = PARAM_FRAME_RATE;
  fps.val_len = 4;
  fake::store_le32(fps.val, 15);
  ASSERT_TRUE(tovix_param_batch_set(&dev_, &fps, 1));
  ASSERT_EQ(veriviri::_tovix_cap_get_frames(&dev_, 1, buf.data(), uint32_t(buf.size()), &info, 0,
                                            false),
            1);
  // The stop ends the capture before the recording is read back.
  ASSERT_TRUE(tovix_cap_stop(&dev_));

  const std::vector<Prop> props = read_props(rec);
  const Prop *product = nullptr;
  for (const Prop &p : props) {
    // If QZ_PRODUCT appears more than once, the last one is kept.
    if (p.name == "QZ_PRODUCT") product = &p;
  }
  ASSERT_NE(product, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char *>(product->value.data()), "QZ-T0-X");
  std::vector<uint8_t> calib_back;
  for (const Prop &p : props) {
    // The calibration pieces are joined in record order and must equal the file that was written.
    if (p.name == "QZ_FILEDATA_CALIB") calib_back.insert(calib_back.end(), p.value.begin(), p.value.end());
  }
  EXPECT_EQ(calib_back, calib);
  EXPECT_EQ(int_value(find_prop(props, "QZ_REPLAY", "QZ_FRAME_IMGW")), 320);
  EXPECT_EQ(int_value(find_prop(props, "QZ_REPLAY", "QZ_FRAME_FPS")), 30);
  // Frame rate is recorded twice: 30 at the start and 15 after the change made during the capture.
  EXPECT_EQ(int_value(find_prop(props, "QZ_REPLAY", "QZ_FRAME_FPS", 1)), 15);
  EXPECT_EQ(int_value(find_prop(props, "QZ_REPLAY", "QZ_CONF_INTG1_US")), 500);
  const Prop *roi = find_prop(props, "QZ_REPLAY", "QZ_FRAME_ROI_INFO");
  ASSERT_NE(roi, nullptr);
  EXPECT_EQ(roi->value.size(), 13u);
  // The second frame-info record belongs to the second retrieval. It took only frame 2; the first
  // retrieval took frames 0 and 1.
  const Prop *finfo = find_prop(props, "QZ_REPLAY", "QZ_FRAME_INFO", 1);
  ASSERT_NE(finfo, nullptr);  // one per retrieval
  ASSERT_EQ(finfo->value.size(), 32u);
  tovix_frame_info_t stored{};
  std::memcpy(&stored, finfo->value.data(), 32);
  EXPECT_EQ(stored.frame_idx, 2);
  // Two retrievals left exactly two frame-info records, even though three raw frames were stored.
  EXPECT_EQ(find_prop(props, "QZ_REPLAY", "QZ_FRAME_INFO", 2), nullptr);

  // The raw frames come back byte for byte.
  oni_play_t *p = oni_play_open(rec.c_str(), nullptr, nullptr);
  ASSERT_NE(p, nullptr);
  oni_play_node_t *raw = oni_play_node_by_name(p, "QZ_REPLAY");
  ASSERT_NE(raw, nullptr);
  std::vector<uint8_t> frame(kFrame);
  for (uint32_t i = 0; i < 3; ++i) {
    // Each read returns a whole frame, in order, matching the fake camera's frames 0 to 2.
    ASSERT_EQ(oni_play_node_read_frame(raw, frame.data(), kFrame, nullptr, nullptr), int(kFrame));
    EXPECT_TRUE(fake::frame_matches(frame.data(), i, kFrame)) << i;
  }
  // After the three frames the node returns 0.
  EXPECT_EQ(oni_play_node_read_frame(raw, frame.data(), kFrame, nullptr, nullptr), 0);
  oni_play_close(p);

  // Without a calibration file the device node has no calibration properties.
  std::remove(calib_name);
  ASSERT_TRUE(tovix_cap_start(&dev_));
  ASSERT_TRUE(tovix_cap_stop(&dev_));
  EXPECT_TRUE(log_.has("[DBG][_tovix_cap_replay_start] No calib data in replay file\n"));
  for (const Prop &q : read_props(rec)) EXPECT_NE(q.name, "QZ_FILEDATA_CALIB");
  std::remove(rec.c_str());
  // Restores the default path so that later tests do not use the removed directory.
  tovix_path_cfg("./");
  rmdir(dir.c_str());
}

TEST_F(CaptureTest, RecordingThatCannotBeCreatedLeavesCaptureRunning) {
  tovix_cap_cfg_t cfg{};
  cfg.frame_buffer = 10;
  cfg.save_replay = 1;
  cfg.save_dist = 1;
  // A directory that does not exist makes the recording fail to open.
  cfg.replay_file = "/nonexistent-dir/x.oni";
  ASSERT_TRUE(tovix_cap_config_set(&dev_, &cfg));
  ASSERT_TRUE(tovix_cap_start(&dev_));
  EXPECT_TRUE(log_.has("[WRN][_tovix_cap_replay_start] open replay file /nonexistent-dir/x.oni "
                       "failed\n"));
  cam_.send_frames(1);
  ASSERT_TRUE(cam_.wait_sent());
  std::vector<uint8_t> buf;
  // The frame is still handed out even though neither stream could be opened.
  EXPECT_EQ(take(1, &buf), 1);
  EXPECT_TRUE(log_.has("[WRN][_tovix_cap_get_frames] cannot open gray u16 stream\n"));
  EXPECT_TRUE(log_.has("[WRN][_tovix_cap_get_frames] cannot open replay stream\n"));
  tovix_cap_cfg_t got{};
  tovix_cap_config_get(&dev_, &got);
  EXPECT_EQ(got.save_dist, 0);    // switched off for the rest of the capture
  EXPECT_EQ(got.save_replay, 1);  // tried again by the next retrieval
}

}  // namespace
