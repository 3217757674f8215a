// Opens fuzzed recordings as cameras by URI and captures every frame in pull mode: the replay
// transport's open scan, property handler, calibration extraction and event thread, then the
// stream assembler, the frame dispatch, the chip driver's frame information and the distance
// decode of each frame taken.
//
// A retrieval that meets the end of a recording waits for its deadline (seconds), so the
// frames are pulled here by hand: a pull signal, a short wait for the frame or the end, then
// the non-blocking retrieval.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_file.h"
#include "core/device.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/frame.h"
#include "veriviri/ll.h"
#include "veriviri/stream.h"

namespace {

constexpr int kMaxFrames = 8;
// Frames larger than this are retrieved in part only (the retrieval cuts them).
constexpr uint32_t kFrameCap = 4u << 20;
// Longest wait for the event thread to react to one pull.
constexpr auto kPullWait = std::chrono::milliseconds(200);

std::string g_dir;
std::string g_path;
std::vector<uint8_t> g_frame(kFrameCap);
std::vector<float> g_dist(640 * 480);

// Waits until the pulled frame is ready or the capture has ended.
bool wait_frame(tovix_dev_t *dev) {
  tovix_dev_ctx_t *ctx = dev->ctx;
  const auto until = std::chrono::steady_clock::now() + kPullWait;
  for (;;) {
    qz_stream_state_t st{};
    qz_stream_get_state(ctx->stream, &st);
    if (st.ready > 0) return true;
    if (veriviri::dev_load(ctx->stop_req) != 0 || veriviri::dev_load(ctx->err_code) != 0) {
      return false;
    }
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
}

void capture_all(tovix_dev_t *dev) {
  if (!tovix_cap_start(dev)) return;
  for (int k = 0; k < kMaxFrames; ++k) {
    tovix_frame_info_t info{};
    int32_t r;
    if (k % 2 == 1) {
      // A retrieval: the frame is read straight into its buffer, or, when the buffer is too
      // small for it (every fourth frame), comes whole through the ring and is cut.
      r = tovix_cap_get_frames(dev, 1, g_frame.data(), k % 4 == 3 ? 64 : kFrameCap, &info);
    } else {
      tovix_ll_cap_wait(&dev->ctx->info);
      if (!wait_frame(dev)) break;
      r = tovix_cap_get_frame(dev, g_frame.data(), kFrameCap, &info);
    }
    if (r < 0) break;
    if (r == 0) continue;
    const uint32_t size = info.frame_size < kFrameCap ? info.frame_size : kFrameCap;
    tovix_frame_get_distance(dev, g_dist.data(), int(g_dist.size()), g_frame.data(), int(size),
                             &info);
  }
  tovix_cap_seek_frame(dev, 1, 0);
  tovix_cap_stop(dev);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // A memory file system when there is one: rewriting a file on disk for every input costs
  // more than the run itself.
  char shm[] = "/dev/shm/fuzz_replay_XXXXXX";
  char tmp[] = "/tmp/fuzz_replay_XXXXXX";
  const char *dir = mkdtemp(shm);
  if (dir == nullptr) dir = mkdtemp(tmp);
  if (dir == nullptr) std::abort();
  g_dir = dir;
  g_path = g_dir + "/rec.oni";
  tovix_init((g_dir + "/fuzz.log").c_str());
  tovix_log_cfg(5, 5, 0);
  // Extracted calibration files go to the temporary folder.
  tovix_path_cfg((g_dir + "/").c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (!veriviri::fuzz::write_input(g_path, data, size)) return 0;
  tovix_dev_t *dev = tovix_dev_open_by_uri(("file://" + g_path).c_str());
  if (dev != nullptr) {
    capture_all(dev);
    tovix_dev_close(dev);
  }
  return 0;
}
