/*
 * Checks that a lens record (centre, focal lengths, five distortion coefficients, image size)
 * becomes an output-to-source index map, and that the u16 and float gathers apply it. Each map
 * entry holds a flat source index, or -1 when that output pixel has no source, in which case the
 * gather writes the caller's fill value. The tests pin the exact map without distortion, the
 * barrel shape and a count for the EPC defaults, a rebuild by update, and refusal paths that leave
 * the map unbuilt and the destination untouched. Map releases through uninit at scope end, built
 * or not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "veriviri/algo.h"
#include "veriviri/log.h"

namespace {

// Defaults of the EPC family for a 320 x 240 image.
tovix_lens_param_t epc_lens() {
  return tovix_lens_param_t{157.262, 122.083, 210.783, 204.817,
                            {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954},
                            320, 240};
}

tovix_lens_param_t pinhole(double cx, double cy, double fx, double fy, int w, int h) {
  return tovix_lens_param_t{cx, cy, fx, fy, {0, 0, 0, 0, 0}, w, h};
}

struct Map {
  qz_calib_len_map_t m{};
  ~Map() { qz_calib_len_uninit_map(&m); }
};

int count_unmapped(const qz_calib_len_map_t &m) {
  int n = 0;
  // A negative entry is an output pixel without a source.
  for (int i = 0; i < m.size; ++i) n += m.map[i] < 0;
  return n;
}

// Without distortion the sample grid spans 0 ... W, so the output is the source stretched by
// W / (W - 1): column c takes source column trunc(c * W / (W - 1) + 0.5) and the last
// column and row have no source.
TEST(CalibLen, ZeroDistortionMapIsScaledIdentity) {
  struct Case {
    tovix_lens_param_t lens;
    int unmapped;
  };
  // Without distortion only the last column and row are unmapped: H + W - 1. That gives
  // 240+320-1=559 for 320x240, 1119 for 640x480 and 125 for 81x45.
  const Case cases[] = {
      {pinhole(157.262, 122.083, 210.783, 204.817, 320, 240), 559},
      {pinhole(160.0, 120.0, 250.0, 250.0, 320, 240), 559},
      {pinhole(335.591, 256.24, 1378.12, 1377.11, 640, 480), 1119},
      {pinhole(40.5, 20.25, 90.0, 60.0, 81, 45), 125},
  };
  for (const Case &tc : cases) {
    const int W = tc.lens.img_w, H = tc.lens.img_h;
    Map map;
    ASSERT_EQ(qz_calib_len_init_map(&map.m, &tc.lens), W * H);
    EXPECT_TRUE(map.m.built);
    EXPECT_EQ(map.m.size, W * H);
    EXPECT_EQ(map.m.width, W);
    EXPECT_EQ(map.m.height, H);
    EXPECT_EQ(count_unmapped(map.m), tc.unmapped) << W << "x" << H;
    // roi is x, y, width, height; here it is the whole image less the unmapped last column and
    // row.
    EXPECT_EQ(map.m.roi[0], 0);
    EXPECT_EQ(map.m.roi[1], 0);
    EXPECT_EQ(map.m.roi[2], W - 1);
    EXPECT_EQ(map.m.roi[3], H - 1);
    int wrong = 0;
    for (int r = 0; r < H; ++r) {
      for (int c = 0; c < W; ++c) {
        int want = -1;
        if (r < H - 1 && c < W - 1) {
          // Worked example for W=320: c=318 gives 318*320/319+0.5 = 319.497, so source column 319,
          // and c=0 maps to 0.
          const int sc = static_cast<int>(static_cast<double>(c) * W / (W - 1) + 0.5);
          const int sr = static_cast<int>(static_cast<double>(r) * H / (H - 1) + 0.5);
          want = sr * W + sc;
        }
        wrong += map.m.map[r * W + c] != want;
      }
    }
    EXPECT_EQ(wrong, 0) << W << "x" << H;
  }
}

TEST(CalibLen, BarrelDistortionKeepsWholeImageVisible) {
  const tovix_lens_param_t lens = epc_lens();
  const int W = 320, H = 240;
  Map map;
  ASSERT_EQ(qz_calib_len_init_map(&map.m, &lens), W * H);
  const int32_t *m = map.m.map;
  auto at = [&](int c, int r) { return m[r * W + c]; };
  // The source corners are reached within a few pixels of the output corners (the last row
  // and column stand for source coordinates W and H, just outside the image).
  auto reached_near = [&](int c0, int r0, int32_t want) {
    // Searches the 4x4 block whose top-left is (c0, r0).
    for (int r = r0; r < r0 + 4; ++r)
      for (int c = c0; c < c0 + 4; ++c)
        if (at(c, r) == want) return true;
    return false;
  };
  EXPECT_EQ(at(0, 0), 0);
  EXPECT_TRUE(reached_near(W - 4, 0, W - 1));
  EXPECT_TRUE(reached_near(0, H - 4, (H - 1) * W));
  EXPECT_TRUE(reached_near(W - 4, H - 4, H * W - 1));
  // The middles of the edges bulge inwards in the corrected image: no source there.
  EXPECT_EQ(at(W / 2, 0), -1);
  EXPECT_EQ(at(W / 2, H - 2), -1);
  EXPECT_EQ(at(0, H / 2), -1);
  EXPECT_EQ(at(W - 2, H / 2), -1);
  // The centre maps near the principal point.
  const int centre = at(static_cast<int>(map.m.roi[0] + map.m.roi[2] / 2),
                        static_cast<int>(map.m.roi[1] + map.m.roi[3] / 2));
  EXPECT_NEAR(centre % W, 157, 12);
  EXPECT_NEAR(centre / W, 122, 12);
  // The inner rectangle holds only mapped pixels.
  const int *roi = map.m.roi;
  // A strict inner rectangle, one pixel or more from every edge.
  EXPECT_GT(roi[0], 0);
  EXPECT_GT(roi[1], 0);
  EXPECT_LT(roi[0] + roi[2], W);
  EXPECT_LT(roi[1] + roi[3], H);
  int holes = 0;
  for (int r = roi[1]; r < roi[1] + roi[3]; ++r)
    for (int c = roi[0]; c < roi[0] + roi[2]; ++c) holes += at(c, r) < 0;
  EXPECT_EQ(holes, 0);
  // Pins the map of the EPC defaults, so that a change to the construction shows up.
  EXPECT_EQ(count_unmapped(map.m), 8156);
  // Each entry is folded into a 64-bit xor-then-multiply hash. It is recorded as a test property,
  // not asserted.
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < map.m.size; ++i) h = (h ^ static_cast<uint32_t>(m[i])) * 1099511628211ull;
  RecordProperty("map_hash", std::to_string(h));
}

TEST(CalibLen, CorrectionGathersThroughTheMap) {
  const tovix_lens_param_t lens = epc_lens();
  const int W = 320, H = 240, N = W * H;
  Map map;
  ASSERT_EQ(qz_calib_len_init_map(&map.m, &lens), N);
  std::mt19937 rng(7);
  // The prefills 1 and 1.0 differ from both fill values 65300 and -2.5, so a missed pixel is seen.
  std::vector<uint16_t> src16(N), dst16(N, 1);
  std::vector<float> src32(N), dst32(N, 1.0f);
  for (int i = 0; i < N; ++i) {
    src16[i] = static_cast<uint16_t>(rng());
    src32[i] = static_cast<float>(rng()) * 1e-3f;
  }
  // Success returns 1; the gather reads src[k] for k >= 0 and writes the fill for -1.
  ASSERT_EQ(qz_calib_len_undistort_u16(&map.m, dst16.data(), N, src16.data(), W, H, 65300), 1);
  ASSERT_EQ(qz_calib_len_undistort_f32(&map.m, dst32.data(), N, src32.data(), W, H, -2.5f), 1);
  for (int i = 0; i < N; ++i) {
    const int32_t k = map.m.map[i];
    ASSERT_EQ(dst16[i], k < 0 ? 65300 : src16[k]) << i;
    ASSERT_EQ(dst32[i], k < 0 ? -2.5f : src32[k]) << i;
  }

  // A short destination gets only its first dst_len pixels.
  std::vector<uint16_t> part(N, 7);
  // dst_len caps the writes at the first 1000 pixels; the rest keep 7.
  ASSERT_EQ(qz_calib_len_undistort_u16(&map.m, part.data(), 1000, src16.data(), W, H, 0), 1);
  for (int i = 0; i < N; ++i) {
    const uint16_t want = i < 1000 ? (map.m.map[i] < 0 ? 0 : src16[map.m.map[i]]) : 7;
    ASSERT_EQ(part[i], want) << i;
  }
  // Zero or negative dst_len writes nothing but still returns 1.
  EXPECT_EQ(qz_calib_len_undistort_u16(&map.m, part.data(), 0, src16.data(), W, H, 0), 1);
  EXPECT_EQ(qz_calib_len_undistort_u16(&map.m, part.data(), -5, src16.data(), W, H, 0), 1);
  // part[0] still holds the 1000-pixel result, where the fill was 0.
  EXPECT_EQ(part[0], dst16[0] == 65300 ? 0 : dst16[0]);
}

TEST(CalibLen, SizeMismatchLogsAndWritesNothing) {
  ASSERT_NE(qz_log_init(nullptr, nullptr, "QZ"), nullptr);
  // Console target at error level, so the refusals reach the captured stdout.
  qz_log_cfg(nullptr, QZ_LOG_TARGET_CONSOLE, QZ_LOG_ERROR, true);
  const tovix_lens_param_t lens = pinhole(80, 60, 100, 100, 160, 120);
  Map map;
  ASSERT_EQ(qz_calib_len_init_map(&map.m, &lens), 160 * 120);
  std::vector<uint16_t> src(320 * 240, 5), dst(320 * 240, 9);
  std::vector<float> srcf(320 * 240, 5), dstf(320 * 240, 9);
  ::testing::internal::CaptureStdout();
  // Map 160x120 against a 320x240 source is refused, and so is a height one short (119) for float.
  EXPECT_EQ(qz_calib_len_undistort_u16(&map.m, dst.data(), 320 * 240, src.data(), 320, 240, 0), 0);
  EXPECT_EQ(qz_calib_len_undistort_f32(&map.m, dstf.data(), 320 * 240, srcf.data(), 160, 119, 0), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[ERR][qz_calib_len_undistort_u16] Wrong parameter: calib_map: 160x120, "
                     "src_img: 320x240\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[qz_calib_len_undistort_f32] Wrong parameter: calib_map: 160x120, "
                     "src_img: 160x119\n"),
            std::string::npos)
      << out;
  for (uint16_t v : dst) ASSERT_EQ(v, 9);
  for (float v : dstf) ASSERT_EQ(v, 9.0f);
  qz_log_uninit(nullptr);
}

// The EPC lens with one distortion coefficient (field 0 ... 4), cx (5) or cy (6) replaced, as a
// damaged lens record can hold it.
tovix_lens_param_t epc_lens_with(int field, double v) {
  tovix_lens_param_t l = epc_lens();
  if (field < 5) {
    l.dcoeff[field] = v;
  } else if (field == 5) {
    l.cx = v;
  } else {
    l.cy = v;
  }
  return l;
}

TEST(CalibLen, BadLensOrUnbuiltMapIsRefused) {
  const double nan = std::nan("");
  const double inf = 1.0 / 0.0;
  // Each record is refused: a non-finite coefficient or centre, a side of 0, 1, negative or too
  // large, fx 0, or fy infinite.
  const tovix_lens_param_t bad[] = {
      epc_lens_with(0, nan),  epc_lens_with(1, inf), epc_lens_with(2, -inf),
      epc_lens_with(3, nan),  epc_lens_with(4, inf), epc_lens_with(5, nan),
      epc_lens_with(6, inf),
      pinhole(0, 0, 100, 100, 0, 240),        pinhole(0, 0, 100, 100, 320, 0),
      pinhole(0, 0, 100, 100, 1, 240),        pinhole(0, 0, 100, 100, 320, 1),
      pinhole(0, 0, 100, 100, -320, 240),     pinhole(0, 0, 100, 100, 40000, 240),
      pinhole(0, 0, 100, 100, 65536, 65536),  pinhole(160, 120, 0, 100, 320, 240),
      pinhole(160, 120, 100, 1.0 / 0.0, 320, 240),
  };
  for (const tovix_lens_param_t &lens : bad) {
    Map map;
    EXPECT_EQ(qz_calib_len_init_map(&map.m, &lens), 0) << lens.img_w << "x" << lens.img_h;
    EXPECT_FALSE(map.m.built);
    EXPECT_EQ(map.m.map, nullptr);
  }
  Map map;
  uint16_t px[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
  // A null map or null lens returns 0 without building.
  EXPECT_EQ(qz_calib_len_init_map(nullptr, &bad[0]), 0);
  EXPECT_EQ(qz_calib_len_init_map(&map.m, nullptr), 0);
  // An unbuilt map refuses to gather and out stays 9.
  EXPECT_EQ(qz_calib_len_undistort_u16(&map.m, out, 4, px, 0, 0, 0), 0);
  EXPECT_EQ(qz_calib_len_undistort_u16(nullptr, out, 4, px, 2, 2, 0), 0);
  EXPECT_EQ(out[0], 9);
  qz_calib_len_uninit_map(nullptr);
  qz_calib_len_uninit_map(&map.m);  // unbuilt: nothing to release
}

TEST(CalibLen, UpdateReplacesTheMap) {
  Map map;
  // At 2x2 without distortion the unmapped last row and column leave only pixel 0.
  const tovix_lens_param_t small = pinhole(1.0, 1.0, 2.0, 2.0, 2, 2);
  ASSERT_EQ(qz_calib_len_init_map(&map.m, &small), 4);
  // 2 x 2 without distortion: only the top-left output pixel has a source.
  EXPECT_EQ(map.m.map[0], 0);
  EXPECT_EQ(map.m.map[1], -1);
  EXPECT_EQ(map.m.map[2], -1);
  EXPECT_EQ(map.m.map[3], -1);
  const tovix_lens_param_t lens = epc_lens();
  // update on a built map rebuilds at the new size and returns its pixel count. 8156 matches the
  // EPC pin above.
  ASSERT_EQ(qz_calib_len_update_map(&map.m, &lens), 320 * 240);
  EXPECT_EQ(map.m.width, 320);
  EXPECT_EQ(map.m.height, 240);
  EXPECT_EQ(count_unmapped(map.m), 8156);
  qz_calib_len_uninit_map(&map.m);
  // After uninit the map is unbuilt and null, so the destructor's second uninit is harmless.
  EXPECT_FALSE(map.m.built);
  EXPECT_EQ(map.m.map, nullptr);
}

}  // namespace
