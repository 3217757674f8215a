// The replay transport end to end: recordings written by the sample generator are opened by URI
// and captured through the public interface, and the raw frames that come out are compared
// byte for byte with the generator's. The transport's own rules (stream header, pull signal,
// end of file) are checked below the capture engine through the tovix_ll_* dispatch.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/fake_camera.h"
#include "core/device.h"
#include "core/wire.h"
#include "drv/lens_param.h"
#include "ll/file/file_ll.h"
#include "ll/ll_dispatch.h"
#include "rec/oni.h"
#include "samplegen.h"
#include "support/test_util.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/ll.h"
#include "veriviri/stream.h"

using namespace veriviri;

namespace {

using veriviri::test::read_file;
using veriviri::test::temp_path;
using veriviri::test::write_file;

constexpr uint32_t kFrames = 5;
constexpr uint32_t kBytes = SAMPLEGEN_FRAME_BYTES;
using Frame = std::vector<uint8_t>;

samplegen_config_t sample_cfg() {
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  cfg.frames = kFrames;
  cfg.seed = 7;
  return cfg;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (8 * i));
  return s;
}

using veriviri::wire::load_le16;
using veriviri::wire::load_le32;

// One generated recording per test process, with the generator's raw frames beside it.
class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = new std::string(temp_path("replay_sample.oni"));
    const samplegen_config_t cfg = sample_cfg();
    ASSERT_EQ(samplegen_write(path_->c_str(), &cfg), SAMPLEGEN_OK);
    frames_ = new std::vector<Frame>(kFrames, Frame(kBytes));
    for (uint32_t i = 0; i < kFrames; ++i) {
      ASSERT_EQ(samplegen_raw_frame(&cfg, i, nullptr, (*frames_)[i].data(), kBytes),
                SAMPLEGEN_OK);
    }
  }
  static void TearDownTestSuite() {
    std::remove(path_->c_str());
    delete path_;
    delete frames_;
  }

  // Extracted calibration files go to a folder of the test process's own.
  void SetUp() override {
    prefix_ = temp_path("replay_cal/");
    ASSERT_EQ(tovix_path_cfg(prefix_.c_str()), 0);
  }
  void TearDown() override {
    for (tovix_dev_t *d : opened_) tovix_dev_close(d);
    char local[64];
    std::snprintf(local, sizeof(local), "tovix_param_%u.bin", samplegen_param_id());
    std::remove((prefix_ + local).c_str());
    rmdir(prefix_.c_str());
  }

  tovix_dev_t *open(const std::string &uri) {
    tovix_dev_t *d = tovix_dev_open_by_uri(uri.c_str());
    if (d != nullptr) opened_.push_back(d);
    return d;
  }
  tovix_dev_t *open_sample() { return open("file://" + *path_); }
  void close(tovix_dev_t *d) {
    opened_.erase(std::find(opened_.begin(), opened_.end(), d));
    tovix_dev_close(d);
  }

  // One frame through tovix_cap_get_frames; the result code and the frame.
  static int32_t get_one(tovix_dev_t *d, Frame *out, tovix_frame_info_t *info = nullptr) {
    out->assign(kBytes, 0);
    tovix_frame_info_t own{};
    const int32_t r = tovix_cap_get_frames(d, 1, out->data(), kBytes, &own);
    if (info != nullptr) *info = own;
    return r;
  }

  // Captures the first `n` frames of `d` into the recording `out`.
  static void record(tovix_dev_t *d, const std::string &out, uint32_t n) {
    tovix_cap_cfg_t cfg{};
    tovix_cap_config_get(d, &cfg);
    cfg.save_replay = 1;
    cfg.replay_file = out.c_str();
    ASSERT_TRUE(tovix_cap_config_set(d, &cfg));
    ASSERT_TRUE(tovix_cap_start(d));
    Frame got;
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(get_one(d, &got), 1);
    ASSERT_TRUE(tovix_cap_stop(d));
  }

  static const Frame &frame(uint32_t i) { return (*frames_)[i]; }
  static uint32_t frames_out(tovix_dev_t *d) {
    veriviri::FileLlState st;
    return veriviri::file_ll_state(&d->ctx->info, &st) ? st.frames_out : 0;
  }
  static uint32_t ready(tovix_dev_t *d) {
    qz_stream_state_t st{};
    qz_stream_get_state(d->ctx->stream, &st);
    return st.ready;
  }

  static std::string *path_;
  static std::vector<Frame> *frames_;
  fake::TestLog log_{"replay"};
  std::string prefix_;
  std::vector<tovix_dev_t *> opened_;
};

std::string *ReplayTest::path_ = nullptr;
std::vector<Frame> *ReplayTest::frames_ = nullptr;

// ---- Open and identity ------------------------------------------------------------------------

TEST_F(ReplayTest, OpensByUriPlainPathAndAnyCaseSchemeWithTheRecordedIdentity) {
  for (const std::string &uri : {"file://" + *path_, *path_, "FILE://" + *path_}) {
    SCOPED_TRACE(uri);
    tovix_dev_t *d = open(uri);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, uint32_t(TOVIX_LL_TYPE_FILE));
    EXPECT_STREQ(d->product, SAMPLEGEN_PRODUCT);
    EXPECT_STREQ(d->vendor, SAMPLEGEN_VENDOR);
    tovix_param_item_t vendor{};
    vendor.item_id = PARAM_INFO_VENDOR;
    ASSERT_TRUE(tovix_param_batch_get(d, &vendor, 1));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(vendor.val), vendor.val_len),
              SAMPLEGEN_VENDOR);
    EXPECT_EQ(d->dev_id, samplegen_dev_id());
    EXPECT_EQ(qz_priv_get_param_id(d), samplegen_param_id());
    EXPECT_EQ(d->ctx->frame_w, SAMPLEGEN_WIDTH);
    EXPECT_EQ(d->ctx->frame_h, SAMPLEGEN_HEIGHT);
    char buf[512];
    ASSERT_NE(tovix_dev_get_uri(d, buf, sizeof(buf)), nullptr);
    EXPECT_EQ(std::string(buf), "file://" + *path_);
    close(d);
  }
}

TEST_F(ReplayTest, ParametersAnswerFromTheRecordingAndTheFrameRateIsKept) {
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  tovix_param_item_t items[8] = {};
  const uint32_t ids[8] = {PARAM_MOD_FREQ,      PARAM_INFO_FRAME, PARAM_FRAME_FORMAT,
                           PARAM_INTG_TIME,     PARAM_HDR_INTG_TIME, PARAM_INFO_SENSOR,
                           PARAM_ROI,           PARAM_IR_DIV};
  for (int i = 0; i < 8; ++i) {
    items[i].item_id = ids[i];
    items[i].val_len = 3;
    std::memset(items[i].val, 0xEE, sizeof(items[i].val));
  }
  ASSERT_TRUE(tovix_param_batch_get(d, items, 8));
  EXPECT_EQ(load_le32(items[0].val), SAMPLEGEN_MOD_FREQ_HZ);
  const uint16_t frame_info[5] = {SAMPLEGEN_WIDTH, SAMPLEGEN_HEIGHT, 2, 60, 1500};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(load_le16(items[1].val + 2 * k), frame_info[k]);
  EXPECT_EQ(load_le32(items[2].val), uint32_t(SAMPLEGEN_FRAME_FORMAT));
  EXPECT_EQ(load_le16(items[3].val), SAMPLEGEN_INTG_US);
  EXPECT_EQ(load_le16(items[4].val), 0);
  const uint64_t id = samplegen_dev_id();
  EXPECT_EQ(load_le16(items[5].val), (id >> 24) & 0xFF);
  EXPECT_EQ(load_le16(items[5].val + 2), id & 0xFFFF);
  EXPECT_EQ(load_le16(items[5].val + 4), (id >> 16) & 0xFF);
  EXPECT_EQ(items[6].val_len, 13);
  EXPECT_EQ(load_le16(items[6].val + 2), SAMPLEGEN_HEIGHT - 1);
  EXPECT_EQ(load_le16(items[6].val + 6), SAMPLEGEN_WIDTH - 1);
  // An id the recording cannot answer: zero value, length untouched.
  EXPECT_EQ(items[7].val_len, 3);
  EXPECT_EQ(load_le32(items[7].val), 0u);

  tovix_param_item_t fps{};
  fps.item_id = PARAM_FRAME_RATE;
  fps.val_len = 4;
  fps.val[0] = 7;
  ASSERT_TRUE(tovix_param_batch_set(d, &fps, 1));
  fps = tovix_param_item_t{};
  fps.item_id = PARAM_FRAME_RATE;
  // The rate survives a capture start and stop.
  ASSERT_TRUE(tovix_cap_start(d));
  ASSERT_TRUE(tovix_cap_stop(d));
  ASSERT_TRUE(tovix_param_batch_get(d, &fps, 1));
  EXPECT_EQ(load_le32(fps.val), 7u);
}

// ---- Pull mode, end of recording, looping ----------------------------------------------------

TEST_F(ReplayTest, PullModeDeliversExactlyOneRecordedFramePerWaitThenEndOfRecording) {
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(tovix_cap_start(d));
  Frame got;
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    tovix_frame_info_t info{};
    ASSERT_EQ(get_one(d, &got, &info), 1);
    EXPECT_TRUE(got == frame(i));
    EXPECT_EQ(info.frame_size, kBytes);
    EXPECT_EQ(info.width, uint32_t(SAMPLEGEN_WIDTH));
    EXPECT_EQ(info.height, uint32_t(SAMPLEGEN_HEIGHT));
    // Nothing was produced beyond what was asked for.
    EXPECT_EQ(frames_out(d), i + 1);
    EXPECT_EQ(ready(d), 0u);
    EXPECT_EQ(tovix_cap_get_frame(d, got.data(), kBytes, nullptr), 0);
  }
  // The end of the recording is the next retrieval's result, and capture stops.
  EXPECT_EQ(get_one(d, &got), TOVIX_ERR_CAP_EOF);
  EXPECT_FALSE(log_.has("timeout ..."));
  EXPECT_FALSE(tovix_cap_is_ongoing(d));
  EXPECT_TRUE(log_.has("stop capture: file EOF met"));

  // A new start plays from the first frame again.
  ASSERT_TRUE(tovix_cap_start(d));
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(0));
}

TEST_F(ReplayTest, LoopingPullDeliversTheFirstFrameForThePullThatMeetsTheEnd) {
  tovix_log_cfg(5, 1, 0);  // the library's default file level
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  tovix_cap_cfg_t cfg{};
  tovix_cap_config_get(d, &cfg);
  cfg.replay_loop = 1;
  ASSERT_TRUE(tovix_cap_config_set(d, &cfg));
  ASSERT_TRUE(tovix_cap_start(d));
  Frame got;
  // Two and a half rounds: every wait gets its frame at once, across both rewinds.
  for (uint32_t i = 0; i < 2 * kFrames + 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(get_one(d, &got), 1);
    EXPECT_TRUE(got == frame(i % kFrames));
    EXPECT_EQ(frames_out(d), i + 1);
  }
  EXPECT_EQ(log_.count("rewind capture: file EOF met"), 2u);
  EXPECT_FALSE(log_.has("timeout ..."));
  // The frame information recorded with every frame is logged when the open reads it, not
  // again for each frame played: the log is shared by all devices.
  EXPECT_EQ(log_.count("QZ_FRAME_INFO"), 1u);
}

// ---- Rate mode ---------------------------------------------------------------------------------

struct FrameLog {
  std::thread::id app_thread;
  std::atomic<int> foreign_thread_calls{0};
  std::vector<Frame> frames;
  std::vector<int32_t> errors;
};
FrameLog *g_log = nullptr;

void on_frame(tovix_dev_t *, tovix_frame_t *f) {
  if (std::this_thread::get_id() != g_log->app_thread) ++g_log->foreign_thread_calls;
  g_log->frames.emplace_back(f->frame_data, f->frame_data + f->frame_info.frame_size);
}

bool on_error(tovix_dev_t *, int32_t code, int32_t) {
  if (std::this_thread::get_id() != g_log->app_thread) ++g_log->foreign_thread_calls;
  g_log->errors.push_back(code);
  return true;
}

TEST_F(ReplayTest, RateModeDeliversEveryFrameInOrderWithCallbacksOnTheApplicationThread) {
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  FrameLog fl;
  fl.app_thread = std::this_thread::get_id();
  g_log = &fl;
  tovix_cap_cfg_t cfg{};
  tovix_cap_config_get(d, &cfg);
  cfg.on_cap_frdy = on_frame;
  cfg.on_cap_err = on_error;
  cfg.frame_buffer = kFrames + 2;  // room for every frame: nothing is discarded
  ASSERT_TRUE(tovix_cap_config_set(d, &cfg));
  tovix_param_item_t fps{};
  fps.item_id = PARAM_FRAME_RATE;
  fps.val_len = 4;
  fps.val[0] = 100;
  ASSERT_TRUE(tovix_param_batch_set(d, &fps, 1));
  ASSERT_TRUE(tovix_cap_start(d));
  // Frames arrive without being asked for; collect them all, then the end of the recording.
  std::vector<uint8_t> buf(size_t{kBytes} * kFrames);
  int32_t total = 0;
  int32_t r = 0;
  for (int calls = 0; calls < 50 && r >= 0 && total < int32_t(kFrames); ++calls) {
    r = tovix_cap_get_frames(d, kFrames - total, buf.data() + size_t{kBytes} * total,
                             kBytes * (kFrames - total), nullptr);
    if (r > 0) total += r;
  }
  ASSERT_EQ(total, int32_t(kFrames));
  // The end of the recording is reported once: to the error callback when it comes while a
  // retrieval waits, as the retrieval's result when it came before (a loaded machine may take
  // longer than the 10 ms between the last frame and the end to start the next retrieval).
  int32_t eof_results = 0;
  for (int calls = 0; calls < 5 && fl.errors.empty() && eof_results == 0; ++calls) {
    r = tovix_cap_get_frames(d, 1, nullptr, 0, nullptr);
    EXPECT_LE(r, 0);
    if (r == TOVIX_ERR_CAP_EOF) ++eof_results;
  }
  g_log = nullptr;
  if (eof_results == 0) {
    EXPECT_EQ(fl.errors, std::vector<int32_t>{TOVIX_ERR_CAP_EOF});
  } else {
    EXPECT_TRUE(fl.errors.empty());
  }
  for (uint32_t i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(Frame(buf.begin() + size_t{kBytes} * i, buf.begin() + size_t{kBytes} * (i + 1)) ==
                frame(i))
        << i;
  }
  ASSERT_EQ(fl.frames.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) EXPECT_TRUE(fl.frames[i] == frame(i)) << i;
  EXPECT_EQ(fl.foreign_thread_calls.load(), 0);
  EXPECT_EQ(frames_out(d), kFrames);
}

void set_rate(tovix_dev_t *d, uint32_t fps) {
  tovix_param_item_t item{};
  item.item_id = PARAM_FRAME_RATE;
  item.val_len = 4;
  std::memcpy(item.val, &fps, sizeof(fps));
  ASSERT_TRUE(tovix_param_batch_set(d, &item, 1));
}

// At a high rate the whole recording is in the ring before the application asks for a frame,
// and the end of the recording has stopped the capture: every frame still comes out, in order,
// then the end, then nothing.
TEST_F(ReplayTest, EndOfRecordingAtAHighRateComesAfterEveryFrameInTheRing) {
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  set_rate(d, 1000);
  ASSERT_TRUE(tovix_cap_start(d));
  for (int i = 0; i < 5000 && tovix_cap_is_ongoing(d); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(tovix_cap_is_ongoing(d));
  EXPECT_EQ(ready(d), kFrames);
  Frame got;
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(get_one(d, &got), 1) << i;
    EXPECT_TRUE(got == frame(i)) << i;
  }
  EXPECT_EQ(get_one(d, &got), TOVIX_ERR_CAP_EOF);
  EXPECT_EQ(get_one(d, &got), 0);
}

// A retrieval waiting for the frame after the last is woken by the end of the recording and
// returns it at once, not at its deadline (2.1 s at 20 frames a second).
TEST_F(ReplayTest, EndOfRecordingWakesAWaitingRetrieval) {
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  set_rate(d, 20);
  ASSERT_TRUE(tovix_cap_start(d));
  Frame got;
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(get_one(d, &got), 1) << i;
    EXPECT_TRUE(got == frame(i)) << i;
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(get_one(d, &got), TOVIX_ERR_CAP_EOF);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_FALSE(log_.has("timeout ..."));
}

// ---- Seek, snapshot, close during a wait ------------------------------------------------------

TEST_F(ReplayTest, SeekMovesThePlaybackPosition) {
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(tovix_cap_start(d));
  Frame got;
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(0));
  EXPECT_EQ(tovix_cap_seek_frame(d, 3, 0), 3);
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(3));
  EXPECT_EQ(tovix_cap_seek_frame(d, -3, 1), 1);
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(1));
  EXPECT_EQ(tovix_cap_seek_frame(d, -1, 2), int32_t(kFrames - 1));
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(kFrames - 1));
}

// Whatever moves the playback position or restarts the capture acts from the frame the
// application took last, and a switch to rate mode loses no frame.
TEST_F(ReplayTest, SeekRestartResetAndRateModeGoOnFromTheApplicationsFrame) {
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(tovix_cap_start(d));
  Frame got;
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(0));
  // Relative positions count from the application's frame.
  EXPECT_EQ(tovix_cap_seek_frame(d, 0, 1), 1);
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(1));
  // A restart and a reset play from the first frame.
  ASSERT_TRUE(tovix_cap_stop(d));
  ASSERT_TRUE(tovix_cap_start(d));
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(0));
  ASSERT_TRUE(tovix_dev_reset(d, 0));
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(0));
  // A switch to rate mode goes on with the next frame: none is lost.
  tovix_param_item_t fps{};
  fps.item_id = PARAM_FRAME_RATE;
  fps.val_len = 4;
  fps.val[0] = 100;
  ASSERT_TRUE(tovix_param_batch_set(d, &fps, 1));
  std::vector<uint8_t> two(size_t{kBytes} * 2);
  ASSERT_EQ(tovix_cap_get_frames(d, 2, two.data(), uint32_t(two.size()), nullptr), 2);
  EXPECT_TRUE(Frame(two.begin(), two.begin() + kBytes) == frame(1));
  EXPECT_TRUE(Frame(two.begin() + kBytes, two.end()) == frame(2));
  EXPECT_EQ(veriviri::dev_load(d->ctx->discard_total), 0u);
}

// A recording without its seek table (cut after the last frame) is read forward only: it can
// stay where it is or go back to its start.
TEST_F(ReplayTest, SeekInARecordingReadForwardOnlyStaysOrGoesBackToTheStart) {
  const std::string cut = temp_path("replay_noseek.oni");
  const std::string sample = read_file(*path_);
  const Frame &tail = frame(kFrames - 1);
  const size_t last = sample.rfind(std::string(tail.begin(), tail.end()));
  ASSERT_NE(last, std::string::npos);
  write_file(cut, sample.substr(0, last + kBytes));
  tovix_dev_t *d = open("file://" + cut);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(tovix_cap_start(d));
  Frame got;
  for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_EQ(tovix_cap_seek_frame(d, 0, 1), 2);
  EXPECT_EQ(tovix_cap_seek_frame(d, 1, 0), -1);
  EXPECT_EQ(tovix_cap_seek_frame(d, 1, 1), -1);
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(2));
  EXPECT_EQ(tovix_cap_seek_frame(d, 0, 0), 0);
  ASSERT_EQ(get_one(d, &got), 1);
  EXPECT_TRUE(got == frame(0));
  close(d);
  std::remove(cut.c_str());
}

TEST_F(ReplayTest, SnapshotStartsAndStopsCapture) {
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  Frame got(kBytes);
  tovix_frame_info_t info{};
  ASSERT_TRUE(tovix_cap_snapshot(d, got.data(), kBytes, &info));
  EXPECT_TRUE(got == frame(0));
  EXPECT_FALSE(tovix_cap_is_ongoing(d));
  // Each snapshot starts over from the first frame.
  ASSERT_TRUE(tovix_cap_snapshot(d, got.data(), kBytes, &info));
  EXPECT_TRUE(got == frame(0));
}

TEST_F(ReplayTest, CloseWhileAnotherThreadWaitsForFrames) {
  // The application's own handle: it stays valid after the close, so a retrieval that comes
  // late is refused instead of touching freed memory.
  std::string path = *path_;
  tovix_dev_t h{};
  h.type = TOVIX_LL_TYPE_FILE;
  h.addr.file.path = &path[0];
  h.valid = 1;
  ASSERT_EQ(tovix_dev_open(&h), &h);
  tovix_param_item_t fps{};
  fps.item_id = PARAM_FRAME_RATE;
  fps.val_len = 4;
  fps.val[0] = 1;  // one frame a second: the waiter below waits
  ASSERT_TRUE(tovix_param_batch_set(&h, &fps, 1));
  ASSERT_TRUE(tovix_cap_start(&h));
  std::atomic<bool> started{false};
  std::atomic<int32_t> result{1};
  std::thread waiter([&] {
    std::vector<uint8_t> buf(size_t{kBytes} * kFrames);
    started = true;
    result = tovix_cap_get_frames(&h, kFrames, buf.data(), uint32_t(buf.size()), nullptr);
  });
  while (!started) std::this_thread::yield();
  // Give the retrieval time to start waiting. If it has not, it is refused after the close;
  // either way it comes back without a crash and without all its frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tovix_dev_close(&h);
  waiter.join();
  EXPECT_LT(result.load(), int32_t(kFrames));
  EXPECT_EQ(h.ctx, nullptr);
}

// ---- Recording a replay -----------------------------------------------------------------------

TEST_F(ReplayTest, RecordingAReplayGivesARecordingWithTheSameRawFrames) {
  const std::string copy = temp_path("replay_copy.oni");
  {
    tovix_dev_t *d = open_sample();
    ASSERT_NE(d, nullptr);
    record(d, copy, kFrames);
    close(d);
  }
  // Every frequency entry of the copy carries the camera's frequency (none is 0).
  std::vector<uint64_t> freqs;
  oni_play_t *rd = oni_play_open(
      copy.c_str(),
      [](oni_play_t *, int type, const char *name, const void *value, uint32_t len, void *arg) {
        uint64_t v = 0;
        if (type == ONI_PROP_INT && std::strcmp(name, "QZ_FRAME_MOD_FREQ") == 0 && len >= 8) {
          std::memcpy(&v, value, 8);
          static_cast<std::vector<uint64_t> *>(arg)->push_back(v);
        }
      },
      &freqs);
  ASSERT_NE(rd, nullptr);
  while (oni_play_read_record(rd) > 0) {
  }
  oni_play_close(rd);
  ASSERT_FALSE(freqs.empty());
  for (uint64_t f : freqs) EXPECT_EQ(f, SAMPLEGEN_MOD_FREQ_HZ);
  tovix_dev_t *d = open("file://" + copy);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->product, SAMPLEGEN_PRODUCT);
  EXPECT_EQ(d->dev_id, samplegen_dev_id());
  tovix_param_item_t freq{};
  freq.item_id = PARAM_MOD_FREQ;
  ASSERT_TRUE(tovix_param_batch_get(d, &freq, 1));
  EXPECT_EQ(load_le32(freq.val), SAMPLEGEN_MOD_FREQ_HZ);
  ASSERT_TRUE(tovix_cap_start(d));
  Frame got;
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(get_one(d, &got), 1) << i;
    EXPECT_TRUE(got == frame(i)) << i;
  }
  close(d);
  std::remove(copy.c_str());
}

// ---- Calibration file ------------------------------------------------------------------------

// The files in a folder, sorted.
std::vector<std::string> dir_entries(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(ReplayTest, EmbeddedCalibrationFileIsExtractedUnderThePathPrefix) {
  const std::string prefix = temp_path("replay_prefix/");
  ASSERT_EQ(tovix_path_cfg(prefix.c_str()), 0);
  char local[64];
  std::snprintf(local, sizeof(local), "tovix_param_%u.bin", samplegen_param_id());
  std::remove((prefix + local).c_str());
  tovix_dev_t *d = open_sample();
  ASSERT_NE(d, nullptr);
  const long size = samplegen_calib_file(nullptr, 0);
  ASSERT_GT(size, 0);
  std::string expected(size_t(size), '\0');
  ASSERT_EQ(samplegen_calib_file(reinterpret_cast<uint8_t *>(&expected[0]), expected.size()),
            size);
  EXPECT_TRUE(read_file(prefix + local) == expected);
  char name[512];
  tovix_get_param_absolute_name(d, name, sizeof(name));
  EXPECT_EQ(std::string(name), prefix + local);
  // Written there and nowhere else, and no temporary file is left behind.
  EXPECT_EQ(log_.count("save to "), 1u);
  EXPECT_TRUE(log_.has("save to " + prefix + local));
  EXPECT_EQ(dir_entries(prefix), std::vector<std::string>{local});
  EXPECT_TRUE(log_.has("Extracted calib file"));
  close(d);
  std::remove((prefix + local).c_str());
  rmdir(prefix.c_str());
}

// ---- Bad input ---------------------------------------------------------------------------------

TEST_F(ReplayTest, WrongUrisAreRefused) {
  for (const std::string &uri : {std::string(), std::string("file://"), std::string("file://   "),
                                "file://" + std::string(300, 'a'), std::string(300, 'b'),
                                std::string(":x")}) {
    SCOPED_TRACE(uri.size());
    EXPECT_EQ(tovix_dev_open_by_uri(uri.c_str()), nullptr);
  }
  EXPECT_EQ(tovix_dev_open_by_uri(nullptr), nullptr);
  EXPECT_TRUE(log_.has("wrong URI"));
}

// Writes a recording of the caller's own making with the library's writer.
template <typename Fn>
void write_recording(const std::string &path, Fn &&body) {
  oni_rec_t *rec = oni_rec_create(path.c_str());
  ASSERT_NE(rec, nullptr);
  body(rec);
  oni_rec_close(rec);
}

void prop_int(oni_rec_node_t *n, const char *name, int64_t v) {
  oni_rec_prop_write(n, ONI_PROP_INT, name, &v, 8);
}

oni_rec_node_t *device_node(oni_rec_t *rec) {
  oni_node_desc_t dd{};
  dd.node_type = ONI_NODE_DEVICE;
  oni_rec_node_t *n = oni_rec_node_add(rec, &dd);
  oni_rec_prop_write(n, ONI_PROP_STRING, "QZ_PRODUCT", SAMPLEGEN_PRODUCT, 0);
  prop_int(n, "QZ_DEV_ID", int64_t(samplegen_dev_id()));
  return n;
}

// After a device node, the replay node of frames of w x h pixels (four samples) with its size.
oni_rec_node_t *replay_node(oni_rec_t *rec, uint32_t w, uint32_t h) {
  oni_rec_node_remove(device_node(rec));
  const oni_node_desc_t rd{ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, w, h * 4, 2, 20};
  oni_rec_node_t *n = oni_rec_node_add(rec, &rd);
  prop_int(n, "QZ_FRAME_IMGW", w);
  prop_int(n, "QZ_FRAME_IMGH", h);
  return n;
}

TEST_F(ReplayTest, DamagedOrHostileRecordingsFailTheOpenWithAMessage) {
  const std::string bad = temp_path("replay_bad.oni");
  const std::string sample = read_file(*path_);
  struct Case {
    const char *what;
    std::string bytes;
    const char *message;
  };
  std::vector<Case> cases = {
      {"empty", std::string(), "open replay file failed"},
      {"not a recording", std::string(4096, 'x'), "open replay file failed"},
      {"header only", sample.substr(0, 200), "open replay file failed"},
  };
  // A recording with a device node only.
  write_recording(bad, [](oni_rec_t *rec) { oni_rec_node_remove(device_node(rec)); });
  cases.push_back({"no replay node", read_file(bad), "No replay stream found"});
  // A frame size no camera sends.
  write_recording(bad, [](oni_rec_t *rec) {
    oni_rec_node_remove(device_node(rec));
    const oni_node_desc_t rd{ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, 320, 480, 2, 20};
    oni_rec_node_t *n = oni_rec_node_add(rec, &rd);
    tovix_frame_info_t info{};
    info.frame_size = 0xFFFFFFF0u;
    info.width = 320;
    info.height = 240;
    oni_rec_prop_write(n, ONI_PROP_GENERAL, "QZ_FRAME_INFO", &info, sizeof(info));
    uint8_t data[64] = {};
    oni_rec_frame_write(n, data, sizeof(data), 1);
  });
  cases.push_back({"huge frame size", read_file(bad), "wrong frame size"});
  // Width and height whose product overflows 32 bits.
  write_recording(bad, [](oni_rec_t *rec) {
    oni_rec_node_remove(device_node(rec));
    const oni_node_desc_t rd{ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, 320, 480, 2, 20};
    oni_rec_node_t *n = oni_rec_node_add(rec, &rd);
    prop_int(n, "QZ_FRAME_IMGW", 0x10000);
    prop_int(n, "QZ_FRAME_IMGH", 0x10000);
    uint8_t data[64] = {};
    oni_rec_frame_write(n, data, sizeof(data), 1);
  });
  cases.push_back({"overflowing size", read_file(bad), "wrong frame size"});
  // A node name of 3000 bytes (the writer cuts names, so the record is made by hand): refused,
  // never copied into the reader's node.
  {
    const std::string name(3000, 'N');
    std::string fields = le32(uint32_t(name.size() + 1)) + name + '\0' + le32(ONI_NODE_DEPTH) +
                         "NONE" + std::string(32, '\0');
    std::string file = "NI10" + std::string("\x01\x00\x01\x00", 4) + le32(0) +
                       std::string(8, '\xff') + le32(1);
    file += "NIR" + std::string(1, '\0') + le32(RECORD_NODE_ADDED) + le32(1) +
            le32(uint32_t(28 + fields.size())) + le32(0) + std::string(8, '\0') + fields;
    cases.push_back({"node name of 3000 bytes", file, "open replay file failed"});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(bad, c.bytes);
    EXPECT_EQ(tovix_dev_open_by_uri(("file://" + bad).c_str()), nullptr);
    EXPECT_TRUE(log_.has(c.message));
  }
  std::remove(bad.c_str());
}

TEST_F(ReplayTest, ARecordingCutInsideTheFramesEndsCaptureWithAnErrorCode) {
  const std::string bad = temp_path("replay_cut.oni");
  const std::string sample = read_file(*path_);
  // Cut in the middle of the second frame (the file ends with a small trailer after the last).
  write_file(bad, sample.substr(0, sample.size() - size_t{kBytes} * (kFrames - 2) - kBytes / 2));
  tovix_dev_t *d = open("file://" + bad);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(tovix_cap_start(d));
  Frame got;
  int32_t r = 0;
  uint32_t good = 0;
  for (int calls = 0; calls < 10 && r >= 0; ++calls) {
    r = get_one(d, &got);
    if (r == 1) {
      ASSERT_LT(good, kFrames);
      EXPECT_TRUE(got == frame(good));
      ++good;
    }
  }
  EXPECT_EQ(good, 1u);
  EXPECT_TRUE(r == TOVIX_ERR_CAP_EOF || r == TOVIX_ERR_CAP_ERROR) << r;
  std::remove(bad.c_str());
}


// ---- Recorded settings, concurrent opens, frame sizes, lens ----------------------------------

// The sample frames as an older capture recorded them (no lens, no calibration file), with
// settings that change from frame to frame: frame i follows its frame information with the
// sensor temperature kTemp0 + 10 i, and the modulation frequency goes from kFreqA to kFreqB
// before frame kFreqSwitch.
constexpr int16_t kTemp0 = 300;
constexpr uint32_t kFreqA = 12000000, kFreqB = 24000000, kFreqSwitch = 3;

void write_old_recording(const std::string &path, const std::vector<Frame> &frames) {
  write_recording(path, [&](oni_rec_t *rec) {
    oni_rec_node_t *dn = device_node(rec);
    oni_rec_prop_write(dn, ONI_PROP_STRING, "QZ_VENDOR", SAMPLEGEN_VENDOR, 0);
    oni_rec_node_remove(dn);
    const oni_node_desc_t rd{ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, SAMPLEGEN_WIDTH,
                             kBytes / SAMPLEGEN_WIDTH / 2, 2, 20};
    oni_rec_node_t *n = oni_rec_node_add(rec, &rd);
    prop_int(n, "QZ_FRAME_IMGW", SAMPLEGEN_WIDTH);
    prop_int(n, "QZ_FRAME_IMGH", SAMPLEGEN_HEIGHT);
    prop_int(n, "QZ_FRAME_FMT", SAMPLEGEN_FRAME_FORMAT);
    prop_int(n, "QZ_FRAME_MOD_FREQ", kFreqA);
    prop_int(n, "QZ_FRAME_MOD_FREQ", 0);
    for (uint32_t i = 0; i < frames.size(); ++i) {
      if (i == kFreqSwitch) prop_int(n, "QZ_FRAME_MOD_FREQ", kFreqB);
      tovix_frame_info_t info{};
      info.frame_size = kBytes;
      info.frame_format = SAMPLEGEN_FRAME_FORMAT;
      info.width = SAMPLEGEN_WIDTH;
      info.height = SAMPLEGEN_HEIGHT;
      info.temp_cb = int16_t(kTemp0 + 10 * i);
      info.temp_ib = int16_t(kTemp0 + 10 * i + 3);
      oni_rec_prop_write(n, ONI_PROP_GENERAL, "QZ_FRAME_INFO", &info, sizeof(info));
      oni_rec_frame_write(n, frames[i].data(), kBytes, 1000 * (i + 1));
    }
  });
}

uint32_t mod_freq_of(tovix_dev_t *d) {
  tovix_param_item_t item{};
  item.item_id = PARAM_MOD_FREQ;
  return tovix_param_batch_get(d, &item, 1) ? load_le32(item.val) : 0;
}

TEST_F(ReplayTest, EveryFrameCarriesItsRecordedSettingsWhicheverWayPlaybackReachedIt) {
  const std::string rec = temp_path("replay_settings_per_frame.oni");
  write_old_recording(rec, *frames_);
  tovix_dev_t *d = open("file://" + rec);
  ASSERT_NE(d, nullptr);
  // The next frame must be frame `i`, with its own temperature and frequency.
  auto expect_frame = [&](uint32_t i, const char *how) {
    SCOPED_TRACE(std::string(how) + ", frame " + std::to_string(i));
    Frame got;
    tovix_frame_info_t info{};
    ASSERT_EQ(get_one(d, &got, &info), 1);
    EXPECT_TRUE(got == frame(i));
    EXPECT_EQ(info.temp_cb, kTemp0 + 10 * int(i));
    EXPECT_EQ(mod_freq_of(d), i < kFreqSwitch ? kFreqA : kFreqB);
  };
  ASSERT_TRUE(tovix_cap_start(d));
  for (uint32_t i = 0; i < kFrames; ++i) expect_frame(i, "first pass");
  ASSERT_TRUE(tovix_cap_stop(d));
  ASSERT_TRUE(tovix_cap_start(d));
  expect_frame(0, "restart");
  EXPECT_EQ(tovix_cap_seek_frame(d, 4, 0), 4);
  expect_frame(4, "seek to the last frame");
  EXPECT_EQ(tovix_cap_seek_frame(d, 0, 0), 0);
  expect_frame(0, "seek to 0");
  EXPECT_EQ(tovix_cap_seek_frame(d, 3, 0), 3);
  expect_frame(3, "seek forward");
  EXPECT_EQ(tovix_cap_seek_frame(d, 2, 0), 2);
  expect_frame(2, "seek back to the middle");
  ASSERT_TRUE(tovix_cap_stop(d));
  tovix_cap_cfg_t cfg{};
  tovix_cap_config_get(d, &cfg);
  cfg.replay_loop = 1;
  ASSERT_TRUE(tovix_cap_config_set(d, &cfg));
  ASSERT_TRUE(tovix_cap_start(d));
  for (uint32_t i = 0; i < kFrames + 2; ++i) expect_frame(i % kFrames, "loop");
  close(d);
  std::remove(rec.c_str());
}

// Opens of one recording on several threads at once each extract the calibration file; no
// device may find it half written.
TEST_F(ReplayTest, ConcurrentOpensOfOneRecordingAreAllCalibrated) {
  constexpr int kThreads = 4, kOpens = 25;
  std::atomic<int> calibrated{0}, opened{0};
  auto worker = [&] {
    for (int i = 0; i < kOpens; ++i) {
      tovix_dev_t *d = tovix_dev_open_by_uri(("file://" + *path_).c_str());
      if (d == nullptr) continue;
      opened.fetch_add(1);
      if (tovix_filter_enable(d, TOVIX_FILTER_PIXEL_CALIB, nullptr) == 1) calibrated.fetch_add(1);
      tovix_dev_close(d);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(opened.load(), kThreads * kOpens);
  EXPECT_EQ(calibrated.load(), kThreads * kOpens);
  char local[64];
  std::snprintf(local, sizeof(local), "tovix_param_%u.bin", samplegen_param_id());
  EXPECT_EQ(dir_entries(prefix_), std::vector<std::string>{local});
}

// A recording keeps the lens its capture used; an older one without it takes the lens file.
TEST_F(ReplayTest, ARecordingKeepsItsLensWhateverTheLensFileSays) {
  const std::string old_rec = temp_path("replay_old_lens.oni");
  const std::string copy = temp_path("replay_lens_copy.oni");
  const std::string lens_file = prefix_ + "lens_param.txt";
  write_old_recording(old_rec, *frames_);
  auto lens_of = [](tovix_dev_t *d) {
    tovix_param_item_t item{};
    item.item_id = PARAM_LENS;
    EXPECT_TRUE(tovix_param_batch_get(d, &item, 1));
    EXPECT_EQ(item.val_len, 16);  // four floats, whatever the transport reported
    float f[4];
    std::memcpy(f, item.val, sizeof(f));
    return std::vector<float>(f, f + 4);
  };
  const std::vector<float> lens_a{100, 90, 300, 310}, lens_b{120, 100, 500, 510};
  // Opens `uri` and checks where its lens came from and, unless empty, its values: the four
  // of the parameter and the whole record with its first distortion coefficient, also scaled
  // to half the size; a size that is no whole fraction gets none.
  auto expect_lens = [&](const std::string &uri, int source, const std::vector<float> &lens,
                         double k1 = 0) {
    SCOPED_TRACE(uri);
    tovix_dev_t *d = open(uri);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(tovix_dev_get_lens_source(d), source);
    if (!lens.empty()) {
      EXPECT_EQ(lens_of(d), lens);
      tovix_lens_param_t full{}, half{};
      ASSERT_EQ(tovix_dev_get_lens(d, &full, 320, 240), 1);
      EXPECT_EQ(std::vector<float>({float(full.cx), float(full.cy), float(full.fx),
                                    float(full.fy)}),
                lens);
      EXPECT_DOUBLE_EQ(full.dcoeff[0], k1);
      ASSERT_EQ(tovix_dev_get_lens(d, &half, 160, 120), 1);
      EXPECT_DOUBLE_EQ(half.fx, full.fx / 2);
      EXPECT_DOUBLE_EQ(half.dcoeff[0], k1);
      EXPECT_EQ(tovix_dev_get_lens(d, &half, 333, 240), 0);
      EXPECT_EQ(tovix_dev_get_lens(d, nullptr, 320, 240), -1);
    }
    close(d);
  };
  // The sample generator records the lens its scene is rendered with.
  expect_lens("file://" + *path_, TOVIX_LENS_SOURCE_RECORDING,
              {float(SAMPLEGEN_CX), float(SAMPLEGEN_CY), float(SAMPLEGEN_FOCAL),
               float(SAMPLEGEN_FOCAL)});
  EXPECT_TRUE(log_.has("from the recording"));
  // An older recording takes the lens file; a capture of it records that lens.
  write_file(lens_file, "100 90 300 310 0.1 0 0 0 0 320 240\n");
  expect_lens("file://" + old_rec, TOVIX_LENS_SOURCE_FILE, lens_a, 0.1);
  tovix_dev_t *d = open("file://" + old_rec);
  ASSERT_NE(d, nullptr);
  record(d, copy, 1);
  close(d);
  // Another lens file: the copy still gives its recorded lens, the older recording the file's.
  write_file(lens_file, "120 100 500 510 0 0 0 0 0 320 240\n");
  expect_lens("file://" + copy, TOVIX_LENS_SOURCE_RECORDING, lens_a, 0.1);
  expect_lens("file://" + old_rec, TOVIX_LENS_SOURCE_FILE, lens_b);
  std::remove(lens_file.c_str());
  expect_lens("file://" + old_rec, TOVIX_LENS_SOURCE_DEFAULT, {});
  EXPECT_TRUE(log_.has("driver default"));
  EXPECT_EQ(tovix_dev_get_lens_source(nullptr), -1);
  tovix_lens_param_t none{};
  EXPECT_EQ(tovix_dev_get_lens(nullptr, &none, 320, 240), -1);
  veriviri::drv_lens_record_reset(veriviri::DrvFamily::kEpc);
  std::remove(old_rec.c_str());
  std::remove(copy.c_str());
}

// The calibration a replayed device applies: the frequency of each mounted table, none for a
// recording without calibration file or after a change to a frequency the file does not cover.
TEST_F(ReplayTest, TellsTheMountedCalibrationFrequencies) {
  struct Case {
    const char *name;
    int imx, dual, no_calib;
    std::vector<uint32_t> freqs;
  };
  const std::vector<Case> cases = {
      {"epc", 0, 0, 0, {SAMPLEGEN_MOD_FREQ_HZ}},
      {"epc_no_calib", 0, 0, 1, {}},
      {"imx", 1, 0, 0, {SAMPLEGEN_IMX_MOD_FREQ_HZ}},
      {"imx_dual", 1, 1, 0, {SAMPLEGEN_IMX_DUAL_FREQ0_HZ, SAMPLEGEN_IMX_DUAL_FREQ1_HZ}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rec = temp_path(std::string("replay_calib_") + c.name + ".oni");
    samplegen_config_t cfg;
    samplegen_config_init(&cfg);
    cfg.frames = 1;
    cfg.imx = c.imx;
    cfg.dual = c.dual;
    cfg.no_calib = c.no_calib;
    ASSERT_EQ(samplegen_write(rec.c_str(), &cfg), SAMPLEGEN_OK);
    tovix_dev_t *d = open("file://" + rec);
    ASSERT_NE(d, nullptr);
    uint32_t freq[2] = {7, 7};
    const int n = tovix_dev_get_calib_freq(d, freq);
    ASSERT_EQ(n, int(c.freqs.size()));
    EXPECT_EQ(std::vector<uint32_t>(freq, freq + n), c.freqs);
    EXPECT_EQ(tovix_dev_get_calib_freq(d, nullptr), n);
    if (!c.imx && n == 1) {
      // Another frequency: the file holds no table for it.
      tovix_param_item_t item{};
      item.item_id = PARAM_MOD_FREQ;
      item.val_len = 4;
      const uint32_t other = 2 * SAMPLEGEN_MOD_FREQ_HZ;
      std::memcpy(item.val, &other, 4);
      ASSERT_TRUE(tovix_param_batch_set(d, &item, 1));
      EXPECT_EQ(tovix_dev_get_calib_freq(d, freq), 0);
    }
    close(d);
    std::remove(rec.c_str());
    for (const std::string &f : dir_entries(prefix_)) std::remove((prefix_ + f).c_str());
  }
  EXPECT_EQ(tovix_dev_get_calib_freq(nullptr, nullptr), -1);
}

// ---- The transport below the capture engine -------------------------------------------------

// What the transport handed to its capture callback, put together as the capture engine does:
// a stream header starts a frame and data extend it (a frame read ahead of its pull comes in two
// pieces, the second at the pull), a withdrawal drops the incomplete frame, settings are counted
// (and refused), a pending frame is ignored, and a negative status ends the capture.
struct Delivery {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> hdrs, frames;  // complete frames and their headers
  std::vector<uint8_t> cur_hdr, cur;               // the frame in progress
  std::vector<int32_t> ends;
  std::atomic<size_t> settings{0};
};

int collect(tovix_dev_info_t *, int32_t status, const uint8_t *data, uint32_t len, void *arg) {
  auto *dl = static_cast<Delivery *>(arg);
  // Settings come from inside the transport's own locks (a start or a seek settles them), so
  // they are counted without taking ours; a pending frame needs nothing.
  if (status == TOVIX_LL_CAP_SETTING) {
    dl->settings.fetch_add(1);
    return 0;
  }
  if (status == TOVIX_LL_CAP_PENDING) return 0;
  std::lock_guard<std::mutex> g(dl->mu);
  if (status < 0) {
    dl->ends.push_back(status);
  } else if (dl->cur_hdr.empty()) {
    dl->cur_hdr.assign(data, data + len);
  } else {
    dl->cur.insert(dl->cur.end(), data, data + len);
    if (dl->cur.size() >= load_le32(&dl->cur_hdr[8])) {
      dl->hdrs.push_back(std::move(dl->cur_hdr));
      dl->frames.push_back(std::move(dl->cur));
      dl->cur_hdr.clear();
      dl->cur.clear();
    }
  }
  dl->cv.notify_all();
  return 0;
}

// Waits for `frames` complete frames and `ends` ends of capture.
bool wait_frames(Delivery *dl, size_t frames, size_t ends = 0) {
  std::unique_lock<std::mutex> lk(dl->mu);
  return dl->cv.wait_for(lk, std::chrono::seconds(10), [&] {
    return dl->frames.size() >= frames && dl->ends.size() >= ends;
  });
}

class ReplayLlTest : public ReplayTest {
 protected:
  tovix_dev_info_t *ll_open(const std::string &path) {
    path_copy_ = path;
    info_ = tovix_dev_info_t{};
    info_.type = TOVIX_LL_TYPE_FILE;
    info_.addr.file.path = &path_copy_[0];
    return tovix_ll_dev_open(&info_);
  }
  void TearDown() override {
    tovix_ll_dev_close(&info_);
    ReplayTest::TearDown();
  }
  std::string path_copy_;
  tovix_dev_info_t info_{};
};

TEST_F(ReplayLlTest, EachWaitGetsOneFrameBehindAStreamHeaderTheAssemblerAccepts) {
  ASSERT_EQ(ll_open(*path_), &info_);
  Delivery dl;
  ASSERT_TRUE(tovix_ll_cap_start(&info_, 0, collect, &dl));
  qz_stream_cfg_t scfg{4};
  qz_stream_t *s = qz_stream_create(&scfg);
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    tovix_ll_cap_wait(&info_);
    ASSERT_TRUE(wait_frames(&dl, i + 1));
    std::vector<uint8_t> hdr, data;
    {
      std::lock_guard<std::mutex> g(dl.mu);
      ASSERT_EQ(dl.frames.size(), i + 1);
      hdr = dl.hdrs[i];
      data = dl.frames[i];
    }
    ASSERT_EQ(hdr.size(), size_t{QZ_STREAM_HDR_LEN});
    EXPECT_EQ(load_le16(&hdr[0]), QZ_STREAM_SYNC);
    EXPECT_EQ(load_le32(&hdr[4]), kBytes);
    EXPECT_EQ(load_le32(&hdr[8]), kBytes);
    EXPECT_EQ(load_le16(&hdr[14]), SAMPLEGEN_FRAME_FORMAT);
    EXPECT_EQ(load_le16(&hdr[16]), SAMPLEGEN_WIDTH);
    EXPECT_EQ(load_le16(&hdr[18]), SAMPLEGEN_HEIGHT);
    EXPECT_EQ(int16_t(load_le16(&hdr[20])), SAMPLEGEN_TEMP_CB);
    EXPECT_EQ(int16_t(load_le16(&hdr[22])), SAMPLEGEN_TEMP_IB);
    EXPECT_EQ(hdr[32], QZ_STREAM_FLAG_BOUND);
    EXPECT_EQ(load_le16(&hdr[34]), qz_stream_hash16(hdr.data(), 34, 0));
    // The generator's raw header of the frame: the time of day matches the recorded time.
    uint8_t raw_hdr[20];
    Frame payload(kBytes);
    const samplegen_config_t cfg = sample_cfg();
    ASSERT_EQ(samplegen_raw_frame(&cfg, i, raw_hdr, payload.data(), kBytes), SAMPLEGEN_OK);
    EXPECT_EQ(std::memcmp(&hdr[16], raw_hdr + 8, 12), 0);
    EXPECT_TRUE(data == frame(i));
    // The assembler takes header and frame as one whole frame.
    qz_stream_feed_input(s, hdr.data(), int32_t(hdr.size()));
    qz_stream_feed_input(s, data.data(), int32_t(data.size()));
    Frame out(kBytes);
    ASSERT_EQ(qz_stream_fetch_frames(s, out.data(), kBytes, 1, nullptr, false), 1);
    EXPECT_TRUE(out == frame(i));
  }
  qz_stream_destroy(s);
  // At the end without looping: status -9 once with length 0, then nothing more.
  tovix_ll_cap_wait(&info_);
  ASSERT_TRUE(wait_frames(&dl, kFrames, 1));
  tovix_ll_cap_wait(&info_);
  tovix_ll_cap_wait(&info_);
  ASSERT_TRUE(tovix_ll_cap_stop(&info_));
  std::lock_guard<std::mutex> g(dl.mu);
  EXPECT_EQ(dl.frames.size(), size_t{kFrames});
  EXPECT_TRUE(dl.cur_hdr.empty());
  EXPECT_EQ(dl.ends, std::vector<int32_t>{TOVIX_ERR_CAP_EOF});
}

TEST_F(ReplayLlTest, FormatOneWithoutFrameInformationReadsTwoSampleFrames) {
  const std::string rec_path = temp_path("replay_fmt1.oni");
  constexpr uint32_t kFmt1Bytes = 320 * 240 * 2 * 2;
  std::vector<uint8_t> payload(kFmt1Bytes);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 13);
  write_recording(rec_path, [&](oni_rec_t *rec) {
    oni_rec_node_remove(device_node(rec));
    const oni_node_desc_t rd{ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, 320, 240, 2, 20};
    oni_rec_node_t *n = oni_rec_node_add(rec, &rd);
    prop_int(n, "QZ_FRAME_FMT", 1);
    prop_int(n, "QZ_FRAME_MOD_FREQ", 24000000);
    prop_int(n, "QZ_FRAME_MOD_FREQ", 0);  // a capture's second value on a one-frequency camera
    oni_rec_frame_write(n, payload.data(), kFmt1Bytes, 1);
  });
  ASSERT_EQ(ll_open(rec_path), &info_);
  veriviri::FileLlState st;
  ASSERT_TRUE(veriviri::file_ll_state(&info_, &st));
  EXPECT_EQ(st.dcs_cnt, 2u);
  EXPECT_EQ(st.frame_bytes, size_t{kFmt1Bytes});
  tovix_ll_param_item_t items[2] = {};
  items[0].id = PARAM_FRAME_FORMAT;
  items[1].id = PARAM_MOD_FREQ;
  ASSERT_TRUE(tovix_ll_param_get(&info_, items, 2));
  EXPECT_EQ(load_le32(items[0].val), 1u);
  EXPECT_EQ(load_le32(items[1].val), 24000000u);
  Delivery dl;
  ASSERT_TRUE(tovix_ll_cap_start(&info_, 1, collect, &dl));
  tovix_ll_cap_wait(&info_);
  ASSERT_TRUE(wait_frames(&dl, 1));
  tovix_ll_cap_wait(&info_);
  ASSERT_TRUE(wait_frames(&dl, 2));
  tovix_ll_cap_stop(&info_);
  std::lock_guard<std::mutex> g(dl.mu);
  // A one-frame recording loops on its only frame.
  EXPECT_TRUE(dl.frames[0] == payload);
  EXPECT_TRUE(dl.frames[1] == payload);
  EXPECT_EQ(load_le16(&dl.hdrs[0][14]), 1);
  tovix_ll_dev_close(&info_);
  std::remove(rec_path.c_str());
}

// A pull with room for the frame reads it on its own thread straight into its buffer, with the
// frame header the stream would carry and the settings recorded for it; a frame larger than
// the buffer and the end of the recording come through the capture callback instead.
TEST_F(ReplayLlTest, APullReadsTheFrameIntoItsBufferWithItsOwnSettings) {
  const std::string rec_path = temp_path("replay_settings.oni");
  constexpr uint32_t kW = 8, kH = 4, kSmall = kW * kH * 2 * 4;
  const std::vector<uint8_t> first(kSmall, 0x11), second(kSmall, 0x22), third(kSmall, 0x33);
  write_recording(rec_path, [&](oni_rec_t *rec) {
    oni_rec_node_t *n = replay_node(rec, kW, kH);
    prop_int(n, "QZ_FRAME_FMT", 2);
    prop_int(n, "QZ_FRAME_MOD_FREQ", 12000000);
    oni_rec_frame_write(n, first.data(), kSmall, 1);
    prop_int(n, "QZ_FRAME_MOD_FREQ", 24000000);
    oni_rec_frame_write(n, second.data(), kSmall, 2);
    oni_rec_frame_write(n, third.data(), kSmall, 3);
  });
  ASSERT_EQ(ll_open(rec_path), &info_);
  auto mod_freq = [&] {
    tovix_ll_param_item_t item{};
    item.id = PARAM_MOD_FREQ;
    return tovix_ll_param_get(&info_, &item, 1) ? load_le32(item.val) : 0u;
  };
  Delivery dl;
  std::vector<uint8_t> buf(kSmall + 16, 0);
  uint8_t hdr[QZ_STREAM_FRAME_HDR_LEN] = {};
  // Not capturing: nothing is made.
  EXPECT_EQ(tovix_ll_cap_pull(&info_, buf.data(), uint32_t(buf.size()), hdr), 0);
  ASSERT_TRUE(tovix_ll_cap_start(&info_, 0, collect, &dl));
  ASSERT_EQ(tovix_ll_cap_pull(&info_, buf.data(), uint32_t(buf.size()), hdr), int(kSmall));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buf.begin()));
  const veriviri::wire::RawHeader h = veriviri::wire::decode_raw_header(hdr);
  EXPECT_EQ(h.size, kSmall);
  EXPECT_EQ(h.index, 1);
  EXPECT_EQ(h.format, 2);
  EXPECT_EQ(h.width, kW);
  EXPECT_EQ(h.height, kH);
  EXPECT_EQ(mod_freq(), 12000000u);
  ASSERT_EQ(tovix_ll_cap_pull(&info_, buf.data(), uint32_t(buf.size()), hdr), int(kSmall));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), buf.begin()));
  EXPECT_EQ(veriviri::wire::decode_raw_header(hdr).index, 2);
  EXPECT_EQ(mod_freq(), 24000000u);
  // Too little room: the frame goes whole through the callback, then the end of the recording.
  EXPECT_EQ(tovix_ll_cap_pull(&info_, buf.data(), kSmall - 1, hdr), TOVIX_LL_PULL_VIA_CALLBACK);
  EXPECT_EQ(tovix_ll_cap_pull(&info_, buf.data(), uint32_t(buf.size()), hdr),
            TOVIX_LL_PULL_VIA_CALLBACK);
  {
    std::lock_guard<std::mutex> g(dl.mu);
    ASSERT_EQ(dl.frames.size(), 1u);
    EXPECT_TRUE(dl.frames[0] == third);
    EXPECT_EQ(dl.ends, std::vector<int32_t>{TOVIX_ERR_CAP_EOF});
  }
  // The capture has ended: nothing more.
  EXPECT_EQ(tovix_ll_cap_pull(&info_, buf.data(), uint32_t(buf.size()), hdr), 0);
  tovix_ll_cap_stop(&info_);
  tovix_ll_dev_close(&info_);
  std::remove(rec_path.c_str());
}

// Feeds everything the transport delivers into a real stream assembler, as the capture engine
// does.
struct Assembled {
  qz_stream_t *stream = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  uint32_t frames = 0;  // frames the assembler made ready
};

int feed_assembler(tovix_dev_info_t *, int32_t status, const uint8_t *data, uint32_t len,
                   void *arg) {
  auto *as = static_cast<Assembled *>(arg);
  if (status == 0 && len > 0 && qz_stream_feed_input(as->stream, data, int32_t(len))) {
    qz_stream_state_t st{};
    qz_stream_get_state(as->stream, &st);
    std::lock_guard<std::mutex> g(as->mu);
    as->frames = st.frames_moved;
    as->cv.notify_all();
  }
  return 0;
}

// A frame above the assembler's chunk limit goes out in chunks it accepts, and arrives whole.
TEST_F(ReplayLlTest, FramesAboveTheChunkLimitArriveWholeThroughTheAssembler) {
  const std::string rec_path = temp_path("replay_big.oni");
  constexpr uint32_t kW = 2048, kH = 768, kBig = kW * kH * 2 * 4;
  static_assert(kBig > QZ_STREAM_MAX_LEN, "above the chunk limit");
  std::vector<Frame> big(2, Frame(kBig));
  for (size_t i = 0; i < kBig; ++i) {
    big[0][i] = uint8_t(i * 7 + (i >> 16));
    big[1][i] = uint8_t(i * 11 + 5);
  }
  write_recording(rec_path, [&](oni_rec_t *rec) {
    oni_rec_node_t *n = replay_node(rec, kW, kH);
    for (const Frame &f : big) oni_rec_frame_write(n, f.data(), kBig, 1);
  });
  ASSERT_EQ(ll_open(rec_path), &info_);
  qz_stream_cfg_t scfg{4};
  qz_stream_t *s = qz_stream_create(&scfg);
  Assembled as;
  as.stream = s;
  ASSERT_TRUE(tovix_ll_cap_start(&info_, 0, feed_assembler, &as));
  Frame out(kBig);
  uint32_t want = 0;
  for (const Frame &f : big) {
    tovix_ll_cap_wait(&info_);
    ++want;
    {
      std::unique_lock<std::mutex> lk(as.mu);
      ASSERT_TRUE(as.cv.wait_for(lk, std::chrono::seconds(5), [&] { return as.frames >= want; }));
    }
    ASSERT_EQ(qz_stream_fetch_frames(s, out.data(), kBig, 1, nullptr, false), 1);
    EXPECT_TRUE(out == f);
  }
  tovix_ll_cap_stop(&info_);
  qz_stream_state_t st{};
  qz_stream_get_state(s, &st);
  EXPECT_EQ(st.discarded, 0u);
  EXPECT_EQ(st.discard_bytes, 0u);
  tovix_ll_dev_close(&info_);
  qz_stream_destroy(s);
  std::remove(rec_path.c_str());
}

// The frame buffer is sized from the first frame's information; a larger frame later on is
// delivered whole, never cut to that size.
TEST_F(ReplayLlTest, AFrameLargerThanTheRecordedSizeIsDeliveredWhole) {
  const std::string rec_path = temp_path("replay_grow.oni");
  constexpr uint32_t kW = 8, kH = 4, kSmall = kW * kH * 2 * 4;
  const std::vector<Frame> frames = {Frame(kSmall, 0x11), Frame(3 * kSmall, 0x22),
                                     Frame(kSmall, 0x33)};
  write_recording(rec_path, [&](oni_rec_t *rec) {
    oni_rec_node_t *n = replay_node(rec, kW, kH);
    tovix_frame_info_t info{};
    info.frame_size = kSmall;
    info.frame_format = 2;
    info.width = kW;
    info.height = kH;
    oni_rec_prop_write(n, ONI_PROP_GENERAL, "QZ_FRAME_INFO", &info, sizeof(info));
    for (const Frame &f : frames) oni_rec_frame_write(n, f.data(), uint32_t(f.size()), 1);
  });
  ASSERT_EQ(ll_open(rec_path), &info_);
  Delivery dl;
  ASSERT_TRUE(tovix_ll_cap_start(&info_, 0, collect, &dl));
  for (size_t i = 0; i < frames.size(); ++i) {
    tovix_ll_cap_wait(&info_);
    ASSERT_TRUE(wait_frames(&dl, i + 1));
  }
  tovix_ll_cap_stop(&info_);
  std::lock_guard<std::mutex> g(dl.mu);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(load_le32(&dl.hdrs[i][4]), frames[i].size());
    EXPECT_TRUE(dl.frames[i] == frames[i]);
  }
  tovix_ll_dev_close(&info_);
  std::remove(rec_path.c_str());
}

}  // namespace
