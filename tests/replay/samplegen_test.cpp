// The sample generator: deterministic output, and raw frames that decode to its ground truth.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "samplegen.h"
#include "support/test_util.h"
#include "vsensor.h"

namespace {

using veriviri::test::read_file;
using veriviri::test::temp_path;

constexpr uint32_t W = SAMPLEGEN_WIDTH;
constexpr uint32_t H = SAMPLEGEN_HEIGHT;

TEST(SampleGen, SameConfigurationSameBytesOtherSeedOtherScene) {
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  cfg.frames = 2;
  const std::string a = temp_path("sg_a.oni"), b = temp_path("sg_b.oni");
  ASSERT_EQ(samplegen_write(a.c_str(), &cfg), SAMPLEGEN_OK);
  ASSERT_EQ(samplegen_write(b.c_str(), &cfg), SAMPLEGEN_OK);
  const std::string first = read_file(a);
  EXPECT_GT(first.size(), size_t{2} * SAMPLEGEN_FRAME_BYTES);
  EXPECT_TRUE(first == read_file(b));
  cfg.seed = 2;
  ASSERT_EQ(samplegen_write(b.c_str(), &cfg), SAMPLEGEN_OK);
  EXPECT_FALSE(first == read_file(b));
  // Without the calibration file: no calibration records, the same frames, and one frame
  // stays under 1 MB.
  cfg.seed = 1;
  cfg.no_calib = 1;
  ASSERT_EQ(samplegen_write(b.c_str(), &cfg), SAMPLEGEN_OK);
  const std::string bare = read_file(b);
  EXPECT_NE(first.find("QZ_FILEDATA_CALIB"), std::string::npos);
  EXPECT_EQ(bare.find("QZ_FILENAME_CALIB"), std::string::npos);
  EXPECT_EQ(bare.find("QZ_FILEDATA_CALIB"), std::string::npos);
  std::string raw(SAMPLEGEN_FRAME_BYTES, '\0');
  ASSERT_EQ(samplegen_raw_frame(&cfg, 1, nullptr, &raw[0], raw.size()), SAMPLEGEN_OK);
  EXPECT_NE(bare.find(raw), std::string::npos);
  cfg.frames = 1;
  ASSERT_EQ(samplegen_write(b.c_str(), &cfg), SAMPLEGEN_OK);
  EXPECT_LT(read_file(b).size(), size_t{1} << 20);
  std::remove(a.c_str());
  std::remove(b.c_str());
}

TEST(SampleGen, RefusesBadArgumentsAndTheMissingFamily) {
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  const std::string out = temp_path("sg_bad.oni");
  EXPECT_EQ(samplegen_write(nullptr, &cfg), SAMPLEGEN_ERR_ARG);
  EXPECT_EQ(samplegen_write(out.c_str(), nullptr), SAMPLEGEN_ERR_ARG);
  cfg.frames = 0;
  EXPECT_EQ(samplegen_write(out.c_str(), &cfg), SAMPLEGEN_ERR_ARG);
  samplegen_config_init(&cfg);
  cfg.dual = 1;  // dual frequency is an IMX camera's
  EXPECT_EQ(samplegen_write(out.c_str(), &cfg), SAMPLEGEN_ERR_ARG);
  cfg.dual = 0;
  EXPECT_EQ(samplegen_write("/nonexistent-dir/x.oni", &cfg), SAMPLEGEN_ERR_WRITE);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

// Decodes the four-sample frame the textbook way (I = D2 - D0, Q = D3 - D1) and checks it
// against the truth: distance after the calibration offsets, amplitude, and flying pixels only
// where the truth marks mixed pixels.
TEST(SampleGen, RawFramesDecodeToTheGroundTruth) {
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  std::vector<float> offset(W * H);
  ASSERT_EQ(samplegen_calib_offsets(offset.data()), SAMPLEGEN_OK);
  const double range = vs_range_mm(SAMPLEGEN_MOD_FREQ_HZ);
  for (uint32_t index : {0u, 17u}) {
    SCOPED_TRACE(index);
    std::vector<uint16_t> dist(W * H), amp(W * H), raw(W * H * 4);
    std::vector<uint8_t> mixed(W * H);
    ASSERT_EQ(samplegen_truth(&cfg, index, dist.data(), amp.data(), mixed.data()), SAMPLEGEN_OK);
    ASSERT_EQ(samplegen_raw_frame(&cfg, index, nullptr, raw.data(), SAMPLEGEN_FRAME_BYTES),
              SAMPLEGEN_OK);
    size_t n_mixed = 0, far_off_mixed = 0, checked = 0;
    double worst = 0.0, worst_amp = 0.0, uncalibrated_worst = 0.0;
    for (uint32_t s = 0; s < H; ++s) {
      const uint32_t y = vs_image_row(s, H);
      for (uint32_t x = 0; x < W; ++x) {
        const size_t k = size_t{s} * W + x, i = size_t{y} * W + x;
        const double I = double(raw[2 * W * H + k]) - raw[k];
        const double Q = double(raw[3 * W * H + k]) - raw[W * H + k];
        const double phase = (std::atan2(Q, I) + M_PI) / (2 * M_PI);
        const double measured = phase * range;
        const double d = measured + offset[i];
        if (mixed[i]) {
          ++n_mixed;
          // A flying pixel: far from every neighbour above, below, left and right.
          bool flies = x > 0 && x + 1 < W && y > 0 && y + 1 < H;
          for (const size_t j : {i - 1, i + 1, i - W, i + W}) {
            flies = flies && std::abs(int(dist[i]) - int(dist[j])) > 50;
          }
          if (flies) ++far_off_mixed;
        }
        ++checked;
        // Samples are whole numbers: the phase carries about 0.7 / amplitude rad of rounding.
        worst = std::max(worst, std::fabs(d - dist[i]) - 1500.0 / amp[i]);
        uncalibrated_worst = std::max(uncalibrated_worst, std::fabs(measured - dist[i]));
        const double a = std::sqrt(I * I + Q * Q) / 2;
        worst_amp = std::max(worst_amp, std::fabs(a - amp[i]) / amp[i]);
      }
    }
    EXPECT_GT(checked, size_t{W * H * 9 / 10});
    EXPECT_LT(worst, 2.0);
    EXPECT_LT(worst_amp, 0.05);
    EXPECT_GT(uncalibrated_worst, 20.0);  // the calibration file matters
    // Edges exist and some of them fly.
    EXPECT_GT(n_mixed, size_t{200});
    EXPECT_GT(far_off_mixed, size_t{20});
  }
}

}  // namespace
