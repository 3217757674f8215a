// IMX calibration: single- and dual-frequency mounts of files made by the calibration
// generator from a camera with 2 x 2 block non-uniformity, the calibrated distance against the
// scene, bad blocks, refused blocks, and calib_save on an opened camera.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../capture/fake_camera.h"
#include "drv/imx/imx_priv.h"
#include "drv/lens_param.h"
#include "imx_test_support.h"
#include "support/test_util.h"

namespace {

using imxtest::error_of;
using imxtest::ImxDev;
using imxtest::kH;
using imxtest::kW;
using imxtest::Scene;

// A camera whose every 2 x 2 block has its own scale (1 +- spread) and offset (+- 40 mm).
struct BlockModel {
  vs_model_t m;
  std::vector<float> scale, offset;
  explicit BlockModel(float spread = 0.03f) : scale(kW * kH), offset(kW * kH) {
    vs_model_init_imx(&m);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> ds(-spread, spread), dof(-40.0f, 40.0f);
    for (uint32_t y = 0; y < kH; y += 2) {
      for (uint32_t x = 0; x < kW; x += 2) {
        const float s = 1.0f + ds(rng), o = dof(rng);
        for (uint32_t q : {y * kW + x, y * kW + x + 1, (y + 1) * kW + x, (y + 1) * kW + x + 1}) {
          scale[q] = s;
          offset[q] = o;
        }
      }
    }
    m.scale = scale.data();
    m.offset_mm = offset.data();
  }
};

// Eight reference images spread over `span_mm` from 300 mm.
vs_calib_block_t ref_block(const vs_model_t *m, uint32_t freq, float span_mm, uint8_t type = 1) {
  vs_calib_block_t b;
  vs_calib_block_init(&b, freq);
  b.model = m;
  b.type = type;
  b.num_dist = 8;
  b.step_mm[2] = span_mm / 7.0f;
  return b;
}

class ImxCalibTest : public imxtest::ImxTest {
 protected:
  void SetUp() override { path_ = veriviri::test::temp_path("imx_calib_test.bin"); }
  void TearDown() override { std::remove(path_.c_str()); }

  void write(const std::vector<vs_calib_block_t> &blocks, uint32_t ts = 1000) {
    vs_calib_file_t f{};
    f.version = 150;
    f.timestamp = ts;
    f.blocks = blocks.data();
    f.block_count = uint32_t(blocks.size());
    ASSERT_EQ(vs_calib_write(&f, path_.c_str()), 0);
  }
  // Points the device at the file, as calib_save leaves it when the file was found.
  void use_file(ImxDev &d) {
    std::lock_guard<std::mutex> lock(d.p()->calib_lock);
    std::snprintf(d.p()->param_name, sizeof(d.p()->param_name), "%s", path_.c_str());
    d.p()->param_file_found = 1;
  }
  std::string path_;
};

// The layouts with a reduced phase take any per-block scale. Those whose phase is not reduced
// (0x004, 0x202, 0x008) run d0 up to 1.5 ranges through the pixel's line before the wrap, which
// is exact only for a scale of 1: their camera varies in offset only.
TEST_F(ImxCalibTest, SingleFrequencyCalibrationRemovesTheNonUniformity) {
  const BlockModel scaled(0.03f), offsets(0.0f);
  const Scene scene(kW, kH, 800, 5000);
  const struct {
    uint8_t type;
    uint32_t layout;
    const BlockModel *bm;
  } cases[] = {{1, VS_LAYOUT_IMX_IQ12, &scaled},  {3, VS_LAYOUT_IMX_IQ12, &scaled},
               {1, VS_LAYOUT_IMX_4DCS, &offsets}, {3, VS_LAYOUT_IMX_4DCS, &offsets},
               {1, VS_LAYOUT_IMX_IQ16, &offsets}, {1, VS_LAYOUT_IMX_HDR, &offsets}};
  for (const auto &c : cases) {
    ImxDev d;
    write({ref_block(&c.bm->m, 20000000, 5000, c.type)});
    use_file(d);
    const std::string log = veriviri::test::logged([&] { d.set_freq(20000000); });
    ASSERT_EQ(d.p()->calib_mounted, 1) << log;
    EXPECT_EQ(d.p()->pix_calib, 1);
    EXPECT_NE(log.find("Calib data loaded [freq=20000000, DRNU_LUT"), std::string::npos) << log;
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, c.layout, 20000000);
    tovix_frame_info_t info{};
    const auto raw = d.render(cfg, scene.view(), &info, &c.bm->m);
    ASSERT_TRUE(d.filter(TOVIX_FILTER_DEPTH, false));
    std::vector<uint16_t> dist;
    veriviri::test::logged([&] { dist = d.decode(TOVIX_DRV_MODE_DIST, raw, info); });
    const auto cal = error_of(dist, scene.dist);
    ASSERT_TRUE(d.filter(TOVIX_FILTER_PIXEL_CALIB, false));
    veriviri::test::logged([&] { dist = d.decode(TOVIX_DRV_MODE_DIST, raw, info); });
    const auto unc = error_of(dist, scene.dist);
    std::printf(
        "IMX 20 MHz, block type %d, layout 0x%03x, 640x480, 800-5000 mm: calibrated mean "
        "%.2f mm, worst %.0f mm; uncalibrated mean %.2f mm, worst %.0f mm\n",
        c.type, c.layout & 0xFFF, cal.mean, cal.worst, unc.mean, unc.worst);
    EXPECT_LT(cal.mean, 2.0) << int(c.type) << std::hex << c.layout;
    EXPECT_LE(cal.worst, 8.0) << int(c.type) << std::hex << c.layout;
    EXPECT_GT(unc.mean, 10.0) << int(c.type) << std::hex << c.layout;
  }
}

TEST_F(ImxCalibTest, BadBlocksTakeTheGlobalLine) {
  const BlockModel bm;
  std::vector<uint8_t> bad(kW * kH, 0);
  const uint32_t n_bad = 10;
  for (uint32_t k = 0; k < n_bad; ++k) {
    const uint32_t y = 40 + 20 * k, x = 100 + 32 * k;  // even: whole 2 x 2 blocks
    for (uint32_t q : {y * kW + x, y * kW + x + 1, (y + 1) * kW + x, (y + 1) * kW + x + 1}) {
      bad[q] = 1;
    }
  }
  vs_calib_block_t b = ref_block(&bm.m, 20000000, 5000);
  b.bad_mask = bad.data();
  write({b});
  ImxDev d;
  use_file(d);
  const std::string log = veriviri::test::logged([&] { d.set_freq(20000000); });
  ASSERT_EQ(d.p()->calib_mounted, 1) << log;
  size_t logged_blocks = 0;
  for (size_t at = log.find("bad blk[r="); at != std::string::npos;
       at = log.find("bad blk[r=", at + 1)) {
    ++logged_blocks;
  }
  EXPECT_EQ(logged_blocks, 8u);
  EXPECT_NE(log.find("bad blk total cnt: 10"), std::string::npos) << log;
  EXPECT_NE(log.find("bad blk[r=40,c=100]"), std::string::npos) << log;
  const veriviri::imx_calib_t *c = d.p()->calib;
  const size_t at = 40 * kW + 100, n = size_t(kW) * kH;
  EXPECT_NEAR(c->lut[at], c->scale_um / 1000.0f, 0.001f);
  EXPECT_NEAR(c->lut[n + at], float(c->offset_mm), 1.0f);
  EXPECT_NEAR(c->lut[at + 2], bm.scale[at + 2], 0.002f);  // its neighbour fits its own line
}

// A pixel's line acts on the wrapped raw distance, so beyond the first high-frequency range
// only a scale of 1 is exact: this camera varies in offset only.
TEST_F(ImxCalibTest, DualFrequencyCalibrationUnwrapsTheScene) {
  const BlockModel bm(0.0f);
  write({ref_block(&bm.m, 100000000, 1100), ref_block(&bm.m, 20000000, 5000)});
  ImxDev d;
  use_file(d);
  const std::string log = veriviri::test::logged([&] { d.set_freq(100000000, 20000000); });
  ASSERT_EQ(d.p()->calib_mounted, 1) << log;
  ASSERT_TRUE(d.p()->calib->freq_lut[0] != nullptr && d.p()->calib->freq_lut[1] != nullptr);
  EXPECT_EQ(d.p()->calib->lut, nullptr);
  ASSERT_TRUE(d.filter(TOVIX_FILTER_DEPTH, false));
  // The calibrated rule adds one high-frequency range at most: the scene stays below two.
  const Scene scene(kW, kH, 300, 2900);
  for (uint32_t layout : {VS_LAYOUT_IMX_DUAL16_A, VS_LAYOUT_IMX_DUAL12_B}) {
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, layout, 100000000);
    cfg.mod_freq2_hz = 20000000;
    tovix_frame_info_t info{};
    const auto raw = d.render(cfg, scene.view(), &info, &bm.m);
    const auto e = error_of(d.decode(TOVIX_DRV_MODE_DIST, raw, info), scene.dist);
    std::printf(
        "IMX dual 100/20 MHz calibrated, layout 0x%x: mean %.2f mm, worst %.0f mm, "
        "within 5 mm %.4f\n",
        layout & 0xFFF, e.mean, e.worst, e.within);
    EXPECT_LT(e.mean, 2.0);
    EXPECT_GT(e.within, 0.99);
  }
  // Back to one frequency: the dual tables go, the single one comes.
  veriviri::test::logged([&] { d.set_freq(20000000); });
  EXPECT_EQ(d.p()->calib_mounted, 1);
  EXPECT_EQ(d.p()->calib->freq_lut[0], nullptr);
  EXPECT_NE(d.p()->calib->lut, nullptr);
}

// The table of the rule's second half gives exactly the values computed in full: every layout,
// single and dual frequency, with the system calibration and offset on, across a change of
// settings (the table is rebuilt), and for pixels whose line leaves the table (NaN, huge).
TEST_F(ImxCalibTest, TableLookupEqualsTheFullRule) {
  const BlockModel bm(0.03f);
  write({ref_block(&bm.m, 100000000, 1100), ref_block(&bm.m, 20000000, 5000)});
  const Scene scene(kW, kH, 300, 6500);
  const size_t n = size_t(kW) * kH;
  auto compare = [&](ImxDev &d, uint32_t layout, uint32_t f0, uint32_t f1, const char *what) {
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, layout, f0);
    cfg.mod_freq2_hz = f1;
    tovix_frame_info_t info{};
    const auto raw = d.render(cfg, scene.view(), &info, &bm.m);
    const uint32_t code = veriviri::imx_layout_of_format(info.frame_format);
    std::vector<uint16_t> fast(n), full(n, 1);
    std::vector<uint32_t> amp_fast(n), amp_full(n);
    std::lock_guard<std::mutex> lock(d.p()->calib_lock);
    ASSERT_EQ(veriviri::imx_calc_dist_calib(d.p(), fast.data(), amp_fast.data(), raw.data(), kW,
                                            kH, code, true), 1) << what << std::hex << layout;
    ASSERT_EQ(veriviri::imx_calc_dist_calib(d.p(), full.data(), amp_full.data(), raw.data(), kW,
                                            kH, code, false), 1) << what << std::hex << layout;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(fast[i], full[i]) << what << " layout 0x" << std::hex << layout << std::dec
                                  << " pixel " << i;
    }
    EXPECT_EQ(amp_fast, amp_full);
  };
  ImxDev d;
  use_file(d);
  veriviri::test::logged([&] { d.set_freq(20000000); });
  ASSERT_EQ(d.p()->calib_mounted, 1);
  for (uint32_t layout : {VS_LAYOUT_IMX_4DCS, VS_LAYOUT_IMX_IQ16, VS_LAYOUT_IMX_IQ12,
                          VS_LAYOUT_IMX_HDR}) {
    compare(d, layout, 20000000, 0, "single");
  }
  {
    std::lock_guard<std::mutex> lock(d.p()->calib_lock);
    ASSERT_FALSE(d.p()->calib->ztab[0].z.empty());  // the lookup ran
    d.p()->offset_en = 1;
    d.p()->offset_mm = -250;
    d.p()->sys_gain = 1.02f;
    d.p()->sys_offset = 7.0f;
    float *lut = d.p()->calib->lut;
    lut[5] = NAN;          // x of no value
    lut[n + 9] = 3e9f;     // x beyond int32
    lut[n + 11] = 40000.0f;  // x far beyond the others: the table now spans less than it
  }
  compare(d, VS_LAYOUT_IMX_4DCS, 20000000, 0, "settings and odd pixels");
  veriviri::test::logged([&] { d.set_freq(100000000, 20000000); });
  ASSERT_EQ(d.p()->calib_mounted, 1);
  for (uint32_t layout : {VS_LAYOUT_IMX_DUAL16_A, VS_LAYOUT_IMX_DUAL12_B}) {
    compare(d, layout, 100000000, 20000000, "dual");
  }
}

TEST_F(ImxCalibTest, UnusableBlocksLeaveTheDefaults) {
  const BlockModel bm;
  struct Case {
    const char *what;
    uint8_t num_dist;
    int size_zero;
    bool dual;
    bool mounts;
    const char *log;
  } const cases[] = {
      {"one image", 1, 0, false, false, "wrong num_dist in calib data: 1"},
      {"no size, single", 8, 1, false, false, "wrong wxh=0x0 in calib header"},
      {"no size, dual", 8, 1, true, true, "Calib data loaded"},
  };
  for (const Case &c : cases) {
    vs_calib_block_t b = ref_block(&bm.m, 20000000, 5000);
    b.num_dist = c.num_dist;
    b.header_size_zero = c.size_zero;
    vs_calib_block_t b2 = b;
    b2.freq_hz = 10000000;
    write({b, b2});
    ImxDev d;
    use_file(d);
    const std::string log = veriviri::test::logged([&] {
      if (c.dual) {
        d.set_freq(20000000, 10000000);
      } else {
        d.set_freq(20000000);
      }
    });
    EXPECT_EQ(d.p()->calib_mounted, c.mounts ? 1 : 0) << c.what;
    EXPECT_NE(log.find(c.log), std::string::npos) << c.what << "\n" << log;
    if (!c.mounts) {
      EXPECT_NE(log.find("No calib data : freq=20000000. Use default scale_um/offset_mm = 1000/0"),
                std::string::npos);
      EXPECT_EQ(d.p()->calib->scale_um, 1000);
      EXPECT_EQ(d.p()->pix_calib, 0);
    }
  }
  // No block for the frequency, and no file at all.
  write({ref_block(&bm.m, 20000000, 5000)});
  ImxDev d;
  use_file(d);
  veriviri::test::logged([&] { d.set_freq(30000000); });
  EXPECT_EQ(d.p()->calib_mounted, 0);
  d.p()->param_file_found = 0;
  veriviri::test::logged([&] { d.set_freq(20000000); });
  EXPECT_EQ(d.p()->calib_mounted, 0);
}

// A region update that changes the decoded size remounts the table for the new size: binning
// averages the blocks, a larger binning code takes the size from the region.
TEST_F(ImxCalibTest, RegionChangesRemountForTheNewSize) {
  const BlockModel bm(0.0f);
  write({ref_block(&bm.m, 20000000, 5000, 3)});
  ImxDev d;
  use_file(d);
  veriviri::test::logged([&] { d.set_freq(20000000); });
  ASSERT_EQ(d.p()->calib->lut_pixels, kW * kH);
  const struct {
    uint16_t row0, row1, col0, col1;
    uint8_t binning;
    uint32_t w, h;
    const char *log;
  } cases[] = {{0, 479, 0, 639, 1, 320, 240, "roi updated: 320x240 @ (0, 0), binning=1"},
               {40, 439, 20, 619, 7, 600, 400, "roi wrong mode: binning=7"},
               {0, 479, 0, 639, 0, 640, 480, "roi updated: 640x480"}};
  for (const auto &c : cases) {
    uint8_t roi[13] = {};
    const uint16_t words[4] = {c.row0, c.row1, c.col0, c.col1};
    for (int k = 0; k < 4; ++k) {
      roi[2 * k] = uint8_t(words[k]);
      roi[2 * k + 1] = uint8_t(words[k] >> 8);
    }
    roi[8] = c.binning;
    const std::string log =
        veriviri::test::logged([&] { d.drv()->ops->on_update_roi(d.drv(), roi); });
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_EQ(d.p()->width, c.w);
    EXPECT_EQ(d.p()->height, c.h);
    EXPECT_EQ(d.p()->calib_mounted, 1) << log;
    EXPECT_EQ(d.p()->calib->lut_pixels, c.w * c.h);
    if (c.binning == 7) {  // the region's first pixel is reference pixel (20, 40)
      EXPECT_FLOAT_EQ(d.p()->calib->lut[c.w * c.h], bm.offset[40 * kW + 20]);
    }
  }
}

TEST_F(ImxCalibTest, OnlyAllZeroStepsAreRenumbered) {
  const BlockModel bm;
  const uint8_t zero[8 * 3] = {};
  uint8_t five[8 * 3] = {};
  for (int j = 0; j < 8; ++j) five[3 * j + 2] = 5;
  for (const uint8_t *steps : {zero, static_cast<const uint8_t *>(five)}) {
    vs_calib_block_t b = ref_block(&bm.m, 20000000, 5000);
    b.steps = steps;
    write({b});
    ImxDev d;
    use_file(d);
    const std::string log = veriviri::test::logged([&] { d.set_freq(20000000); });
    EXPECT_EQ(log.find("No Ns/Nf/Nc in calib data: use default Nc=arange(8)") != std::string::npos,
              steps == zero)
        << log;
  }
}

// ---- calib_save on an opened camera ----------------------------------------------------------

// The parameter file id of the fake camera: serial word 0 ^ (chip id | wafer id << 16).
constexpr uint32_t kParamId = 1u ^ (3u | 2u << 16);

class ImxCalibSaveTest : public ::testing::Test {
 protected:
  ImxCalibSaveTest() : log_("imx_calib_save_test") {
    dir_ = ::testing::TempDir() + "imx_calib_save_" + std::to_string(getpid()) + "/";
    mkdir(dir_.c_str(), 0755);
    tovix_path_cfg(dir_.c_str());
    path_ = dir_ + "tovix_param_" + std::to_string(kParamId) + ".bin";
  }
  ~ImxCalibSaveTest() override {
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
    tovix_path_cfg("");
    veriviri::drv_lens_record_reset(veriviri::DrvFamily::kImx);
  }
  void write(uint32_t ts, const tovix_lens_param_t &lens) {
    vs_model_t m;
    vs_model_init_imx(&m);
    const vs_calib_block_t b = ref_block(&m, 20000000, 5000, 3);
    vs_calib_file_t f{};
    f.version = 150;
    f.timestamp = ts;
    f.name = "imx";
    f.lens = &lens;
    f.blocks = &b;
    f.block_count = 1;
    ASSERT_EQ(vs_calib_write(&f, path_.c_str()), 0);
  }
  fake::TestLog log_;
  std::string dir_, path_;
};

// The device's calibration time stamp against the local file's: a newer one on the device
// makes the local file outdated; the header's 640 x 480 lens replaces the module's when no
// complete lens file was read.
TEST_F(ImxCalibSaveTest, TimestampRuleAndLensFromTheHeader) {
  const tovix_lens_param_t lens{330.5, 250.25, 1300, 1301, {0.1, -0.2, 0.001, 0.002, 0.03},
                                640,   480};
  const struct {
    uint32_t local_ts, dev_ts;
    bool mounted;
  } cases[] = {{1000, 1000, true}, {999, 1000, false}, {1001, 1000, true}};
  for (const auto &c : cases) {
    veriviri::drv_lens_record_reset(veriviri::DrvFamily::kImx);
    write(c.local_ts, lens);
    fake::Camera cam(7);
    cam.product = "QZ-S1-X";
    cam.set_u32x2(PARAM_INFO_CALIB, 1, c.dev_ts << 16);  // valid byte 1, time stamp at 6
    cam.set_u32x2(PARAM_DUAL_MOD_FREQ, 20000000, 0);
    tovix_dev_t dev{};
    ASSERT_NE(fake::open_camera(cam, &dev), nullptr);
    const auto *p = veriviri::imx_priv(dev.ctx->drv);
    EXPECT_EQ(p->calib_mounted, c.mounted ? 1 : 0) << c.local_ts;
    EXPECT_EQ(p->freq0, 20000000u);
    EXPECT_EQ(p->range_mm, 7494u);
    tovix_lens_param_t got{};
    ASSERT_TRUE(dev.ctx->drv->ops->lens_param_get(dev.ctx->drv, &got, 320, 240));
    EXPECT_DOUBLE_EQ(got.cx, 330.5 / 2);
    EXPECT_DOUBLE_EQ(got.dcoeff[4], 0.03);
    tovix_dev_close(&dev);
  }
  // A camera whose dual frequency parameter holds no frequency: the first calibrated one is
  // mounted.
  {
    veriviri::drv_lens_record_reset(veriviri::DrvFamily::kImx);
    write(1000, lens);
    fake::Camera cam(9);
    cam.product = "QZ-S1-X";
    cam.set_u32x2(PARAM_INFO_CALIB, 0, 0);  // no calibration on the camera: the local file
    cam.set_u32x2(PARAM_DUAL_MOD_FREQ, 0, 0);
    tovix_dev_t dev{};
    ASSERT_NE(fake::open_camera(cam, &dev), nullptr);
    const auto *p = veriviri::imx_priv(dev.ctx->drv);
    EXPECT_EQ(p->calib_mounted, 1);
    EXPECT_EQ(p->freq0, 20000000u);
    EXPECT_EQ(p->pix_calib, 1);
    tovix_dev_close(&dev);
  }
  // A 320 x 240 header lens changes nothing.
  veriviri::drv_lens_record_reset(veriviri::DrvFamily::kImx);
  tovix_lens_param_t small = lens;
  small.img_w = 320;
  small.img_h = 240;
  write(1000, small);
  fake::Camera cam(8);
  cam.product = "QZ-S1-X";
  tovix_dev_t dev{};
  ASSERT_NE(fake::open_camera(cam, &dev), nullptr);
  tovix_lens_param_t got{};
  ASSERT_TRUE(dev.ctx->drv->ops->lens_param_get(dev.ctx->drv, &got, 640, 480));
  EXPECT_DOUBLE_EQ(got.cx, veriviri::drv_lens_defaults(veriviri::DrvFamily::kImx).cx);
  tovix_dev_close(&dev);
}

}  // namespace
