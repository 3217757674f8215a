/*
 * Checks the array conversions between uint16, uint32, float and uint8. Chosen values pin down the
 * wrapping and truncation rules, and counts of zero or less must write nothing. Over random data,
 * sizes and alignments, the bulk entry points must match the scalar references bit for bit, and
 * they must also work when destination and source share memory. The ConvRandom fixture owns one
 * seeded generator whose state carries on from call to call, so every size draws fresh but
 * reproducible data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "algo/conv.h"
#include "veriviri/algo.h"

namespace {

using namespace veriviri;

TEST(Conv, ValuesWrapWithoutSaturation) {
  struct U16U8 {
    uint16_t in;
    uint32_t shift;
    uint8_t out;
  };
  // Shifts of 16 and above, including 32, 33 and the largest uint32, are expected to give 0 rather
  // than wrap the shift count: 0xFFFF >> 15 is 1, and one step more empties it.
  const U16U8 u8cases[] = {{0x1234, 8, 0x12}, {0x1234, 0, 0x34}, {0x1234, 4, 0x23},
                           {0xFFFF, 15, 0x01}, {0xFFFF, 16, 0},   {0xFFFF, 31, 0},
                           {0xFFFF, 32, 0},    {0xFFFF, 33, 0},   {0xFFFF, 0xFFFFFFFF, 0}};
  for (const U16U8 &c : u8cases) {
    // The 0xAA fill makes a skipped write visible, since no case expects that value.
    uint8_t out = 0xAA;
    qz_conv_u16_u8(&out, &c.in, 1, c.shift);
    EXPECT_EQ(out, c.out) << std::hex << c.in << " >> " << std::dec << c.shift;
  }

  uint16_t in16[3] = {3, 40000, 65535};
  uint32_t out32[3];
  // The scale acts through its low 16 bits only: 0x10002 behaves as 2, so 3 gives 6 and 40000
  // gives 80000, not 40000 x 65538.
  qz_conv_u16_u32(out32, in16, 3, 0x10002);
  EXPECT_EQ(out32[0], 6u);
  EXPECT_EQ(out32[1], 80000u);
  EXPECT_EQ(out32[2], 131070u);
  // 65535 x 65535 = 4294836225 still fits in uint32, so the largest product is exact.
  qz_conv_u16_u32(out32, in16, 3, 0xFFFF);
  EXPECT_EQ(out32[2], 65535u * 65535u);

  struct F32 {
    float in, scale;
    uint16_t u16;  // also the u32 result, zero-extended
    uint8_t u8;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // Each float is scaled, truncated toward zero to an integer and then wrapped to the target
  // width. So 1234.5 gives 1234, and 70000 wraps to 70000 - 65536 = 4464 in uint16 and to 4464 &
  // 0xFF = 112 in uint8. Likewise -1 becomes 0xFFFF and 255, -0.99 truncates to 0, and 300.7 gives
  // 300, which keeps 300 & 0xFF = 44 in a byte.
  const F32 fcases[] = {
      {1.2345f, 1000.0f, 1234, 1234 & 0xFF},
      {70.0f, 1000.0f, 4464, 4464 & 0xFF},
      {70000.0f, 1.0f, 4464, 70000 & 0xFF},
      {-1.0f, 1.0f, 0xFFFF, 255},
      {-0.99f, 1.0f, 0, 0},
      {300.7f, 1.0f, 300, 44},
      {3e9f, 1.0f, 0, 0},  // outside int32: 0x80000000, low bits 0
      {-3e9f, 1.0f, 0, 0},
      {inf, 1.0f, 0, 0},
      {std::nanf(""), 1.0f, 0, 0},
      {2147483520.0f, 1.0f, 0xFF80, 0x80},  // largest float below 2^31
  };
  for (const F32 &c : fcases) {
    uint8_t o8 = 0xAA;
    uint16_t o16 = 0xAAAA;
    uint32_t o32 = 0xAAAAAAAA;
    qz_conv_f32_u8(&o8, &c.in, 1, c.scale);
    qz_conv_f32_u16(&o16, &c.in, 1, c.scale);
    qz_conv_f32_u32(&o32, &c.in, 1, c.scale);
    EXPECT_EQ(o8, c.u8) << c.in;
    EXPECT_EQ(o16, c.u16) << c.in;
    EXPECT_EQ(o32, static_cast<uint32_t>(c.u16)) << c.in;
  }

  const uint16_t mm[2] = {1500, 65535};
  float m[2];
  // The results are compared for exact equality with the single float product, so no further
  // rounding step may change them.
  qz_conv_u16_f32(m, mm, 2, 0.001f);
  EXPECT_EQ(m[0], 1500.0f * 0.001f);
  EXPECT_EQ(m[1], 65535.0f * 0.001f);
}

TEST(Conv, CountOfZeroOrLessWritesNothing) {
  uint16_t s16[4] = {1, 2, 3, 4};
  float sf[4] = {1, 2, 3, 4};
  uint8_t d8[4] = {9, 9, 9, 9};
  // Each call uses the others' arrays as its source and destination, so any write, even from a
  // negative count taken as a huge size, would show in the first elements.
  for (int count : {0, -1, -100000}) {
    qz_conv_u16_u8(d8, s16, count, 0);
    qz_conv_f32_u8(d8, sf, count, 1.0f);
    qz_conv_u16_f32(sf, s16, count, 1.0f);
    qz_conv_f32_u16(s16, sf, count, 1.0f);
  }
  EXPECT_EQ(d8[0], 9);
  EXPECT_EQ(s16[0], 1);
  EXPECT_EQ(sf[0], 1.0f);
}

// Random uint16 and float images of odd and even sizes, at aligned and unaligned addresses:
// the bulk paths must give exactly the element-by-element results.
class ConvRandom : public ::testing::Test {
 protected:
  static std::vector<int> sizes() {
    // The sizes straddle the 16- and 32-element boundaries and include two image sizes, one of
    // them odd, so both the vector body and the leftover tail run.
    return {1, 2, 15, 16, 17, 18, 19, 20, 21, 31, 32, 33, 63, 100, 319 * 239, 320 * 240};
  }
  std::mt19937 rng_{1234};

  std::vector<uint16_t> u16(size_t n) {
    std::vector<uint16_t> v(n);
    for (auto &x : v) x = static_cast<uint16_t>(rng_());
    return v;
  }
  // Mostly ordinary values, with negatives, huge values and non-finite ones mixed in.
  std::vector<float> f32(size_t n) {
    std::vector<float> v(n);
    std::uniform_real_distribution<float> small(-70000.0f, 70000.0f);
    for (size_t i = 0; i < n; ++i) {
      switch (rng_() % 16) {
        // About one value in sixteen is scaled by 2^20 to reach beyond the int32 range, and
        // another one in sixteen is infinity or NaN.
        case 0: v[i] = std::ldexp(small(rng_), 20); break;
        case 1: v[i] = (rng_() & 1) ? std::numeric_limits<float>::infinity() : std::nanf(""); break;
        default: v[i] = small(rng_); break;
      }
    }
    return v;
  }
};

TEST_F(ConvRandom, BulkMatchesScalar) {
  const float fscales[] = {1.0f, 0.001f, 1000.0f, -3.5f, 65536.0f};
  const uint32_t shifts[] = {0, 1, 7, 8, 12, 15, 16, 31, 40};
  // A scale of 0 and scales above 0xFFFF probe the same low-16-bit rule as the fixed cases.
  const uint32_t uscales[] = {1, 3, 0xFFFF, 0x10002, 0};
  for (int n : sizes()) {
    // With off 1, both source and destination start one element past the allocation, so neither is
    // aligned to the vector width.
    for (int off = 0; off < 2; ++off) {
      const std::vector<uint16_t> s16 = u16(n + off);
      const std::vector<float> sf = f32(n + off);
      const uint16_t *a16 = s16.data() + off;
      const float *af = sf.data() + off;
      // Each destination has one spare element and is compared whole, so a bulk path that writes
      // before off or past n differs from the scalar one.
      std::vector<uint8_t> g8(n + 1), w8(n + 1);
      std::vector<uint16_t> g16(n + 1), w16(n + 1);
      std::vector<uint32_t> g32(n + 1), w32(n + 1);
      std::vector<float> gf(n + 1), wf(n + 1);
      for (uint32_t sh : shifts) {
        qz_conv_u16_u8(g8.data() + off, a16, n, sh);
        conv_u16_u8_scalar(w8.data() + off, a16, n, sh);
        ASSERT_EQ(g8, w8) << "u16_u8 n=" << n << " shift=" << sh;
      }
      for (uint32_t sc : uscales) {
        qz_conv_u16_u32(g32.data() + off, a16, n, sc);
        conv_u16_u32_scalar(w32.data() + off, a16, n, sc);
        ASSERT_EQ(g32, w32) << "u16_u32 n=" << n << " scale=" << sc;
      }
      for (float sc : fscales) {
        qz_conv_u16_f32(gf.data() + off, a16, n, sc);
        conv_u16_f32_scalar(wf.data() + off, a16, n, sc);
        // memcmp compares the float bits, so a -0.0 from the negative scale must match exactly and
        // is not hidden by 0.0 == -0.0.
        ASSERT_EQ(0, std::memcmp(gf.data(), wf.data(), gf.size() * 4)) << "u16_f32 n=" << n;
        qz_conv_f32_u8(g8.data() + off, af, n, sc);
        conv_f32_u8_scalar(w8.data() + off, af, n, sc);
        ASSERT_EQ(g8, w8) << "f32_u8 n=" << n << " scale=" << sc;
        qz_conv_f32_u16(g16.data() + off, af, n, sc);
        conv_f32_u16_scalar(w16.data() + off, af, n, sc);
        ASSERT_EQ(g16, w16) << "f32_u16 n=" << n << " scale=" << sc;
        qz_conv_f32_u32(g32.data() + off, af, n, sc);
        conv_f32_u32_scalar(w32.data() + off, af, n, sc);
        ASSERT_EQ(g32, w32) << "f32_u32 n=" << n << " scale=" << sc;
      }
    }
  }
}

TEST_F(ConvRandom, InPlaceU8MatchesSeparateBuffer) {
  for (int n : {5, 18, 19, 20, 100, 1001, 320 * 240}) {
    const std::vector<uint16_t> s16 = u16(n);
    std::vector<uint8_t> want(n);
    qz_conv_u16_u8(want.data(), s16.data(), n, 3);
    std::vector<uint16_t> buf = s16;
    auto *bytes = reinterpret_cast<uint8_t *>(buf.data());
    // Destination and source are the same memory, and byte i lands inside source element i / 2.
    // The output is right only if every source element is read before its bytes are overwritten.
    qz_conv_u16_u8(bytes, buf.data(), n, 3);
    ASSERT_EQ(0, std::memcmp(bytes, want.data(), n)) << "u16_u8 n=" << n;

    const std::vector<float> sf = f32(n);
    qz_conv_f32_u8(want.data(), sf.data(), n, 7.0f);
    std::vector<float> fbuf = sf;
    auto *fbytes = reinterpret_cast<uint8_t *>(fbuf.data());
    qz_conv_f32_u8(fbytes, fbuf.data(), n, 7.0f);
    ASSERT_EQ(0, std::memcmp(fbytes, want.data(), n)) << "f32_u8 n=" << n;

    // Destination starting inside the source (an overlap other than dst == src).
    fbuf = sf;
    // The destination now starts three bytes before the source element it corresponds to, so each
    // output byte falls just ahead of the data still to be read.
    qz_conv_f32_u8(fbytes + 1, fbuf.data() + 1, n - 1, 7.0f);
    ASSERT_EQ(0, std::memcmp(fbytes + 1, want.data() + 1, n - 1)) << "f32_u8 shifted n=" << n;
  }
}

// The frame products decode uint16 pixels into the upper half of a float buffer and widen
// them in place, front to back.
TEST_F(ConvRandom, WideningIntoTheSameBufferFromItsUpperHalf) {
  for (int n : {17, 100, 319 * 239, 320 * 240}) {
    const std::vector<uint16_t> s16 = u16(n);
    std::vector<float> want(n);
    qz_conv_u16_f32(want.data(), s16.data(), n, 0.001f);
    std::vector<float> buf(n);
    // For even n the uint16 data fills the upper half, from byte 4 x (n / 2) on. Float i covers
    // bytes 4i to 4i + 3, which for i of at least n / 2 overlap source element 2i - n. That
    // element has already been consumed when working front to back.
    auto *upper = reinterpret_cast<uint16_t *>(buf.data() + n / 2);
    std::memcpy(upper, s16.data(), n * sizeof(uint16_t));
    qz_conv_u16_f32(buf.data(), upper, n, 0.001f);
    ASSERT_EQ(0, std::memcmp(buf.data(), want.data(), n * sizeof(float))) << n;

    std::vector<uint32_t> want32(n), buf32(n);
    qz_conv_u16_u32(want32.data(), s16.data(), n, 3);
    // The same layout for uint32 output, which is as wide as float.
    auto *upper32 = reinterpret_cast<uint16_t *>(buf32.data() + n / 2);
    std::memcpy(upper32, s16.data(), n * sizeof(uint16_t));
    qz_conv_u16_u32(buf32.data(), upper32, n, 3);
    ASSERT_EQ(want32, buf32) << n;
  }
}

}  // namespace
