// EPC calibration on an opened camera: the file found under a long data directory, and the
// calibration table and bilateral state following region-of-interest changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "drv/epc/epc_calib.h"
#include "epc_test_support.h"
#include "veriviri/filters.h"

namespace {

using epctest::EpcCamera;
using epctest::Scene;

constexpr uint32_t kFreq = 20000000;

// The parameter file id of the fake camera: serial word 0 ^ (chip id | wafer id << 16).
constexpr uint32_t kParamId = 1u ^ (3u | 2u << 16);

// A data directory whose path is longer than 64 characters, with a type 3 calibration file of
// a camera with per-pixel non-uniformity.
class EpcCalibDeviceTest : public ::testing::Test {
 protected:
  EpcCalibDeviceTest() : log_("epc_calib_device_test") {
    dir_ = ::testing::TempDir() + "veriviri_data_directory_of_a_camera_" +
           std::to_string(getpid()) + "_with_a_long_name/";
    mkdir(dir_.c_str(), 0755);
    tovix_path_cfg(dir_.c_str());
    vs_model_init(&model_);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ds(-0.004f, 0.004f), dof(-30.0f, 30.0f);
    scale_.resize(320 * 240);
    offset_.resize(320 * 240);
    for (float &s : scale_) s = 1.0f + ds(rng);
    for (float &o : offset_) o = dof(rng);
    model_.scale = scale_.data();
    model_.offset_mm = offset_.data();
    vs_calib_block_t blk;
    vs_calib_block_init(&blk, kFreq);
    blk.type = 3;
    blk.model = &model_;
    vs_calib_file_t f{};
    f.version = 150;
    f.timestamp = 1700000000;
    f.blocks = &blk;
    f.block_count = 1;
    path_ = dir_ + "tovix_param_" + std::to_string(kParamId) + ".bin";
    EXPECT_EQ(vs_calib_write(&f, path_.c_str()), 0);
  }
  ~EpcCalibDeviceTest() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
    tovix_path_cfg("");
  }

  // Decodes the distance of a frame of a flat w x h scene at 1800 mm through the model (its
  // per-pixel offsets of up to 30 mm show where the calibration is missing).
  std::vector<uint16_t> decode(EpcCamera &cam, uint32_t w, uint32_t h, Scene *scene) {
    *scene = Scene(w, h, 1800, 700);
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, kFreq);
    tovix_frame_info_t info{};
    const auto raw = cam.render(cfg, scene->view(), &info, &model_);
    return cam.decode(TOVIX_DRV_MODE_DIST, raw, info);
  }

  fake::TestLog log_;
  std::string dir_, path_;
  vs_model_t model_{};
  std::vector<float> scale_, offset_;
};

// Largest error against the scene away from the border (hole filling and the median touch it).
double worst_error(const std::vector<uint16_t> &d, const Scene &s) {
  double worst = 0;
  for (uint32_t y = 4; y + 4 < s.h; ++y) {
    for (uint32_t x = 4; x + 4 < s.w; ++x) {
      worst = std::max(worst, std::abs(double(d[y * s.w + x]) - s.dist[y * s.w + x]));
    }
  }
  return worst;
}

bool set_roi(EpcCamera &cam, uint16_t first_row, uint16_t last_row, uint16_t first_col,
             uint16_t last_col, uint8_t binning) {
  tovix_param_item_t item{};
  item.item_id = PARAM_ROI;
  item.val_len = 13;
  const uint16_t v[4] = {first_row, last_row, first_col, last_col};
  std::memcpy(item.val, v, sizeof(v));
  item.val[8] = binning;
  return tovix_param_batch_set(cam.dev(), &item, 1);
}

TEST_F(EpcCalibDeviceTest, LongDataDirectoryIsCalibrated) {
  ASSERT_GT(path_.size(), 64u);
  EpcCamera cam(1);
  EXPECT_EQ(cam.priv()->param_file_found, 1);
  EXPECT_EQ(cam.priv()->mod_freq, kFreq);
  EXPECT_EQ(cam.priv()->pix_calib, 1);
  EXPECT_TRUE(veriviri::epc_calib_mounted(cam.priv()));
  Scene s(1, 1);
  const auto d = decode(cam, 320, 240, &s);
  ASSERT_FALSE(d.empty());
  EXPECT_LT(worst_error(d, s), 10.0);
}

// A region with binning 1 decodes 160 x 120; back at binning 0 the 320 x 240 frames are
// calibrated and bilaterally filtered exactly as before the change.
TEST_F(EpcCalibDeviceTest, RegionChangesRemountAndRebuild) {
  EpcCamera cam(1);
  ASSERT_TRUE(veriviri::epc_calib_mounted(cam.priv()));
  tovix_filter_param_t fp{};
  fp.depth.mode = TOVIX_FILTER_DEPTH_MODE_LEVEL;
  fp.depth.level = 50;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_DEPTH, &fp), 1);
  Scene s(1, 1);
  const auto before = decode(cam, 320, 240, &s);
  ASSERT_FALSE(before.empty());
  EXPECT_LT(worst_error(before, s), 10.0);

  ASSERT_TRUE(set_roi(cam, 0, 239, 0, 319, 1));
  EXPECT_EQ(cam.priv()->width, 160u);
  EXPECT_EQ(cam.priv()->calib->lut_width, 160u);
  EXPECT_EQ(cam.priv()->calib->lut_height, 120u);
  EXPECT_EQ(cam.priv()->bpf.width, 160u);
  EXPECT_TRUE(veriviri::epc_calib_mounted(cam.priv()));
  const auto small = decode(cam, 160, 120, &s);
  ASSERT_FALSE(small.empty());
  EXPECT_LT(worst_error(small, s), 10.0);

  ASSERT_TRUE(set_roi(cam, 0, 239, 0, 319, 0));
  EXPECT_EQ(cam.priv()->calib->lut_width, 320u);
  EXPECT_EQ(cam.priv()->calib->lut_height, 240u);
  EXPECT_EQ(cam.priv()->bpf.width, 320u);
  EXPECT_EQ(decode(cam, 320, 240, &s), before);

  // A region of the same decoded size changes nothing.
  const float *lut = cam.priv()->calib->lut;
  ASSERT_TRUE(set_roi(cam, 0, 239, 0, 319, 0));
  EXPECT_EQ(cam.priv()->calib->lut, lut);
}

}  // namespace
