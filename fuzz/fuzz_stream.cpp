// Raw stream assembler under arbitrary input. The first byte picks the limit of the ready list
// and whether the stream is the input itself or one built from it: chunks with valid headers
// made by the header maker, junk, flipped and cut bytes. Split sizes taken from the input cut
// the stream into pieces; between pieces frames are fetched or peeked and the statistics must
// stay consistent.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "veriviri/stream.h"

namespace {

struct Reader {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Builds a stream from operations read from the input into `out`.
void build_stream(Reader &in, std::vector<uint8_t> &out) {
  qz_ostream_t *os = qz_ostream_create();
  uint16_t fridx = 0;
  uint8_t hdr[QZ_STREAM_HDR_LEN];
  static std::vector<uint8_t> payload(1024);
  while (in.n > 0 && out.size() < 2048) {
    const uint8_t op = in.byte();
    switch (op & 3) {
      case 0: {  // one chunk with a valid header
        qz_ostream_cfg_t cfg{uint8_t((op >> 2) & 1)};
        qz_ostream_set_cfg(os, &cfg);
        const uint32_t frame_size = 1u + in.u16() % 256;
        const uint32_t len = 1u + in.u16() % 512;
        fridx = uint16_t(fridx + ((op >> 3) & 3));
        uint8_t fh[QZ_STREAM_FRAME_HDR_LEN] = {};
        std::memcpy(fh, &frame_size, 4);
        fh[4] = uint8_t(fridx);
        fh[5] = uint8_t(fridx >> 8);
        payload.resize(len);
        for (uint32_t i = 0; i < len; ++i) payload[i] = uint8_t(i * 31 + op);
        if (op & 0x80) os->counter += 1;  // a lost chunk number
        check(qz_ostream_mkhdr(os, hdr, fh, payload.data(), int32_t(len)) == int(len));
        out.insert(out.end(), hdr, hdr + sizeof(hdr));
        out.insert(out.end(), payload.begin(), payload.end());
        break;
      }
      case 1: {  // junk from the input
        size_t n = in.byte();
        while (n-- > 0 && in.n > 0) out.push_back(in.byte());
        break;
      }
      case 2: {  // one flipped bit
        const uint16_t back = in.u16();
        if (!out.empty()) out[out.size() - 1 - back % out.size()] ^= uint8_t(1u << (op >> 5));
        break;
      }
      default: {  // bytes lost at the end
        const size_t n = std::min<size_t>(out.size(), in.byte());
        out.resize(out.size() - n);
        break;
      }
    }
  }
  qz_ostream_destroy(os);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Reader in{data, size};
  const uint8_t mode = in.byte();
  const uint32_t max_ready = mode & 7;
  // Split sizes: up to 16 entries, 0 meaning "the rest of the stream".
  std::vector<uint16_t> splits(in.byte() % 17);
  for (auto &s : splits) s = uint16_t(in.byte() | (in.byte() & 0x0F) << 8);

  // Buffers live across runs: allocation would cost more than the work under test.
  static std::vector<uint8_t> stream;
  stream.clear();
  if (mode & 0x80) {
    build_stream(in, stream);
  } else {
    stream.assign(in.p, in.p + in.n);
  }

  qz_stream_cfg_t cfg{max_ready};
  qz_stream_t *s = qz_stream_create(&cfg);
  check(s != nullptr);
  static std::vector<uint8_t> buf(3000);
  uint8_t fh[QZ_STREAM_FRAME_HDR_LEN];
  uint64_t fetched = 0;
  size_t pos = 0;
  for (size_t i = 0; pos < stream.size(); ++i) {
    // After 64 pieces the rest goes in at once, which keeps each run short.
    size_t n = splits.empty() || i >= 64 ? 0 : splits[i % splits.size()];
    if (n == 0 || n > stream.size() - pos) n = stream.size() - pos;
    const bool ready = qz_stream_feed_input(s, stream.data() + pos, int32_t(n));
    pos += n;
    qz_stream_state_t st;
    qz_stream_get_state(s, &st);
    check(ready == (st.ready != 0));
    check(st.ready <= max_ready);
    check(st.ready_hwm >= st.ready);
    check(st.frames_moved <= st.frames_done);
    check(uint64_t(st.frames_moved) == st.dropped_full + fetched + st.ready);
    check(st.reserved0 == 0 && st.reserved1 == 0);
    // Fetch now and then, in the ways the capture engine does.
    const uint8_t how = splits.empty() ? uint8_t(i) : uint8_t(splits[i % splits.size()] >> 8);
    if (how & 1) {
      const int peeked = qz_stream_fetch_frames(s, nullptr, 0, 3, fh, true);
      check(peeked == int(st.ready < 3 ? st.ready : 3));
      qz_stream_fetch_frames(s, buf.data(), uint32_t(buf.size()), 2, fh, true);
    }
    if (how & 2) {
      const int got = qz_stream_fetch_frames(s, buf.data(), uint32_t(buf.size()) - i % 7,
                                             1 + (how >> 2), fh, false);
      check(got >= 0 && uint32_t(got) <= st.ready);
      fetched += uint32_t(got);
    }
  }
  // Whatever came through must be fetchable and then gone.
  qz_stream_state_t st;
  qz_stream_get_state(s, &st);
  check(qz_stream_fetch_frames(s, nullptr, 0, 100, nullptr, false) == int(st.ready));
  check(qz_stream_fetch_frames(s, nullptr, 0, 100, nullptr, true) == 0);
  if (mode & 0x40) {
    qz_stream_reset(s);
    qz_stream_get_state(s, &st);
    check(st.ready == 0 && st.frames_done == 0 && st.discard_bytes == 0);
  }
  qz_stream_destroy(s);
  return 0;
}
