// USB raw stream throughput through the emulated USB camera (tools/usbcam over umockdev), beside
// raw libusb reading the same emulated endpoint in the same run.
//
// The camera streams 640 x 480 four-sample frames (2,457,600 bytes) as fast as they are read,
// in chunks that fill one 153,600-byte bulk transfer each. Ours: the library's USB transport
// (its ring of 16 transfers and event thread) feeding the capture callback, which puts the
// stream into the stream assembler whose ready list is the frame ring; the benchmark thread
// takes the frames out as a retrieval does. Peer: a plain libusb program with the same ring of
// 16 transfers on the same endpoint, counting bytes (the emulation's own ceiling). Both report
// MB/s and frames/s of wall time (the work spans several threads); frames lost in the ring are
// counted (`lost`). Needs umockdev's preload: run it as
//     umockdev-wrapper build/bench/bench_usb_stream_bench
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "camsim.h"
#include "core/wire.h"
#include "peer_ratio.h"
#include "usbcam.h"
#include "veriviri/core.h"
#include "veriviri/ll.h"
#include "veriviri/stream.h"

namespace {

namespace camsim = veriviri::camsim;
namespace usbcam = veriviri::usbcam;

constexpr uint16_t kWidth = 640, kHeight = 480;
constexpr uint32_t kFrameBytes = uint32_t(kWidth) * kHeight * 4 * 2;
constexpr uint32_t kTransferBytes = 153600;
constexpr uint32_t kFramesPerIteration = 20;

// One emulated camera for the whole process. It stays until the process ends: libusb contexts
// must be gone before the emulator, and the benchmarks close theirs.
struct Rig {
  camsim::Camera cam;
  usbcam::UsbBus bus;
  Rig() : cam(camsim::Identity(), stream_cfg()) { bus.add(&cam); }
  static camsim::StreamConfig stream_cfg() {
    camsim::StreamConfig c;
    c.width = kWidth;
    c.height = kHeight;
    c.chunk_bytes = kTransferBytes - uint32_t(veriviri::wire::kStreamHeaderSize);
    return c;
  }
};

Rig *rig(benchmark::State &state) {
  if (!usbcam::UsbBus::preloaded()) {
    state.SkipWithError("needs umockdev's preload: run under umockdev-wrapper");
    return nullptr;
  }
  static Rig *r = [] {
    tovix_init("");
    tovix_log_cfg(5, 5, 5);
    return new Rig();
  }();
  return r;
}

// The frame ring and its wake-up, fed on the transport's event thread.
struct Ring {
  qz_stream_t *stream = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  static int on_data(tovix_dev_info_t *, int32_t status, const uint8_t *data, uint32_t len,
                     void *arg) {
    auto *r = static_cast<Ring *>(arg);
    if (status == 0 && qz_stream_feed_input(r->stream, data, int32_t(len))) {
      std::lock_guard<std::mutex> g(r->mu);
      r->cv.notify_one();
    }
    return 0;
  }
};

void BM_UsbLibraryToFrameRing(benchmark::State &state) {
  if (rig(state) == nullptr) return;
  tovix_dev_info_t info{};
  info.type = TOVIX_LL_TYPE_ANY;
  if (tovix_ll_dev_open(&info) == nullptr) {
    state.SkipWithError("cannot open the emulated camera");
    return;
  }
  Ring ring;
  const qz_stream_cfg_t cfg{10};
  ring.stream = qz_stream_create(&cfg);
  std::vector<uint8_t> frame(kFrameBytes);
  uint8_t hdr[QZ_STREAM_FRAME_HDR_LEN];
  uint64_t frames = 0, lost = 0;
  int last = -1;
  if (!tovix_ll_cap_start(&info, 0, Ring::on_data, &ring)) state.SkipWithError("capture start");
  for (auto _ : state) {
    for (uint32_t n = 0; n < kFramesPerIteration;) {
      if (qz_stream_fetch_frames(ring.stream, frame.data(), kFrameBytes, 1, hdr, false) == 1) {
        const int idx = veriviri::wire::decode_raw_header(hdr).index;
        if (last >= 0) lost += uint16_t(idx - last - 1);
        last = idx;
        ++n;
        continue;
      }
      std::unique_lock<std::mutex> lk(ring.mu);
      ring.cv.wait_for(lk, std::chrono::milliseconds(5));
    }
    frames += kFramesPerIteration;
  }
  tovix_ll_cap_stop(&info);
  tovix_ll_dev_close(&info);
  qz_stream_destroy(ring.stream);
  state.SetBytesProcessed(int64_t(frames) * kFrameBytes);
  state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
  state.counters["lost"] = double(lost);
}

// The peer: libusb alone, the same ring on the same endpoint.
struct RawRing {
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> stop{false};
  std::atomic<int> in_flight{0};
  static void LIBUSB_CALL on_done(libusb_transfer *t) {
    auto *r = static_cast<RawRing *>(t->user_data);
    r->bytes += uint64_t(t->actual_length);
    if (!r->stop && t->status == LIBUSB_TRANSFER_COMPLETED && libusb_submit_transfer(t) == 0) {
      return;
    }
    --r->in_flight;
  }
};

bool command(libusb_device_handle *h, uint16_t value, uint8_t *data, uint16_t len) {
  uint8_t st[60];
  return libusb_control_transfer(h, 0x22, camsim::kCmdControl, value, 0, data, len, 1000) == len &&
         libusb_control_transfer(h, 0xA2, camsim::kCmdStatus, 0, 0, st, sizeof(st), 1000) == 60 &&
         st[0] == camsim::kStatusDone;
}

void BM_RawLibusbRead(benchmark::State &state) {
  if (rig(state) == nullptr) return;
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    state.SkipWithError("libusb_init");
    return;
  }
  libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x111B, 0x1238);
  if (h == nullptr || libusb_claim_interface(h, 0) != 0) {
    if (h != nullptr) libusb_close(h);
    libusb_exit(ctx);
    state.SkipWithError("cannot open the emulated camera with libusb");
    return;
  }
  RawRing ring;
  std::vector<std::vector<uint8_t>> bufs(16, std::vector<uint8_t>(kTransferBytes));
  std::vector<libusb_transfer *> ts;
  for (auto &b : bufs) {
    libusb_transfer *t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x81, b.data(), int(b.size()), RawRing::on_done, &ring, 8500);
    if (libusb_submit_transfer(t) == 0) ++ring.in_flight;
    ts.push_back(t);
  }
  uint8_t arg[4] = {0, 0, 0, 0};
  if (!command(h, camsim::kValStart, arg, 4)) state.SkipWithError("stream start");
  uint64_t target = 0;
  for (auto _ : state) {
    target += uint64_t(kFramesPerIteration) * kFrameBytes;
    while (ring.bytes < target) {
      timeval tv{0, 100000};
      libusb_handle_events_timeout(ctx, &tv);
    }
  }
  ring.stop = true;
  uint8_t stop = camsim::kCmdControl;
  command(h, camsim::kValStop, &stop, 1);
  for (libusb_transfer *t : ts) libusb_cancel_transfer(t);
  while (ring.in_flight > 0) {
    timeval tv{0, 100000};
    libusb_handle_events_timeout(ctx, &tv);
  }
  for (libusb_transfer *t : ts) libusb_free_transfer(t);
  libusb_release_interface(h, 0);
  libusb_close(h);
  libusb_exit(ctx);
  state.SetBytesProcessed(int64_t(target));
  state.counters["frames/s"] =
      benchmark::Counter(double(target / kFrameBytes), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_UsbLibraryToFrameRing)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLibusbRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  return veriviri::bench::run_with_peer_ratios(
      argc, argv, {{"BM_UsbLibraryToFrameRing", "BM_RawLibusbRead", 0.0}}, {{"/real_time", "640x480"}},
      true);
}
