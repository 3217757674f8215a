// Raw stream throughput of the Ethernet transport on loopback: an emulated camera streams
// 640 x 480 four-sample frames as fast as the transport takes them, through the capture TCP
// stream and the device thread, into the stream assembler's frame ring (payload checksums
// checked). The peer run reads the same number of bytes over a plain loopback TCP connection,
// the ceiling of this machine. Discovery runs, so the program refuses to run outside a private
// network namespace with only loopback:
//   unshare -rn sh -c 'ip link set lo up && ./bench_eth_stream_bench'
// Counters: MB/s and frames/s; the ratio to the plain read is printed at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ethcam.h"
#include "ll/eth/eth_ll.h"
#include "peer_ratio.h"
#include "veriviri/core.h"
#include "veriviri/ll.h"
#include "veriviri/stream.h"

namespace {

constexpr uint16_t kWidth = 640, kHeight = 480;
constexpr uint32_t kFramesPerRun = 60;

uint32_t frame_wire_bytes(const veriviri::camsim::StreamConfig &s) {
  const uint32_t payload = uint32_t(s.width) * s.height * 8u;
  return payload + (payload + s.chunk_bytes - 1) / s.chunk_bytes * QZ_STREAM_HDR_LEN;
}

struct Rig {
  std::vector<std::unique_ptr<veriviri::ethcam::Camera>> cams;
  std::vector<tovix_dev_info_t> devs;
  std::vector<qz_stream_t *> streams;
  bool ok = false;

  // `count` cameras at 127.0.0.2 ... streaming at `fps` (0: as fast as the transport takes it).
  Rig(int count, uint32_t fps) {
    setenv("VERIVIRI_ETH_DISCOVERY_PORT", std::to_string(20000 + getpid() % 30000).c_str(), 1);
    setenv("VERIVIRI_ETH_INTERFACES", "lo", 1);
    tovix_init("");
    tovix_log_cfg(4, 5, 0);
    for (int i = 0; i < count; ++i) {
      veriviri::ethcam::Config cfg;
      cfg.ip = "127.0.0." + std::to_string(2 + i);
      cfg.discovery_port = veriviri::eth_ll_settings().discovery_port;
      cfg.device_id = 0xBE00 + i;
      cfg.stream.width = kWidth;
      cfg.stream.height = kHeight;
      cams.push_back(std::make_unique<veriviri::ethcam::Camera>(cfg));
      const uint32_t rate = fps == 0 ? 1000 : fps;
      uint8_t v[4] = {uint8_t(rate), uint8_t(rate >> 8), 0, 0};
      cams.back()->model().set_param(12, v, 4);
      if (!cams.back()->start()) return;
    }
    devs.resize(8);
    const int n = tovix_ll_dev_list(devs.data(), 8);
    if (n != count) return;
    devs.resize(n);
    for (auto &d : devs) {
      if (tovix_ll_dev_open(&d) == nullptr) return;
      const qz_stream_cfg_t scfg{4096};
      streams.push_back(qz_stream_create(&scfg));
    }
    ok = true;
  }
  ~Rig() {
    for (auto &d : devs) tovix_ll_dev_close(&d);
    for (qz_stream_t *s : streams) qz_stream_destroy(s);
    cams.clear();
    tovix_uninit();
  }
};

int feed(tovix_dev_info_t *, int32_t status, const uint8_t *data, uint32_t len, void *arg) {
  if (status == 0) qz_stream_feed_input(static_cast<qz_stream_t *>(arg), data, int32_t(len));
  return 0;
}

// Captures `frames` frames on every device of the rig; false when a frame went missing.
bool capture(Rig &rig, uint32_t frames, benchmark::State &state) {
  for (size_t i = 0; i < rig.devs.size(); ++i) {
    qz_stream_reset(rig.streams[i]);
    rig.cams[i]->model().set_frame_budget(frames);
    if (!tovix_ll_cap_start(&rig.devs[i], 0, feed, rig.streams[i])) return false;
  }
  const auto t0 = std::chrono::steady_clock::now();
  bool all = false;
  while (!all && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
    all = true;
    for (qz_stream_t *s : rig.streams) {
      qz_stream_state_t st{};
      qz_stream_get_state(s, &st);
      all = all && st.frames_done >= frames;
    }
    if (!all) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  bool clean = all;
  for (size_t i = 0; i < rig.devs.size(); ++i) {
    tovix_ll_cap_stop(&rig.devs[i]);
    qz_stream_state_t st{};
    qz_stream_get_state(rig.streams[i], &st);
    clean = clean && st.discarded == 0 && st.dropped_full == 0;
  }
  if (!clean) state.SkipWithError("frames lost");
  return clean;
}

// As fast as it goes: one camera, frames into the ring.
void BM_EthStream(benchmark::State &state) {
  if (!veriviri::ethcam::only_loopback()) {
    state.SkipWithError("needs a private network namespace (unshare -rn)");
    return;
  }
  Rig rig(1, 0);
  if (!rig.ok) {
    state.SkipWithError("emulated camera not reachable");
    return;
  }
  const double bytes = double(frame_wire_bytes(rig.cams[0]->model().stream_config()));
  for (auto _ : state) {
    if (!capture(rig, kFramesPerRun, state)) break;
  }
  state.counters["MB/s"] = benchmark::Counter(bytes * kFramesPerRun * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["frames/s"] = benchmark::Counter(double(kFramesPerRun) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EthStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Paced capture: `cameras` cameras at `fps` each, none may lose a frame.
void BM_EthPaced(benchmark::State &state) {
  if (!veriviri::ethcam::only_loopback()) {
    state.SkipWithError("needs a private network namespace (unshare -rn)");
    return;
  }
  const int cams = int(state.range(0));
  const uint32_t fps = uint32_t(state.range(1));
  Rig rig(cams, fps);
  if (!rig.ok) {
    state.SkipWithError("emulated cameras not reachable");
    return;
  }
  for (auto _ : state) {
    if (!capture(rig, fps * 2, state)) break;
  }
  state.counters["frames/s"] = benchmark::Counter(double(fps) * 2 * cams * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EthPaced)->Args({1, 60})->Args({4, 30})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The ceiling: the same bytes over a plain loopback TCP connection, read into one buffer.
void BM_PlainTcpRead(benchmark::State &state) {
  veriviri::camsim::StreamConfig sc;
  sc.width = kWidth;
  sc.height = kHeight;
  const size_t total = size_t(frame_wire_bytes(sc)) * kFramesPerRun;
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(ls, 1) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    state.SkipWithError("no loopback socket");
    close(ls);
    return;
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    const int fd = accept(ls, nullptr, nullptr);
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    while (!done.load()) {
      if (write(fd, chunk.data(), chunk.size()) <= 0) break;
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
  std::vector<uint8_t> buf(256 * 1024);
  for (auto _ : state) {
    size_t got = 0;
    while (got < total) {
      const ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += size_t(n);
    }
  }
  done.store(true);
  close(fd);
  writer.join();
  close(ls);
  state.counters["MB/s"] = benchmark::Counter(double(total) * state.iterations() / 1e6,
                                              benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainTcpRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

// Both runs move the same bytes per iteration, so the time ratio is the share of the plain
// loopback read's throughput that the transport reaches.
int main(int argc, char **argv) {
  return veriviri::bench::run_with_peer_ratios(
      argc, argv, {{"BM_EthStream", "BM_PlainTcpRead", 0.0}},
      {{"/min_time:2.000/real_time", "640x480x4"}}, /*real_time=*/true);
}
