// IMX recordings of the sample generator, end to end through the public interface: opened by
// URI (the replay extracts the embedded calibration; the IMX driver mounts it and takes the
// lens of its header), captured and decoded, single and dual frequency, against the scene.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "capture/fake_camera.h"
#include "samplegen.h"
#include "support/test_util.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/frame.h"

namespace {

using veriviri::test::temp_path;

constexpr uint32_t kFrames = 2;

class ImxE2eTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(tovix_path_cfg(prefix_.c_str()), 0); }
  void TearDown() override {
    char calib[64];
    std::snprintf(calib, sizeof(calib), "tovix_param_%u.bin", samplegen_param_id());
    std::remove((prefix_ + calib).c_str());
    std::remove(path_.c_str());
    rmdir(prefix_.c_str());
    tovix_path_cfg("");
  }
  fake::TestLog log_{"e2e_imx"};
  const std::string prefix_ = temp_path("e2e_imx_prefix/");
  const std::string path_ = temp_path("e2e_imx.oni");
};

// Calibrated distances within a few millimetres of the truth away from edges, gray close to
// the amplitude, and point clouds through the calibration file's lens.
TEST_P(ImxE2eTest, RecordingDecodesToTheScene) {
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  cfg.frames = kFrames;
  cfg.imx = 1;
  cfg.dual = GetParam();
  samplegen_geometry_t geo;
  ASSERT_EQ(samplegen_geometry(&cfg, &geo), SAMPLEGEN_OK);
  ASSERT_EQ(samplegen_write(path_.c_str(), &cfg), SAMPLEGEN_OK);
  tovix_dev_t *d = tovix_dev_open_by_uri(("file://" + path_).c_str());
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->product, SAMPLEGEN_IMX_PRODUCT);
  ASSERT_TRUE(tovix_cap_start(d));
  const int n = int(geo.width * geo.height);
  std::vector<uint8_t> raw(geo.frame_bytes);
  std::vector<uint16_t> dist(n), gray(n), truth(n), amp(n);
  std::vector<uint8_t> mixed(n);
  std::vector<float> xyz(3 * size_t(n));
  double sum = 0, worst = 0;
  size_t compared = 0, far = 0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    tovix_frame_info_t info{};
    ASSERT_EQ(tovix_cap_get_frames(d, 1, raw.data(), uint32_t(raw.size()), &info), 1);
    ASSERT_EQ(info.width, geo.width);
    ASSERT_EQ(tovix_frame_get_dist_u16(d, dist.data(), n, raw.data(), int(raw.size()), &info), n);
    ASSERT_EQ(tovix_frame_get_gray_u16(d, gray.data(), n, raw.data(), int(raw.size()), &info), n);
    ASSERT_EQ(samplegen_truth(&cfg, i, truth.data(), amp.data(), mixed.data()), SAMPLEGEN_OK);
    for (int p = 0; p < n; ++p) {
      // Edges mix surfaces; the flying-pixel filter (on by default) clears their neighbours.
      if (mixed[p] != 0 || dist[p] >= 32768 || dist[p] == 0) continue;
      const double e = std::fabs(double(dist[p]) - truth[p]);
      sum += e;
      worst = std::max(worst, e);
      far += e > 20;
      ++compared;
    }
    EXPECT_NEAR(gray[n / 2 + int(geo.width) / 2], amp[n / 2 + int(geo.width) / 2],
                0.05 * amp[n / 2 + int(geo.width) / 2] + 2);
  }
  ASSERT_GT(compared, size_t(n));
  const double mean = sum / double(compared);
  std::printf("IMX recording (%s): mean error %.2f mm, worst %.0f mm, %.4f%% beyond 20 mm\n",
              GetParam() ? "dual 60/15 MHz" : "20 MHz", mean, worst,
              100.0 * double(far) / double(compared));
  EXPECT_LT(mean, 3.0);
  EXPECT_LT(double(far) / double(compared), 0.001);
  // The lens of the calibration file's header gives the clouds.
  std::vector<float> dm(n);
  for (int p = 0; p < n; ++p) dm[p] = float(truth[p]) / 1000.0f;
  ASSERT_EQ(tovix_frame_get_points(d, xyz.data(), 3 * n, dm.data(), n, int(geo.width),
                                   int(geo.height), nullptr),
            n);
  double exact[3];
  const int p = 100 * int(geo.width) + 500;
  samplegen_point_for(&cfg, 500, 100, truth[p], exact);
  EXPECT_NEAR(xyz[3 * p + 2], exact[2], 1e-3);
  EXPECT_NEAR(xyz[3 * p], exact[0], 1e-3);
  tovix_cap_stop(d);
  tovix_dev_close(d);
}

INSTANTIATE_TEST_SUITE_P(SingleAndDual, ImxE2eTest, ::testing::Values(0, 1));

}  // namespace
