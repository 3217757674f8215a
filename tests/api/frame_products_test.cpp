// Frame products: the fast square root, the point arithmetic (hand-computed values, the pinhole
// geometry, and the fast paths against their per-point references), the device's ray tables,
// the image functions' decode, widening and refusals, and the point clouds' refusals.
#include "api/frame_products.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/filters_simd.h"
#include "capture/fake_camera.h"
#include "core/lifecycle.h"
#include "veriviri/cmap.h"
#include "veriviri/frame.h"

namespace {

using namespace veriviri::products;

uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

float float_of(uint32_t b) {
  float v;
  std::memcpy(&v, &b, sizeof(v));
  return v;
}

// The square root's four steps written out on their own, as the test's reference.
float fsqrt_steps(float s) {
  const float g = float_of((bits_of(s) >> 1) + 532675442u);
  const double h = double(s) * 0.5;
  const double y1 = double(float(double(g) * 0.5 + h / double(g)));
  return float(h / y1 + y1 * 0.5);
}

TEST(FrameProductsMath, FastSquareRootExamples) {
  EXPECT_EQ(fsqrt(4.0f), 2.0f);
  EXPECT_EQ(fsqrt(2.0f), 1.4142156839370728f);
  EXPECT_EQ(fsqrt(9.0f), 3.0000009536743164f);
  EXPECT_EQ(fsqrt(0.0f), 2.032690695950509e-20f);
  EXPECT_EQ(fsqrt(0.6875f), 0.829156219959259f);
}

// Every kind of float, negative ones and specials included, against the written-out steps.
TEST(FrameProductsMath, FastSquareRootMatchesItsStepsForAnyBits) {
  std::mt19937 rng(7);
  for (int i = 0; i < 2000000; ++i) {
    const float s = float_of(rng());
    const float a = fsqrt(s), b = fsqrt_steps(s);
    if (bits_of(a) != bits_of(b) && !(std::isnan(a) && std::isnan(b))) {
      FAIL() << "bits " << std::hex << bits_of(s);
    }
  }
  // Over distances, the root is within 2e-6 of the true one.
  for (int i = 0; i < 100000; ++i) {
    const float s = std::uniform_real_distribution<float>(1e-4f, 3600.0f)(rng);
    EXPECT_NEAR(fsqrt(s), std::sqrt(s), 2e-6 * std::sqrt(s));
  }
}

// Hand-computed points (values worked out step by step in single and double precision).
TEST(FrameProductsMath, PointsByHand) {
  const LensD epc{157.262, 122.083, 210.783, 204.817};
  float p[3];
  pcl_xyz_point(p, 2, 3, 1.7f, epc);
  EXPECT_EQ(p[0], -1.2441487312316895f);
  EXPECT_EQ(p[1], -0.9967000484466553f);
  EXPECT_EQ(p[2], 0.59049391746521f);
  // On the principal point: x = y = 0, z = fsqrt(4) = 2; out of range gives (0, 0, 0).
  const LensD centre{1.0, 1.0, 2.0, 4.0};
  pcl_xyz_point(p, 1, 1, 2.0f, centre);
  EXPECT_EQ(p[0], 0.0f);
  EXPECT_EQ(p[1], 0.0f);
  EXPECT_EQ(p[2], 2.0f);
  pcl_xyz_point(p, 0, 0, 1.0f, centre);
  EXPECT_EQ(p[0], -0.5f);
  EXPECT_EQ(p[1], -0.25f);
  EXPECT_EQ(p[2], 0.829156219959259f);
  for (float d : {0.0f, 60.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    pcl_xyz_point(p, 1, 1, d, centre);
    EXPECT_EQ(bits_of(p[0]) | bits_of(p[1]) | bits_of(p[2]), 0u) << d;
  }
  // Four-value clouds: single precision with inverted focal lengths, column 5 = 4 + 1.
  const LensF epcf{157.262f, 122.083f, 1.0f / 210.783f, 1.0f / 204.817f};
  float q[3];
  pcl_xyz4_point(q, 2, 4, 1, 1.7f, epcf);
  EXPECT_EQ(q[0], -1.2280182838439941f);
  EXPECT_EQ(q[1], -0.9967000484466553f);
  EXPECT_EQ(q[2], 0.6233460307121277f);
  // The column as k + (j - cx): 2 + (16 - cx) rounds to 17.58382797..., while (16 + 2) - cx
  // would give 17.58382988....
  const LensF near_origin{0.4161706864833832f, 0.0f, 1.0f, 1.0f};
  pcl_xyz4_point(q, 0, 16, 2, 1.0f, near_origin);
  EXPECT_EQ(q[0], 17.58382797241211f);
}

// The pinhole cloud: hand-computed points, and over random pixels the geometry itself: the
// point lies on the pixel's ray at the distance measured.
TEST(FrameProductsMath, PinholePoints) {
  // On the principal point (0, 0, d). With u = v = 2 the ray (2, 2, 1) has length 3, so a
  // distance of 3 is the point (2, 2, 1).
  const struct {
    LensD lens;
    int r, c;
    float d, x, y, z;
  } by_hand[] = {{{1.0, 1.0, 2.0, 4.0}, 1, 1, 2.0f, 0.0f, 0.0f, 2.0f},
                 {{0.0, 0.0, 1.0, 1.0}, 2, 2, 3.0f, 2.0f, 2.0f, 1.0f}};
  float p[3];
  for (const auto &k : by_hand) {
    points_point(p, k.r, k.c, k.d, k.lens);
    EXPECT_EQ(p[0], k.x);
    EXPECT_EQ(p[1], k.y);
    EXPECT_EQ(p[2], k.z);
  }
  const LensD unit{0.0, 0.0, 1.0, 1.0};
  for (float d : {0.0f, -0.0f, -1.0f, 60.0f, INFINITY, std::numeric_limits<float>::quiet_NaN()}) {
    points_point(p, 2, 2, d, unit);
    EXPECT_EQ(bits_of(p[0]) | bits_of(p[1]) | bits_of(p[2]), 0u) << d;
  }

  std::mt19937 rng(23);
  std::uniform_real_distribution<double> centre_px(-50.0, 700.0), focal(50.0, 1500.0);
  std::uniform_real_distribution<float> metres(0.01f, 59.9f);
  for (int i = 0; i < 20000; ++i) {
    const LensD l{centre_px(rng), centre_px(rng), focal(rng), focal(rng)};
    const int64_t r = rng() % 640, c = rng() % 640;
    const float d = metres(rng);
    points_point(p, r, c, d, l);
    const double u = (double(c) - l.cx) / l.fx, v = (double(r) - l.cy) / l.fy;
    // k is a single-precision result of single-precision terms: a few units in the last place.
    ASSERT_NEAR(std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]), d,
                5e-7 * d);
    ASSERT_NEAR(p[2], d / std::sqrt(1.0 + u * u + v * v), 4e-7 * d);
    ASSERT_NEAR(p[0], u * p[2], 2e-7 * d);
    ASSERT_NEAR(p[1], v * p[2], 2e-7 * d);
  }
}

// Distances a real image holds, and those it should not: zero, negative, beyond 60 m, NaN,
// infinities, markers.
std::vector<float> random_distances(std::mt19937 &rng, size_t n) {
  std::vector<float> d(n);
  std::uniform_real_distribution<float> metres(0.0f, 8.0f);
  for (float &v : d) {
    switch (rng() % 12) {
      case 0: v = (rng() & 1) ? 0.0f : -0.0f; break;
      case 1: v = -metres(rng); break;
      case 2: v = 60.0f + metres(rng); break;
      case 3: v = 65.5f; break;
      case 4: v = std::copysign(std::numeric_limits<float>::quiet_NaN(), (rng() & 1) ? 1.0f : -1.0f); break;
      case 5: v = (rng() & 1) ? INFINITY : -INFINITY; break;
      case 6: v = 60.0f; break;
      default: v = metres(rng); break;
    }
  }
  return d;
}

void expect_same_bits(const std::vector<float> &a, const std::vector<float> &b,
                      const std::string &what) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (bits_of(a[i]) != bits_of(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) {
      FAIL() << what << " value " << i << ": " << a[i] << " vs " << b[i];
    }
  }
}

// The grouped fast paths against the per-point references over many images: every width from
// 1 to 13 (groups of four and every length of last group) and wider ones up to 64 (groups of
// sixteen and their tails), random lenses and distances.
// Each instruction set in turn: 2 AVX-512 (where the CPU has it), 1 AVX2, 0 baseline.
class FastClouds : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    veriviri::simd::set_avx2_enabled(GetParam() >= 1);
    veriviri::simd::set_avx512_enabled(GetParam() == 2);
  }
  void TearDown() override {
    veriviri::simd::set_avx2_enabled(true);
    veriviri::simd::set_avx512_enabled(true);
  }
};

INSTANTIATE_TEST_SUITE_P(FrameProductsMath, FastClouds, ::testing::Values(2, 1, 0),
                         [](const auto &info) {
                           return info.param == 2 ? "Avx512" : info.param == 1 ? "Avx2" : "Baseline";
                         });

TEST_P(FastClouds, MatchTheReferences) {
  qz_cmap_t cmap{};
  ASSERT_TRUE(qz_cmap_init(&cmap, 3000));
  qz_cmap_set_range(&cmap, 100, 6000);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> centre(-50.0f, 700.0f), focal(50.0f, 1500.0f);
  std::uniform_real_distribution<float> near(-5.0f, 5.0f);
  for (int round = 0; round < 400; ++round) {
    // Odd rounds: wider images with the principal point near column 0, where k + (j - cx)
    // and (j + k) - cx start to round differently.
    const bool wide = round % 2 == 1;
    const int32_t w = wide ? 20 + round % 45 : 1 + round % 13, h = 1 + int32_t(rng() % 9);
    const size_t n = size_t(w) * size_t(h);
    LensD ld{wide ? near(rng) : centre(rng), centre(rng), focal(rng), focal(rng)};
    if (round % 4 >= 2) {
      // Lens values that are not floats (as a driver's are) take the double-precision steps.
      ld.cx += 1e-7;
      ld.cy -= 3e-8;
      ld.fx += 1e-6;
      ld.fy += 2e-9;
    }
    const LensF lf{float(ld.cx), float(ld.cy), 1.0f / float(ld.fx), 1.0f / float(ld.fy)};
    const std::vector<float> d = random_distances(rng, n);
    std::vector<uint32_t> colours(n);
    for (uint32_t &c : colours) c = rng() & 0xFFFFFF;

    // Three-value cloud, with buffers that cut it anywhere.
    const int64_t len = int64_t(rng() % (3 * n + 4));
    std::vector<float> a(3 * n + 4, -7.0f), b(3 * n + 4, -7.0f);
    EXPECT_EQ(pcl_xyz(a.data(), len, d.data(), w, h, ld),
              pcl_xyz_ref(b.data(), len, d.data(), w, h, ld));
    expect_same_bits(a, b, "xyz");

    // The pinhole cloud from its ray table.
    const std::shared_ptr<const RayTable> rays = ray_table_make(RayKey{ld, w, h});
    ASSERT_NE(rays, nullptr);
    std::fill(a.begin(), a.end(), -7.0f);
    std::fill(b.begin(), b.end(), -7.0f);
    EXPECT_EQ(points_xyz(a.data(), len, d.data(), *rays),
              points_xyz_ref(b.data(), len, d.data(), w, h, ld));
    expect_same_bits(a, b, "pinhole");

    for (const qz_cmap_t *map : {static_cast<const qz_cmap_t *>(nullptr),
                                 static_cast<const qz_cmap_t *>(&cmap)}) {
      std::vector<float> e(4 * n), f(4 * n);
      pcl_xyzd(e.data(), d.data(), w, h, lf, map);
      pcl_xyzd_ref(f.data(), d.data(), w, h, lf, map);
      expect_same_bits(e, f, map != nullptr ? "xyzd pseudo" : "xyzd");
    }
    std::vector<float> g(4 * n), k(4 * n);
    pcl_xyzi(g.data(), d.data(), colours.data(), w, h, lf);
    pcl_xyzi_ref(k.data(), d.data(), colours.data(), w, h, lf);
    expect_same_bits(g, k, "xyzi");
    if (HasFailure()) return;
  }
  qz_cmap_uninit(&cmap);
}

// ---- Through the public functions, on an open camera --------------------------------------

// A decoder of the tests' own: pixel i of mode m is 1000 * m + i; it honours dst_bytes and
// reports the bytes written, as every family does.
int32_t counting_decode(tovix_drv_t *, void *dst, uint32_t dst_bytes, uint32_t mode,
                        const uint8_t *, uint32_t, const tovix_frame_info_t *info) {
  const uint64_t n = std::min<uint64_t>(uint64_t(info->width) * info->height, dst_bytes / 2);
  for (uint64_t i = 0; i < n; ++i) {
    const uint16_t v = uint16_t(1000 * mode + i);
    std::memcpy(static_cast<uint8_t *>(dst) + 2 * i, &v, 2);
  }
  return int32_t(2 * n);
}

int32_t failing_decode(tovix_drv_t *, void *, uint32_t, uint32_t, const uint8_t *, uint32_t,
                       const tovix_frame_info_t *) {
  return -1;
}

class FrameProductsTest : public fake::OpenCameraTest {
 protected:
  FrameProductsTest() : OpenCameraTest("frame_products", 61) {}

  tovix_frame_info_t info(uint32_t w, uint32_t h, uint32_t frame_size) {
    tovix_frame_info_t fi{};
    fi.width = w;
    fi.height = h;
    fi.frame_size = frame_size;
    fi.pixel_bytes = 4;
    return fi;
  }
};

// The TI stub decodes (gray, distance) word pairs: the products give millimetres, metres as
// millimetres x 0.001f, and gray as the 12-bit amplitude.
TEST_F(FrameProductsTest, ImagesFromTheTiStub) {
  dev_.ctx->drv->ops = &veriviri::g_ti_drv_ops;
  const uint32_t w = 320, h = 240, n = w * h;
  std::vector<uint8_t> raw(4 * n);
  std::vector<uint16_t> want_mm(n), want_gray(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint16_t gray = uint16_t(i % 4096), phase = uint16_t((i * 7) % 4096);
    fake::store_le16(&raw[4 * i], gray | 0xF000);  // bits above 12 are not part of the value
    fake::store_le16(&raw[4 * i + 2], phase);
    want_gray[i] = gray;
    want_mm[i] = uint16_t(std::lround(phase / 4096.0 * 3.122838020324707 * 1000.0));
  }
  const tovix_frame_info_t fi = info(w, h, 4 * n);
  std::vector<uint16_t> u16(n);
  ASSERT_EQ(tovix_frame_get_dist_u16(&dev_, u16.data(), int(n), raw.data(), int(raw.size()), &fi),
            int(n));
  EXPECT_EQ(u16, want_mm);
  ASSERT_EQ(tovix_frame_get_gray_u16(&dev_, u16.data(), int(n), raw.data(), int(raw.size()), &fi),
            int(n));
  EXPECT_EQ(u16, want_gray);
  std::vector<float> f32(n);
  ASSERT_EQ(tovix_frame_get_distance(&dev_, f32.data(), int(n), raw.data(), int(raw.size()), &fi),
            int(n));
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(f32[i], float(want_mm[i]) * 0.001f) << i;
  ASSERT_EQ(tovix_frame_get_gray(&dev_, f32.data(), int(n), raw.data(), int(raw.size()), &fi),
            int(n));
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(f32[i], float(want_gray[i])) << i;
  // The stub has no raw distance.
  EXPECT_EQ(tovix_frame_get_dist_raw(&dev_, u16.data(), int(n), raw.data(), int(raw.size()), &fi),
            0);
}

// Each function asks for its decode mode; the float images are widened in place from the upper
// half of the buffer, whatever its length (odd ones included), without touching what lies
// beyond the image.
TEST_F(FrameProductsTest, DecodeModesAndInPlaceWidening) {
  ops_.frame_decode = counting_decode;
  const uint32_t w = 7, h = 5, n = w * h;
  const tovix_frame_info_t fi = info(w, h, 64);
  const uint8_t raw[64] = {};
  std::vector<uint16_t> u16(n + 3, 0xEEEE);
  EXPECT_EQ(tovix_frame_get_dist_raw(&dev_, u16.data(), int(n), raw, 64, &fi), int(n));
  EXPECT_EQ(u16[0], 0);
  EXPECT_EQ(u16[n - 1], n - 1);
  EXPECT_EQ(u16[n], 0xEEEE);
  EXPECT_EQ(tovix_frame_get_dist_u16(&dev_, u16.data(), int(n), raw, 64, &fi), int(n));
  EXPECT_EQ(u16[1], 1001);
  EXPECT_EQ(tovix_frame_get_gray_u16(&dev_, u16.data(), int(n), raw, 64, &fi), int(n));
  EXPECT_EQ(u16[1], 2001);

  using F32Fn = int (*)(tovix_dev_t *, float *, int, const void *, int, const tovix_frame_info_t *);
  const struct {
    F32Fn fn;
    float base, scale;
  } kinds[] = {{tovix_frame_get_dist_f32, 1000, 0.001f},
               {tovix_frame_get_distance, 1000, 0.001f},
               {tovix_frame_get_gray_f32, 2000, 1.0f},
               {tovix_frame_get_gray, 2000, 1.0f}};
  for (const auto &k : kinds) {
    for (uint32_t len : {n, n + 1, n + 2, 3 * n + 1}) {
      std::vector<float> f(len + 1, -1.0f);
      ASSERT_EQ(k.fn(&dev_, f.data(), int(len), raw, 64, &fi), int(n)) << len;
      for (uint32_t i = 0; i < n; ++i) {
        ASSERT_EQ(f[i], float(uint16_t(k.base + i)) * k.scale) << len << " px " << i;
      }
      EXPECT_EQ(f[len], -1.0f);  // past the buffer
    }
  }
}

// Defined refusals, each with its message.
TEST_F(FrameProductsTest, ImageRefusals) {
  ops_.frame_decode = counting_decode;
  const tovix_frame_info_t fi = info(4, 3, 48);
  std::vector<uint8_t> raw(48);
  std::vector<uint16_t> u16(12);
  std::vector<float> f32(12);

  EXPECT_EQ(tovix_frame_get_dist_u16(&dev_, u16.data(), 11, raw.data(), 48, &fi), 0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_dist_u16] wrong dst_len: 11 (wxh=4x3)"));
  EXPECT_EQ(tovix_frame_get_distance(&dev_, f32.data(), -1, raw.data(), 48, &fi), 0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_dist_f32] wrong dst_len: -1 (wxh=4x3)"));
  EXPECT_EQ(tovix_frame_get_gray_u16(&dev_, u16.data(), 12, raw.data(), 47, &fi), 0);
  EXPECT_TRUE(log_.has("[_tovix_frame_get_u16] raw frame length too small: datalen=47, frlen=48"));

  // Frame information without pixels, or with more than any buffer holds.
  const tovix_frame_info_t empty = info(0, 3, 48), huge = info(65536, 65536, 48),
                           widest = info(0xFFFFFFFFu, 0xFFFFFFFFu, 48);
  EXPECT_EQ(tovix_frame_get_dist_u16(&dev_, u16.data(), 12, raw.data(), 48, &empty), 0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_dist_u16] wrong frame size: 0x3"));
  EXPECT_EQ(tovix_frame_get_gray_f32(&dev_, f32.data(), 0x7FFFFFFF, raw.data(), 48, &huge), 0);
  EXPECT_EQ(tovix_frame_get_gray_f32(&dev_, f32.data(), 0x7FFFFFFF, raw.data(), 48, &widest), 0);
  EXPECT_EQ(log_.count("[tovix_frame_get_gray_f32] wrong dst_len: 2147483647"), 2u);

  // Missing buffers or information.
  EXPECT_EQ(tovix_frame_get_dist_u16(&dev_, nullptr, 12, raw.data(), 48, &fi), 0);
  EXPECT_EQ(tovix_frame_get_dist_u16(&dev_, u16.data(), 12, nullptr, 48, &fi), 0);
  EXPECT_EQ(tovix_frame_get_dist_u16(&dev_, u16.data(), 12, raw.data(), 48, nullptr), 0);

  // A failed decode.
  ops_.frame_decode = failing_decode;
  EXPECT_EQ(tovix_frame_get_gray(&dev_, f32.data(), 12, raw.data(), 48, &fi), 0);
  EXPECT_TRUE(log_.has("[_tovix_frame_get_u16] raw frame decode to 2 failed: -1"));

  // A device that is not open, or no device.
  tovix_dev_t closed{};
  EXPECT_EQ(tovix_frame_get_dist_u16(&closed, u16.data(), 12, raw.data(), 48, &fi), 0);
  EXPECT_EQ(tovix_frame_get_dist_u16(nullptr, u16.data(), 12, raw.data(), 48, &fi), 0);
  EXPECT_TRUE(log_.has("[_tovix_frame_get_u16] Wrong params"));
}

// A driver that reports more bytes than it may write is held to the buffer.
TEST_F(FrameProductsTest, OverstatedDecodeResultStaysInsideTheBuffer) {
  ops_.frame_decode = [](tovix_drv_t *, void *, uint32_t dst_bytes, uint32_t, const uint8_t *,
                         uint32_t, const tovix_frame_info_t *) {
    return int32_t(dst_bytes + 1001);
  };
  const tovix_frame_info_t fi = info(4, 3, 0);
  std::vector<float> f32(13, -1.0f);
  EXPECT_EQ(tovix_frame_get_dist_f32(&dev_, f32.data(), 12, f32.data(), 0, &fi), 12);
  EXPECT_EQ(f32[12], -1.0f);
}

// The clouds through their public functions, against the references, with the caller's lens and
// the driver's.
TEST_F(FrameProductsTest, CloudsThroughTheApi) {
  const int w = 5, h = 3, n = w * h;
  std::mt19937 rng(3);
  const std::vector<float> d = random_distances(rng, n);
  const tovix_lens_param_f32_t lens{2.0f, 1.0f, 3.0f, 4.0f, {0, 0, 0, 0, 0}};

  std::vector<float> got(3 * n), want(3 * n);
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, got.data(), 3 * n, d.data(), n, w, h, &lens), n);
  pcl_xyz_ref(want.data(), 3 * n, d.data(), w, h, LensD{2.0, 1.0, 3.0, 4.0});
  expect_same_bits(got, want, "pcl");
  // One float short: one point fewer.
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, got.data(), 3 * n - 1, d.data(), n, w, h, &lens), n - 1);

  EXPECT_EQ(tovix_frame_get_points(&dev_, got.data(), 3 * n, d.data(), n, w, h, &lens), n);
  points_xyz_ref(want.data(), 3 * n, d.data(), w, h, LensD{2.0, 1.0, 3.0, 4.0});
  expect_same_bits(got, want, "points");
  EXPECT_EQ(tovix_frame_get_points(&dev_, got.data(), 3 * n - 1, d.data(), n, w, h, &lens), n - 1);

  // Without a lens the driver's, scaled to the image, narrowed to float for the four-value
  // clouds.
  fake::g_drv_log.lens = tovix_lens_param_t{2.5, 1.5, 30.0, 40.0, {0, 0, 0, 0, 0}, 5, 3};
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, got.data(), 3 * n, d.data(), n, w, h, nullptr), n);
  pcl_xyz_ref(want.data(), 3 * n, d.data(), w, h, LensD{2.5, 1.5, 30.0, 40.0});
  expect_same_bits(got, want, "pcl, driver lens");
  EXPECT_EQ(fake::g_drv_log.take().back(), "lens 5x3");
  EXPECT_EQ(tovix_frame_get_points(&dev_, got.data(), 3 * n, d.data(), n, w, h, nullptr), n);
  points_xyz_ref(want.data(), 3 * n, d.data(), w, h, LensD{2.5, 1.5, 30.0, 40.0});
  expect_same_bits(got, want, "points, driver lens");

  const LensF lf{2.5f, 1.5f, 1.0f / 30.0f, 1.0f / 40.0f};
  std::vector<float> got4(4 * n), want4(4 * n);
  EXPECT_EQ(tovix_frame_get_pcl_xyzd(&dev_, got4.data(), 4 * n, d.data(), n, w, h, false, nullptr),
            n);
  pcl_xyzd_ref(want4.data(), d.data(), w, h, lf, nullptr);
  expect_same_bits(got4, want4, "xyzd");
  EXPECT_EQ(tovix_frame_get_pcl_xyzd(&dev_, got4.data(), 4 * n, d.data(), n, w, h, true, nullptr),
            n);
  pcl_xyzd_ref(want4.data(), d.data(), w, h, lf, veriviri::shared_cmap());
  expect_same_bits(got4, want4, "xyzd pseudo");
}

// The device keeps the ray table of the latest lens and size and makes a new one when either
// changes; every cloud matches the reference whichever table it used.
TEST_F(FrameProductsTest, PinholeRaysKeptPerLensAndSize) {
  std::mt19937 rng(9);
  const std::vector<float> d = random_distances(rng, 8 * 6);
  std::vector<float> got(3 * 8 * 6), want(3 * 8 * 6);
  const tovix_lens_param_f32_t a{3.5f, 2.5f, 9.0f, 8.0f, {0, 0, 0, 0, 0}};
  const tovix_lens_param_f32_t b{3.5f, 2.5f, 9.0f, 8.5f, {0, 0, 0, 0, 0}};
  const struct {
    const tovix_lens_param_f32_t *lens;
    int w, h;
    bool same_table;  // as the call before
  } calls[] = {{&a, 8, 6, false}, {&a, 8, 6, true}, {&b, 8, 6, false},
               {&b, 6, 8, false}, {&b, 6, 8, true}, {&a, 8, 6, false}};
  const veriviri::products::RayTable *before = nullptr;
  for (const auto &call : calls) {
    const int n = call.w * call.h;
    ASSERT_EQ(tovix_frame_get_points(&dev_, got.data(), 3 * n, d.data(), n, call.w, call.h,
                                     call.lens),
              n);
    points_xyz_ref(want.data(), 3 * n, d.data(), call.w, call.h,
                   LensD{call.lens->cx, call.lens->cy, call.lens->fx, call.lens->fy});
    expect_same_bits(got, want, std::to_string(call.w) + "x" + std::to_string(call.h));
    const veriviri::products::RayTable *now = dev_.ctx->rays.get();
    EXPECT_EQ(now == before, call.same_table);
    before = now;
  }
}

// The fourth values: distance (a zero distance still gives z = fsqrt(0)), the colour of 0 for a
// distance cut at 60 m, gray levels with the automatic brightness.
TEST_F(FrameProductsTest, FourthValues) {
  const tovix_lens_param_f32_t lens{0.0f, 0.0f, 1.0f, 1.0f, {0, 0, 0, 0, 0}};
  const float d[4] = {0.0f, 61.0f, 1.0f, 2.0f};
  float p[16];
  ASSERT_EQ(tovix_frame_get_pcl_xyzd(&dev_, p, 16, d, 4, 4, 1, false, &lens), 4);
  EXPECT_EQ(p[2], 2.032690695950509e-20f);
  EXPECT_EQ(p[3], 0.0f);
  EXPECT_EQ(p[7], 61.0f);
  ASSERT_EQ(tovix_frame_get_pcl_xyzd(&dev_, p, 16, d, 4, 4, 1, true, &lens), 4);
  EXPECT_EQ(p[4], 0.0f);  // x and y of the cut distance
  EXPECT_EQ(p[5], 0.0f);
  EXPECT_EQ(p[7], float(qz_cmap_get_color(veriviri::shared_cmap(), 0)));
  EXPECT_EQ(p[11], float(qz_cmap_get_color(veriviri::shared_cmap(), 1000)));
  EXPECT_NE(p[11], 0.0f);

  // Brightness 640 with a mean gray of 100: divisor 100, gray 50 gives 64, gray 300 gives 255;
  // values of 32768 and more stay out of the mean.
  const float gray[5] = {50, 300, 0, 50, 40000};
  float q[20];
  const float e[5] = {4, 4, 4, 4, 4};
  ASSERT_EQ(tovix_frame_get_pcl_xyzi(&dev_, q, 20, e, 5, gray, 5, 5, 1, 640, &lens), 5);
  EXPECT_EQ(q[3], float(0x404040));
  EXPECT_EQ(q[7], float(0xFFFFFF));
  EXPECT_EQ(q[11], 0.0f);
  EXPECT_EQ(q[15], float(0x404040));
  EXPECT_EQ(q[19], float(0xFFFFFF));
  // A mean of 100.5 against t = 100 (brightness 740): divisor 1.
  const float gray2[2] = {100, 101};
  ASSERT_EQ(tovix_frame_get_pcl_xyzi(&dev_, q, 8, e, 2, gray2, 2, 2, 1, 740, &lens), 2);
  EXPECT_EQ(q[3], float(0xFFFFFF));
  // Pixels beyond gray_len are black; no valid gray at all makes every colour 0.
  ASSERT_EQ(tovix_frame_get_pcl_xyzi(&dev_, q, 20, e, 5, gray, 1, 5, 1, 640, &lens), 5);
  EXPECT_EQ(q[3], float(0x808080));  // mean 50: 50 * 128 / 50
  EXPECT_EQ(q[7], 0.0f);
  const float invalid[2] = {40000, 50000};
  ASSERT_EQ(tovix_frame_get_pcl_xyzi(&dev_, q, 8, e, 2, invalid, 2, 2, 1, 640, &lens), 2);
  EXPECT_EQ(q[3], 0.0f);
  EXPECT_EQ(q[7], 0.0f);
  ASSERT_EQ(tovix_frame_get_pcl_xyzi(&dev_, q, 8, e, 2, nullptr, 0, 2, 1, 640, &lens), 2);
  EXPECT_EQ(q[3], 0.0f);
}

TEST_F(FrameProductsTest, CloudRefusals) {
  const int w = 4, h = 2, n = w * h;
  std::vector<float> d(n, 1.0f), gray(n, 10.0f), p(4 * n);
  const tovix_lens_param_f32_t lens{2.0f, 1.0f, 3.0f, 4.0f, {0, 0, 0, 0, 0}};

  // A distance buffer shorter than the image.
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, p.data(), 3 * n, d.data(), n - 1, w, h, &lens), 0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_pcl] Distance buffer too small: only 7 floats, needs 8"));
  EXPECT_EQ(tovix_frame_get_pcl_xyzd(&dev_, p.data(), 4 * n, d.data(), n - 1, w, h, false, &lens),
            0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_pcl_xyzd] Distance buffer too small"));
  EXPECT_EQ(tovix_frame_get_pcl_xyzi(&dev_, p.data(), 4 * n, d.data(), n - 1, gray.data(), n, w, h,
                                     640, &lens),
            0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_pcl_xyzi] Distance buffer too small"));

  // Too short an output for the four-value clouds.
  EXPECT_EQ(tovix_frame_get_pcl_xyzd(&dev_, p.data(), 4 * n - 1, d.data(), n, w, h, true, &lens),
            0);
  EXPECT_TRUE(log_.has(
      "[tovix_frame_get_pcl_xyzd] Pcl output buffer too small: only 31 floats, needs 32 floats"));
  EXPECT_EQ(tovix_frame_get_pcl_xyzi(&dev_, p.data(), 4 * n - 1, d.data(), n, gray.data(), n, w,
                                     h, 640, &lens),
            0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_pcl_xyzi] Pcl output buffer too small"));

  // Missing buffers and negative sizes.
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, nullptr, 3 * n, d.data(), n, w, h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, p.data(), 3 * n, nullptr, n, w, h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, p.data(), 3 * n, d.data(), n, -w, -h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_pcl_xyzi(&dev_, p.data(), 4 * n, d.data(), n, nullptr, n, w, h, 640,
                                     &lens),
            0);

  // A driver without lens parameters, or with none for this size.
  ops_.lens_param_get = nullptr;
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, p.data(), 3 * n, d.data(), n, w, h, nullptr), 0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_pcl] Cannot generate PCL: no lens parameter in driver."));
  EXPECT_EQ(tovix_frame_get_pcl_xyzi(&dev_, p.data(), 4 * n, d.data(), n, gray.data(), n, w, h,
                                     640, nullptr),
            0);
  EXPECT_TRUE(
      log_.has("[tovix_frame_get_pcl_xyzi] Cannot generate PCL: no lens parameter in driver."));
  ops_.lens_param_get = [](tovix_drv_t *, tovix_lens_param_t *, int32_t, int32_t) {
    return false;
  };
  EXPECT_EQ(tovix_frame_get_pcl(&dev_, p.data(), 3 * n, d.data(), n, w, h, nullptr), 0);
  EXPECT_EQ(tovix_frame_get_pcl_xyzd(&dev_, p.data(), 4 * n, d.data(), n, w, h, false, nullptr),
            0);
  EXPECT_TRUE(
      log_.has("[tovix_frame_get_pcl_xyzd] Cannot generate PCL: no lens parameter in driver."));

  // The pinhole cloud refuses what the others refuse, and lenses whose rays are not finite
  // or do not point forwards.
  ops_.lens_param_get = nullptr;
  EXPECT_EQ(tovix_frame_get_points(&dev_, p.data(), 3 * n, d.data(), n - 1, w, h, &lens), 0);
  EXPECT_TRUE(log_.has("[tovix_frame_get_points] Distance buffer too small"));
  EXPECT_EQ(tovix_frame_get_points(&dev_, nullptr, 3 * n, d.data(), n, w, h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_points(&dev_, p.data(), 3 * n, nullptr, n, w, h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_points(&dev_, p.data(), 3 * n, d.data(), n, w, -h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_points(&dev_, p.data(), 3 * n, d.data(), n, w, h, nullptr), 0);
  EXPECT_TRUE(
      log_.has("[tovix_frame_get_points] Cannot generate PCL: no lens parameter in driver."));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const tovix_lens_param_f32_t bad[] = {{2, 1, 0, 4, {}},    {2, 1, 3, -4, {}},
                                        {nan, 1, 3, 4, {}},  {2, 1, INFINITY, 4, {}},
                                        {2, -INFINITY, 3, 4, {}}, {2, 1, 3, nan, {}}};
  for (const tovix_lens_param_f32_t &l : bad) {
    EXPECT_EQ(tovix_frame_get_points(&dev_, p.data(), 3 * n, d.data(), n, w, h, &l), 0);
  }
  EXPECT_EQ(log_.count("[tovix_frame_get_points] Wrong lens: "), std::size(bad));
  EXPECT_TRUE(log_.has("[tovix_frame_get_points] Wrong lens: cx 2, cy 1, fx 0, fy 4"));
  // Nothing to write: no points, no table.
  EXPECT_EQ(tovix_frame_get_points(&dev_, p.data(), 2, d.data(), n, w, h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_points(&dev_, p.data(), 3 * n, d.data(), n, 0, h, &lens), 0);
  EXPECT_EQ(dev_.ctx->rays, nullptr);

  // No device, or one that is not open.
  EXPECT_EQ(tovix_frame_get_pcl(nullptr, p.data(), 3 * n, d.data(), n, w, h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_points(nullptr, p.data(), 3 * n, d.data(), n, w, h, &lens), 0);
  tovix_dev_t closed{};
  EXPECT_EQ(tovix_frame_get_pcl(&closed, p.data(), 3 * n, d.data(), n, w, h, &lens), 0);
  EXPECT_EQ(tovix_frame_get_pcl_xyzd(&closed, p.data(), 4 * n, d.data(), n, w, h, true, &lens), 0);
  EXPECT_EQ(tovix_frame_get_pcl_xyzi(&closed, p.data(), 4 * n, d.data(), n, gray.data(), n, w, h,
                                     640, &lens),
            0);
  EXPECT_EQ(tovix_frame_get_points(&closed, p.data(), 3 * n, d.data(), n, w, h, &lens), 0);
  EXPECT_EQ(log_.count("Device handler Is NULL!"), 4u);
}

}  // namespace
