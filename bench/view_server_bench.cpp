// The live viewer's server: cost of one frame of the 320 x 240 sample recording.
// - BM_ViewEncode: building the binary message (distance to millimetres, gray, points, colour
//   map) from decoded images, on the capture thread.
// - BM_ViewServe: encode, hand to the server and receive it in full in a native WebSocket
//   client of the same library (CivetWeb) on loopback. Real time per frame, and the CPU time of
//   the whole process (server threads and the client) per frame.
#include <benchmark/benchmark.h>
#include <civetweb.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "export_writers.h"
#include "samplegen.h"
#include "veriviri/veriviri.h"
#include "view_frame.h"
#include "view_server.h"

namespace {

using namespace veriviri;

// One decoded frame of the sample, with everything the viewer sends.
struct Sample {
  view::FrameMeta meta;
  std::vector<float> dist, gray, xyz;
  std::vector<uint8_t> gray8, lut;
  bool ok = false;
};

const Sample &sample() {
  static const Sample s = [] {
    Sample s;
    const std::string dir = "/tmp/veriviri_view_bench_" + std::to_string(::getpid());
    const std::string rec = dir + ".oni";
    samplegen_config_t cfg;
    samplegen_config_init(&cfg);
    cfg.frames = 4;
    if (samplegen_write(rec.c_str(), &cfg) != SAMPLEGEN_OK) return s;
    tovix_init((dir + ".log").c_str());
    // Files the library keeps for the device (parameters, calibration) go to a folder of the
    // benchmark's own, not the current directory.
    char folder[] = "/tmp/veriviri_view_bench_XXXXXX";
    if (::mkdtemp(folder) != nullptr) tovix_path_cfg((std::string(folder) + "/").c_str());
    tovix_dev_t *dev = tovix_dev_open_by_uri(("file://" + rec).c_str());
    std::vector<uint8_t> raw(SAMPLEGEN_FRAME_BYTES * 2);
    tovix_frame_info_t info{};
    if (dev != nullptr && tovix_cap_start(dev) &&
        tovix_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &info) == 1) {
      const int n = int(info.width * info.height);
      s.dist.resize(size_t(n));
      s.gray.resize(size_t(n));
      s.xyz.resize(size_t(3 * n));
      s.ok = tovix_frame_get_distance(dev, s.dist.data(), n, raw.data(), int(info.frame_size),
                                      &info) == n &&
             tovix_frame_get_gray(dev, s.gray.data(), n, raw.data(), int(info.frame_size), &info) ==
                 n &&
             tovix_frame_get_points(dev, s.xyz.data(), 3 * n, s.dist.data(), n, int(info.width),
                                    int(info.height), nullptr) == n;
      const tool::DistRange range = tool::auto_range(s.dist.data(), s.dist.size());
      tool::gray_to_u8(s.gray.data(), s.gray.size(), 640, &s.gray8);
      float ramp[256];
      for (int i = 0; i < 256; ++i)
        ramp[i] = range.min_m + (range.max_m - range.min_m) * i / 256.0f;
      tool::colorize_distance(ramp, 256, range, &s.lut);
      s.meta.width = info.width;
      s.meta.height = info.height;
      s.meta.range_min = range.min_m;
      s.meta.range_max = range.max_m;
      tovix_cap_stop(dev);
    }
    if (dev != nullptr) tovix_dev_close(dev);
    ::unlink(rec.c_str());
    return s;
  }();
  return s;
}

void BM_ViewEncode(benchmark::State &state) {
  const Sample &s = sample();
  if (!s.ok) {
    state.SkipWithError("cannot decode the sample recording");
    return;
  }
  std::vector<uint8_t> msg;
  for (auto _ : state) {
    view::encode_frame(s.meta, s.lut.data(), s.dist.data(), s.gray8.data(), s.xyz.data(), &msg);
    benchmark::DoNotOptimize(msg.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
BENCHMARK(BM_ViewEncode)->Unit(benchmark::kMicrosecond);

// Frames the client received in full.
struct Received {
  std::mutex m;
  std::condition_variable cv;
  uint64_t frames = 0;
  bool closed = false;
};

int on_client_data(mg_connection *, int bits, char *, size_t, void *user) {
  if ((bits & 0x0f) == MG_WEBSOCKET_OPCODE_BINARY) {
    auto *r = static_cast<Received *>(user);
    std::lock_guard<std::mutex> g(r->m);
    ++r->frames;
    r->cv.notify_all();
  }
  return 1;
}

void on_client_close(const mg_connection *, void *user) {
  auto *r = static_cast<Received *>(user);
  std::lock_guard<std::mutex> g(r->m);
  r->closed = true;
  r->cv.notify_all();
}

void BM_ViewServe(benchmark::State &state) {
  const Sample &s = sample();
  if (!s.ok) {
    state.SkipWithError("cannot decode the sample recording");
    return;
  }
  view::Server server;
  view::ServerOptions opts;
  opts.asset_dir = opts.three_dir = "/nonexistent";
  std::string err;
  if (!server.start(opts, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  Received got;
  char ebuf[256] = "";
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  mg_connection *client =
      mg_connect_websocket_client("127.0.0.1", server.port(), 0, ebuf, sizeof(ebuf), "/ws",
                                  origin.c_str(), on_client_data, on_client_close, &got);
  if (client == nullptr) {
    state.SkipWithError(ebuf);
    return;
  }
  for (int i = 0; i < 5000 && server.clients() == 0 && !got.closed; ++i) usleep(1000);
  if (server.clients() == 0) {
    state.SkipWithError("the server refused the client");
    mg_close_connection(client);
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto msg = std::make_shared<std::vector<uint8_t>>();
    view::encode_frame(s.meta, s.lut.data(), s.dist.data(), s.gray8.data(), s.xyz.data(),
                       msg.get());
    bytes = msg->size();
    std::unique_lock<std::mutex> lk(got.m);
    const uint64_t want = got.frames + 1;
    lk.unlock();
    server.publish(std::move(msg));
    lk.lock();
    got.cv.wait(lk, [&] { return got.frames >= want || got.closed; });
    if (got.closed) {
      state.SkipWithError("the server closed the connection");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["frames_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  mg_close_connection(client);
  server.stop();
}
BENCHMARK(BM_ViewServe)->Unit(benchmark::kMicrosecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
