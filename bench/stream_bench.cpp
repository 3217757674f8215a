// Raw stream assembler against a plain memcpy of the same bytes, measured in the same run.
//
// Each iteration feeds a generated stream through qz_stream_feed_input in transport-sized
// pieces, fetches every frame after each piece, and then copies the whole stream once with
// memcpy. Both are timed in thread CPU time. Counters: asm_Bps and memcpy_Bps (stream bytes
// per second) and their ratio.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <random>
#include <vector>

#include "veriviri/stream.h"

namespace {

struct Layout {
  const char *name;
  uint32_t frame_size;
  uint32_t chunk_payload;
  uint32_t piece;  // bytes handed over per feed call
  uint32_t frames;
};

// usb: 640x240x2-byte frames in 153,600-byte chunks, fed as the USB transport's
// 153,600-byte bulk transfers (so pieces do not line up with chunks).
// small: 320x60x2-byte frames in 1,024-byte chunks, fed in 1,460-byte network segments.
// tiny: 512-byte frames, one per 512-byte chunk, fed in 64 KiB pieces.
const Layout kLayouts[] = {
    {"usb", 307200, 153600, 153600, 16},
    {"small", 38400, 1024, 1460, 64},
    {"tiny", 512, 512, 65536, 4096},
};

// CPU time of this thread: the machine is shared, and wall time would count the slices other
// processes take.
double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<uint8_t> make_stream(const Layout &l, bool sums) {
  std::mt19937 rng(1);
  qz_ostream_t *os = qz_ostream_create();
  qz_ostream_cfg_t cfg{uint8_t(sums ? 1 : 0)};
  qz_ostream_set_cfg(os, &cfg);
  std::vector<uint8_t> out;
  std::vector<uint8_t> frame(l.frame_size);
  uint8_t fh[QZ_STREAM_FRAME_HDR_LEN] = {};
  uint8_t hdr[QZ_STREAM_HDR_LEN];
  for (uint32_t f = 0; f < l.frames; ++f) {
    for (auto &b : frame) b = uint8_t(rng());
    std::memcpy(fh, &l.frame_size, 4);
    fh[4] = uint8_t(f);
    fh[5] = uint8_t(f >> 8);
    for (uint32_t ofs = 0; ofs < l.frame_size; ofs += l.chunk_payload) {
      const uint32_t n = std::min(l.chunk_payload, l.frame_size - ofs);
      qz_ostream_mkhdr(os, hdr, fh, frame.data() + ofs, int32_t(n));
      out.insert(out.end(), hdr, hdr + sizeof(hdr));
      out.insert(out.end(), frame.begin() + ofs, frame.begin() + ofs + n);
    }
  }
  qz_ostream_destroy(os);
  return out;
}

void BM_StreamAssembler(benchmark::State &state) {
  const Layout &l = kLayouts[state.range(0)];
  const bool sums = state.range(1) != 0;
  state.SetLabel(std::string(l.name) + (sums ? " sums on" : " sums off"));
  const std::vector<uint8_t> stream = make_stream(l, sums);
  std::vector<uint8_t> frame_buf(l.frame_size);
  std::vector<uint8_t> copy(stream.size());
  qz_stream_cfg_t cfg{1u << 20};
  qz_stream_t *s = qz_stream_create(&cfg);

  double asm_sec = 0;
  double copy_sec = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    qz_stream_reset(s);
    const double t0 = thread_seconds();
    for (size_t pos = 0; pos < stream.size(); pos += l.piece) {
      const size_t n = std::min<size_t>(l.piece, stream.size() - pos);
      if (qz_stream_feed_input(s, stream.data() + pos, int32_t(n))) {
        while (qz_stream_fetch_frames(s, frame_buf.data(), l.frame_size, 1, nullptr, false) == 1) {
          ++frames;
        }
      }
    }
    const double t1 = thread_seconds();
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::ClobberMemory();
    const double t2 = thread_seconds();
    asm_sec += t1 - t0;
    copy_sec += t2 - t1;
    state.SetIterationTime(t1 - t0);
  }
  qz_stream_state_t st;
  qz_stream_get_state(s, &st);
  qz_stream_destroy(s);
  if (frames != uint64_t(state.iterations()) * l.frames || st.discarded != 0) {
    state.SkipWithError("frames lost");
    return;
  }
  const double bytes = double(stream.size()) * double(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["asm_Bps"] = bytes / asm_sec;
  state.counters["memcpy_Bps"] = bytes / copy_sec;
  state.counters["ratio"] = copy_sec / asm_sec;
}

BENCHMARK(BM_StreamAssembler)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
