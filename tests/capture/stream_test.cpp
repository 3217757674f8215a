// Raw stream assembler and header maker, driven with streams made by the header maker and fed
// in pieces of many shapes.
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/wire.h"
#include "veriviri/log.h"
#include "veriviri/stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint16_t idx = 0;
  Bytes hdr;  // 20-byte frame header
  Bytes data;
};

Bytes frame_hdr(uint32_t size, uint16_t idx, uint16_t fmt = 7) {
  Bytes h(QZ_STREAM_FRAME_HDR_LEN, 0);
  for (int i = 0; i < 4; ++i) h[i] = uint8_t(size >> (8 * i));
  h[4] = uint8_t(idx);
  h[5] = uint8_t(idx >> 8);
  h[6] = uint8_t(fmt);
  for (size_t i = 8; i < h.size(); ++i) h[i] = uint8_t(0xA0 + i);
  return h;
}

Frame make_frame(std::mt19937 &rng, uint32_t size, uint16_t idx) {
  Frame f;
  f.idx = idx;
  f.hdr = frame_hdr(size, idx);
  f.data.resize(size);
  for (auto &b : f.data) b = uint8_t(rng());
  // Sync pairs inside payloads must never confuse the assembler.
  if (size >= 8) {
    f.data[size / 2] = 0xFB;
    f.data[size / 2 + 1] = 0x98;
  }
  return f;
}

// Writes one chunk (header and payload) with the header maker.
void put_chunk(Bytes &out, qz_ostream_t *os, const Bytes &fh, const uint8_t *data, size_t n) {
  uint8_t hdr[QZ_STREAM_HDR_LEN];
  ASSERT_EQ(qz_ostream_mkhdr(os, hdr, fh.data(), data, int32_t(n)), int(n));
  out.insert(out.end(), hdr, hdr + sizeof(hdr));
  out.insert(out.end(), data, data + n);
}

// Writes a frame as chunks of at most `chunk` payload bytes.
void put_frame(Bytes &out, qz_ostream_t *os, const Frame &f, size_t chunk) {
  for (size_t ofs = 0; ofs < f.data.size(); ofs += chunk) {
    put_chunk(out, os, f.hdr, f.data.data() + ofs, std::min(chunk, f.data.size() - ofs));
  }
}

qz_ostream_t *new_writer(uint8_t cfg) {
  qz_ostream_t *os = qz_ostream_create();
  qz_ostream_cfg_t c{cfg};
  qz_ostream_set_cfg(os, &c);
  return os;
}

// Feeds `bytes` in pieces whose sizes cycle through `splits` (0 = everything at once).
void feed(qz_stream_t *s, const Bytes &bytes, const std::vector<size_t> &splits) {
  size_t pos = 0;
  for (size_t i = 0; pos < bytes.size(); ++i) {
    size_t n = splits.empty() ? 0 : splits[i % splits.size()];
    if (n == 0 || n > bytes.size() - pos) n = bytes.size() - pos;
    qz_stream_feed_input(s, bytes.data() + pos, int32_t(n));
    pos += n;
  }
}

void feed_random(qz_stream_t *s, const Bytes &bytes, std::mt19937 &rng, size_t max_piece) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t n = std::min<size_t>(1 + rng() % max_piece, bytes.size() - pos);
    qz_stream_feed_input(s, bytes.data() + pos, int32_t(n));
    pos += n;
  }
}

// Fetches every ready frame, one at a time.
std::vector<Frame> fetch_all(qz_stream_t *s) {
  std::vector<Frame> out;
  Bytes buf(300000);
  uint8_t hdr[QZ_STREAM_FRAME_HDR_LEN];
  while (qz_stream_fetch_frames(s, nullptr, 0, 1, nullptr, true) == 1) {
    EXPECT_EQ(qz_stream_fetch_frames(s, buf.data(), uint32_t(buf.size()), 1, hdr, false), 1);
    Frame f;
    f.hdr.assign(hdr, hdr + sizeof(hdr));
    const uint32_t size = uint32_t(hdr[0]) | uint32_t(hdr[1]) << 8 | uint32_t(hdr[2]) << 16 |
                          uint32_t(hdr[3]) << 24;
    f.idx = uint16_t(hdr[4] | hdr[5] << 8);
    f.data.assign(buf.begin(), buf.begin() + std::min<size_t>(size, buf.size()));
    out.push_back(std::move(f));
  }
  return out;
}

qz_stream_state_t state_of(qz_stream_t *s) {
  qz_stream_state_t st;
  qz_stream_get_state(s, &st);
  return st;
}

// Assembler with a chosen max_ready, destroyed at scope end.
struct Assembler {
  explicit Assembler(uint32_t max_ready = 1000) {
    qz_stream_cfg_t cfg{max_ready};
    s = qz_stream_create(&cfg);
  }
  ~Assembler() { qz_stream_destroy(s); }
  qz_stream_t *s;
};

struct Writer {
  explicit Writer(uint8_t cfg = 0) : os(new_writer(cfg)) {}
  ~Writer() { qz_ostream_destroy(os); }
  qz_ostream_t *os;
};

void expect_frames(const std::vector<Frame> &got, const std::vector<Frame> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].idx, want[i].idx) << "frame " << i;
    EXPECT_EQ(got[i].hdr, want[i].hdr) << "frame " << i;
    EXPECT_TRUE(got[i].data == want[i].data) << "frame " << i;
  }
}

// Reference Fletcher-16 reduced after every byte.
uint16_t hash16_ref(const uint8_t *p, size_t n, uint32_t init) {
  uint32_t s1 = init & 0xFF, s2 = (init >> 8) & 0xFF;
  for (size_t i = 0; i < n; ++i) {
    s1 = (s1 + p[i]) % 255;
    s2 = (s2 + s1) % 255;
  }
  return uint16_t(s2 << 8 | s1);
}

TEST(StreamHash16, KnownValuesAndReference) {
  EXPECT_EQ(qz_stream_hash16("abcde", 5, 0), 0xC8F0);
  EXPECT_EQ(qz_stream_hash16("abcde", 0, 0x12345), 0x2345);
  EXPECT_EQ(qz_stream_hash16("abcde", -3, 0xABCD), 0xABCD);
  std::mt19937 rng(1);
  for (size_t n : {1u, 34u, 4999u, 5000u, 5001u, 20000u}) {
    Bytes data(n);
    for (auto &b : data) b = uint8_t(rng() | 0xF0);
    for (uint32_t init : {0u, 0xFFFFu, 0x1FE01u}) {
      EXPECT_EQ(qz_stream_hash16(data.data(), int32_t(n), init), hash16_ref(data.data(), n, init))
          << n << " " << init;
    }
  }
}

// The header check's vector form against the byte-serial definition.
TEST(StreamHash16, HeaderFormMatches) {
  std::mt19937 rng(2);
  uint8_t h[34];
  for (int rep = 0; rep < 2000; ++rep) {
    const uint8_t fill = rep % 3 == 0 ? 0xFF : 0;  // all-0xFF bytes give the largest sums
    for (auto &b : h) b = rep % 3 == 0 ? fill : uint8_t(rng());
    ASSERT_EQ(veriviri::wire::hash16_hdr34(h), hash16_ref(h, 34, 0)) << rep;
  }
}

TEST(StreamOstream, BoundFlagsNumberingAndChecksum) {
  Writer w(1);
  const Bytes fh = frame_hdr(200, 9);
  Bytes payload(100);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7 + 1);
  uint8_t h[QZ_STREAM_HDR_LEN];
  std::vector<int> bounds;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(qz_ostream_mkhdr(w.os, h, fh.data(), payload.data(), 100), 100);
    bounds.push_back(h[32]);
    EXPECT_EQ(h[2] | h[3] << 8, i);
    EXPECT_EQ(h[33], 1);
    EXPECT_EQ(qz_stream_hash16(h, 34, 0), h[34] | h[35] << 8);
  }
  EXPECT_EQ(bounds, (std::vector<int>{1, 0, 1}));  // third call: frame already complete
  uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= payload.size(); i += 4) {
    sum += uint32_t(payload[i]) | uint32_t(payload[i + 1]) << 8 |
           uint32_t(payload[i + 2]) << 16 | uint32_t(payload[i + 3]) << 24;
  }
  EXPECT_EQ(uint32_t(h[28] | h[29] << 8 | h[30] << 16 | uint32_t(h[31]) << 24), sum);
  EXPECT_EQ(0, std::memcmp(h + 8, fh.data(), 20));

  // Refusals, and a reset that keeps the configuration.
  EXPECT_EQ(qz_ostream_mkhdr(w.os, nullptr, fh.data(), payload.data(), 1), -1);
  EXPECT_EQ(qz_ostream_mkhdr(w.os, h, nullptr, payload.data(), 1), -1);
  EXPECT_EQ(qz_ostream_mkhdr(w.os, h, fh.data(), payload.data(), -1), -1);
  qz_ostream_reset(w.os);
  qz_ostream_cfg_t cfg{};
  qz_ostream_get_cfg(w.os, &cfg);
  EXPECT_EQ(cfg.cfg, 1);
  ASSERT_EQ(qz_ostream_mkhdr(w.os, h, fh.data(), payload.data(), 100), 100);
  EXPECT_EQ(h[2] | h[3] << 8, 0);
  EXPECT_EQ(h[32], 1);
}

TEST(StreamOstream, ChunkNumberWrapsAt16Bits) {
  Writer w;
  const Bytes fh = frame_hdr(10, 1);
  w.os->counter = 0xFFFF;
  uint8_t h[QZ_STREAM_HDR_LEN];
  qz_ostream_mkhdr(w.os, h, fh.data(), nullptr, 0);
  EXPECT_EQ(h[2] | h[3] << 8, 0xFFFF);
  qz_ostream_mkhdr(w.os, h, fh.data(), nullptr, 0);
  EXPECT_EQ(h[2] | h[3] << 8, 0);
}

// A mixed stream: single-chunk frames, multi-chunk frames with odd chunk lengths, and chunks
// carrying several frames; the same bytes must come out whatever the piece sizes.
struct MixedStream {
  std::vector<Frame> frames;
  Bytes bytes;
};

MixedStream mixed_stream(uint8_t sum_cfg, uint32_t seed) {
  std::mt19937 rng(seed);
  MixedStream m;
  Writer w(sum_cfg);
  uint16_t idx = 65530;  // crosses the 16-bit wrap of frame indexes
  for (int round = 0; round < 3; ++round) {
    m.frames.push_back(make_frame(rng, 1000, idx++));
    put_frame(m.bytes, w.os, m.frames.back(), 1000);
    m.frames.push_back(make_frame(rng, 2501, idx++));
    put_frame(m.bytes, w.os, m.frames.back(), 1003);  // chunks of 1003, 1003, 495
    // Three frames of 64 bytes in one chunk; the header is that of the first.
    Bytes payload;
    for (int k = 0; k < 3; ++k) {
      Frame f = make_frame(rng, 64, uint16_t(idx + k));
      payload.insert(payload.end(), f.data.begin(), f.data.end());
      m.frames.push_back(std::move(f));
    }
    put_chunk(m.bytes, w.os, m.frames[m.frames.size() - 3].hdr, payload.data(), payload.size());
    idx = uint16_t(idx + 3);
  }
  return m;
}

TEST(StreamAssembler, SameFramesWhateverThePieceSizes) {
  const std::vector<std::vector<size_t>> splits = {
      {0}, {1}, {2}, {3}, {5}, {7}, {35}, {36}, {37}, {4093}, {1, 36, 3, 1001}, {17, 4, 4, 2}};
  for (uint8_t sum_cfg : {0, 1}) {
    const MixedStream m = mixed_stream(sum_cfg, 11 + sum_cfg);
    for (const auto &split : splits) {
      SCOPED_TRACE(::testing::Message() << "checksums " << int(sum_cfg) << " split " << split[0]);
      Assembler a;
      feed(a.s, m.bytes, split);
      expect_frames(fetch_all(a.s), m.frames);
      const auto st = state_of(a.s);
      EXPECT_EQ(st.frames_done, m.frames.size());
      EXPECT_EQ(st.frames_moved, m.frames.size());
      EXPECT_EQ(st.discarded, 0u);
      EXPECT_EQ(st.discard_bytes, 0u);
      EXPECT_EQ(st.ready, 0u);
    }
    std::mt19937 rng(5);
    for (int rep = 0; rep < 20; ++rep) {
      Assembler a;
      feed_random(a.s, m.bytes, rng, rep % 2 ? 9 : 700);
      expect_frames(fetch_all(a.s), m.frames);
    }
  }
}

// The payload sum covers whole words of the payload, however the transport cuts it.
TEST(StreamAssembler, ChecksumHoldsAtUnalignedPieceBoundaries) {
  std::mt19937 rng(3);
  Writer w(1);
  const Frame f = make_frame(rng, 1001, 4);
  Bytes bytes;
  put_frame(bytes, w.os, f, 1001);
  for (size_t cut : {1u, 2u, 3u, 5u, 6u, 7u, 998u, 999u, 1000u}) {
    Assembler a;
    const size_t at = QZ_STREAM_HDR_LEN + cut;
    qz_stream_feed_input(a.s, bytes.data(), int32_t(at));
    EXPECT_TRUE(qz_stream_feed_input(a.s, bytes.data() + at, int32_t(bytes.size() - at))) << cut;
    expect_frames(fetch_all(a.s), {f});
  }
}

TEST(StreamAssembler, HeaderSplitAtEveryPosition) {
  std::mt19937 rng(4);
  Writer w;
  const Frame f = make_frame(rng, 300, 1);
  Bytes bytes = {0x00, 0xFB};  // junk ahead, ending in a lone first sync byte
  put_frame(bytes, w.os, f, 300);
  for (size_t cut = 0; cut <= QZ_STREAM_HDR_LEN + 2; ++cut) {
    Assembler a;
    qz_stream_feed_input(a.s, bytes.data(), int32_t(cut));
    qz_stream_feed_input(a.s, bytes.data() + cut, int32_t(bytes.size() - cut));
    expect_frames(fetch_all(a.s), {f});
    EXPECT_EQ(state_of(a.s).discard_bytes, 2u) << cut;
  }
}

// Sync pairs in junk are passed over, also when a stray pair is held at a piece end right in
// front of a real header.
TEST(StreamAssembler, StraySyncPairsInJunk) {
  std::mt19937 rng(6);
  Writer w;
  const Frame f = make_frame(rng, 100, 2);
  Bytes real;
  put_frame(real, w.os, f, 100);
  const Bytes junk = {0x11, 0xFB, 0x98, 0x22, 0xFB, 0x98, 0x01, 0x00, 0xFB, 0xFB, 0x98};
  Bytes bytes = junk;
  bytes.insert(bytes.end(), real.begin(), real.end());
  for (size_t cut : {0u, 3u, 9u, 11u, 12u, 20u, 30u}) {
    Assembler a;
    feed(a.s, bytes, {cut});
    expect_frames(fetch_all(a.s), {f});
    EXPECT_EQ(state_of(a.s).discard_bytes, junk.size()) << cut;
  }
}

TEST(StreamAssembler, FirstChunkWithoutBoundIsPassedOver) {
  std::mt19937 rng(7);
  Writer w;
  const Frame a_frame = make_frame(rng, 600, 10);
  const Frame b_frame = make_frame(rng, 600, 11);
  Bytes bytes;
  put_frame(bytes, w.os, a_frame, 200);
  put_frame(bytes, w.os, b_frame, 200);
  // Start in the middle of the first frame: its second and third chunks carry no bound flag.
  const Bytes tail(bytes.begin() + QZ_STREAM_HDR_LEN + 200, bytes.end());
  for (size_t split : {0u, 1u, 100u}) {
    Assembler a;
    feed(a.s, tail, {split});
    expect_frames(fetch_all(a.s), {b_frame});
    EXPECT_EQ(state_of(a.s).discarded, 0u);
  }
}

TEST(StreamAssembler, SeveralFramesPerChunkAndIndexSteps) {
  std::mt19937 rng(8);
  Writer w;
  Bytes payload;
  std::vector<Frame> want;
  for (uint16_t k = 0; k < 3; ++k) {
    want.push_back(make_frame(rng, 1000, uint16_t(40 + k)));
    payload.insert(payload.end(), want.back().data.begin(), want.back().data.end());
  }
  Bytes bytes;
  put_chunk(bytes, w.os, want[0].hdr, payload.data(), payload.size());
  want.push_back(make_frame(rng, 50, 43));  // follows on: no missing frame
  put_frame(bytes, w.os, want.back(), 50);
  want.push_back(make_frame(rng, 50, 47));  // a jump: reported, not discarded
  put_frame(bytes, w.os, want.back(), 50);
  Assembler a;
  feed(a.s, bytes, {0});
  expect_frames(fetch_all(a.s), want);
  EXPECT_EQ(state_of(a.s).discarded, 0u);
}

TEST(StreamAssembler, FrameOverThreeChunksKeepsFirstHeader) {
  std::mt19937 rng(9);
  Writer w;
  const Frame f = make_frame(rng, 250000, 5);
  // The later chunks carry another frame format: only the first chunk's frame header counts.
  const Bytes other = frame_hdr(250000, 5, 9);
  Bytes bytes;
  put_chunk(bytes, w.os, f.hdr, f.data.data(), 100000);
  put_chunk(bytes, w.os, other, f.data.data() + 100000, 100000);
  put_chunk(bytes, w.os, other, f.data.data() + 200000, 50000);
  Assembler a;
  feed(a.s, bytes, {65536});
  expect_frames(fetch_all(a.s), {f});
  EXPECT_EQ(state_of(a.s).frames_done, 1u);
}

// A bad payload sum discards the frame and everything up to the next frame bound.
TEST(StreamAssembler, BadPayloadChecksumDiscardsFrame) {
  std::mt19937 rng(10);
  Writer w(1);
  const Frame bad = make_frame(rng, 3000, 1);
  const Frame good = make_frame(rng, 3000, 2);
  Bytes bytes;
  put_frame(bytes, w.os, bad, 1000);
  put_frame(bytes, w.os, good, 1000);
  const size_t last_chunk_payload = 2 * (QZ_STREAM_HDR_LEN + 1000) + QZ_STREAM_HDR_LEN;
  bytes[last_chunk_payload + 500] ^= 0x40;
  for (size_t split : {0u, 7u, 1000u}) {
    Assembler a;
    feed(a.s, bytes, {split});
    expect_frames(fetch_all(a.s), {good});
    const auto st = state_of(a.s);
    EXPECT_EQ(st.discarded, 1u);
    EXPECT_EQ(st.discard_bytes, 3000u);
  }
}

// Frames cut from a chunk whose checksum fails are never delivered, even when the chunk
// arrives in pieces and some of its frames are complete before its end.
TEST(StreamAssembler, BadChecksumOnMultiFrameChunkDropsAllItsFrames) {
  std::mt19937 rng(11);
  Writer w(1);
  Bytes payload;
  std::vector<Frame> in_chunk;
  for (uint16_t k = 0; k < 4; ++k) {
    in_chunk.push_back(make_frame(rng, 100, uint16_t(k)));
    payload.insert(payload.end(), in_chunk.back().data.begin(), in_chunk.back().data.end());
  }
  Bytes bytes;
  put_chunk(bytes, w.os, in_chunk[0].hdr, payload.data(), payload.size());
  const Frame good = make_frame(rng, 100, 4);
  put_frame(bytes, w.os, good, 100);
  bytes[QZ_STREAM_HDR_LEN + 399] ^= 1;  // last byte of the last frame
  for (size_t split : {0u, 50u, 150u}) {
    Assembler a;
    feed(a.s, bytes, {split});
    expect_frames(fetch_all(a.s), {good});
    const auto st = state_of(a.s);
    EXPECT_GE(st.discarded, 1u);  // also when the whole chunk came in one piece
    EXPECT_EQ(st.discard_bytes, 400u);
  }
}

TEST(StreamAssembler, LostAndCorruptBytesCostOnlyTheirFrames) {
  std::mt19937 rng(12);
  Writer w(1);
  std::vector<Frame> frames;
  Bytes bytes;
  std::vector<size_t> starts;
  for (uint16_t i = 0; i < 6; ++i) {
    frames.push_back(make_frame(rng, 2400, i));
    starts.push_back(bytes.size());
    put_frame(bytes, w.os, frames.back(), 800);
  }
  struct Case {
    const char *what;
    size_t frame;          // damaged frame
    size_t offset;         // from the frame's first header
    size_t erase;          // bytes removed (0: flip one bit instead)
  };
  const Case cases[] = {
      {"payload bytes lost", 1, QZ_STREAM_HDR_LEN + 300, 5},
      {"header checksum broken", 2, 34, 0},
      {"whole middle chunk lost", 3, QZ_STREAM_HDR_LEN + 800, QZ_STREAM_HDR_LEN + 800},
      {"header of a middle chunk cut", 4, QZ_STREAM_HDR_LEN + 800 + 10, 20},
      {"first chunk lost", 1, 0, QZ_STREAM_HDR_LEN + 800},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = bytes;
    const size_t at = starts[c.frame] + c.offset;
    if (c.erase > 0) {
      damaged.erase(damaged.begin() + at, damaged.begin() + at + c.erase);
    } else {
      damaged[at] ^= 0x10;
    }
    std::vector<Frame> want = frames;
    want.erase(want.begin() + c.frame);
    for (size_t split : {0u, 13u, 1500u}) {
      Assembler a;
      feed(a.s, damaged, {split});
      expect_frames(fetch_all(a.s), want);
    }
  }
}

// Without payload sums, the chunk numbers catch a lost continuation chunk.
TEST(StreamAssembler, ChunkNumberGapDiscardsFrame) {
  std::mt19937 rng(13);
  Writer w;
  const Frame f1 = make_frame(rng, 300, 1);
  const Frame f2 = make_frame(rng, 300, 2);
  Bytes bytes;
  put_frame(bytes, w.os, f1, 100);
  const size_t gap_at = bytes.size() + QZ_STREAM_HDR_LEN + 100;
  put_frame(bytes, w.os, f2, 100);
  const Frame f3 = make_frame(rng, 300, 3);
  put_frame(bytes, w.os, f3, 100);
  bytes.erase(bytes.begin() + gap_at, bytes.begin() + gap_at + QZ_STREAM_HDR_LEN + 100);
  Assembler a;
  // The frame is given up as soon as the out-of-sequence chunk shows, not at the next frame.
  const size_t after_gap = gap_at + QZ_STREAM_HDR_LEN + 100;
  feed(a.s, Bytes(bytes.begin(), bytes.begin() + after_gap), {0});
  EXPECT_EQ(state_of(a.s).discarded, 1u);
  feed(a.s, Bytes(bytes.begin() + after_gap, bytes.end()), {0});
  expect_frames(fetch_all(a.s), {f1, f3});
  const auto st = state_of(a.s);
  EXPECT_EQ(st.discarded, 1u);
  EXPECT_EQ(st.discard_bytes, 200u);  // f2's first chunk, and its last one passed over
}

// Junk of any kind between chunks loses nothing.
TEST(StreamAssembler, JunkBetweenChunks) {
  std::mt19937 rng(14);
  Writer w(1);
  std::vector<Frame> frames;
  Bytes bytes;
  size_t junk_total = 0;
  for (uint16_t i = 0; i < 20; ++i) {
    frames.push_back(make_frame(rng, 900, i));
    Bytes chunks;
    put_frame(chunks, w.os, frames.back(), 300);
    for (size_t c = 0; c < 3; ++c) {
      const size_t junk = rng() % 50;
      for (size_t j = 0; j < junk; ++j) bytes.push_back(j % 5 == 0 ? 0xFB : uint8_t(rng()));
      if (junk > 0 && rng() % 2) bytes.back() = 0x98;
      junk_total += junk;
      const auto *chunk = chunks.data() + c * (QZ_STREAM_HDR_LEN + 300);
      bytes.insert(bytes.end(), chunk, chunk + QZ_STREAM_HDR_LEN + 300);
    }
  }
  for (size_t max_piece : {3u, 40u, 5000u}) {
    Assembler a;
    feed_random(a.s, bytes, rng, max_piece);
    expect_frames(fetch_all(a.s), frames);
    EXPECT_EQ(state_of(a.s).discard_bytes, junk_total);
  }
}

TEST(StreamAssembler, FullReadyListDropsOldest) {
  std::mt19937 rng(15);
  Writer w;
  std::vector<Frame> frames;
  Bytes bytes;
  for (uint16_t i = 0; i < 15; ++i) {
    frames.push_back(make_frame(rng, 40, i));
    put_frame(bytes, w.os, frames.back(), 40);
  }
  Assembler a(10);
  feed(a.s, bytes, {0});
  auto st = state_of(a.s);
  EXPECT_EQ(st.ready, 10u);
  EXPECT_EQ(st.dropped_full, 5u);
  EXPECT_EQ(st.ready_hwm, 11u);
  EXPECT_EQ(st.discard_bytes, 5u * 40);
  expect_frames(fetch_all(a.s), std::vector<Frame>(frames.begin() + 5, frames.end()));

  // The same 15 frames in one chunk reach the list together.
  Writer w2;
  Bytes payload;
  for (const Frame &f : frames) payload.insert(payload.end(), f.data.begin(), f.data.end());
  Bytes one;
  put_chunk(one, w2.os, frames[0].hdr, payload.data(), payload.size());
  Assembler b(10);
  feed(b.s, one, {0});
  st = state_of(b.s);
  EXPECT_EQ(st.ready_hwm, 15u);
  EXPECT_EQ(st.ready, 10u);
  EXPECT_EQ(st.dropped_full, 5u);

  // A smaller limit applies from the next payload.
  qz_stream_cfg_t cfg{2};
  qz_stream_set_cfg(b.s, &cfg);
  Bytes next;
  const Frame extra = make_frame(rng, 40, 15);
  put_frame(next, w2.os, extra, 40);
  feed(b.s, next, {0});
  EXPECT_EQ(state_of(b.s).ready, 2u);
  EXPECT_EQ(fetch_all(b.s).back().data, extra.data);
}

TEST(StreamAssembler, FetchPeekCopyAndTruncation) {
  std::mt19937 rng(16);
  Writer w;
  std::vector<Frame> frames;
  Bytes bytes;
  for (uint16_t i = 0; i < 3; ++i) {
    frames.push_back(make_frame(rng, 10, uint16_t(100 + i)));
    put_frame(bytes, w.os, frames.back(), 10);
  }
  Assembler a;
  EXPECT_EQ(qz_stream_fetch_frames(a.s, nullptr, 0, 5, nullptr, true), 0);
  EXPECT_TRUE(qz_stream_feed_input(a.s, bytes.data(), int32_t(bytes.size())));
  EXPECT_TRUE(qz_stream_feed_input(a.s, bytes.data(), 0));  // consumes nothing, frames ready
  uint8_t hdr[QZ_STREAM_FRAME_HDR_LEN];
  std::memset(hdr, 0xEE, sizeof(hdr));
  EXPECT_EQ(qz_stream_fetch_frames(a.s, nullptr, 0, 5, hdr, true), 3);
  EXPECT_EQ(hdr[0], 0xEE);  // a count only
  EXPECT_EQ(qz_stream_fetch_frames(a.s, nullptr, 0, 2, nullptr, true), 2);

  Bytes buf(25, 0);
  EXPECT_EQ(qz_stream_fetch_frames(a.s, buf.data(), 25, 3, hdr, true), 3);
  EXPECT_EQ(0, std::memcmp(hdr, frames[0].hdr.data(), sizeof(hdr)));
  EXPECT_EQ(0, std::memcmp(buf.data(), frames[0].data.data(), 10));
  EXPECT_EQ(0, std::memcmp(buf.data() + 10, frames[1].data.data(), 10));
  EXPECT_EQ(0, std::memcmp(buf.data() + 20, frames[2].data.data(), 5));
  EXPECT_EQ(state_of(a.s).ready, 3u);

  // Taking two frames into a small buffer still removes both.
  std::fill(buf.begin(), buf.end(), 0);
  EXPECT_EQ(qz_stream_fetch_frames(a.s, buf.data(), 4, 2, hdr, false), 2);
  EXPECT_EQ(0, std::memcmp(buf.data(), frames[0].data.data(), 4));
  EXPECT_EQ(buf[4], 0);
  EXPECT_EQ(state_of(a.s).ready, 1u);
  EXPECT_EQ(qz_stream_fetch_frames(a.s, nullptr, 0, 9, hdr, false), 1);
  EXPECT_EQ(hdr[4], 102);
  EXPECT_EQ(qz_stream_fetch_frames(a.s, buf.data(), 25, 0, nullptr, false), 0);
}

TEST(StreamAssembler, ResetForgetsEverythingButTheLimit) {
  std::mt19937 rng(17);
  Writer w;
  const Frame f1 = make_frame(rng, 400, 1);
  const Frame f2 = make_frame(rng, 400, 2);
  Bytes bytes;
  put_frame(bytes, w.os, f1, 400);
  put_frame(bytes, w.os, f2, 200);
  Assembler a(7);
  feed(a.s, Bytes(bytes.begin(), bytes.end() - 100), {0});  // f1 ready, f2 half done
  EXPECT_EQ(state_of(a.s).ready, 1u);
  qz_stream_reset(a.s);
  const auto st = state_of(a.s);
  EXPECT_EQ(st.ready, 0u);
  EXPECT_EQ(st.frames_done, 0u);
  EXPECT_NE(st.reset_sec, 0u);
  qz_stream_cfg_t cfg{};
  qz_stream_get_cfg(a.s, &cfg);
  EXPECT_EQ(cfg.max_ready, 7u);
  // The rest of f2 is passed over until the next frame bound.
  const Frame f3 = make_frame(rng, 400, 3);
  Bytes more(bytes.end() - 100, bytes.end());
  put_frame(more, w.os, f3, 400);
  feed(a.s, more, {0});
  expect_frames(fetch_all(a.s), {f3});
}

// One thread feeds while another fetches; every frame arrives once and in order.
TEST(StreamAssembler, FeedAndFetchOnTwoThreads) {
  std::mt19937 rng(18);
  Writer w(1);
  std::vector<Frame> frames;
  Bytes bytes;
  for (int i = 0; i < 300; ++i) {
    frames.push_back(make_frame(rng, 512 + i, uint16_t(i)));
    put_frame(bytes, w.os, frames.back(), 300);
  }
  Assembler a(100000);
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    std::mt19937 r(19);
    feed_random(a.s, bytes, r, 777);
    fed = true;
  });
  std::vector<Frame> got;
  for (;;) {
    const bool done = fed.load();
    auto more = fetch_all(a.s);
    got.insert(got.end(), more.begin(), more.end());
    qz_stream_state_t st;
    qz_stream_get_state(a.s, &st);
    if (done && st.ready == 0) break;
    std::this_thread::yield();
  }
  feeder.join();
  expect_frames(got, frames);
}

// The library's messages for skipped chunks, bad sums and a full list.
TEST(StreamAssembler, LogsItsDecisions) {
  const std::string path = veriviri::test::temp_path("stream_test.log");
  std::remove(path.c_str());
  ASSERT_NE(qz_log_init(nullptr, path.c_str(), "QZ"), nullptr);
  qz_log_cfg(nullptr, 0, 5, false);
  qz_log_cfg(nullptr, 1, 0, true);
  {
    std::mt19937 rng(20);
    Writer w(1);
    Bytes bytes;
    const Frame f1 = make_frame(rng, 200, 1);
    put_frame(bytes, w.os, f1, 100);
    const Frame f2 = make_frame(rng, 100, 2);
    put_frame(bytes, w.os, f2, 100);
    bytes.back() ^= 1;  // bad sum on f2
    const Frame f3 = make_frame(rng, 100, 3);
    put_frame(bytes, w.os, f3, 100);
    const Frame f4 = make_frame(rng, 100, 4);
    put_frame(bytes, w.os, f4, 100);
    Assembler a(1);
    // Start at f1's second chunk, which has no bound flag.
    feed(a.s, Bytes(bytes.begin() + QZ_STREAM_HDR_LEN + 100, bytes.end()), {0});
    EXPECT_EQ(fetch_all(a.s).size(), 1u);
  }
  qz_log_uninit(nullptr);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  for (const char *want : {
           "[TRC][qz_stream_feed_input] HDR skip: no fr-bound @ 36/",
           "[DBG][qz_stream_feed_input] discard frame: verify data checksum failed: sidx=2\n",
           "[DBG][_fr_list_refresh] discard frames: frame buffer is full (1/1)\n",
           "[DBG][_fr_list_refresh] discard frame: idx = 3\n",
           "[TRC][_sync_stream_hdr] HDR found: idx/len=4/100 (frlen:100,fridx=4,frfmt=7,b=1,e=1)\n",
           "[TRC][qz_stream_reset]  stream reset\n",
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want;
  }
  std::remove(path.c_str());
}

}  // namespace
