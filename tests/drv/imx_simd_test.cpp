// The vector paths of the IMX decoder against the plain per-pixel rules, bit for bit, on every
// vector level this CPU runs: four-sample frames and the dual-frequency layouts with random,
// saturated, zero-amplitude and axis samples, and tables with unwrap seams.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "drv/imx/imx_pixel.h"

namespace {

using veriviri::EpcSimd;

// The vector levels this CPU runs, widest last.
std::vector<EpcSimd> fast_paths() {
  std::vector<EpcSimd> v;
  for (EpcSimd s : {EpcSimd::kAvx2, EpcSimd::kAvx512}) {
    if (s <= veriviri::epc_simd_best()) v.push_back(s);
  }
  return v;
}

// Samples of one pixel of four planes (or two pairs): a random pattern, then fixed kinds.
enum Kind { kRandom, kSaturated, kZeroAmp, kAxis, kKinds };

// Four planes of n signed values each: blocks of 16 pixels of one kind, `lim` the largest
// magnitude of the layout (2047 for 12-bit samples, 32767 for int16 words).
std::vector<int32_t> make_values(uint32_t n, int32_t lim, std::mt19937 &rng) {
  std::vector<int32_t> v(4 * size_t(n));
  std::uniform_int_distribution<int32_t> any(-lim - 1, lim), small(-300, 300);
  for (uint32_t k = 0; k < n; ++k) {
    const Kind kind = Kind((k / 16 + rng() % 2) % kKinds);
    for (uint32_t j = 0; j < 4; ++j) {
      int32_t s = any(rng);
      if (kind == kSaturated) s = rng() % 2 ? lim : -lim - 1;
      if (kind == kZeroAmp) s = k % 7 == 0 ? 0 : int32_t(k % 5) * 100;  // all four equal
      if (kind == kAxis) s = j % 2 == 0 ? 0 : small(rng);  // every other value 0
      v[j * size_t(n) + k] = s;
    }
  }
  return v;
}

TEST(ImxSimdTest, FourSampleEveryPathMatchesThePlainRules) {
  if (fast_paths().empty()) GTEST_SKIP() << "this CPU runs only the plain rules";
  std::mt19937 rng(21);
  std::vector<uint16_t> by_full(veriviri::kImxPhaseFullLen), by_index(veriviri::kEpcPhaseMapLen);
  for (auto &t : by_full) t = uint16_t(rng());
  veriviri::imx_phase_map_index(by_full.data(), by_index.data());
  const uint32_t n = 32 * 97 + 19;  // a tail for the plain rules
  const std::vector<int32_t> v = make_values(n, 2047, rng);
  // Big-endian words with the sample in the upper 12 bits; the lower 4 bits are noise.
  std::vector<uint8_t> src(8 * size_t(n));
  for (size_t k = 0; k < v.size(); ++k) {
    const uint16_t w = uint16_t(uint32_t(v[k]) << 4 | (rng() & 0xF));
    src[2 * k] = uint8_t(w >> 8);
    src[2 * k + 1] = uint8_t(w);
  }
  std::vector<uint16_t> plain(n), fast(n);
  std::vector<uint32_t> amp_plain(n), amp_fast(n);
  veriviri::imx_4dcs_map(src.data(), n, by_full.data(), by_index.data(), plain.data(),
                         amp_plain.data(), EpcSimd::kScalar);
  for (EpcSimd simd : fast_paths()) {
    veriviri::imx_4dcs_map(src.data(), n, by_full.data(), by_index.data(), fast.data(),
                           amp_fast.data(), simd);
    EXPECT_EQ(fast, plain) << "path " << int(simd);
    EXPECT_EQ(amp_fast, amp_plain) << "path " << int(simd);
  }
}

// Packs values (four to six bytes, little-endian 12-bit fields) into a plane of n values.
void pack12(const int32_t *v, uint32_t n, uint8_t *plane) {
  for (uint32_t g = 0; g < n / 4; ++g) {
    uint64_t bits = 0;
    for (uint32_t j = 0; j < 4; ++j) bits |= uint64_t(uint32_t(v[4 * g + j]) & 0xFFF) << (12 * j);
    for (uint32_t b = 0; b < 6; ++b) plane[6 * g + b] = uint8_t(bits >> (8 * b));
  }
}

TEST(ImxSimdTest, DualFrequencyEveryPathMatchesThePlainRule) {
  if (fast_paths().empty()) GTEST_SKIP() << "this CPU runs only the plain rules";
  struct Case {
    uint32_t code;
    uint32_t range;
  };
  const Case cases[] = {
      {veriviri::kImxCodeDualA, 7494},   {veriviri::kImxCodeDualB, 1499},
      {veriviri::kImxCodePackedA, 7494}, {veriviri::kImxCodePackedB, 14989},
      {veriviri::kImxCodeDualA, 0},      {veriviri::kImxCodePackedA, 1},
  };
  std::mt19937 rng(31);
  for (const Case &c : cases) {
    const bool packed = c.code == veriviri::kImxCodePackedA || c.code == veriviri::kImxCodePackedB;
    const uint32_t n = packed ? 512 * 3 + 16 * 5 + 4 : 512 * 3 + 16 * 5 + 7;  // tails
    // High distances within the range; low ones around its multiples, so dh + range - 500 meets
    // dl exactly somewhere (the unwrap seam), and a few at the ends of the 32-bit range.
    const int32_t r = int32_t(c.range);
    std::vector<int32_t> hi(32768), lo(32768);
    for (uint32_t ph = 0; ph < 32768; ++ph) {
      hi[ph] = r > 0 ? int32_t(rng() % uint32_t(r)) : 0;
      lo[ph] = int32_t(rng() % 2 ? rng() % 4000 : hi[ph] + r - 500 + int32_t(rng() % 3) - 1);
      if (ph % 97 == 0) lo[ph] = int32_t(rng() % 8 * uint32_t(r)) - 3 * r;
      if (ph % 1001 == 0) lo[ph] = ph % 2 ? INT32_MAX : INT32_MIN;
    }
    std::vector<int32_t> hi_idx(veriviri::kEpcPhaseMapLen);
    std::vector<veriviri::ImxUnwrapStep> lo_idx(veriviri::kEpcPhaseMapLen);
    veriviri::ImxDualMap m;
    m.hi = hi.data();
    m.lo = lo.data();
    m.range = c.range;
    veriviri::imx_dual_map_index(m, hi_idx.data(), lo_idx.data());
    m.hi_by_index = hi_idx.data();
    m.lo_by_index = lo_idx.data();

    const std::vector<int32_t> v = make_values(n, packed ? 2047 : 32767, rng);
    const size_t plane = packed ? size_t(n) * 3 / 2 : size_t(n) * 2;
    // One byte past an aligned start: frames need not be aligned.
    std::vector<uint8_t> buf(4 * plane + 1);
    uint8_t *src = buf.data() + 1;
    for (uint32_t j = 0; j < 4; ++j) {
      if (packed) {
        pack12(v.data() + j * size_t(n), n, src + j * plane);
      } else {
        for (uint32_t k = 0; k < n; ++k) {
          const int16_t w = int16_t(v[j * size_t(n) + k]);
          std::memcpy(src + j * plane + 2 * size_t(k), &w, 2);
        }
      }
    }
    std::vector<uint16_t> plain(n), fast(n);
    std::vector<uint32_t> amp_plain(n), amp_fast(n);
    veriviri::imx_dual_map(c.code, src, n, m, plain.data(), amp_plain.data(),
                           EpcSimd::kScalar);
    for (EpcSimd simd : fast_paths()) {
      veriviri::imx_dual_map(c.code, src, n, m, fast.data(), amp_fast.data(), simd);
      EXPECT_EQ(fast, plain) << "code " << c.code << " range " << c.range << " path " << int(simd);
      EXPECT_EQ(amp_fast, amp_plain) << "code " << c.code << " path " << int(simd);
    }
  }
}

}  // namespace
