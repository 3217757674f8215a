// Replay throughput: raw frames per second that an application gets from a recording opened by
// URI, in pull mode without pacing and looping (tovix_cap_get_frames, one frame per call: the
// pull signal, the event thread's read, the stream header, the assembler, the frame dispatch),
// beside the recording reader alone reading the same frames (the yardstick: what the file
// costs); and the whole application path, frames through tovix_frame_get_distance and
// tovix_frame_get_pcl, beside the same decode of frames held in memory (one frame over and over,
// and the recording's frames in turn), so the table at the end shows what the capture path
// (ring, dispatch, copy) adds to the decode alone (goal: < 10 %, i.e. a "speedup" of at least
// 0.91; `capture_us` is the time spent in tovix_cap_get_frames per frame). The recordings hold
// four-sample frames of 320 x 240 and 640 x 480 (decoded by the EPC driver at either size), and
// the IMX 640 x 480 sample camera's frames made by the sample generator (argument -640, decoded
// by the IMX driver with its default features), in the temporary directory, so they are read
// from the page cache.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "peer_ratio.h"
#include "rec/oni.h"
#include "samplegen.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/frame.h"

using namespace veriviri;

namespace {

constexpr int kFrames = 32;

// The IMX sample camera's recording (the benchmark argument in place of a width).
constexpr int64_t kImx = -640;

// Image size of a benchmark: width 320 or 640 (argument) of the EPC recordings, or kImx for the
// IMX one (640 x 480); four-sample frames in all of them.
struct Size {
  uint32_t w, h, bytes;
  bool imx;
  explicit Size(int64_t arg)
      : w(uint32_t(arg == kImx ? -arg : arg)),
        h(w * 3 / 4),
        bytes(w * h * 2 * 4),
        imx(arg == kImx) {}
};

std::string temp_path(const char *name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/veriviri_bench_" + name;
}

void prop_int(oni_rec_node_t *n, const char *name, int64_t v) {
  oni_rec_prop_write(n, ONI_PROP_INT, name, &v, 8);
}

// A recording laid out as a capture with raw stream saving writes it (no calibration file).
const std::string &recording(const Size &sz) {
  static std::map<std::string, std::string> paths;
  const std::string name = (sz.imx ? "replay_imx" : "replay") + std::to_string(sz.w);
  auto known = paths.find(name);
  if (known != paths.end()) return known->second;
  std::string &path = paths[name];
  if (sz.imx) {
    // The sample generator's IMX camera: a moving scene at 20 MHz.
    const std::string p = temp_path((name + ".oni").c_str());
    samplegen_config_t cfg;
    samplegen_config_init(&cfg);
    cfg.imx = 1;
    cfg.frames = kFrames;
    path = samplegen_write(p.c_str(), &cfg) == SAMPLEGEN_OK ? p : std::string();
    return path;
  }
  path = [&] {
    const std::string p = temp_path((name + ".oni").c_str());
    oni_rec_t *rec = oni_rec_create(p.c_str());
    if (rec == nullptr) return p;
    oni_node_desc_t dd{};
    dd.node_type = ONI_NODE_DEVICE;
    oni_rec_node_t *d = oni_rec_node_add(rec, &dd);
    oni_rec_prop_write(d, ONI_PROP_STRING, "QZ_PRODUCT", "QZ-E2-BENCH", 0);
    prop_int(d, "QZ_DEV_ID", int64_t(0x0000BEEF12345678));
    oni_rec_node_remove(d);
    const oni_node_desc_t rd{ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, sz.w, sz.bytes / sz.w / 2,
                             2, 20};
    oni_rec_node_t *n = oni_rec_node_add(rec, &rd);
    prop_int(n, "QZ_FRAME_IMGW", sz.w);
    prop_int(n, "QZ_FRAME_IMGH", sz.h);
    prop_int(n, "QZ_FRAME_FMT", 2);
    prop_int(n, "QZ_FRAME_MOD_FREQ", 12000000);
    tovix_frame_info_t info{};
    info.frame_size = sz.bytes;
    info.frame_format = 2;
    info.width = sz.w;
    info.height = sz.h;
    info.pixel_bytes = 8;
    info.temp_cb = info.temp_ib = 300;
    oni_rec_prop_write(n, ONI_PROP_GENERAL, "QZ_FRAME_INFO", &info, sizeof(info));
    std::vector<uint8_t> frame(sz.bytes);
    uint32_t x = 2463534242u;
    for (int f = 0; f < kFrames; ++f) {
      for (auto &b : frame) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
      }
      oni_rec_frame_write(n, frame.data(), sz.bytes, uint64_t(f + 1) * 50000);
    }
    oni_rec_close(rec);
    return p;
  }();
  return path;
}

tovix_dev_t *open_replay(benchmark::State &state, const Size &sz) {
  tovix_init(temp_path("replay_bench.log").c_str());
  tovix_log_cfg(5, 5, 0);
  tovix_path_cfg(temp_path("replay_prefix/").c_str());
  tovix_dev_t *dev = tovix_dev_open_by_uri(("file://" + recording(sz)).c_str());
  if (dev == nullptr) {
    state.SkipWithError("cannot open the recording");
    tovix_uninit();
  }
  return dev;
}

void close_replay(tovix_dev_t *dev) {
  tovix_cap_stop(dev);
  tovix_dev_close(dev);
  tovix_uninit();
}


// Distance in metres and the point cloud of one frame, as an application makes them.
struct Products {
  Size sz;
  std::vector<float> dist = std::vector<float>(sz.w * sz.h);
  std::vector<float> pcl = std::vector<float>(sz.w * sz.h * 3);
  tovix_lens_param_f32_t lens{sz.w / 2.0f, sz.h / 2.0f, 260.0f * sz.w / 320, 260.0f * sz.w / 320,
                              {0, 0, 0, 0, 0}};
  explicit Products(const Size &s) : sz(s) {}

  bool make(tovix_dev_t *dev, const uint8_t *raw, const tovix_frame_info_t &info) {
    const int n = tovix_frame_get_distance(dev, dist.data(), int(dist.size()), raw,
                                           int(sz.bytes), &info);
    if (n != int(sz.w * sz.h)) return false;
    tovix_frame_get_pcl(dev, pcl.data(), int(pcl.size()), dist.data(), int(dist.size()),
                        int(sz.w), int(sz.h), &lens);
    benchmark::DoNotOptimize(pcl.data());
    return true;
  }
};

// Frames from the replay in pull mode, looping: raw frames only (argument 0), or each decoded
// to distance and a point cloud (argument 1).
void BM_ReplayPull(benchmark::State &state) {
  const Size sz(state.range(1));
  tovix_dev_t *dev = open_replay(state, sz);
  if (dev == nullptr) return;
  tovix_cap_cfg_t cfg{};
  tovix_cap_config_get(dev, &cfg);
  cfg.replay_loop = 1;
  tovix_cap_config_set(dev, &cfg);
  const bool decode = state.range(0) != 0;
  std::vector<uint8_t> buf(sz.bytes);
  Products out(sz);
  if (!tovix_cap_start(dev)) state.SkipWithError("cannot start capture");
  int64_t frames = 0;
  double capture_us = 0;  // time spent in tovix_cap_get_frames
  for (auto _ : state) {
    tovix_frame_info_t info{};
    auto t0 = std::chrono::steady_clock::now();
    int got = tovix_cap_get_frames(dev, 1, buf.data(), sz.bytes, &info);
    capture_us +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (got != 1 ||
        (decode && !out.make(dev, buf.data(), info))) {
      state.SkipWithError("frame missing");
      break;
    }
    benchmark::DoNotOptimize(buf.data());
    ++frames;
  }
  if (!decode) state.SetBytesProcessed(frames * sz.bytes);
  // What the capture path takes per frame, measured directly: the table's ratio also carries
  // the run-to-run noise of the decode.
  state.counters["capture_us"] = capture_us / double(frames);
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  close_replay(dev);
}
BENCHMARK(BM_ReplayPull)->ArgsProduct({{0, 1}, {320, 640, kImx}})->UseRealTime();

// The same decode of one frame taken from the replay once and then held in memory.
void BM_DecodePclAlone(benchmark::State &state) {
  const Size sz(state.range(0));
  tovix_dev_t *dev = open_replay(state, sz);
  if (dev == nullptr) return;
  std::vector<uint8_t> buf(sz.bytes);
  tovix_frame_info_t info{};
  Products out(sz);
  if (!tovix_cap_start(dev) || tovix_cap_get_frames(dev, 1, buf.data(), sz.bytes, &info) != 1) {
    state.SkipWithError("cannot take a frame");
    close_replay(dev);
    return;
  }
  tovix_cap_stop(dev);
  int64_t frames = 0;
  for (auto _ : state) {
    if (!out.make(dev, buf.data(), info)) {
      state.SkipWithError("decode failed");
      break;
    }
    ++frames;
  }
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  close_replay(dev);
}
BENCHMARK(BM_DecodePclAlone)->Arg(320)->Arg(640)->Arg(kImx)->UseRealTime();

// The same decode of the recording's own frames in turn, taken from the replay once and held in
// memory; each is copied into the one buffer the decode reads (as the capture path's copy does)
// outside the timed part. Decoding one frame over and over, as above, runs 50-90 us faster than
// decoding a sequence of different frames even with no capture at all, which the comparison
// with BM_ReplayPull/1 would otherwise charge to the capture path.
void BM_DecodePclAloneFrames(benchmark::State &state) {
  const Size sz(state.range(0));
  tovix_dev_t *dev = open_replay(state, sz);
  if (dev == nullptr) return;
  std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>(sz.bytes));
  std::vector<tovix_frame_info_t> infos(kFrames);
  bool taken = tovix_cap_start(dev);
  for (int f = 0; taken && f < kFrames; ++f) {
    taken = tovix_cap_get_frames(dev, 1, frames[f].data(), sz.bytes, &infos[f]) == 1;
  }
  if (!taken) {
    state.SkipWithError("cannot take the frames");
    close_replay(dev);
    return;
  }
  tovix_cap_stop(dev);
  std::vector<uint8_t> buf(sz.bytes);
  Products out(sz);
  int64_t frames_done = 0;
  for (auto _ : state) {
    const int f = int(frames_done % kFrames);
    state.PauseTiming();
    std::memcpy(buf.data(), frames[f].data(), sz.bytes);
    state.ResumeTiming();
    if (!out.make(dev, buf.data(), infos[f])) {
      state.SkipWithError("decode failed");
      break;
    }
    ++frames_done;
  }
  state.counters["fps"] = benchmark::Counter(double(frames_done), benchmark::Counter::kIsRate);
  close_replay(dev);
}
BENCHMARK(BM_DecodePclAloneFrames)->Arg(320)->Arg(640)->Arg(kImx)->UseRealTime();

// The reader alone: the same frames read in a loop, rewinding at the end.
void BM_RecordingReadFrames(benchmark::State &state) {
  const Size sz(state.range(0));
  oni_play_t *p = oni_play_open(recording(sz).c_str(), nullptr, nullptr);
  oni_play_node_t *n = p != nullptr ? oni_play_node_by_name(p, "QZ_REPLAY") : nullptr;
  if (n == nullptr) {
    state.SkipWithError("cannot open the recording");
    if (p != nullptr) oni_play_close(p);
    return;
  }
  std::vector<uint8_t> buf(sz.bytes);
  int64_t frames = 0;
  for (auto _ : state) {
    if (oni_play_node_read_frame(n, buf.data(), sz.bytes, nullptr, nullptr) <= 0) {
      oni_play_node_seek(n, 0, 0);
      if (oni_play_node_read_frame(n, buf.data(), sz.bytes, nullptr, nullptr) <= 0) {
        state.SkipWithError("read failed");
        break;
      }
    }
    benchmark::DoNotOptimize(buf.data());
    ++frames;
  }
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * sz.bytes);
  state.counters["fps"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  oni_play_close(p);
}
BENCHMARK(BM_RecordingReadFrames)->Arg(320)->Arg(640)->Arg(kImx)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  return veriviri::bench::run_with_peer_ratios(
      argc, argv,
      {{"BM_ReplayPull/1", "BM_DecodePclAlone", 0.91},
       {"BM_ReplayPull/1", "BM_DecodePclAloneFrames", 0.91}},
      {{"/320/real_time", "320x240"},
       {"/640/real_time", "640x480"},
       {"/-640/real_time", "640x480 IMX"}},
      /*real_time=*/true);
}
