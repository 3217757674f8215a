/*
 * Exercises the colour-map converters. tovix_cmap_dist_* paint distance images through the shared
 * colour map and store their bounds as its range. tovix_cmap_gray_* scale gray images by the mean
 * of their valid pixels (below 32768) into IR bytes or RGB32 words. The fixture initialises the
 * shared map before every test and releases it after, while CmapConvStopped runs outside the
 * fixture on a map with no palette. Expected values come from qz_cmap_get_color, per-pixel float
 * models built on gray_level_ref, and plain division for Divider's multiply-and-shift.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "api/cmap_conv.h"
#include "core/lifecycle.h"
#include "veriviri/cmap.h"
#include "veriviri/frame.h"

namespace {

using veriviri::cmap_conv::Divider;
using veriviri::cmap_conv::gray_level_ref;

// The library's shared colour map, as tovix_init creates it.
class CmapConvTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qz_cmap_init(veriviri::shared_cmap(), 30000)); }
  void TearDown() override { qz_cmap_uninit(veriviri::shared_cmap()); }
  static const qz_cmap_t *shared() { return veriviri::shared_cmap(); }

  // Colours of `src` written in format 1 (one word per pixel).
  static std::vector<uint32_t> paint_u16(const std::vector<uint16_t> &src, uint16_t a,
                                         uint16_t b) {
    std::vector<uint32_t> out(src.size());
    const int n = static_cast<int>(src.size());
    // For format 1 the destination length is 4 bytes per pixel, and the return value is the pixel
    // count written.
    EXPECT_EQ(tovix_cmap_dist_u16_to_RGB(reinterpret_cast<uint8_t *>(out.data()), 4 * n,
                                         src.data(), n, 1, a, b),
              n);
    return out;
  }
};

TEST_F(CmapConvTest, DistanceColoursFollowTheSharedMap) {
  const std::vector<uint16_t> src = {500, 501, 1000, 1500, 1501, 0, 65300, 65400, 65500};
  const std::vector<uint32_t> got = paint_u16(src, 500, 1500);
  const uint32_t *pal = shared()->palette;
  // The lower bound itself paints black, as do values above the upper bound, zero and 65300.
  EXPECT_EQ(got[0], 0u);
  EXPECT_EQ(got[1], pal[29970]);  // 30000 - trunc(1 * 30)
  // (1000 - 500) * 30000 / 1000 = 15000 steps down from 30000; the upper bound 1500 reaches index
  // 0.
  EXPECT_EQ(got[2], pal[15000]);
  EXPECT_EQ(got[3], pal[0]);
  EXPECT_EQ(got[4], 0u);
  EXPECT_EQ(got[5], 0u);
  EXPECT_EQ(got[6], 0u);
  // 65400 and 65500 get fixed colours whatever the range.
  EXPECT_EQ(got[7], 0x8000FFu);
  EXPECT_EQ(got[8], 0xFF0EA9u);
  EXPECT_EQ(shared()->range_min, 500);
  EXPECT_EQ(shared()->range_max, 1500);
  // Reversed bounds paint the same.
  EXPECT_EQ(paint_u16(src, 1500, 500), got);
}

// Every 16-bit value, under ranges that include equal bounds (previous range kept, colour
// scale N) and the whole 16-bit span, matches qz_cmap_get_color.
TEST_F(CmapConvTest, EveryValueMatchesTheMapLookup) {
  std::vector<uint16_t> all(65536);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  // Covers equal bounds, reversed bounds, the full span and a one-step range.
  const uint16_t ranges[][2] = {{0, 4000}, {700, 700}, {1, 65535}, {65535, 0}, {12345, 12346}};
  for (const auto &r : ranges) {
    SCOPED_TRACE(testing::Message() << r[0] << ".." << r[1]);
    const std::vector<uint32_t> got = paint_u16(all, r[0], r[1]);
    for (int v = 0; v < 65536; ++v) {
      // Painting stored the range in the shared map, so the lookup uses the same range as the
      // conversion.
      ASSERT_EQ(got[v], qz_cmap_get_color(shared(), v)) << v;
    }
  }
}

TEST_F(CmapConvTest, DistanceLayoutsAndPixelCounts) {
  const uint16_t src[5] = {1000, 1000, 1000, 1000, 1000};
  const uint32_t c = [] {
    qz_cmap_set_range(veriviri::shared_cmap(), 500, 1500);
    return qz_cmap_get_color(veriviri::shared_cmap(), 1000);
  }();
  // The low three bytes of the colour word, used to check byte order per format.
  const uint8_t b0 = c & 0xFF, b1 = (c >> 8) & 0xFF, b2 = (c >> 16) & 0xFF;
  struct Case {
    int format;
    int dst_len;
    int expect;
    std::vector<uint8_t> first_pixel;
  };
  // Pixels written = min(5, dst_len / bytes per pixel): formats 0 and 2 use 3 bytes (2 reverses
  // the order), format 1 uses 4 with a zero fourth byte, and formats 3 and -1 are rejected with 0.
  const Case cases[] = {
      {0, 100, 5, {b0, b1, b2}},
      {0, 7, 2, {b0, b1, b2}},  // 7 / 3 = 2 pixels
      {1, 10, 2, {b0, b1, b2, 0}},
      {2, 15, 5, {b2, b1, b0}},
      {3, 100, 0, {}},
      {-1, 100, 0, {}},
      {1, 3, 0, {}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "format " << k.format << " dst_len " << k.dst_len);
    std::vector<uint8_t> dst(110, 0xEE);
    EXPECT_EQ(tovix_cmap_dist_u16_to_RGB(dst.data(), k.dst_len, src, 5, k.format, 500, 1500),
              k.expect);
    EXPECT_EQ(std::vector<uint8_t>(dst.begin(), dst.begin() + k.first_pixel.size()),
              k.first_pixel);
    const size_t written = k.first_pixel.size() * static_cast<size_t>(k.expect);
    // Nothing past the returned pixel count is touched.
    for (size_t i = written; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << i;
  }
}

TEST_F(CmapConvTest, FloatDistancesInMetresPaintLikeMillimetres) {
  // Metres times 1000 give the millimetre row; NaN and negative distances paint like 0, and 65.4 /
  // 65.5 reach the marker codes.
  const float src_m[] = {0.5f, 0.75f, 1.0f, 1.5f, 1.6f, 65.4f, 65.5f, NAN, -1.0f};
  const uint16_t src_mm[] = {500, 750, 1000, 1500, 1600, 65400, 65500, 0, 0};
  const int n = 9;
  std::vector<uint8_t> got(3 * n), want(3 * n);
  ASSERT_EQ(tovix_cmap_dist_f32_to_RGB(got.data(), 3 * n, src_m, n, 2, 0.5f, 1.5f), n);
  ASSERT_EQ(tovix_cmap_dist_u16_to_RGB(want.data(), 3 * n, src_mm, n, 2, 500, 1500), n);
  EXPECT_EQ(got, want);
}

// gray image, brightness, expected bytes (IR) for the model members.
TEST_F(CmapConvTest, GrayScalesByValidMean) {
  // Valid mean (1000 + 500 + 1500 + 1000) / 4 = 1000; 40000 is invalid.
  const uint16_t src[] = {1000, 500, 1500, 1000, 40000, 2000};
  // Valid mean with 2000: 6000 / 5 = 1200.
  struct Case {
    int brightness;
    int len;
    std::vector<uint8_t> expect;
  };
  // Each byte is v * 128 / D, saturating at 255, with D = valid mean - (brightness - 640) and at
  // least 1; e.g. 1500 * 128 / 1000 = 192, and 2000 * 128 / 1200 = 213.
  const Case cases[] = {
      {640, 5, {128, 64, 192, 128, 255}},  // D = 1000
      {1140, 5, {255, 128, 255, 255, 255}},  // D = 500
      {140, 5, {85, 42, 128, 85, 255}},  // D = 1500
      {640 + 1000, 5, {255, 255, 255, 255, 255}},  // trunc(mean) not above o: D = 1
      {640 + 999, 5, {255, 255, 255, 255, 255}},  // D = 1
      {640, 6, {106, 53, 160, 106, 255, 213}},  // D = 1200
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "brightness " << c.brightness << " len " << c.len);
    std::vector<uint8_t> ir(c.len);
    std::vector<uint32_t> rgb(c.len);
    std::vector<float> fsrc(src, src + c.len);
    ASSERT_EQ(tovix_cmap_gray_u16_to_IR(ir.data(), c.len, src, c.len, c.brightness), c.len);
    EXPECT_EQ(ir, c.expect);
    ASSERT_EQ(tovix_cmap_gray_u16_to_RGB32(rgb.data(), 4 * c.len, src, c.len, c.brightness),
              c.len);
    ASSERT_EQ(tovix_cmap_gray_f32_to_IR(ir.data(), c.len, fsrc.data(), c.len, c.brightness),
              c.len);
    EXPECT_EQ(ir, c.expect);
    // RGB32 repeats the IR byte in the three low channels.
    for (int i = 0; i < c.len; ++i) EXPECT_EQ(rgb[i], c.expect[i] * 0x010101u) << i;
  }
}

TEST_F(CmapConvTest, GrayWithoutValidPixels) {
  const uint16_t src[3] = {32768, 65500, 40000};
  const float fsrc[3] = {32768.0f, 65500.0f, NAN};
  uint8_t ir[3];
  uint32_t rgb[3];
  // With no valid pixel D stays 1, so every value of 32768 or more saturates to 255.
  ASSERT_EQ(tovix_cmap_gray_u16_to_IR(ir, 3, src, 3, 640), 3);
  EXPECT_EQ(std::vector<uint8_t>(ir, ir + 3), std::vector<uint8_t>(3, 255));
  ASSERT_EQ(tovix_cmap_gray_u16_to_RGB32(rgb, 12, src, 3, 640), 3);
  EXPECT_EQ(std::vector<uint32_t>(rgb, rgb + 3), std::vector<uint32_t>(3, 0xFFFFFFu));
  ASSERT_EQ(tovix_cmap_gray_f32_to_IR(ir, 3, fsrc, 3, 640), 3);
  EXPECT_EQ(std::vector<uint8_t>(ir, ir + 2), std::vector<uint8_t>(2, 255));
  EXPECT_EQ(ir[2], 0);  // NaN truncates to 0
  // Unlike the u16 form, the float RGB32 form paints all black when no pixel is valid.
  ASSERT_EQ(tovix_cmap_gray_f32_to_RGB32(rgb, 12, fsrc, 3, 640), 3);
  EXPECT_EQ(std::vector<uint32_t>(rgb, rgb + 3), std::vector<uint32_t>(3, 0u));
}

// The gray converters write no more pixels than dst_len bytes hold; the brightness still
// comes from the whole image.
TEST_F(CmapConvTest, GrayHonoursDestinationLength) {
  const uint16_t src[6] = {1000, 500, 1500, 1000, 40000, 3000};  // valid mean 1400
  const float fsrc[6] = {1000, 500, 1500, 1000, 40000, 3000};
  uint8_t ir[8];
  uint32_t rgb[8];
  auto reset = [&] {
    std::memset(ir, 0xEE, sizeof ir);
    std::fill(rgb, rgb + 8, 0xEEEEEEEEu);
  };
  reset();
  EXPECT_EQ(tovix_cmap_gray_u16_to_IR(ir, 2, src, 6, 640), 2);
  EXPECT_EQ(ir[0], 91);  // 128000 / 1400
  EXPECT_EQ(ir[2], 0xEE);
  EXPECT_EQ(tovix_cmap_gray_f32_to_IR(ir, 3, fsrc, 6, 640), 3);
  EXPECT_EQ(ir[3], 0xEE);
  EXPECT_EQ(tovix_cmap_gray_u16_to_RGB32(rgb, 11, src, 6, 640), 2);  // 11 bytes: 2 words
  EXPECT_EQ(rgb[0], 91u * 0x010101u);
  EXPECT_EQ(rgb[2], 0xEEEEEEEEu);
  reset();
  EXPECT_EQ(tovix_cmap_gray_f32_to_RGB32(rgb, 4, fsrc, 6, 640), 1);
  EXPECT_EQ(rgb[1], 0xEEEEEEEEu);
  reset();
  // A destination too short for one pixel, or a zero or negative length, writes nothing and
  // returns 0.
  EXPECT_EQ(tovix_cmap_gray_u16_to_IR(ir, 0, src, 6, 640), 0);
  EXPECT_EQ(tovix_cmap_gray_u16_to_IR(ir, -4, src, 6, 640), 0);
  EXPECT_EQ(tovix_cmap_gray_f32_to_RGB32(rgb, 3, fsrc, 6, 640), 0);
  EXPECT_EQ(ir[0], 0xEE);
  EXPECT_EQ(rgb[0], 0xEEEEEEEEu);
  // src_len of 0 or less comes back as it is.
  EXPECT_EQ(tovix_cmap_gray_u16_to_IR(ir, 8, src, 0, 640), 0);
  EXPECT_EQ(tovix_cmap_gray_f32_to_IR(ir, 8, fsrc, -3, 640), -3);
}

// Plain per-pixel models of the two float members, straight from their definitions.
std::vector<uint8_t> f32_ir_model(const std::vector<float> &src, int brightness) {
  float sum = 0.0f;
  int64_t c = 0;
  for (float v : src) {
    if (v < 32768.0f) {
      // The IR model sums truncated values while the RGB32 model sums raw floats, both in single
      // precision in source order.
      sum += static_cast<float>(static_cast<int64_t>(v));
      ++c;
    }
  }
  const int64_t o = int64_t{brightness} - 640;
  int64_t d = 1;
  if (c > 0) {
    const float mean = sum / static_cast<float>(c);
    // The IR model compares the truncated mean with o; the RGB32 model compares in float.
    if (static_cast<int64_t>(mean) > o) d = static_cast<int64_t>(mean - static_cast<float>(o));
  }
  // mean - o can truncate to 0 even when trunc(mean) is above o (see the -1.5 / -2 case below), so
  // D is floored at 1.
  if (d < 1) d = 1;
  std::vector<uint8_t> out;
  // NaN fails the v < 32768 test, so it stays out of the mean and is painted as value 0.
  for (float v : src) out.push_back(gray_level_ref(std::isnan(v) ? 0 : static_cast<int64_t>(v), d));
  return out;
}

std::vector<uint32_t> f32_rgb32_model(const std::vector<float> &src, int brightness) {
  float sum = 0.0f;
  int64_t c = 0;
  for (float v : src) {
    if (v < 32768.0f) {
      sum += v;
      ++c;
    }
  }
  std::vector<uint32_t> out(src.size(), 0u);
  if (c == 0) return out;
  const float mean = sum / static_cast<float>(c);
  const int64_t o = int64_t{brightness} - 640;
  int64_t d = 1;
  if (static_cast<float>(o) < mean) d = static_cast<int64_t>(mean - static_cast<float>(o));
  if (d < 1) d = 1;
  for (size_t i = 0; i < src.size(); ++i) {
    const float v = src[i];
    out[i] = gray_level_ref(std::isnan(v) ? 0 : static_cast<int64_t>(v), d) * 0x010101u;
  }
  return out;
}

TEST_F(CmapConvTest, FloatGrayMatchesModelsOnRandomImages) {
  std::mt19937 rng(7);
  // Draws include negatives and values at or above 32768, which are invalid.
  std::uniform_real_distribution<float> amp(-300.0f, 70000.0f);
  std::uniform_int_distribution<int> bright(-2000, 3000);
  for (int round = 0; round < 40; ++round) {
    // Lengths 1, 38, 75 ... 1444; every fifth round starts with a NaN.
    const int len = 1 + round * 37;
    std::vector<float> src(len);
    for (float &v : src) v = amp(rng);
    if (round % 5 == 0) src[0] = NAN;
    const int b = bright(rng);
    SCOPED_TRACE(testing::Message() << "len " << len << " brightness " << b);
    std::vector<uint8_t> ir(len);
    std::vector<uint32_t> rgb(len);
    ASSERT_EQ(tovix_cmap_gray_f32_to_IR(ir.data(), len, src.data(), len, b), len);
    ASSERT_EQ(tovix_cmap_gray_f32_to_RGB32(rgb.data(), 4 * len, src.data(), len, b), len);
    EXPECT_EQ(ir, f32_ir_model(src, b));
    EXPECT_EQ(rgb, f32_rgb32_model(src, b));
  }
}

TEST_F(CmapConvTest, NegativeGrayValuesWrapAndNeverDivideByZero) {
  // Mean -1.5 with o = -2: trunc(mean) = -1 is above o, yet mean - o truncates to 0.
  const float src[2] = {-1.0f, -2.0f};
  uint8_t ir[2];
  ASSERT_EQ(tovix_cmap_gray_f32_to_IR(ir, 2, src, 2, 638), 2);
  // -1 * 128 / 1 = -128, which keeps its low byte as 128.
  EXPECT_EQ(ir[0], static_cast<uint8_t>(-128));
  EXPECT_EQ(ir[1], 0);  // -256 keeps its low byte
  // Only the returned counts are checked for these extreme inputs.
  const float extreme[3] = {-3e38f, -std::numeric_limits<float>::infinity(), 5.0f};
  uint32_t rgb[3];
  ASSERT_EQ(tovix_cmap_gray_f32_to_RGB32(rgb, 12, extreme, 3, 640), 3);
  ASSERT_EQ(tovix_cmap_gray_f32_to_IR(ir, 2, extreme, 3, 640), 2);
  // Extreme brightness values are only checked for the returned count.
  for (int b : {std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}) {
    const uint16_t u[2] = {1000, 2000};
    EXPECT_EQ(tovix_cmap_gray_u16_to_IR(ir, 2, u, 2, b), 2);
  }
}

// Before tovix_init the shared map has no palette: only the marker codes get colours.
TEST(CmapConvStopped, DistanceConvertersPaintBlack) {
  const uint16_t src[3] = {1000, 65400, 65500};
  uint32_t out[3] = {1, 1, 1};
  ASSERT_EQ(tovix_cmap_dist_u16_to_RGB(reinterpret_cast<uint8_t *>(out), 12, src, 3, 1, 0, 4000),
            3);
  // Without a palette a plain distance paints 0, while the marker codes keep their fixed colours.
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[1], 0x8000FFu);
  EXPECT_EQ(out[2], 0xFF0EA9u);
}

// The multiply-and-shift divider against plain division for every 16-bit value.
TEST(CmapConvDivider, ExactForEveryNumerator) {
  // Divisors 1..300, each power of two from 2^9 to 2^24 and its neighbours, 200 random ones up to
  // 2^24, and 2^40.
  std::vector<int64_t> divisors;
  for (int64_t d = 1; d <= 300; ++d) divisors.push_back(d);
  for (int s = 9; s <= 24; ++s) {
    for (int64_t k : {-1, 0, 1}) divisors.push_back((int64_t{1} << s) + k);
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) divisors.push_back(1 + rng() % (1u << 24));
  divisors.push_back(int64_t{1} << 40);
  for (int64_t d : divisors) {
    const Divider div(d);
    for (uint32_t v = 0; v < 65536; ++v) {
      // Numerators are every 16-bit value times 128, at most 65535 * 128 = 8388480.
      const uint32_t x = v << 7;
      ASSERT_EQ(div.div(x), static_cast<uint32_t>(x / d)) << "v " << v << " d " << d;
    }
  }
}

}  // namespace
