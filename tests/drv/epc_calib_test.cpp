// EPC calibration: mounting type 1 and type 3 blocks from files made by the calibration
// generator, refusal of damaged files, and the calibrated distance against the scene truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "drv/drv_internal.h"
#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_pixel.h"
#include "drv/epc/epc_priv.h"
#include "support/test_util.h"
#include "veriviri/core.h"
#include "vsensor.h"

namespace {

using veriviri::epc_calib_t;
using veriviri::epc_priv_t;
using Bytes = std::vector<uint8_t>;

void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void putf(uint8_t *p, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put32(p, v);
}

// A private state as init leaves it, with a calibration record and the parameter file name.
struct Dev {
  std::unique_ptr<epc_priv_t> p{new epc_priv_t()};
  Dev(uint32_t w, uint32_t h, const std::string &path) {
    p->calib = veriviri::epc_calib_create();
    p->width = w;
    p->height = h;
    std::snprintf(p->param_name, sizeof(p->param_name), "%s", path.c_str());
    p->param_file_found = 1;
  }
  ~Dev() { veriviri::epc_calib_destroy(p->calib); }
  epc_calib_t *c() const { return p->calib; }
  void set_freq(uint32_t f) {
    p->mod_freq = f;
    p->range_mm = veriviri::epc_range_mm(f);
    p->cb_coef_ph = p->cb_coef * 32768.0f / float(p->range_mm);
    p->ib_coef_ph = 32768.0f * p->ib_coef / float(p->range_mm);
  }
  // Mounts under the calibration lock; the log of the mount goes to *log.
  int mount(std::string *log = nullptr) {
    int r = 0;
    const std::string out = veriviri::test::logged([&] {
      std::lock_guard<std::mutex> lock(p->calib_lock);
      r = veriviri::epc_calc_mount_calib(p.get());
    });
    if (log != nullptr) *log = out;
    return r;
  }
};

class EpcCalibTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tovix_init(""); }
  static void TearDownTestSuite() { tovix_uninit(); }
  void SetUp() override { path_ = veriviri::test::temp_path("epc_calib_test.bin"); }
  void TearDown() override { std::remove(path_.c_str()); }

  Bytes build(const vs_calib_file_t &f) {
    const long n = vs_calib_build(&f, nullptr, 0);
    EXPECT_GT(n, 0);
    Bytes b(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(vs_calib_build(&f, b.data(), b.size()), n);
    return b;
  }
  void write(const Bytes &b) {
    veriviri::test::write_file(path_, std::string(b.begin(), b.end()));
  }
  // One block in a current-format file.
  Bytes one_block(const vs_calib_block_t &blk, uint8_t version = 150) {
    vs_calib_file_t f{};
    f.version = version;
    f.timestamp = 1700000000;
    f.blocks = &blk;
    f.block_count = 1;
    return build(f);
  }
  std::string path_;
};

// A 32 x 24 reference with known per-pixel non-uniformity (image order).
struct Model {
  vs_model_t m{};
  std::vector<float> scale, offset;
  // Scales within 1 +- ds and offsets within +- dof mm.
  Model(uint32_t w, uint32_t h, bool nonuniform, unsigned seed = 7, float ds_max = 0.02f,
        float dof_max = 40.0f) {
    vs_model_init(&m);
    m.ref_w = w;
    m.ref_h = h;
    if (nonuniform) {
      std::mt19937 rng(seed);
      std::uniform_real_distribution<float> ds(-ds_max, ds_max), dof(-dof_max, dof_max);
      scale.resize(size_t(w) * h);
      offset.resize(size_t(w) * h);
      double mean = 0;
      for (auto &s : scale) mean += (s = 1.0f + ds(rng));
      mean /= double(scale.size());
      for (auto &s : scale) s = float(s / mean);  // scales averaging 1
      for (auto &o : offset) o = dof(rng);
      m.scale = scale.data();
      m.offset_mm = offset.data();
    }
  }
};

// A 20 MHz type 3 block of the model with global scale 1.012 and offset -17 mm.
vs_calib_block_t type3_block(const Model &md) {
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 20000000);
  blk.type = 3;
  blk.model = &md.m;
  blk.scale_um = 1012;
  blk.offset_mm = -17;
  return blk;
}

TEST_F(EpcCalibTest, Type3MountsWithoutFittingAndReducesTheTable) {
  Model md(32, 24, true);
  md.m.wig_amp = 12.5f;
  md.m.wig_omega = 0.0025f;
  md.m.wig_pha = 0.75f;
  md.m.wig_ofs = -3.0f;
  md.m.cal_cb = 412;
  md.m.cal_ib = 333;
  vs_calib_block_t blk = type3_block(md);
  blk.box_len_cm = 45.5f;
  write(one_block(blk));

  {  // full reference size: the table is the model, rows in sensor order
    Dev d(32, 24, path_);
    std::string log;
    ASSERT_EQ(d.mount(&log), 1) << log;
    EXPECT_NE(log.find("SIN FIT : amp=12.500000, omega=0.002500, pha=0.750000, ofs=-3.000000"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("MLF FIT"), std::string::npos);
    EXPECT_NE(log.find("_epc_calc_calib_coeff"), std::string::npos);
    EXPECT_NE(log.find("DRNU_LUT"), std::string::npos);
    EXPECT_EQ(d.p->mod_freq, 20000000u);  // current 0 takes the block's frequency
    const epc_calib_t *c = d.c();
    EXPECT_EQ(c->noneed_calc_coeff, 1);
    EXPECT_EQ(c->scale_um, 1012);
    EXPECT_EQ(c->offset_mm, -17);
    EXPECT_EQ(c->cal_cb, 412);
    EXPECT_EQ(c->cal_ib, 333);
    EXPECT_FLOAT_EQ(c->box_len, 45.5f);
    EXPECT_EQ(c->freq, 20000000u);
    EXPECT_EQ(c->payload, nullptr);
    EXPECT_TRUE(veriviri::epc_calib_mounted(d.p.get()));
    for (uint32_t s = 0; s < 24; ++s) {
      const uint32_t row = vs_image_row(s, 24);
      for (uint32_t x = 0; x < 32; ++x) {
        ASSERT_EQ(c->lut[s * 32 + x], md.scale[row * 32 + x]);
        ASSERT_EQ(c->lut[32 * 24 + s * 32 + x], md.offset[row * 32 + x]);
      }
    }
  }
  {  // 12 x 7 at region (row 3, column 8): means over 2 x 3 blocks of reference rows
    Dev d(12, 7, path_);
    d.p->roi[0] = 3;
    d.p->roi[4] = 8;
    ASSERT_EQ(d.mount(), 1);
    const float *lut = d.c()->lut;
    for (uint32_t y = 0; y < 7; ++y) {
      for (uint32_t x = 0; x < 12; ++x) {
        double s = 0, o = 0;
        for (uint32_t dy = 0; dy < 3; ++dy) {
          const uint32_t row = vs_image_row(3 + 3 * y + dy, 24);
          for (uint32_t dx = 0; dx < 2; ++dx) {
            s += md.scale[row * 32 + 8 + 2 * x + dx];
            o += md.offset[row * 32 + 8 + 2 * x + dx];
          }
        }
        EXPECT_NEAR(lut[y * 12 + x], s / 6, 1e-5);
        EXPECT_NEAR(lut[84 + y * 12 + x], o / 6, 1e-3);
      }
    }
  }
  {  // a region that leaves the reference is refused
    Dev d(32, 24, path_);
    d.p->roi[4] = 1;
    std::string log;
    EXPECT_EQ(d.mount(&log), -1);
    EXPECT_NE(log.find("outside calib data"), std::string::npos) << log;
  }
}

TEST_F(EpcCalibTest, Type1FitsRecoverTheModel) {
  Model md(32, 24, false);
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 20000000);
  blk.model = &md.m;
  blk.num_dist = 8;
  blk.phase_scale = 32768;
  write(one_block(blk));
  Dev d(32, 24, path_);
  std::string log;
  ASSERT_EQ(d.mount(&log), 1) << log;
  EXPECT_EQ(log.find("scale "), std::string::npos) << log;  // 32768: no rescaling
  EXPECT_EQ(log.find("No Ns/Nf/Nc"), std::string::npos);
  EXPECT_NE(log.find("MLF FIT (r="), std::string::npos);
  EXPECT_NE(log.find("LSR FIT (r="), std::string::npos);
  EXPECT_NE(log.find("SIN FIT (r="), std::string::npos);
  EXPECT_NE(log.find("bad pixel blks: cnt = 0"), std::string::npos) << log;
  const epc_calib_t *c = d.c();
  // At 20 MHz the range is 7494.811 mm and omega four periods over it.
  EXPECT_NEAR(c->omega, 25.132741228718345 / 7494.8112, 1e-9);
  EXPECT_NEAR(c->omega, 0.00335, 1e-5);
  EXPECT_NEAR(c->scale_um, 1000, 1);
  EXPECT_NEAR(c->offset_mm, 0, 1);
  EXPECT_LT(std::fabs(c->amp), 1.0f);
  EXPECT_EQ(c->coef_cnt, 2);
  EXPECT_EQ(c->num_dist, 8);
  EXPECT_EQ(c->noneed_calc_coeff, 0);
  for (size_t i = 0; i < 32 * 24; ++i) {
    ASSERT_NEAR(c->lut[i], 1.0f, 1e-3f);
    ASSERT_NEAR(c->lut[32 * 24 + i], 0.0f, 1.0f);
  }
}

TEST_F(EpcCalibTest, PhaseScaleOldVersionsAndRenumbering) {
  Model md(32, 24, true);
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 12000000);
  blk.model = &md.m;
  blk.num_dist = 6;
  blk.step_mm[2] = 700;
  blk.phase_scale = 0;  // stands for 30000
  std::vector<float> ref_lut;
  for (uint8_t version : {150, 149, 139}) {
    SCOPED_TRACE(int(version));
    write(one_block(blk, version));
    Dev d(32, 24, path_);
    std::string log;
    ASSERT_EQ(d.mount(&log), 1) << log;
    EXPECT_NE(log.find("scale 30000 -> 32768"), std::string::npos) << log;
    EXPECT_EQ(log.find("Fix 1 pix calib issue") != std::string::npos, version < 150) << log;
    const float *lut = d.c()->lut;
    if (ref_lut.empty()) {
      ref_lut.assign(lut, lut + 2 * 32 * 24);
    } else {
      // The shifted rows come back in place: the same table as the current format, except
      // the first pixel of each row pair, which the shift cannot restore.
      for (size_t i = 0; i < 2 * 32 * 24; ++i) {
        if (i % 64 == 0) continue;
        ASSERT_NEAR(lut[i], ref_lut[i], 1e-4f * (1 + std::fabs(ref_lut[i]))) << i;
      }
    }
  }
  // All images marked with the same steps are numbered 0, 1, 2, ...
  const uint8_t same[6 * 3] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  blk.steps = same;
  write(one_block(blk));
  Dev d(32, 24, path_);
  std::string log;
  d.mount(&log);
  EXPECT_NE(log.find("No Ns/Nf/Nc in calib data: use default Nc=arange(6)"), std::string::npos)
      << log;
}

TEST_F(EpcCalibTest, LsrOffsetIsBroughtWithinOneRange) {
  // Targets at -9000 + 300 Nc mm measured 9000 mm further: o = -9000 at a range of 7494.8 mm.
  Model md(32, 24, false);
  md.offset.assign(32 * 24, float(1.49896224e11 / 20000000.0 - 9000.0));
  md.m.offset_mm = md.offset.data();
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 20000000);
  blk.model = &md.m;
  blk.box_len_cm = -900;
  const uint8_t steps[5 * 3] = {0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5};
  blk.steps = steps;
  write(one_block(blk));
  Dev d(32, 24, path_);
  std::string log;
  ASSERT_EQ(d.mount(&log), 1) << log;
  EXPECT_NE(log.find("LSR FIT (r=1.000000): o=-900"), std::string::npos) << log;
  EXPECT_EQ(d.c()->offset_mm, -1505);
  EXPECT_NEAR(d.c()->lut[100 + 32 * 24], -1505.2f, 0.5f);
}

TEST_F(EpcCalibTest, FrequencySelectionAndUnmount) {
  vs_calib_block_t blks[3];
  vs_calib_block_init(&blks[0], 12000000);
  blks[0].type = 7;  // unknown types are skipped
  blks[0].opaque_bytes = 100;
  vs_calib_block_init(&blks[1], 12000000);
  blks[1].type = 3;
  blks[1].scale_um = 1001;
  vs_calib_block_init(&blks[2], 20000000);
  blks[2].type = 3;
  blks[2].scale_um = 1002;
  vs_calib_file_t f{};
  f.version = 150;
  f.blocks = blks;
  f.block_count = 3;
  write(build(f));

  Dev d(320, 240, path_);
  ASSERT_EQ(d.mount(), 1);
  EXPECT_EQ(d.p->mod_freq, 12000000u);
  EXPECT_EQ(d.c()->scale_um, 1001);

  d.p->mod_freq = 20000000;
  EXPECT_FALSE(veriviri::epc_calib_mounted(d.p.get()));  // mounted for another frequency
  std::string log = veriviri::test::logged([&] {
    std::lock_guard<std::mutex> lock(d.p->calib_lock);
    veriviri::epc_calc_unmount_clib(d.p.get());
  });
  EXPECT_NE(log.find("Calib data unload [freq=12000000]"), std::string::npos) << log;
  EXPECT_EQ(d.c()->lut, nullptr);
  EXPECT_EQ(d.c()->freq, 0u);
  ASSERT_EQ(d.mount(), 1);
  EXPECT_EQ(d.c()->scale_um, 1002);
  EXPECT_TRUE(veriviri::epc_calib_mounted(d.p.get()));

  // No block for 30 MHz: the defaults, and no wiggling left over from another frequency.
  d.c()->amp = 5;
  d.p->mod_freq = 30000000;
  ASSERT_EQ(d.mount(&log), -1);
  EXPECT_NE(log.find("No calib data : freq=30000000. Use default scale_um/offset_mm = 1000/0"),
            std::string::npos)
      << log;
  EXPECT_EQ(d.c()->scale_um, 1000);
  EXPECT_EQ(d.c()->offset_mm, 0);
  EXPECT_EQ(d.c()->amp, 0.0f);
  EXPECT_EQ(d.c()->lut, nullptr);

  // Without a found parameter file nothing is read.
  d.p->param_file_found = 0;
  d.p->mod_freq = 12000000;
  EXPECT_EQ(d.mount(), -1);
}

TEST_F(EpcCalibTest, CalibSaveWithoutAFileNameFails) {
  Dev d(320, 240, path_);
  tovix_drv_t drv{};
  drv.priv = d.p.get();
  int32_t r = 0;
  const std::string log =
      veriviri::test::logged([&] { r = veriviri::epc_calib_save(&drv, 0, 0, 2); });
  EXPECT_EQ(r, -1);
  EXPECT_NE(log.find("[epc_calib_save] cannot get param name!"), std::string::npos) << log;
  // The device still works: uncalibrated, at the default frequency, with its range.
  EXPECT_EQ(d.p->param_file_found, 0);
  EXPECT_EQ(d.p->mod_freq, 12000000u);
  EXPECT_EQ(d.p->range_mm, veriviri::epc_range_mm(12000000));
  std::vector<uint16_t> dist(320 * 240, 3000), amp(320 * 240, 800);
  const vs_scene_t scene{320, 240, dist.data(), amp.data(), nullptr};
  vs_model_t ident;
  vs_model_init(&ident);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, 12000000);
  d.p->temps.temp_cb = cfg.temp_cb;
  d.p->temps.temp_ib = cfg.temp_ib;
  std::vector<uint16_t> raw(4 * 320 * 240), out(320 * 240);
  std::vector<uint32_t> a2(320 * 240);
  ASSERT_GT(vs_make_frame(&cfg, &scene, &ident, nullptr, raw.data(), raw.size() * 2), 0);
  ASSERT_TRUE(veriviri::epc_calc_dist_uncal(d.p.get(), 4, raw.data(), uint32_t(raw.size()), 320,
                                            240, out.data(), a2.data()));
  EXPECT_NEAR(out[320 * 120 + 160], 3000, 3);
}

// The binned sensor's reference images are 160 x 60: a block whose header gives no size is
// read at that size there (and at 320 x 240 on the full sensor, where it is too short).
TEST_F(EpcCalibTest, BinnedSensorBlockWithoutSize) {
  Model md(160, 60, true, 5, 0.005f, 20.0f);
  md.m.ref_image_order = 1;
  for (uint8_t type : {uint8_t(1), uint8_t(3)}) {
    SCOPED_TRACE(int(type));
    vs_calib_block_t blk;
    vs_calib_block_init(&blk, 20000000);
    blk.type = type;
    blk.model = &md.m;
    blk.header_size_zero = 1;
    write(one_block(blk));
    Dev binned(160, 60, path_);
    binned.p->sensor_mode = veriviri::kEpcSensorModeBinned;
    std::string log;
    ASSERT_EQ(binned.mount(&log), 1) << log;
    EXPECT_EQ(binned.c()->lut_width, 160u);
    EXPECT_EQ(binned.c()->lut_height, 60u);
    if (type == 3) {
      EXPECT_FLOAT_EQ(binned.c()->lut[7], md.scale[7]);
    }
    Dev full(320, 240, path_);
    EXPECT_EQ(full.mount(&log), -1);
    EXPECT_NE(log.find("calib payload too short"), std::string::npos) << log;
  }
}

// Damaged files: each is refused with a message, the defaults stay, nothing overruns.
// The record of a device without calibration: a refused block leaves nothing behind.
void expect_uncalibrated(const epc_calib_t &c) {
  const epc_calib_t fresh{};
  EXPECT_EQ(c.noneed_calc_coeff, fresh.noneed_calc_coeff);
  EXPECT_EQ(c.box_len, fresh.box_len);
  EXPECT_EQ(c.num_dist, fresh.num_dist);
  EXPECT_EQ(c.scale_um, fresh.scale_um);
  EXPECT_EQ(c.offset_mm, fresh.offset_mm);
  EXPECT_EQ(c.amp, fresh.amp);
  EXPECT_EQ(c.omega, fresh.omega);
  EXPECT_EQ(c.pha, fresh.pha);
  EXPECT_EQ(c.ofs, fresh.ofs);
  EXPECT_EQ(c.lut, nullptr);
  EXPECT_EQ(c.coef_cnt, fresh.coef_cnt);
  EXPECT_EQ(c.cal_cb, fresh.cal_cb);
  EXPECT_EQ(c.cal_ib, fresh.cal_ib);
  EXPECT_EQ(c.freq, fresh.freq);
  EXPECT_EQ(std::memcmp(c.hdr, fresh.hdr, sizeof(c.hdr)), 0);
  EXPECT_EQ(c.payload, nullptr);
  EXPECT_EQ(c.blk_type, fresh.blk_type);
  EXPECT_EQ(c.ztab, nullptr);
}

TEST_F(EpcCalibTest, DamagedFilesAreRefused) {
  Model md(32, 24, true);
  vs_calib_block_t t1;
  vs_calib_block_init(&t1, 20000000);
  t1.model = &md.m;
  const Bytes good1 = one_block(t1);
  vs_calib_block_t t3 = t1;
  t3.type = 3;
  const Bytes good3 = one_block(t3);
  const Bytes old1 = one_block(t1, 139);
  constexpr size_t kBlk = 1202;        // block header
  constexpr size_t kDrv = kBlk + 5;    // driver header
  constexpr size_t kPay = kDrv + 37;   // payload

  struct Case {
    const char *name;
    const Bytes *base;
    std::function<void(Bytes &)> edit;
    const char *message;
  };
  const Case cases[] = {
      {"header only", &good1, [](Bytes &b) { b.resize(1202); }, "read par_dev_hdr failed"},
      {"short header", &good1, [](Bytes &b) { b.resize(600); }, "read par_qz_hdr failed"},
      {"driver header cut", &good1, [](Bytes &b) { b.resize(kDrv + 10); },
       "read par_drv_hdr failed"},
      {"payload cut", &good1, [](Bytes &b) { b.resize(b.size() - 1); },
       "parse calib file failed"},
      {"block size 36", &good1, [](Bytes &b) { put32(&b[kBlk + 1], 36); },
       "parse calib file failed"},
      {"block size lies", &good1, [](Bytes &b) { put32(&b[kBlk + 1], 0xFFFFFFF0u); },
       "parse calib file failed"},
      {"num_dist 1", &good1, [](Bytes &b) { b[kDrv + 20] = 1; }, "wrong num_dist"},
      {"num_dist beyond payload", &good1, [](Bytes &b) { b[kDrv + 20] = 250; },
       "calib payload too short"},
      {"absurd width", &good1, [](Bytes &b) { put32(&b[kDrv + 25], 0xFFFFFFFFu); },
       "calib payload too short"},
      {"absurd size", &good1,
       [](Bytes &b) {
         put32(&b[kDrv + 25], 0x10000);
         put32(&b[kDrv + 29], 0x10000);
       },
       "calib payload too short"},
      {"tiny reference", &good1,
       [](Bytes &b) {
         put32(&b[kDrv + 25], 4);
         put32(&b[kDrv + 29], 4);
       },
       "reference image too small"},
      {"type 3 cut", &good3, [](Bytes &b) { put32(&b[kDrv + 29], 48); },
       "calib payload too short"},
      {"type 3 global scale 2^31-1", &good3, [](Bytes &b) { put32(&b[kPay], 0x7FFFFFFFu); },
       "wrong global coefficients"},
      {"type 3 global scale -2^31", &good3, [](Bytes &b) { put32(&b[kPay], 0x80000000u); },
       "wrong global coefficients"},
      {"type 3 global offset 2^31-1", &good3,
       [](Bytes &b) { put32(&b[kPay + 4], 0x7FFFFFFFu); }, "wrong global coefficients"},
      {"type 3 huge omega", &good3, [](Bytes &b) { putf(&b[kPay + 12], 1e30f); },
       "wrong wiggling coefficients"},
      {"old type byte", &old1, [](Bytes &b) { b[kBlk] = 2; }, "wrong blk param type: 2 for (ver139)"},
      {"old length lies", &old1, [](Bytes &b) { put32(&b[kBlk + 22], 0x7FFFFFFFu); },
       "parse calib file failed"},
      {"frequency 0", &good1, [](Bytes &b) { put32(&b[kDrv], 0); }, "No calib data : freq=0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = *c.base;
    c.edit(b);
    write(b);
    Dev d(32, 24, path_);
    std::string log;
    EXPECT_EQ(d.mount(&log), -1);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_NE(log.find("No calib data"), std::string::npos) << log;
    expect_uncalibrated(*d.c());
  }
  // Images that all show the same distance give no usable fit: a warning, not a crash.
  {
    Bytes b = good1;
    const size_t img = 20 + 32 * 24 * 2;
    for (size_t j = 1; j < 5; ++j) std::memcpy(&b[kPay + j * img], &b[kPay], img);
    write(b);
    Dev d(32, 24, path_);
    std::string log;
    d.mount(&log);
    EXPECT_NE(log.find("Calib data may be wrong"), std::string::npos) << log;
  }
  // One image without a good pixel drops it and the images after it.
  Bytes b = good1;
  const size_t img = 20 + 32 * 24 * 2;
  for (size_t i = 0; i < 32 * 24; ++i) {
    const uint16_t v = (i % 2) ? 0 : 30000;  // mean 15000: every pixel 15000 away
    b[kPay + 3 * img + 20 + 2 * i] = uint8_t(v);
    b[kPay + 3 * img + 21 + 2 * i] = uint8_t(v >> 8);
  }
  write(b);
  Dev d(32, 24, path_);
  std::string log;
  EXPECT_EQ(d.mount(&log), 1) << log;
  EXPECT_NE(log.find("Invalid calib image: reduct n_ref from 5 to 3"), std::string::npos) << log;
  EXPECT_EQ(d.c()->num_dist, 3);
}

// A block refused after its header was read (here for its wiggling) must not leave its
// calibration temperatures: they would shift every uncalibrated distance (by over a metre for
// 90 / 80 C). The distances equal those of a device that never had a file.
TEST_F(EpcCalibTest, RefusedBlockLeavesNoTrace) {
  Model md(32, 24, true);
  md.m.cal_cb = 900;
  md.m.cal_ib = 800;
  md.m.wig_omega = 1.0f;  // far beyond any real wiggling: the block is refused
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 20000000);
  blk.type = 3;
  blk.model = &md.m;
  write(one_block(blk));
  Dev d(32, 24, path_), none(32, 24, path_ + ".missing");
  none.p->param_file_found = 0;
  for (Dev *x : {&d, &none}) {
    x->set_freq(20000000);
    x->p->temps.temp_cb = 400;
    x->p->temps.temp_ib = 350;
  }
  std::string log;
  ASSERT_EQ(d.mount(&log), -1);
  EXPECT_NE(log.find("wrong wiggling coefficients"), std::string::npos) << log;
  ASSERT_EQ(none.mount(), -1);
  expect_uncalibrated(*d.c());
  for (bool four : {true, false}) {
    EXPECT_TRUE(veriviri::epc_uncal_frame(d.p.get(), four) ==
                veriviri::epc_uncal_frame(none.p.get(), four));
  }
  std::vector<uint16_t> dist(32 * 24, 2000), amp(32 * 24, 800);
  const vs_scene_t scene{32, 24, dist.data(), amp.data(), nullptr};
  vs_model_t ident;
  vs_model_init(&ident);
  ident.ref_w = 32;
  ident.ref_h = 24;
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, 20000000);
  cfg.temp_cb = 400;
  cfg.temp_ib = 350;
  std::vector<uint16_t> raw(4 * 32 * 24);
  ASSERT_GT(vs_make_frame(&cfg, &scene, &ident, nullptr, raw.data(), raw.size() * 2), 0);
  std::vector<uint16_t> got(32 * 24), want(32 * 24);
  std::vector<uint32_t> a2(32 * 24);
  ASSERT_TRUE(veriviri::epc_calc_dist_uncal(d.p.get(), 4, raw.data(), uint32_t(raw.size()), 32,
                                            24, got.data(), a2.data()));
  ASSERT_TRUE(veriviri::epc_calc_dist_uncal(none.p.get(), 4, raw.data(), uint32_t(raw.size()),
                                            32, 24, want.data(), a2.data()));
  EXPECT_EQ(got, want);
  EXPECT_NEAR(got[32 * 12 + 16], 2000, 3);
}

// Type 3 validates like type 1: a pixel with an unusable scale or offset takes the block's
// global line (counted in the log), while the block itself is mounted.
TEST_F(EpcCalibTest, Type3BadPixelsFallBackToTheGlobalLine) {
  Model md(32, 24, true);
  Bytes b = one_block(type3_block(md));
  constexpr size_t kPay = 1202 + 5 + 37;
  constexpr size_t n = 32 * 24;
  putf(&b[kPay + 48 + 4 * 10], NAN);               // scale of pixel 10
  putf(&b[kPay + 48 + 4 * (n + 500)], 1e9f);       // offset of pixel 500
  putf(&b[kPay + 48 + 4 * 600], -INFINITY);        // scale of pixel 600
  write(b);
  Dev d(32, 24, path_);
  std::string log;
  ASSERT_EQ(d.mount(&log), 1) << log;
  EXPECT_NE(log.find("bad pixel blks: cnt = 3, fixed to use global (s, o) = 1.012000, -17.0"),
            std::string::npos)
      << log;
  for (size_t i : {10u, 500u, 600u}) {
    EXPECT_FLOAT_EQ(d.c()->lut[i], 1.012f) << i;
    EXPECT_FLOAT_EQ(d.c()->lut[n + i], -17.0f) << i;
  }
  // The other pixels keep the model's own values (table rows in sensor order).
  const uint32_t s = vs_sensor_row(0, 24);
  EXPECT_FLOAT_EQ(d.c()->lut[s * 32 + 3], md.scale[3]);
}

// ---- Calibrated distance -----------------------------------------------------------------

struct Frame {
  std::vector<uint16_t> raw;
  int16_t cb, ib;
};

Frame render(uint32_t layout, uint32_t freq, const vs_scene_t &scene, const vs_model_t &m,
             int16_t cb, int16_t ib) {
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, layout, freq);
  cfg.temp_cb = cb;
  cfg.temp_ib = ib;
  Frame f;
  f.cb = cb;
  f.ib = ib;
  const size_t bytes = vs_frame_bytes(layout, scene.width, scene.height);
  f.raw.resize(bytes / 2);
  EXPECT_EQ(vs_make_frame(&cfg, &scene, &m, nullptr, f.raw.data(), bytes), long(bytes));
  return f;
}

struct ErrStats {
  double mean = 0, worst = 0;
};

// Decodes and compares, in image order, with the scene's distance.
ErrStats decode_error(Dev &d, uint32_t code, const Frame &f, const std::vector<uint16_t> &truth,
                      uint32_t w, uint32_t h, uint32_t skip_last_rows = 0) {
  d.p->temps.temp_cb = f.cb;
  d.p->temps.temp_ib = f.ib;
  std::vector<uint16_t> dist(size_t(w) * h);
  std::vector<uint32_t> amp(size_t(w) * h);
  EXPECT_TRUE(veriviri::epc_calc_dist_calib(d.p.get(), code, f.raw.data(),
                                            uint32_t(f.raw.size()), w, h, dist.data(),
                                            amp.data()));
  ErrStats e;
  size_t n = 0;
  for (uint32_t s = 0; s + skip_last_rows < h; ++s) {
    const uint32_t row = vs_image_row(s, h);
    for (uint32_t x = 0; x < w; ++x) {
      const double err = std::fabs(double(dist[s * w + x]) - truth[row * w + x]);
      e.mean += err;
      e.worst = std::max(e.worst, err);
      ++n;
    }
  }
  e.mean /= double(n);
  return e;
}

// The ground truth: files generated from a known non-uniformity, wiggling and temperatures,
// frames of flat scenes at several distances at both frequencies. Type 3 carries the model
// itself; type 1 has to fit it from 16 reference images.
TEST_F(EpcCalibTest, CalibratedDistanceMatchesTheScene) {
  constexpr uint32_t W = 320, H = 240;
  // The reference preparation takes pixels more than 512 phase units (117 mm at 20 MHz) from
  // an image's mean for defects, so the non-uniformity stays well inside that.
  Model md(W, H, true, 11, 0.005f, 20.0f);
  md.m.wig_amp = 15.0f;
  md.m.cal_cb = 350;
  md.m.cal_ib = 300;
  for (int type : {3, 1}) {
    for (uint32_t freq : {12000000u, 20000000u}) {
      const double range = 1.49896224e11 / freq;
      md.m.wig_omega = float(25.132741228718345 / range);
      md.m.wig_pha = 0.4f;
      vs_calib_block_t blk;
      vs_calib_block_init(&blk, freq);
      blk.type = uint8_t(type);
      blk.model = &md.m;
      blk.num_dist = 16;
      blk.box_len_cm = 30;
      blk.step_mm[2] = float(range / 18);
      write(one_block(blk));
      Dev d(W, H, path_);
      d.set_freq(freq);
      ASSERT_EQ(d.mount(), 1);
      for (uint32_t mm : {500u, 1500u, 3000u, 4500u, 6000u}) {
        if (mm + 200 > range) continue;
        std::vector<uint16_t> dist(W * H, uint16_t(mm)), amp(W * H, 1800);
        const vs_scene_t scene{W, H, dist.data(), amp.data(), nullptr};
        const Frame f = render(VS_LAYOUT_4DCS, freq, scene, md.m, 402, 321);
        const ErrStats e = decode_error(d, 4, f, dist, W, H);
        std::printf("type %d, %2u MHz, %4u mm: mean %.2f mm, worst %.2f mm\n", type,
                    freq / 1000000, mm, e.mean, e.worst);
        // The routine truncates three times toward zero (d0, x, the wiggled x): about
        // 1.5 mm of the mean is that arithmetic.
        EXPECT_LT(e.mean, 2.5);
        EXPECT_LT(e.worst, 10.0);
      }
    }
  }
}

// The same truth through the family's operations: frame_get_info on the raw header, then
// frame_decode (calibrated routine, row order, min-amplitude mask, hole filling, range stage).
TEST_F(EpcCalibTest, FrameDecodeWithCalibrationMatchesTheScene) {
  constexpr uint32_t W = 320, H = 240;
  Model md(W, H, true, 13, 0.005f, 20.0f);
  md.m.wig_amp = 12.0f;
  md.m.cal_cb = 380;
  md.m.cal_ib = 310;
  for (uint32_t freq : {12000000u, 20000000u}) {
    const double range = 1.49896224e11 / freq;
    md.m.wig_omega = float(25.132741228718345 / range);
    md.m.wig_pha = -0.7f;
    vs_calib_block_t blk;
    vs_calib_block_init(&blk, freq);
    blk.model = &md.m;
    blk.num_dist = 16;
    blk.step_mm[2] = float(range / 18);
    write(one_block(blk));
    Dev d(W, H, path_);
    d.set_freq(freq);
    ASSERT_EQ(d.mount(), 1);
    d.p->pix_calib = 1;
    tovix_drv_t drv{};
    drv.ops = &veriviri::g_epc_drv_ops;
    drv.priv = d.p.get();
    d.p->drv = &drv;
    for (uint32_t mm : {800u, 2500u, 4000u, 5500u}) {
      std::vector<uint16_t> dist(W * H, uint16_t(mm)), amp(W * H, 1800);
      const vs_scene_t scene{W, H, dist.data(), amp.data(), nullptr};
      vs_frame_cfg_t cfg;
      vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, freq);
      cfg.temp_cb = 415;
      cfg.temp_ib = 333;
      const size_t bytes = vs_frame_bytes(VS_LAYOUT_4DCS, W, H);
      std::vector<uint8_t> hdr(VS_RAW_HEADER_SIZE), raw(bytes);
      ASSERT_EQ(vs_make_frame(&cfg, &scene, &md.m, hdr.data(), raw.data(), bytes), long(bytes));
      tovix_frame_info_t info{};
      ASSERT_TRUE(drv.ops->frame_get_info(&drv, &info, hdr.data()));
      std::vector<uint16_t> out(W * H);
      ASSERT_EQ(drv.ops->frame_decode(&drv, out.data(), uint32_t(out.size() * 2), 1, raw.data(),
                                      uint32_t(bytes), &info),
                int32_t(2 * W * H));
      double mean = 0, worst = 0;
      for (size_t i = 0; i < out.size(); ++i) {
        const double e = std::fabs(double(out[i]) - dist[i]);
        mean += e;
        worst = std::max(worst, e);
      }
      mean /= double(out.size());
      std::printf("frame_decode, %2u MHz, %4u mm: mean %.2f mm, worst %.2f mm\n",
                  freq / 1000000, mm, mean, worst);
      EXPECT_LT(mean, 2.5);
      EXPECT_LT(worst, 10.0);
    }
    d.p->drv = nullptr;
  }
}

TEST_F(EpcCalibTest, RowPairLayoutsAndSizeChecks) {
  constexpr uint32_t W = 32, H = 24;
  Model md(W, H, false);
  md.m.cal_cb = 400;
  md.m.cal_ib = 300;
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 20000000);
  blk.type = 3;
  blk.model = &md.m;
  write(one_block(blk));
  Dev d(W, H, path_);
  d.set_freq(20000000);
  ASSERT_EQ(d.mount(), 1);
  // Row pairs combine rows s and s + 2: a scene varying along x only.
  std::vector<uint16_t> dist(W * H), amp(W * H, 600);
  for (uint32_t y = 0; y < H; ++y) {
    for (uint32_t x = 0; x < W; ++x) dist[y * W + x] = uint16_t(1000 + 50 * x);
  }
  const vs_scene_t scene{W, H, dist.data(), amp.data(), nullptr};
  // Sport mode's two-sample layout takes the phase of planes 1 and 2.
  for (uint32_t code : {0x101u, 0x102u, 2u}) {
    SCOPED_TRACE(code);
    const Frame f = render(code, 20000000, scene, md.m, 400, 300);
    const ErrStats e = decode_error(d, code, f, dist, W, H, code == 2 ? 0 : 2);
    EXPECT_LT(e.mean, 2.0);
    EXPECT_LT(e.worst, 10.0);
  }
  {
    const Frame f = render(VS_LAYOUT_2DCS, 20000000, scene, md.m, 400, 300);
    std::vector<uint16_t> out(W * H);
    std::vector<uint32_t> a2(W * H);
    ASSERT_TRUE(veriviri::epc_calc_dist_calib(d.p.get(), 2, f.raw.data(), uint32_t(f.raw.size()),
                                              W, H, out.data(), a2.data()));
    // The four-plane amplitude of a two-sample frame is twice the scene's.
    EXPECT_NEAR(std::sqrt(double(a2[5 * W + 7])), 1200, 4);
  }
  // The last two rows repeat the two before.
  {
    const Frame f = render(0x102, 20000000, scene, md.m, 400, 300);
    std::vector<uint16_t> out(W * H);
    std::vector<uint32_t> a2(W * H);
    ASSERT_TRUE(veriviri::epc_calc_dist_calib(d.p.get(), 0x102, f.raw.data(),
                                              uint32_t(f.raw.size()), W, H, out.data(),
                                              a2.data()));
    EXPECT_EQ(0, std::memcmp(&out[(H - 2) * W], &out[(H - 4) * W], 2 * W * 2));
    EXPECT_EQ(0, std::memcmp(&a2[(H - 2) * W], &a2[(H - 4) * W], 2 * W * 4));
  }
  // Unsupported sizes write nothing and say why; so do short frames and other sizes.
  Dev odd(30, 24, path_);
  odd.set_freq(20000000);
  ASSERT_EQ(odd.mount(), 1);
  std::vector<uint16_t> src(4 * W * H, 2048), out(W * H, 7);
  std::vector<uint32_t> a2(W * H);
  std::string log = veriviri::test::logged([&] {
    EXPECT_FALSE(veriviri::epc_calc_dist_calib(odd.p.get(), 0x102, src.data(), 4 * 30 * 24, 30,
                                               24, out.data(), a2.data()));
    EXPECT_FALSE(veriviri::epc_calc_dist_calib(odd.p.get(), 0x101, src.data(), 4 * 30 * 24, 30,
                                               24, out.data(), a2.data()));
  });
  EXPECT_NE(log.find("[_calc_dist_calib_drnu_lut_4dcs_mbr] width 30 not support"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[_calc_dist_calib_drnu_lut_2dcs_mbr] image size 30x24 not support"),
            std::string::npos)
      << log;
  EXPECT_FALSE(veriviri::epc_calc_dist_calib(d.p.get(), 4, src.data(), 4 * W * H - 1, W, H,
                                             out.data(), a2.data()));
  EXPECT_FALSE(veriviri::epc_calc_dist_calib(d.p.get(), 4, src.data(), 4 * W * H, W, H / 2,
                                             out.data(), a2.data()));
  EXPECT_FALSE(veriviri::epc_calc_dist_calib(d.p.get(), 3, src.data(), 4 * W * H, W, H,
                                             out.data(), a2.data()));
  EXPECT_EQ(out[0], 7);
}

// The fast paths (AVX2, the x table) equal the plain per-pixel rules on random frames, tables
// and settings, for every layout.
TEST_F(EpcCalibTest, FastPathEqualsPlainRules) {
  constexpr uint32_t W = 320, H = 240;
  Model md(W, H, true, 5);
  md.m.wig_amp = 25.0f;
  md.m.wig_omega = 0.004f;
  md.m.wig_pha = -1.3f;
  md.m.wig_ofs = 2.5f;
  md.m.cal_cb = 300;
  md.m.cal_ib = 250;
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 20000000);
  blk.type = 3;
  blk.model = &md.m;
  write(one_block(blk));
  Dev d(W, H, path_);
  d.set_freq(20000000);
  ASSERT_EQ(d.mount(), 1);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> sample(0, 4095);
  std::vector<uint16_t> src(4 * W * H);
  std::vector<uint16_t> d0(W * H), d1(W * H);
  std::vector<uint32_t> a0(W * H), a1(W * H);
  struct Setting {
    int16_t cb, ib;
    float gain, offset;
    int32_t off_mm;
    uint32_t range_mm;  // 0: the mounted frequency's
    float wide_scale;   // not 0: one pixel's scale, widening the x domain past the table's
  };
  const Setting settings[] = {
      {400, 300, 1.0f, 0.0f, 0, 0, 0},           {-400, 900, 1.03f, -25.7f, 120, 0, 0},
      {650, -200, 0.97f, 13.0f, -9000, 0, 0},    {300, 250, 1.0f, 0.0f, 30000, 0, 0},
      {32767, -32768, 2.0f, 1000.0f, 0, 0, 0},   {400, 300, 1.0f, 0.0f, 0, 200000, 0},
      {400, 300, 1.0f, 0.0f, 1 << 29, 0, 0},     {400, 300, 1.0f, 0.0f, 1500000000, 0, 0},
      {400, 300, 1.0f, 0.0f, 7, 0, 15.0f},       {410, 300, 1.01f, 0.0f, 8, 0, 15.0f},
  };
  const float saved_scale = d.c()->lut[0];
  for (const Setting &s : settings) {
    d.p->temps = {s.cb, s.ib};
    d.p->sys_gain = s.gain;
    d.p->sys_offset = s.offset;
    d.p->offset_mm = s.off_mm;
    d.p->range_mm = s.range_mm != 0 ? s.range_mm : veriviri::epc_range_mm(20000000);
    d.c()->lut[0] = s.wide_scale != 0 ? s.wide_scale : saved_scale;
    for (uint32_t code : {0x004u, 0x204u, 0x002u, 0x202u, 0x101u, 0x102u}) {
      for (auto &v : src) v = uint16_t(sample(rng) << (code == 0x204 ? 4 : 0));
      // Some pixels saturated, some zero, as real frames have them.
      for (int k = 0; k < 2000; ++k) src[size_t(rng()) % src.size()] = (k & 1) ? 4095 : 0;
      for (int path : {0, 1}) {
        ASSERT_TRUE(veriviri::epc_calc_dist_calib_path(
            d.p.get(), code, src.data(), uint32_t(src.size()), W, H, path ? d1.data() : d0.data(),
            path ? a1.data() : a0.data(), path));
      }
      for (size_t i = 0; i < d0.size(); ++i) {
        ASSERT_EQ(d0[i], d1[i]) << "pixel " << i << " code " << code << " off " << s.off_mm;
        ASSERT_EQ(a0[i], a1[i]) << "pixel " << i;
      }
    }
  }
}

}  // namespace
