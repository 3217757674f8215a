// Median, box, flying-pixel and hole-filling filters against plain per-pixel references.
#include <gtest/gtest.h>

#include "support/images.h"
#include "support/test_util.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>


#include "algo/filters_simd.h"
#include "veriviri/filters.h"
#include "veriviri/log.h"

namespace {

using Img = std::vector<uint16_t>;
using veriviri::test::random_u16_image;

struct Size {
  int w, h;
};

// Odd and even sizes, narrower and wider than a vector, strips longer than one block.
const Size kSizes[] = {{2, 2}, {3, 5}, {5, 3}, {8, 8}, {17, 9}, {33, 31}, {64, 48},
                       {130, 7}, {7, 130}, {300, 3}, {601, 4}};

template <class T>
T at(const std::vector<T> &img, int w, int h, int x, int y) {
  x = std::clamp(x, 0, w - 1);
  y = std::clamp(y, 0, h - 1);
  return img[static_cast<size_t>(y) * w + x];
}

Img ref_median(const Img &src, int w, int h, int k) {
  Img out(src.size());
  std::vector<uint16_t> win;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      win.clear();
      for (int dy = -k / 2; dy <= k / 2; ++dy)
        for (int dx = -k / 2; dx <= k / 2; ++dx) win.push_back(at(src, w, h, x + dx, y + dy));
      std::nth_element(win.begin(), win.begin() + win.size() / 2, win.end());
      out[static_cast<size_t>(y) * w + x] = win[win.size() / 2];
    }
  return out;
}

template <class T>
std::vector<T> ref_box(const std::vector<T> &src, int w, int h) {
  std::vector<T> out(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      T sum = 0;  // wraps for uint32 as the filter's sum does; uint16 sums go through int
      uint64_t wide = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (dx || dy) {
            sum = static_cast<T>(sum + at(src, w, h, x + dx, y + dy));
            wide += at(src, w, h, x + dx, y + dy);
          }
      out[static_cast<size_t>(y) * w + x] =
          sizeof(T) == 2 ? static_cast<T>(wide >> 3) : static_cast<T>(sum >> 3);
    }
  return out;
}

Img ref_flypix3(const Img &src, int w, int h, uint32_t threshold) {
  Img out(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto q = [&](int dx, int dy) { return int64_t{at(src, w, h, x + dx, y + dy)} / 4; };
      const int64_t gx = (q(1, -1) + 2 * q(1, 0) + q(1, 1)) - (q(-1, -1) + 2 * q(-1, 0) + q(-1, 1));
      const int64_t gy = (q(-1, 1) + 2 * q(0, 1) + q(1, 1)) - (q(-1, -1) + 2 * q(0, -1) + q(1, -1));
      const bool keep = static_cast<uint64_t>(gx * gx + gy * gy) <= (threshold >> 4);
      out[static_cast<size_t>(y) * w + x] = keep ? at(src, w, h, x, y) : 0;
    }
  return out;
}

// A^2 + B^2 of the 5 x 5 flying-pixel rule at (x, y), in 64 bits.
uint64_t ref_flypix5_g2(const Img &src, int w, int h, int x, int y) {
  auto v = [&](int dx, int dy) { return int64_t{at(src, w, h, x + dx, y + dy)}; };
  int64_t a = 0, b = 0;
  for (int d = -2; d <= 2; ++d) {
    a += v(d, -2) + v(d, -1) - v(d, 1) - v(d, 2);
    b += v(-2, d) + v(-1, d) - v(1, d) - v(2, d);
  }
  a /= 2;
  b /= 2;
  return static_cast<uint64_t>(a * a + b * b);
}

Img ref_flypix5(const Img &src, int w, int h, uint32_t threshold) {
  Img out(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool keep = ref_flypix5_g2(src, w, h, x, y) <= threshold;
      out[static_cast<size_t>(y) * w + x] = keep ? at(src, w, h, x, y) : 0;
    }
  return out;
}

Img ref_fhole(const Img &src, int w, int h, int r, bool in_place) {
  Img out = src;
  const Img &read = in_place ? out : src;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint16_t c = at(read, w, h, x, y);
      if (static_cast<int16_t>(c) > 0) continue;
      int best = INT32_MIN;
      for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
          if (dx || dy) best = std::max<int>(best, static_cast<int16_t>(at(read, w, h, x + dx, y + dy)));
      out[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(best);
    }
  return out;
}

class RankTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qz_log_init(nullptr, nullptr, "QZ"); }
};

// Sizes below 2 (and negative ones) log the size message and leave dst alone.
TEST_F(RankTest, BadSizesWriteNothing) {
  struct Call {
    const char *name;
    void (*run)(uint16_t *, const uint16_t *, int, int);
  };
  const Call calls[] = {
      {"qz_median2d_u16_k3", qz_median2d_u16_k3},
      {"qz_median2d_u16_k5", qz_median2d_u16_k5},
      {"qz_box2d_u16_k3", qz_box2d_u16_k3},
      {"qz_flypix_u16_k3", [](uint16_t *d, const uint16_t *s, int w, int h) { qz_flypix_u16_k3(d, s, w, h, 0); }},
      {"qz_flypix_u16_k5", [](uint16_t *d, const uint16_t *s, int w, int h) { qz_flypix_u16_k5(d, s, w, h, 0); }},
      {"qz_fhole_u16_k3", [](uint16_t *d, const uint16_t *s, int w, int h) { qz_fhole_u16_k3(d, s, w, h, 1); }},
      {"qz_fhole_u16_k5", [](uint16_t *d, const uint16_t *s, int w, int h) { qz_fhole_u16_k5(d, s, w, h, 0); }},
      {"qz_fhole_u16_edt3", qz_fhole_u16_edt3},
  };
  const Size bad[] = {{0, 5}, {1, 5}, {5, 1}, {5, 0}, {-3, 4}, {1, 1}};
  const Img src(64, 7);
  for (const Call &c : calls) {
    for (const Size &s : bad) {
      Img dst(64, 0xBEEF);
      ::testing::internal::CaptureStdout();
      c.run(dst.data(), src.data(), s.w, s.h);
      const std::string log = ::testing::internal::GetCapturedStdout();
      const std::string want = std::string("[") + c.name + "]  wrong parameter:w/h=" +
                               std::to_string(s.w) + "/" + std::to_string(s.h) + "\n";
      EXPECT_NE(log.find(want), std::string::npos) << c.name << " " << log;
      EXPECT_EQ(dst, Img(64, 0xBEEF)) << c.name;
    }
  }
  std::vector<uint32_t> dst32(8, 7);
  const std::vector<uint32_t> src32(8, 1);
  ::testing::internal::CaptureStdout();
  qz_box2d_u32_k3(dst32.data(), src32.data(), 1, 8);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("[qz_box2d_u32_k3]  wrong parameter:w/h=1/8"),
            std::string::npos);
  EXPECT_EQ(dst32, std::vector<uint32_t>(8, 7));
}

TEST_F(RankTest, MediansMatchReference) {
  // Both the AVX2 forms (where the processor has them) and the baseline forms.
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "avx2" : "baseline");
    veriviri::simd::set_avx2_enabled(avx2);
    uint32_t seed = 1;
    for (const Size &s : kSizes) {
      // Full range, and a narrow range that makes ties common.
      for (int max_value : {65535, 3}) {
        const Img src = random_u16_image(s.w, s.h, seed++, max_value);
        Img dst(src.size());
        qz_median2d_u16_k3(dst.data(), src.data(), s.w, s.h);
        EXPECT_EQ(dst, ref_median(src, s.w, s.h, 3)) << "k3 " << s.w << "x" << s.h;
        qz_median2d_u16(dst.data(), src.data(), s.w, s.h, 5);
        EXPECT_EQ(dst, ref_median(src, s.w, s.h, 5)) << "k5 " << s.w << "x" << s.h;
        for (int k : {7, 9}) {
          if (k >= 2 * s.w || k >= 2 * s.h) continue;
          qz_median2d_u16(dst.data(), src.data(), s.w, s.h, k);
          EXPECT_EQ(dst, ref_median(src, s.w, s.h, k)) << "k" << k << " " << s.w << "x" << s.h;
        }
      }
    }
  }
  veriviri::simd::set_avx2_enabled(true);
}

TEST_F(RankTest, MedianSpikeAndCorner) {
  // A spike disappears into the background.
  Img src(6 * 5, 40);
  src[2 * 6 + 3] = 9000;
  Img dst(src.size());
  qz_median2d_u16_k3(dst.data(), src.data(), 6, 5);
  EXPECT_EQ(dst, Img(src.size(), 40));
  // At the corner the replicated border counts pixel (0,0) four times, (1,0) and (0,1) twice:
  // with (0,0) and (1,1) at 9 that is five nines out of nine values.
  Img corner(4 * 4, 0);
  corner[0] = 9;
  corner[1 * 4 + 1] = 9;
  qz_median2d_u16_k3(dst.data(), corner.data(), 4, 4);
  EXPECT_EQ(dst[0], 9);
  EXPECT_EQ(dst[1], 0);
}

TEST_F(RankTest, GeneralMedianKernelRule) {
  const Img src = random_u16_image(8, 8, 77, 1000);
  for (int k : {4, 1, 16, 0, -3, 2}) {
    Img dst(64, 0xBEEF);
    ::testing::internal::CaptureStdout();
    qz_median2d_u16(dst.data(), src.data(), 8, 8, k);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("[qz_median2d_u16]  wrong parameter:w/h/kernel=8/8/" + std::to_string(k)),
              std::string::npos)
        << k;
    EXPECT_EQ(dst, Img(64, 0xBEEF)) << k;
  }
  // The largest accepted kernels: 7 and 15 on 8 x 8, 15 on a 9 x 8 image.
  for (int k : {7, 15}) {
    Img dst(64);
    qz_median2d_u16(dst.data(), src.data(), 8, 8, k);
    EXPECT_EQ(dst, ref_median(src, 8, 8, k)) << k;
  }
  const Img wide = random_u16_image(9, 8, 78, 50);
  Img dst(wide.size());
  qz_median2d_u16(dst.data(), wide.data(), 9, 8, 15);
  EXPECT_EQ(dst, ref_median(wide, 9, 8, 15));
  // A constant image: every comparison is a tie.
  const Img flat(40 * 30, 1234);
  dst.assign(flat.size(), 0);
  qz_median2d_u16(dst.data(), flat.data(), 40, 30, 11);
  EXPECT_EQ(dst, flat);
}

// Large kernels, up to the largest accepted (below twice the smaller side, so larger than the
// image), on full-range, narrow-range (ties everywhere) and two-level images whose values
// straddle coarse histogram bins.
TEST_F(RankTest, GeneralMedianLargeKernelsMatchReference) {
  struct Case {
    int w, h;
    std::vector<int> ks;
  } cases[] = {
      {40, 30, {7, 11, 31, 41, 59}},
      {64, 17, {13, 17, 33}},
      {5, 70, {7, 9}},
  };
  uint32_t seed = 500;
  for (const Case &c : cases) {
    for (int max_value : {65535, 3, -1}) {
      Img src = random_u16_image(c.w, c.h, seed++, max_value < 0 ? 65535 : max_value);
      if (max_value < 0) {
        // Values around 255 / 256 and 65279 / 65280: neighbours in value, not in coarse bin.
        const uint16_t pick[] = {254, 255, 256, 257, 65279, 65280, 0, 65535};
        for (uint16_t &v : src) v = pick[v % 8];
      }
      for (int k : c.ks) {
        Img dst(src.size());
        qz_median2d_u16(dst.data(), src.data(), c.w, c.h, k);
        EXPECT_EQ(dst, ref_median(src, c.w, c.h, k))
            << "k" << k << " " << c.w << "x" << c.h << " max " << max_value;
      }
    }
  }
}

TEST_F(RankTest, BoxMatchesReference) {
  // Both the AVX2 forms (where the processor has them) and the baseline forms.
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "avx2" : "baseline");
    veriviri::simd::set_avx2_enabled(avx2);
    uint32_t seed = 100;
    for (const Size &s : kSizes) {
      const Img src = random_u16_image(s.w, s.h, seed++, 65535);
      Img dst(src.size());
      qz_box2d_u16_k3(dst.data(), src.data(), s.w, s.h);
      EXPECT_EQ(dst, ref_box(src, s.w, s.h)) << s.w << "x" << s.h;

      std::mt19937 rng(seed++);
      std::vector<uint32_t> src32(src.size());
      for (auto &v : src32) v = rng();  // large values: the sum wraps
      std::vector<uint32_t> dst32(src32.size());
      qz_box2d_u32_k3(dst32.data(), src32.data(), s.w, s.h);
      EXPECT_EQ(dst32, ref_box(src32, s.w, s.h)) << s.w << "x" << s.h;
    }
  }
  veriviri::simd::set_avx2_enabled(true);
}

TEST_F(RankTest, BoxExactValues) {
  Img flat(7 * 5, 4321), dst(7 * 5);
  qz_box2d_u16_k3(dst.data(), flat.data(), 7, 5);
  EXPECT_EQ(dst, flat);
  Img full(9 * 3, 65535);
  qz_box2d_u16_k3(dst.data(), full.data(), 9, 3);
  EXPECT_EQ(Img(dst.begin(), dst.begin() + 27), full);

  Img spike(5 * 5, 0);
  spike[2 * 5 + 2] = 800;
  qz_box2d_u16_k3(dst.data(), spike.data(), 5, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) {
      const bool neighbour = std::abs(x - 2) <= 1 && std::abs(y - 2) <= 1 && !(x == 2 && y == 2);
      EXPECT_EQ(dst[y * 5 + x], neighbour ? 100 : 0) << x << "," << y;
    }

  std::vector<uint32_t> big(4 * 4, 0xFFFFFFFFu), out(16);
  qz_box2d_u32_k3(out.data(), big.data(), 4, 4);
  EXPECT_EQ(out, std::vector<uint32_t>(16, 0xFFFFFFF8u >> 3));
}

TEST_F(RankTest, FlypixMatchesReference) {
  // Both the AVX2 forms (where the processor has them) and the baseline forms.
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "avx2" : "baseline");
    veriviri::simd::set_avx2_enabled(avx2);
    uint32_t seed = 200;
    for (const Size &s : kSizes) {
      const Img src = random_u16_image(s.w, s.h, seed++, 3000);
      for (uint32_t th : {0u, 1000000u, 40000000u}) {
        Img dst(src.size());
        qz_flypix_u16_k3(dst.data(), src.data(), s.w, s.h, th);
        EXPECT_EQ(dst, ref_flypix3(src, s.w, s.h, th)) << s.w << "x" << s.h << " " << th;
        qz_flypix_u16_k5(dst.data(), src.data(), s.w, s.h, th);
        EXPECT_EQ(dst, ref_flypix5(src, s.w, s.h, th)) << s.w << "x" << s.h << " " << th;
      }
    }
  }
  veriviri::simd::set_avx2_enabled(true);
}

TEST_F(RankTest, FlypixStepEdge) {
  // Columns 0..2 at 1000, 3..5 at 1400: gx = 400 on columns 2 and 3, 0 elsewhere.
  const int w = 6, h = 4;
  Img src(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) src[y * w + x] = x < 3 ? 1000 : 1400;
  Img dst(src.size());
  qz_flypix_u16_k3(dst.data(), src.data(), w, h, 160000u * 16 - 1);  // >> 4 is 159999
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(dst[y * w + x], (x == 2 || x == 3) ? 0 : src[y * w + x]);
  qz_flypix_u16_k3(dst.data(), src.data(), w, h, 160000u * 16);
  EXPECT_EQ(dst, src);
  // Threshold 0 keeps only flat neighbourhoods.
  qz_flypix_u16_k3(dst.data(), src.data(), w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) EXPECT_EQ(dst[y * w + x], (x == 2 || x == 3) ? 0 : src[y * w + x]);
}

TEST_F(RankTest, FlypixSteepGradientDoesNotWrap) {
  // Quartered: left column 0, right column 16383, top 0, bottom 363: gx = 65532, gy = 726.
  // gx^2 + gy^2 = 4294970100, which a 32-bit sum would wrap to 2804.
  const Img src = {0, 0, 65535, 0, 500, 65535, 0, 1452, 65535};
  Img dst(9);
  qz_flypix_u16_k3(dst.data(), src.data(), 3, 3, 2804u * 16);
  EXPECT_EQ(dst[4], 0);
  // 5 x 5: |A| = 5 x 65535 gives A^2 far above 32 bits.
  Img big(5 * 5, 0);
  for (int x = 0; x < 5; ++x) big[x] = big[5 + x] = 65535;
  big[12] = 777;
  Img out(25);
  qz_flypix_u16_k5(out.data(), big.data(), 5, 5, 0xFFFFFFFFu);
  EXPECT_EQ(out[12], 0);
}

TEST_F(RankTest, Flypix5EveryPathMatchesThePlainRuleOnEdgeInputs) {
  // Saturated values, the invalid-pixel codes and zeros beside plausible depths give gradients
  // whose components cross 2^16 (where 32-bit squares stop fitting); thresholds taken from the
  // image itself (exactly A^2 + B^2 of a pixel and one below) hit the comparison's boundary.
  const Size sizes[] = {{4, 3}, {7, 9}, {16, 5}, {17, 6}, {40, 33}, {95, 4}};
  const uint16_t codes[] = {0, 65535, 65300, 65500, 32768, 1};
  struct Level {
    const char *name;
    bool avx2, avx512;
  };
  const Level levels[] = {
      {"baseline", false, false}, {"avx2", true, false}, {"avx512", true, true}};
  std::mt19937 rng(77);
  for (const Size &s : sizes) {
    Img src = random_u16_image(s.w, s.h, rng(), 3000);
    for (auto &v : src)
      if (rng() % 3 == 0) v = codes[rng() % 6];
    std::vector<uint32_t> thresholds = {0u, 1u, 40000000u, 0x7FFFFFFFu, 0xFFFE0001u, 0xFFFFFFFFu};
    for (int k = 0; k < 6; ++k) {
      const uint64_t g2 = ref_flypix5_g2(src, s.w, s.h, int(rng() % s.w), int(rng() % s.h));
      if (g2 > 0 && g2 <= 0xFFFFFFFFu) {
        thresholds.push_back(uint32_t(g2));
        thresholds.push_back(uint32_t(g2 - 1));
      }
    }
    for (uint32_t th : thresholds) {
      const Img want = ref_flypix5(src, s.w, s.h, th);
      for (const Level &l : levels) {
        veriviri::simd::set_avx2_enabled(l.avx2);
        veriviri::simd::set_avx512_enabled(l.avx512);
        Img dst(src.size());
        qz_flypix_u16_k5(dst.data(), src.data(), s.w, s.h, th);
        EXPECT_EQ(dst, want) << l.name << " " << s.w << "x" << s.h << " " << th;
      }
    }
  }
  veriviri::simd::set_avx2_enabled(true);
  veriviri::simd::set_avx512_enabled(true);
}

TEST_F(RankTest, FholeMatchesReference) {
  uint32_t seed = 300;
  // Holes: zeros and the distance codes, in a third of the pixels, in one of 50 (long runs of
  // valid pixels between them) or none.
  for (const uint32_t one_in : {3u, 50u, 0u}) {
    for (const Size &s : kSizes) {
      Img src = random_u16_image(s.w, s.h, seed++, 2000);
      std::mt19937 rng(seed++);
      const uint16_t codes[] = {0, 65300, 65400, 65500, 32768};
      for (auto &v : src)
        if (one_in != 0 && rng() % one_in == 0) v = codes[rng() % 5];
      for (int in_place : {0, 1}) {
        Img dst(src.size());
        qz_fhole_u16_k3(dst.data(), src.data(), s.w, s.h, in_place);
        EXPECT_EQ(dst, ref_fhole(src, s.w, s.h, 1, in_place)) << s.w << "x" << s.h << " " << one_in;
        qz_fhole_u16_k5(dst.data(), src.data(), s.w, s.h, in_place);
        EXPECT_EQ(dst, ref_fhole(src, s.w, s.h, 2, in_place)) << s.w << "x" << s.h << " " << one_in;
      }
      // In place with dst == src gives the in-place result.
      Img same = src;
      qz_fhole_u16_k3(same.data(), same.data(), s.w, s.h, 1);
      EXPECT_EQ(same, ref_fhole(src, s.w, s.h, 1, true)) << one_in;
    }
  }
}

TEST_F(RankTest, FholeExactValues) {
  // An isolated 0 among 1000 and 1200 becomes 1200; a 65300 pixel is a hole too.
  const Img src = {1000, 1000, 1200, 1000, 0, 1000, 1000, 1000, 65300};
  Img dst(9);
  qz_fhole_u16_k3(dst.data(), src.data(), 3, 3, 0);
  EXPECT_EQ(dst, (Img{1000, 1000, 1200, 1000, 1200, 1000, 1000, 1000, 1000}));
  // Without valid neighbours a hole takes the largest signed hole value: 0 beats 65300 (-236).
  const Img holes = {0, 65300, 65300, 65300};
  qz_fhole_u16_k3(dst.data(), holes.data(), 2, 2, 0);
  EXPECT_EQ(Img(dst.begin(), dst.begin() + 4), (Img{0, 0, 0, 0}));
  // In place, holes filled earlier feed later ones along the raster order.
  const Img line = {500, 0, 0, 0, 0, 0, 0, 0};
  qz_fhole_u16_k3(dst.data(), line.data(), 4, 2, 1);
  EXPECT_EQ(Img(dst.begin(), dst.begin() + 8), Img(8, 500));
  qz_fhole_u16_k3(dst.data(), line.data(), 4, 2, 0);
  EXPECT_EQ(Img(dst.begin(), dst.begin() + 8), (Img{500, 500, 0, 0, 500, 500, 0, 0}));
}

TEST_F(RankTest, FholeNearestNeighbour) {
  // A valid pixel next to the first hole fills the whole image in one pass; one further away
  // leaves the holes passed before it unfilled.
  Img src(5 * 4, 0);
  src[1 * 5 + 1] = 700;
  Img dst(src.size());
  qz_fhole_u16_edt3(dst.data(), src.data(), 5, 4);
  EXPECT_EQ(dst, Img(src.size(), 700));
  src[1 * 5 + 1] = 0;
  src[1 * 5 + 2] = 700;
  qz_fhole_u16_edt3(dst.data(), src.data(), 5, 4);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(Img(dst.begin() + 1, dst.end()), Img(src.size() - 1, 700));
  // Ties between the groups go to the left/right/upper-diagonal group, and within the upper
  // diagonals to the left one unless the right one is strictly nearer.
  const Img two = {100, 0, 300, 0, 0, 0};
  qz_fhole_u16_edt3(dst.data(), two.data(), 3, 2);
  EXPECT_EQ(Img(dst.begin(), dst.begin() + 6), (Img{100, 100, 300, 100, 100, 300}));
  // Valid pixels stay as they are, codes of 32768 and more are holes.
  const Img codes = {65500, 900, 32768, 40};
  qz_fhole_u16_edt3(dst.data(), codes.data(), 2, 2);
  EXPECT_EQ(Img(dst.begin(), dst.begin() + 4), (Img{900, 900, 900, 40}));
}

}  // namespace
