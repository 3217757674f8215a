// Recording throughput: writing and reading raw frames of 640 x 480 x 4 x 2 bytes, "16zT"
// decoding, memcpy of the same bytes as the yardstick and, when OpenNI2 is present, reading the
// same file through OpenNI2 (the "ours_over_openni" counter is our read rate over its rate).
// Files live in the temporary directory, so they are read from the page cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "rec/oni.h"

#ifdef VERIVIRI_HAVE_OPENNI2
#include <OpenNI.h>
#endif

using namespace veriviri;

namespace {

constexpr uint32_t kRawWidth = 640;
constexpr uint32_t kFrameBytes = 640 * 480 * 4 * 2;  // four 16-bit phase images
constexpr int kFramesPerFile = 16;

std::string temp_path(const char *name) {
  const char *dir = std::getenv("TMPDIR");
  return std::string(dir && *dir ? dir : "/tmp") + "/veriviri_bench_" + name;
}

std::vector<uint8_t> raw_frame(int seed) {
  std::vector<uint8_t> f(kFrameBytes);
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (auto &b : f) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return f;
}

const oni_node_desc_t kRawDesc = {ONI_NODE_DEPTH, "QZ_REPLAY", 101, 4096, kRawWidth,
                                  kFrameBytes / kRawWidth / 2, 2, 30};

void write_file(const std::string &path, const std::vector<uint8_t> &frame) {
  oni_rec_t *rec = oni_rec_create(path.c_str());
  oni_rec_node_t *n = oni_rec_node_add(rec, &kRawDesc);
  for (int k = 0; k < kFramesPerFile; ++k) oni_rec_frame_write(n, frame.data(), kFrameBytes, k + 1);
  oni_rec_close(rec);
}

double g_our_read_rate = 0;  // bytes per second of the last BM_OniRead run

void BM_Memcpy(benchmark::State &state) {
  const std::vector<uint8_t> src = raw_frame(1);
  std::vector<uint8_t> dst(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kFrameBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_Memcpy)->UseRealTime();

// One frame per iteration into an open recording; every kFramesPerFile frames the recording
// is closed and a new one created, outside the timed part.
void BM_OniWrite(benchmark::State &state) {
  const std::string path = temp_path("write.oni");
  const std::vector<uint8_t> frame = raw_frame(2);
  oni_rec_t *rec = oni_rec_create(path.c_str());
  oni_rec_node_t *n = oni_rec_node_add(rec, &kRawDesc);
  int in_file = 0;
  for (auto _ : state) {
    oni_rec_frame_write(n, frame.data(), kFrameBytes, 0);
    if (++in_file == kFramesPerFile) {
      state.PauseTiming();
      oni_rec_close(rec);
      std::remove(path.c_str());
      rec = oni_rec_create(path.c_str());
      n = oni_rec_node_add(rec, &kRawDesc);
      in_file = 0;
      state.ResumeTiming();
    }
  }
  oni_rec_close(rec);
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_OniWrite)->UseRealTime();

// The floor under BM_OniWrite: the same bytes with plain write(2) calls into a file.
void BM_FileWrite(benchmark::State &state) {
  const std::string path = temp_path("write.raw");
  const std::vector<uint8_t> frame = raw_frame(2);
  FILE *f = std::fopen(path.c_str(), "wb");
  int in_file = 0;
  for (auto _ : state) {
    if (::write(fileno(f), frame.data(), kFrameBytes) != static_cast<ssize_t>(kFrameBytes)) {
      state.SkipWithError("write failed");
      break;
    }
    if (++in_file == kFramesPerFile) {
      state.PauseTiming();
      std::fclose(f);
      std::remove(path.c_str());
      f = std::fopen(path.c_str(), "wb");
      in_file = 0;
      state.ResumeTiming();
    }
  }
  std::fclose(f);
  std::remove(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}
BENCHMARK(BM_FileWrite)->UseRealTime();

void BM_OniRead(benchmark::State &state) {
  const std::string path = temp_path("read.oni");
  write_file(path, raw_frame(3));
  oni_play_t *p = oni_play_open(path.c_str(), nullptr, nullptr);
  oni_play_node_t *n = p ? oni_play_node_by_name(p, "QZ_REPLAY") : nullptr;
  if (!n) {
    state.SkipWithError("cannot open the recording");
    oni_play_close(p);
    return;
  }
  std::vector<uint8_t> dst(kFrameBytes);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    oni_play_rewind(p);
    for (int k = 0; k < kFramesPerFile; ++k) {
      if (oni_play_node_read_frame(n, dst.data(), kFrameBytes, nullptr, nullptr) !=
          static_cast<int>(kFrameBytes)) {
        state.SkipWithError("short read");
        break;
      }
    }
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  oni_play_close(p);
  std::remove(path.c_str());
  const double bytes = static_cast<double>(state.iterations()) * kFramesPerFile * kFrameBytes;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (took.count() > 0) g_our_read_rate = bytes / took.count();
}
BENCHMARK(BM_OniRead)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef VERIVIRI_HAVE_OPENNI2
// The same file read through OpenNI2's file player in manual mode (speed -1) with repeat on,
// so that reading never runs into its missing end-of-file signal.
void BM_OpenNIRead(benchmark::State &state) {
  const std::string path = temp_path("openni_read.oni");
  write_file(path, raw_frame(3));
  if (openni::OpenNI::initialize() != openni::STATUS_OK) {
    state.SkipWithError("OpenNI2 initialize failed");
    return;
  }
  {
    openni::Device dev;
    openni::VideoStream s;
    if (dev.open(path.c_str()) != openni::STATUS_OK ||
        s.create(dev, openni::SENSOR_DEPTH) != openni::STATUS_OK) {
      state.SkipWithError("OpenNI2 cannot open the recording");
      return;
    }
    openni::PlaybackControl *pc = dev.getPlaybackControl();
    pc->setRepeatEnabled(true);
    pc->setSpeed(-1.0f);
    s.start();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      for (int k = 0; k < kFramesPerFile; ++k) {
        openni::VideoFrameRef f;
        if (s.readFrame(&f) != openni::STATUS_OK ||
            f.getDataSize() != static_cast<int>(kFrameBytes)) {
          state.SkipWithError("OpenNI2 read failed");
          break;
        }
        benchmark::DoNotOptimize(f.getData());
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    const double bytes = static_cast<double>(state.iterations()) * kFramesPerFile * kFrameBytes;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    if (took.count() > 0 && g_our_read_rate > 0)
      state.counters["ours_over_openni"] = g_our_read_rate / (bytes / took.count());
    s.stop();
    s.destroy();
    dev.close();
  }
  openni::OpenNI::shutdown();
  std::remove(path.c_str());
}
BENCHMARK(BM_OpenNIRead)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// A depth scene of 640 x 480 millimetre values: two planes and a sphere with sensor noise.
std::vector<uint16_t> depth_scene() {
  std::vector<uint16_t> d(640 * 480);
  uint32_t x = 12345;
  for (int r = 0; r < 480; ++r) {
    for (int c = 0; c < 640; ++c) {
      x = x * 1103515245u + 12345u;
      const int noise = static_cast<int>((x >> 16) % 5) - 2;
      int v = c < 320 ? 1500 + r : 2200 - c / 2;
      const int dx = c - 400, dy = r - 240;
      if (dx * dx + dy * dy < 120 * 120) v = 900 + (dx * dx + dy * dy) / 60;
      d[static_cast<size_t>(r) * 640 + c] = static_cast<uint16_t>(v + noise);
    }
  }
  return d;
}

// A plain "16zT" encoder: the sorted value table, nibble pairs for small index steps,
// runs for repeats and absolute escapes for the rest.
std::vector<uint8_t> encode_16zt(const std::vector<uint16_t> &px) {
  std::vector<uint16_t> table(px);
  std::sort(table.begin(), table.end());
  table.erase(std::unique(table.begin(), table.end()), table.end());
  std::vector<int> idx(px.size());
  for (size_t k = 0; k < px.size(); ++k)
    idx[k] = static_cast<int>(std::lower_bound(table.begin(), table.end(), px[k]) - table.begin());
  std::vector<uint8_t> out;
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  u16(static_cast<uint16_t>(table.size()));
  for (uint16_t v : table) u16(v);
  u16(static_cast<uint16_t>(idx[0]));
  int i = idx[0];
  size_t k = 1;
  auto small = [](int d) { return d >= -6 && d <= 6; };
  while (k < idx.size()) {
    size_t run = 0;
    while (k + run < idx.size() && idx[k + run] == i && run < 2 * 30) ++run;
    if (run >= 2) {
      run &= ~size_t{1};
      out.push_back(static_cast<uint8_t>(0xE0 + run / 2));
      k += run;
      continue;
    }
    const int d1 = idx[k] - i;
    if (small(d1)) {
      i = idx[k++];
      if (k < idx.size() && small(idx[k] - i)) {
        const int d2 = idx[k] - i;
        i = idx[k++];
        out.push_back(static_cast<uint8_t>(((6 - d1) << 4) | (6 - d2)));
      } else {
        out.push_back(static_cast<uint8_t>(((6 - d1) << 4) | 0x0D));
      }
      continue;
    }
    i = idx[k++];
    out.push_back(0xFF);
    out.push_back(static_cast<uint8_t>(i >> 8));
    out.push_back(static_cast<uint8_t>(i));
  }
  return out;
}

void BM_16zTDecode(benchmark::State &state) {
  const std::vector<uint16_t> scene = depth_scene();
  const std::vector<uint8_t> code = encode_16zt(scene);
  std::vector<uint16_t> out(scene.size());
  size_t size = out.size() * 2;
  if (!oni_16zt_decode(code.data(), code.size(), out.data(), &size) || out != scene) {
    state.SkipWithError("encoder and decoder disagree");
    return;
  }
  for (auto _ : state) {
    size = out.size() * 2;
    benchmark::DoNotOptimize(oni_16zt_decode(code.data(), code.size(), out.data(), &size));
    benchmark::ClobberMemory();
  }
  // Decoded bytes per second; the input is about a quarter of that.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * scene.size() * 2);
  state.counters["code_bytes"] = static_cast<double>(code.size());
}
BENCHMARK(BM_16zTDecode)->UseRealTime();

}  // namespace
