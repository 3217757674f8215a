// The wire formats: byte order, the raw frame header and the stream header, encoded and decoded
// in one place and checked against the layouts the cameras send.
#include "core/wire.h"

#include <gtest/gtest.h>

#include <cstring>

#include "veriviri/stream.h"

namespace {

using namespace veriviri::wire;

TEST(Wire, LittleEndianRoundTrip) {
  uint8_t b[8];
  store_le16(b, 0xA1B2);
  EXPECT_EQ(b[0], 0xB2);
  EXPECT_EQ(b[1], 0xA1);
  EXPECT_EQ(load_le16(b), 0xA1B2);
  store_le32(b, 0x01020304u);
  EXPECT_EQ(std::memcmp(b, "\x04\x03\x02\x01", 4), 0);
  EXPECT_EQ(load_le32(b), 0x01020304u);
  store_le64(b, 0x1122334455667788ull);
  EXPECT_EQ(b[0], 0x88);
  EXPECT_EQ(b[7], 0x11);
  EXPECT_EQ(load_le64(b), 0x1122334455667788ull);
}

TEST(Wire, RawHeaderLayoutAndRoundTrip) {
  RawHeader h;
  h.size = 614400;
  h.index = 0xBEEF;
  h.format = kFormatFourSample;
  h.width = 320;
  h.height = 240;
  h.temp_cb = -45;
  h.temp_ib = 312;
  h.time_word = make_time_word(23, 59, 58, 999999);
  uint8_t b[kRawHeaderSize];
  encode_raw_header(h, b);
  EXPECT_EQ(load_le32(b + 0), 614400u);
  EXPECT_EQ(load_le16(b + 4), 0xBEEF);
  EXPECT_EQ(load_le16(b + 6), 2);
  EXPECT_EQ(load_le16(b + 8), 320);
  EXPECT_EQ(load_le16(b + 10), 240);
  EXPECT_EQ(static_cast<int16_t>(load_le16(b + 12)), -45);
  EXPECT_EQ(load_le16(b + 14), 312);
  const RawHeader d = decode_raw_header(b);
  EXPECT_EQ(d.size, h.size);
  EXPECT_EQ(d.index, h.index);
  EXPECT_EQ(d.format, h.format);
  EXPECT_EQ(d.width, h.width);
  EXPECT_EQ(d.height, h.height);
  EXPECT_EQ(d.temp_cb, h.temp_cb);
  EXPECT_EQ(d.temp_ib, h.temp_ib);
  EXPECT_EQ(d.time_word, h.time_word);
  // Hour, minute, second and 64 us counts in their bit fields.
  EXPECT_EQ(d.time_word & 0x1F, 23u);
  EXPECT_EQ((d.time_word >> 5) & 0x3F, 59u);
  EXPECT_EQ((d.time_word >> 11) & 0x3F, 58u);
  EXPECT_EQ(d.time_word >> 17, 999999u / 64);
}

TEST(Wire, StreamHeaderRoundTripAndChecksum) {
  StreamHeader h;
  h.sidx = 0xFFFF;
  h.len = kMaxChunkLen;
  for (size_t i = 0; i < kRawHeaderSize; ++i) h.frame_hdr[i] = static_cast<uint8_t>(i * 7 + 1);
  h.data_sum = 0xDEADBEEF;
  h.flags = kFlagFrameBound;
  h.flags2 = kFlag2DataSum;
  uint8_t b[kStreamHeaderSize];
  const uint16_t sum = encode_stream_header(h, b);
  EXPECT_EQ(b[0], 0xFB);
  EXPECT_EQ(b[1], 0x98);
  EXPECT_EQ(sum, qz_stream_hash16(b, 34, 0));
  EXPECT_EQ(load_le16(b + 34), sum);
  EXPECT_EQ(load_le32(b + stream_off::kFrlen), load_le32(h.frame_hdr));
  bool ok = false;
  const StreamHeader d = decode_stream_header(b, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(d.sidx, h.sidx);
  EXPECT_EQ(d.len, h.len);
  EXPECT_EQ(std::memcmp(d.frame_hdr, h.frame_hdr, kRawHeaderSize), 0);
  EXPECT_EQ(d.data_sum, h.data_sum);
  EXPECT_EQ(d.flags, h.flags);
  EXPECT_EQ(d.flags2, h.flags2);
  EXPECT_EQ(d.hdr_sum, sum);
  // Any damaged byte of the covered range, or a wrong sync word, fails the check.
  for (size_t i = 0; i < 34; ++i) {
    uint8_t c[kStreamHeaderSize];
    std::memcpy(c, b, sizeof(c));
    c[i] ^= 0x10;
    decode_stream_header(c, &ok);
    EXPECT_FALSE(ok) << "byte " << i;
  }
}

// The check value of the catalogue and the two edges: nothing, and one byte with the top bit.
TEST(Wire, Crc16Xmodem) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(crc16_xmodem(check, sizeof(check)), 0x31C3);
  EXPECT_EQ(crc16_xmodem(check, 0), 0);
  const uint8_t top = 0x80;
  EXPECT_EQ(crc16_xmodem(&top, 1), 0x9188);
}

TEST(Wire, PayloadSumCarriesAcrossPieces) {
  uint8_t data[103];
  for (size_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i * 31 + 5);
  const uint32_t whole = sum_words(data, sizeof(data));
  for (size_t cut : {1u, 2u, 3u, 5u, 50u, 102u}) {
    WordSum ws;
    ws.add(data, cut);
    ws.add(data + cut, sizeof(data) - cut);
    EXPECT_EQ(ws.sum, whole) << "cut at " << cut;
  }
}

}  // namespace
