// Chip table lookup, per-device driver copies, slot wrappers, the TI stub and the frame
// information read from raw headers.
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "drv/drv_internal.h"
#include "drv/frame_info.h"
#include "drv/lens_param.h"
#include "drv/ti_stub.h"
#include "platform/platform.h"
#include "veriviri/core.h"

namespace veriviri {
namespace {

using veriviri::test::logged;

// Advancing by one character counts overlapping matches too.
size_t count_of(const std::string &s, const std::string &what) {
  size_t n = 0;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
  return n;
}

// Copies at most the array size. A product that long gets no terminating NUL; shorter ones end in
// the zeros of the value-initialised handle.
tovix_dev_t device_with_product(const char *product) {
  tovix_dev_t dev{};
  std::memcpy(dev.product, product, std::min(std::strlen(product), sizeof(dev.product)));
  return dev;
}

// A 20-byte raw header.
struct Header {
  // Stored little-endian at offsets 0, 4, 6, 8, 10, 12, 14 and 16, which makes kRawHeaderSize
  // bytes. The signed temperatures cb and ib go in as their two's-complement 16-bit patterns.
  uint32_t size = 0;
  uint16_t idx = 0, fmt = 0, w = 0, h = 0;
  int16_t cb = 0, ib = 0;
  uint32_t time_word = 0;

  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(kRawHeaderSize);
    auto put = [&](size_t off, uint32_t v, size_t n) {
      // Writes the low n bytes of v, least significant first.
      for (size_t i = 0; i < n; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, size, 4);
    put(4, idx, 2);
    put(6, fmt, 2);
    put(8, w, 2);
    put(10, h, 2);
    put(12, static_cast<uint16_t>(cb), 2);
    put(14, static_cast<uint16_t>(ib), 2);
    put(16, time_word, 4);
    return b;
  }
};

class DrvTest : public ::testing::Test {
 protected:
  // One library init per suite, so the log capture and driver table are ready for every test.
  static void SetUpTestSuite() { tovix_init(""); }
  static void TearDownTestSuite() { tovix_uninit(); }
};

// ---- Lookup ---------------------------------------------------------------------------------

TEST_F(DrvTest, FindSelectsRowByMiddleField) {
  struct Case {
    const char *product;
    int row;  // -1: no driver
  } cases[] = {
      {"ABC-T0-1", 0},  {"ABC-E1-1", 1},  {"ABC-E2-1", 2},  {"ABC-E3-1", 3},
      {"ABC-S1-1", 4},  {"ABC-S2-1", 5},  {"ABC-E4-1", 6},  {"ABC-E5-1", 7},
      {"ABC-E6-1", -1}, {"ABC-E3", -1},   {"E3", -1},       {"", -1},
      {"ABC--E3-1", -1},                     // empty middle field
      {"ABC-e3-1", -1},                      // codes are compared exactly
      {"ABC-E3X-1", -1},                     // whole-string comparison
      {"ABC-E3-1-more", 3},                  // the third field stops at the next '-'
      {"ABC-E3AAAAAAAAAAAAAAA-1", -1},       // 17-character code
      {"ABCDEFGHIJKLMNOPQ-E3-1", -1},        // 17-character first field
      {"ABCDEFGHIJKLMNOP-E3-1234567890123456", 3},  // 16-character fields are fine
  };
  // The product is split on '-', and the middle field picks the table row by exact comparison. A
  // third field must be present, and a first or middle field of 17 characters finds nothing. For
  // example, "ABC-E3-1-more" still gives row 3.
  for (const Case &c : cases) {
    tovix_dev_t dev = device_with_product(c.product);
    const tovix_drv_t *row = tovix_drv_find(&dev);
    // The check compares row pointers, so the lookup must return the table's own row, not a copy.
    const tovix_drv_t *want = c.row < 0 ? nullptr : drv_table_row(static_cast<size_t>(c.row));
    EXPECT_EQ(row, want) << c.product;
  }
  EXPECT_EQ(tovix_drv_find(nullptr), nullptr);
}

TEST_F(DrvTest, TableRowsAndLookupLog) {
  const char *names[] = {"TI OP8241 chip driver", "EPC chip driver", "EPC chip driver",
                         "EPC chip driver",       "SONY chip driver", "SONY chip driver",
                         "EPC chip driver",       "EPC chip driver"};
  const char *codes[] = {"T0", "E1", "E2", "E3", "S1", "S2", "E4", "E5"};
  // Every row has the init, frame-info, decode and calibration-save slots plus uninit. None
  // carries a device or private state, because those belong to the per-device copies.
  for (size_t i = 0; i < kDrvTableRows; ++i) {
    const tovix_drv_t *row = drv_table_row(i);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->name, names[i]);
    EXPECT_STREQ(row->chip_code, codes[i]);
    EXPECT_EQ(row->dev, nullptr);
    EXPECT_EQ(row->priv, nullptr);
    EXPECT_TRUE(drv_has(row, &tovix_drv_ops_t::init));
    EXPECT_TRUE(drv_has(row, &tovix_drv_ops_t::frame_get_info));
    EXPECT_TRUE(drv_has(row, &tovix_drv_ops_t::frame_decode));
    EXPECT_TRUE(drv_has(row, &tovix_drv_ops_t::calib_save));
    EXPECT_TRUE(row->ops->uninit != nullptr);
  }
  EXPECT_EQ(drv_table_row(kDrvTableRows), nullptr);

  tovix_dev_t dev = device_with_product("ABC-S2-1");
  // The lookup log prints version[1] as SW, version[2] as BT and version[0] as HW.
  dev.version[0] = 3;  // hardware
  dev.version[1] = 140;  // software
  dev.version[2] = 7;  // boot loader
  const std::string log = logged([&] { EXPECT_NE(tovix_drv_find(&dev), nullptr); });
  EXPECT_NE(log.find("[tovix_drv_find]  find driver: SONY chip driver (device=ABC-S2-1 "
                     "[SW=140,BT=7,HW=3])"),
            std::string::npos)
      << log;
}

TEST_F(DrvTest, FindNeverReadsPastAnUnterminatedProduct) {
  tovix_dev_t dev{};
  std::memset(dev.product, 'A', sizeof(dev.product));
  // The product fills all 32 bytes and has no NUL. If parsing ran on into the vendor bytes
  // "-junk", it would see different fields. The expected E1 row shows that parsing stops at the
  // end of the array.
  std::memcpy(dev.product, "X-E1-", 5);  // 32 bytes, no NUL; vendor follows directly
  std::memcpy(dev.vendor, "-junk", 6);
  EXPECT_EQ(tovix_drv_find(&dev), drv_table_row(1));
}

// ---- Per-device copies ----------------------------------------------------------------------

// A family that records what happens to its private state.
struct ProbeState {
  // dev is the handle passed to init; frames counts get-info calls on this one instance.
  tovix_dev_t *dev;
  int frames = 0;
};
// These globals count init and uninit calls across instances and let a test make init fail.
int g_probe_inits = 0;
int g_probe_uninits = 0;
bool g_probe_init_result = true;

// The state is allocated only when init succeeds, so a failed init leaves priv null.
bool probe_init(tovix_drv_t *drv, tovix_dev_t *dev) {
  ++g_probe_inits;
  if (!g_probe_init_result) return false;
  drv->priv = new ProbeState{dev};
  return true;
}
void probe_uninit(tovix_drv_t *drv) {
  ++g_probe_uninits;
  delete static_cast<ProbeState *>(drv->priv);
  drv->priv = nullptr;
}
// Returns true only when the copy's dev is still the handle given at init, which shows that create
// and init set dev on the copy.
bool probe_get_info(tovix_drv_t *drv, tovix_frame_info_t *info, const uint8_t *) {
  auto *st = static_cast<ProbeState *>(drv->priv);
  info->frame_idx = static_cast<uint16_t>(++st->frames);
  return st->dev == drv->dev;
}
int32_t probe_decode(tovix_drv_t *, void *, uint32_t, uint32_t, const uint8_t *, uint32_t,
                     const tovix_frame_info_t *) {
  return 0;
}
int32_t probe_calib(tovix_drv_t *, int32_t, int32_t, int32_t) { return 0; }

// Positional initialisation follows the slot order of tovix_drv_ops_t. Only init, uninit, frame
// info, decode and calibration save are filled in.
const tovix_drv_ops_t kProbeOps = {
    /* init */ probe_init,
    /* uninit */ probe_uninit,
    /* frame_get_info */ probe_get_info,
    /* frame_decode */ probe_decode,
    /* frame_need_data */ nullptr,
    /* frame_raw_proc */ nullptr,
    /* lens_param_get */ nullptr,
    /* reserved1 */ nullptr,
    /* on_update_intg_time */ nullptr,
    /* on_update_frame_fmt */ nullptr,
    /* on_update_mod_freq */ nullptr,
    /* on_update_ir_div */ nullptr,
    /* on_update_roi */ nullptr,
    /* reserved2 */ nullptr,
    /* calib_save */ probe_calib,
    /* reserved3 */ nullptr,
    /* filter_enable */ nullptr,
    /* filter_disable */ nullptr,
};
// Built like a table row: name, chip code, ops, then a null device and null private state.
const tovix_drv_t kProbeRow = {"probe", "P0", &kProbeOps, nullptr, nullptr};

// Two copies made from one const row each keep their own device and state. Frames from both
// interleave with independent counters, and destroying one calls uninit once while the other keeps
// counting (4 after 3).
TEST_F(DrvTest, TwoDevicesOfOneRowKeepTheirOwnState) {
  g_probe_inits = g_probe_uninits = 0;
  g_probe_init_result = true;
  tovix_dev_t a{}, b{};
  tovix_drv_t *da = drv_instance_create(&kProbeRow, &a);
  tovix_drv_t *db = drv_instance_create(&kProbeRow, &b);
  ASSERT_NE(da, nullptr);
  ASSERT_NE(db, nullptr);
  ASSERT_TRUE(drv_instance_init(da, &a));
  ASSERT_TRUE(drv_instance_init(db, &b));
  EXPECT_EQ(da->dev, &a);
  EXPECT_EQ(db->dev, &b);
  EXPECT_NE(da->priv, db->priv);
  EXPECT_EQ(kProbeRow.dev, nullptr);  // the table row is never written
  EXPECT_EQ(kProbeRow.priv, nullptr);

  // Frames of both devices interleave; each copy sees its own device and counter.
  uint8_t hdr[kRawHeaderSize] = {};
  tovix_frame_info_t info{};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(drv_frame_get_info(da, &info, hdr));
    EXPECT_EQ(info.frame_idx, i);
    ASSERT_TRUE(drv_frame_get_info(db, &info, hdr));
    EXPECT_EQ(info.frame_idx, i);
  }
  // Closing one leaves the other working; each state is freed exactly once.
  drv_instance_destroy(da);
  EXPECT_EQ(g_probe_uninits, 1);
  ASSERT_TRUE(drv_frame_get_info(db, &info, hdr));
  EXPECT_EQ(info.frame_idx, 4);
  drv_instance_destroy(db);
  EXPECT_EQ(g_probe_uninits, 2);
}

// uninit runs only for a copy whose init succeeded. A copy destroyed without init, or after a
// failed init, is freed without it. That makes 1 init call (the failing one) and 0 uninits. A null
// copy and a null row are both accepted.
TEST_F(DrvTest, UninitOnlyAfterSuccessfulInit) {
  g_probe_inits = g_probe_uninits = 0;
  tovix_dev_t dev{};
  drv_instance_destroy(drv_instance_create(&kProbeRow, &dev));  // never started
  g_probe_init_result = false;
  tovix_drv_t *drv = drv_instance_create(&kProbeRow, &dev);
  EXPECT_FALSE(drv_instance_init(drv, &dev));
  drv_instance_destroy(drv);
  g_probe_init_result = true;
  EXPECT_EQ(g_probe_inits, 1);
  EXPECT_EQ(g_probe_uninits, 0);
  drv_instance_destroy(nullptr);
  EXPECT_EQ(drv_instance_create(nullptr, &dev), nullptr);
}

// Two cameras of one family open together: each has its own temperatures, lens map and monitor
// switch. (IMX rows: the EPC driver configures its sensor at init, which these transport-less
// handles cannot; its own tests open two EPC cameras through a fake transport.)
TEST_F(DrvTest, TwoDevicesOfOneFamilyOpenTogether) {
  tovix_dev_t a = device_with_product("ABC-S1-1");
  tovix_dev_t b = device_with_product("XYZ-S1-2");
  const tovix_drv_t *row = tovix_drv_find(&a);
  ASSERT_EQ(row, tovix_drv_find(&b));
  tovix_drv_t *da = drv_instance_create(row, &a);
  tovix_drv_t *db = drv_instance_create(row, &b);
  ASSERT_TRUE(drv_instance_init(da, &a));
  ASSERT_TRUE(drv_instance_init(db, &b));
  EXPECT_NE(da->priv, nullptr);
  EXPECT_NE(da->priv, db->priv);

  // Device a's IB of 950 is implausible, so its info gets CB minus 100 = 300. Device b's 420 is
  // kept. This shows the correction state is per copy: two frames each run it across frames
  // without a's result reaching b.
  Header bad;  // device a reports an implausible IB, device b a normal one
  bad.size = 320 * 240 * 8;
  bad.cb = 400;
  bad.ib = 950;
  Header good = bad;
  good.ib = 420;
  tovix_frame_info_t ia{}, ib{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(drv_frame_get_info(da, &ia, bad.bytes().data()));
    ASSERT_TRUE(drv_frame_get_info(db, &ib, good.bytes().data()));
  }
  EXPECT_EQ(ia.temp_ib, 300);
  EXPECT_EQ(ib.temp_ib, 420);

  tovix_lens_param_t lens{};
  // Each copy answers the lens query for its own frame size.
  EXPECT_TRUE(drv_lens_param_get(da, &lens, 160, 120));
  EXPECT_TRUE(drv_lens_param_get(db, &lens, 320, 240));
  drv_instance_destroy(da);
  drv_instance_destroy(db);
}

// Both cameras handled on their own threads at once, as two capture loops would.
TEST_F(DrvTest, TwoDevicesOfOneFamilyDecodeConcurrently) {
  tovix_dev_t devs[2] = {device_with_product("ABC-S2-1"), device_with_product("ABC-S2-2")};
  tovix_drv_t *drvs[2];
  for (int d = 0; d < 2; ++d) {
    drvs[d] = drv_instance_create(tovix_drv_find(&devs[d]), &devs[d]);
    ASSERT_TRUE(drv_instance_init(drvs[d], &devs[d]));
    const tovix_filter_param_t p{};
    ASSERT_TRUE(drv_filter_enable(drvs[d], TOVIX_FILTER_TEMP_MONITOR, &p));
  }
  bool ok[2] = {false, false};
  auto run = [&](int d) {
    Header h;
    h.w = 4;
    h.h = 2;
    h.size = 4 * 2 * 4;
    // The size 4 * 2 * 4 = 32 matches width, height and 4 bytes per pixel, so the size check
    // passes.
    h.fmt = 13;  // I and Q as two 16-bit planes: 4 bytes per pixel
    h.cb = static_cast<int16_t>(300 + d);
    // Device 0 gets CB 300 with IB 2000 and must read 300 - 100 = 200. Device 1 gets CB 301 with
    // IB 310, which is within range and kept. Any mixing of state between the threads would break
    // one of the equalities.
    h.ib = static_cast<int16_t>(d == 0 ? 2000 : 310);  // device 0 always needs correcting
    std::vector<uint8_t> raw(h.size, static_cast<uint8_t>(d + 1));
    float out[8];
    bool good = true;
    for (int i = 0; i < 2000 && good; ++i) {
      h.idx = static_cast<uint16_t>(i);
      tovix_frame_info_t info{};
      good = drv_frame_get_info(drvs[d], &info, h.bytes().data()) && info.frame_idx == i &&
             info.temp_ib == (d == 0 ? 200 : 310) &&
             drv_frame_decode(drvs[d], out, sizeof(out), TOVIX_DRV_MODE_GRAY, raw.data(),
                              h.size, &info) > 0;
    }
    ok[d] = good;
  };
  // Capturing the log keeps the enabled temperature monitor's reports out of the test output.
  logged([&] {
    std::thread t0(run, 0), t1(run, 1);
    t0.join();
    t1.join();
  });
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
  for (tovix_drv_t *drv : drvs) drv_instance_destroy(drv);
}

// ---- Wrappers -------------------------------------------------------------------------------

TEST_F(DrvTest, EmptySlotsGiveTheirNotSupportedResult) {
  // With every slot empty, each wrapper gives its not-supported value: false, -1 for decode and
  // calibration save, and 0 for need-data and raw processing. The notifications do nothing, and a
  // null driver gets the same results.
  const tovix_drv_ops_t empty{};
  tovix_drv_t drv{"empty", "Z0", &empty, nullptr, nullptr};
  uint8_t buf[kRawHeaderSize] = {};
  tovix_frame_info_t info{};
  tovix_lens_param_t lens{};
  const tovix_filter_param_t param{};
  EXPECT_FALSE(drv_frame_get_info(&drv, &info, buf));
  EXPECT_EQ(drv_frame_decode(&drv, buf, sizeof(buf), 1, buf, sizeof(buf), &info), -1);
  EXPECT_EQ(drv_frame_need_data(&drv, buf, 1, &info), 0);
  EXPECT_EQ(drv_frame_raw_proc(&drv, buf, 1, &info), 0);
  EXPECT_FALSE(drv_lens_param_get(&drv, &lens, 320, 240));
  EXPECT_EQ(drv_calib_save(&drv, 0, 0, 2), -1);
  EXPECT_FALSE(drv_filter_enable(&drv, TOVIX_FILTER_UNDISTORT, &param));
  EXPECT_FALSE(drv_filter_disable(&drv, TOVIX_FILTER_UNDISTORT));
  drv_on_update_intg_time(&drv, 100, 0);
  drv_on_update_frame_fmt(&drv, 2);
  drv_on_update_mod_freq(&drv, 12000000, 0, 0);
  drv_on_update_ir_div(&drv, 0);
  drv_on_update_roi(&drv, buf);
  // A missing row behaves the same.
  EXPECT_FALSE(drv_frame_get_info(nullptr, &info, buf));
  EXPECT_EQ(drv_frame_decode(nullptr, buf, sizeof(buf), 1, buf, sizeof(buf), &info), -1);
  drv_on_update_roi(nullptr, buf);
}

// ---- TI stub --------------------------------------------------------------------------------

TEST_F(DrvTest, TiStubSlots) {
  const tovix_drv_t *row = drv_table_row(0);
  tovix_dev_t dev{};
  tovix_drv_t *drv = drv_instance_create(row, &dev);
  ASSERT_TRUE(drv_instance_init(drv, &dev));
  EXPECT_EQ(drv->dev, &dev);
  // The stub's calibration save returns its middle value argument (0, then 7), and reserved2
  // likewise returns its second value argument, 6.
  EXPECT_EQ(drv_calib_save(drv, 0, 0, 2), 0);
  EXPECT_EQ(drv_calib_save(drv, 0, 7, 2), 7);
  EXPECT_EQ(drv->ops->reserved1(drv, 5, 6, 7), 0);
  EXPECT_EQ(drv->ops->reserved2(drv, 5, 6, 7), 6);
  EXPECT_EQ(drv->ops->reserved3(drv, 5, 6, 7), 1);
  for (auto slot : {&tovix_drv_ops_t::frame_need_data, &tovix_drv_ops_t::frame_raw_proc}) {
    EXPECT_FALSE(drv_has(drv, slot));
  }
  EXPECT_FALSE(drv_has(drv, &tovix_drv_ops_t::lens_param_get));
  EXPECT_FALSE(drv_has(drv, &tovix_drv_ops_t::filter_enable));
  EXPECT_FALSE(drv_has(drv, &tovix_drv_ops_t::on_update_roi));

  // The TI stub takes size, index and format from the header. It reports a fixed 320 by 240 at 4
  // bytes per pixel whatever the header's width and height are, and leaves the temperature and
  // time fields as it found them.
  Header h;
  h.size = 1234;
  h.idx = 77;
  h.fmt = 5;
  h.cb = 300;
  tovix_frame_info_t info{};
  info.temp_cb = 11;
  info.ts_sec = 99;
  ASSERT_TRUE(drv_frame_get_info(drv, &info, h.bytes().data()));
  EXPECT_EQ(info.frame_size, 1234u);
  EXPECT_EQ(info.frame_idx, 77);
  EXPECT_EQ(info.frame_format, 5);
  EXPECT_EQ(info.width, 320u);
  EXPECT_EQ(info.height, 240u);
  EXPECT_EQ(info.pixel_bytes, 4);
  EXPECT_EQ(info.temp_cb, 11);  // untouched
  EXPECT_EQ(info.ts_sec, 99u);
  drv_instance_destroy(drv);
}

TEST_F(DrvTest, TiStubDecodeStaysInsideBothBuffers) {
  // The row is copied by value, so the stub runs without init or a per-device copy.
  tovix_drv_t drv = *drv_table_row(0);
  tovix_frame_info_t info{};
  info.width = 320;
  info.height = 240;
  // Three pixels and a half: words (gray, distance) with bits above 12 set to be masked.
  const uint8_t src[14] = {0x00, 0xF8, 0x00, 0xF8,   // gray 0x800, dist 0x800
                           0xFF, 0xFF, 0xFF, 0xFF,   // 0xFFF, 0xFFF
                           0x01, 0x00, 0x00, 0x00,   // 1, 0
                           0x55, 0x55};              // partial pixel: never read
  // Distances in millimetres: half the 48 MHz range (3122.838 mm) and 4095/4096 of it, rounded.
  struct Case {
    uint32_t mode;
    uint32_t src_bytes;
    uint32_t dst_bytes;
    std::vector<uint16_t> want;  // values written; the rest must stay untouched
  } cases[] = {
      {TOVIX_DRV_MODE_DIST, 14, 64, {1561, 3122, 0}},
      {TOVIX_DRV_MODE_GRAY, 14, 64, {0x800, 0xFFF, 1}},
      {TOVIX_DRV_MODE_GRAY, 14, 5, {0x800, 0xFFF}},  // dst holds two values
      {TOVIX_DRV_MODE_GRAY, 7, 64, {0x800}},          // src holds one pixel
      {TOVIX_DRV_MODE_RAW, 14, 64, {}},
      {7, 14, 64, {}},
  };
  for (const Case &c : cases) {
    uint16_t dst[16];
    // The marker value shows exactly which entries the decoder wrote.
    for (uint16_t &v : dst) v = 0xEEEE;
    // The return value is the number of bytes written: 2 per 16-bit value. Raw and unknown modes
    // write nothing and return 0.
    EXPECT_EQ(ti_frame_decode(&drv, dst, c.dst_bytes, c.mode, src, c.src_bytes, &info),
              int32_t(2 * c.want.size()));
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(dst[i], i < c.want.size() ? c.want[i] : 0xEEEE) << c.mode << " px " << i;
    }
  }
  // The image of `info` bounds the pixels as well; missing buffers fail.
  info.width = 2;
  info.height = 1;
  uint16_t dst[4] = {};
  EXPECT_EQ(ti_frame_decode(&drv, dst, sizeof(dst), TOVIX_DRV_MODE_GRAY, src, 14, &info), 4);
  EXPECT_EQ(ti_frame_decode(&drv, dst, sizeof(dst), TOVIX_DRV_MODE_GRAY, src, 14, nullptr), -1);
  EXPECT_EQ(ti_frame_decode(&drv, nullptr, 8, TOVIX_DRV_MODE_GRAY, src, 14, &info), -1);
}

// ---- Frame information ----------------------------------------------------------------------

DrvFrameInfoCfg epc_cfg() {
  // Only the family and the log tag are set. The other fields keep their defaults, which the cases
  // below show to be 320 by 240 with the temperature monitor off.
  DrvFrameInfoCfg cfg;
  cfg.family = DrvFamily::kEpc;
  cfg.func = "epc_frame_get_info";
  return cfg;
}

DrvFrameInfoCfg imx_cfg() {
  DrvFrameInfoCfg cfg;
  cfg.family = DrvFamily::kImx;
  cfg.func = "imx_frame_get_info";
  cfg.default_w = 640;
  // The IMX default frame is 640 by 480.
  cfg.default_h = 480;
  return cfg;
}

// Bytes per pixel is size divided by width times height, with the configured defaults used when
// the header gives 0. A size that is not a whole multiple fails, unless the frame is calibration
// data. 0xFFFFFFFF over 1 by 1 is capped at 255, and 0xFFFE0001 is exactly 65535 squared, so it
// gives 1.
TEST_F(DrvTest, FrameInfoSizes) {
  struct Case {
    bool imx;
    Header h;
    bool ok;
    uint32_t w, h_out;
    uint8_t bpp;
  } cases[] = {
      // Defaults when the header says 0.
      {true, {640u * 480 * 8, 1, 2, 0, 0}, true, 640, 480, 8},
      {false, {320u * 240 * 4, 1, 2, 0, 0}, true, 320, 240, 4},
      {false, {160u * 60 * 2, 1, 2, 160, 60}, true, 160, 60, 2},
      {false, {320u * 240 * 4 + 1, 1, 2, 0, 0}, false, 0, 0, 0},  // not whole images
      {true, {640u * 480 * 4 + 2, 1, 2, 0, 0}, false, 0, 0, 0},
      {false, {0, 1, 2, 0, 0}, true, 320, 240, 0},
      // Calibration data frames skip the size check.
      {false, {12345, 1, TOVIX_FRAME_FORMAT_CALIB, 0, 0}, true, 320, 240, 0},
      // Absurd sizes: no division by zero, a bytes-per-pixel that cannot wrap.
      {false, {0xFFFFFFFFu, 1, TOVIX_FRAME_FORMAT_CALIB, 1, 1}, true, 1, 1, 255},
      {false, {0xFFFE0001u, 1, 2, 0xFFFF, 0xFFFF}, true, 0xFFFF, 0xFFFF, 1},
  };
  for (const Case &c : cases) {
    DrvFrameTemps temps;
    tovix_frame_info_t info;
    // The 0xAA fill shows that every field, including the reserved ones that must come out 0, is
    // written.
    std::memset(&info, 0xAA, sizeof(info));
    const bool ok = drv_frame_get_info(c.imx ? imx_cfg() : epc_cfg(), &temps, &info,
                                       c.h.bytes().data());
    EXPECT_EQ(ok, c.ok) << c.h.size;
    if (!ok) continue;
    EXPECT_EQ(info.frame_size, c.h.size);
    EXPECT_EQ(info.frame_idx, c.h.idx);
    EXPECT_EQ(info.frame_format, c.h.fmt);
    EXPECT_EQ(info.width, c.w);
    EXPECT_EQ(info.height, c.h_out);
    EXPECT_EQ(info.pixel_bytes, c.bpp);
    EXPECT_EQ(info.reserved_b, 0);
    EXPECT_EQ(info.reserved_w, 0);
  }
}

TEST_F(DrvTest, FrameInfoWrongSizeLogsOnEpcOnly) {
  Header h{100, 1, 2, 0, 0};
  DrvFrameTemps temps;
  tovix_frame_info_t info{};
  std::string log = logged([&] { EXPECT_FALSE(drv_frame_get_info(epc_cfg(), &temps, &info, h.bytes().data())); });
  // 100 is not a multiple of 320 * 240 = 76800. The EPC message gives the size, the format and the
  // default width and height.
  EXPECT_NE(log.find("[epc_frame_get_info] Wrong frame size 100,2 (320,240)"), std::string::npos)
      << log;
  log = logged([&] { EXPECT_FALSE(drv_frame_get_info(imx_cfg(), &temps, &info, h.bytes().data())); });
  EXPECT_EQ(log.find("Wrong frame size"), std::string::npos) << log;
}

TEST_F(DrvTest, FrameInfoPassThroughFormats) {
  // Width 0x0102 times height 0x0304 is far more than 4096, yet format 0x1234 succeeds. Its width,
  // height, temperatures and time word are copied unchanged.
  Header h{4096, 9, 0x1234, 0x0102, 0x0304, 250, 260, 0x0000ABCD};
  const std::vector<uint8_t> raw = h.bytes();
  DrvFrameTemps temps;
  tovix_frame_info_t info;
  std::memset(&info, 0xAA, sizeof(info));
  ASSERT_TRUE(drv_frame_get_info(epc_cfg(), &temps, &info, raw.data()));
  EXPECT_EQ(info.frame_size, 4096u);
  EXPECT_EQ(info.frame_format, 0x1234);
  EXPECT_EQ(info.frame_idx, 9);
  // Bytes 8 ... 19 are the header's as they stand.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(&info) + 8, raw.data() + 8, 12), 0);
  EXPECT_EQ(info.temp_cb, 250);
  EXPECT_EQ(info.temp_ib, 260);
}

// Temperatures are in tenths of a degree. An IB out of range, or more than 600 away from CB, is
// replaced by CB minus 100: 400 gives 300 and 100 gives 0. A CB out of range is only warned about.
TEST_F(DrvTest, FrameInfoTemperatureChecks) {
  struct Case {
    int16_t cb, ib;
    int16_t want_ib;
    const char *warning;  // or nullptr
  } cases[] = {
      {400, 950, 300, "wrong IB temp 950 detected"},   // IB too hot
      {400, -301, 300, "wrong IB temp -301 detected"},  // IB too cold
      {100, 701, 0, "wrong IB temp 701 detected"},      // 60.1 degC apart
      {100, 700, 700, nullptr},                         // 60.0 degC apart is fine
      {-300, -300, -300, "wrong CB temp -300 detected"},  // IB fine, CB out of range: kept
      {1001, 900, 900, "wrong CB temp 1001 detected"},
      {1000, 900, 900, nullptr},
  };
  for (const Case &c : cases) {
    // A fresh state per case stops a warning from an earlier case from hiding this one.
    DrvFrameTemps temps;
    tovix_frame_info_t info{};
    Header h{0, 0, 2, 0, 0, c.cb, c.ib};
    const std::string log = logged(
        [&] { ASSERT_TRUE(drv_frame_get_info(epc_cfg(), &temps, &info, h.bytes().data())); });
    EXPECT_EQ(info.temp_cb, c.cb);
    EXPECT_EQ(info.temp_ib, c.want_ib) << c.cb << "/" << c.ib;
    EXPECT_EQ(temps.temp_ib, c.want_ib);
    if (c.warning != nullptr) {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("wrong"), std::string::npos) << log;
    }
  }
}

TEST_F(DrvTest, FrameInfoIbWarningOnlyOncePerRun) {
  DrvFrameTemps temps;
  tovix_frame_info_t info{};
  Header bad{0, 0, 2, 0, 0, 400, 950};
  Header good{0, 0, 2, 0, 0, 400, 410};
  const std::string log = logged([&] {
    for (int i = 0; i < 3; ++i) drv_frame_get_info(epc_cfg(), &temps, &info, bad.bytes().data());
    drv_frame_get_info(epc_cfg(), &temps, &info, good.bytes().data());
    drv_frame_get_info(epc_cfg(), &temps, &info, bad.bytes().data());
  });
  // Once for the first run of bad frames, once again after a good frame.
  EXPECT_EQ(count_of(log, "wrong IB temp 950"), 2u) << log;
  // The last bad frame is still corrected to 400 - 100 even though its warning came again only
  // after the good frame.
  EXPECT_EQ(info.temp_ib, 300);
}

TEST_F(DrvTest, TemperatureMonitorReportsPerPeriod) {
  // Resets the monitor's clock so the first frame below starts a new reporting period.
  drv_temp_monitor_reset();
  DrvFrameTemps temps;
  tovix_frame_info_t info{};
  Header h{0, 0, 2, 0, 0, 415, 333};
  DrvFrameInfoCfg cfg = imx_cfg();
  cfg.temp_monitor = true;
  cfg.fps = 30;
  std::string log = logged([&] {
    for (int i = 0; i < 3; ++i) drv_frame_get_info(cfg, &temps, &info, h.bytes().data());
  });
  EXPECT_EQ(count_of(log, "[_feature_temp_monitor] INTERV:"), 1u) << log;
  // IB 333 and CB 415 are printed as 33.30 and 41.50. Three back-to-back frames produce one
  // report.
  EXPECT_NE(log.find("IBtemp:33.30, Tsensor:41.50, FPS:30"), std::string::npos) << log;
  // The EPC clock is its own; calibration frames are never reported.
  log = logged([&] {
    DrvFrameInfoCfg e = epc_cfg();
    e.temp_monitor = true;
    Header calib = h;
    calib.fmt = TOVIX_FRAME_FORMAT_CALIB;
    drv_frame_get_info(e, &temps, &info, calib.bytes().data());
    drv_frame_get_info(e, &temps, &info, h.bytes().data());
  });
  EXPECT_EQ(count_of(log, "INTERV:"), 1u) << log;
  EXPECT_EQ(log.find("FPS:"), std::string::npos) << log;
  log = logged([&] { drv_frame_get_info(epc_cfg(), &temps, &info, h.bytes().data()); });
  EXPECT_NE(log.find("[_feature_temp_monitor] Temp monitor not enable"), std::string::npos);
}

TEST_F(DrvTest, FrameTimestampTakesTimeOfDayFromHeader) {
  // 2026-03-05 22:10:00 UTC on the host.
  std::tm host{};
  host.tm_year = 2026 - 1900;
  host.tm_mon = 2;
  host.tm_mday = 5;
  host.tm_hour = 22;
  host.tm_min = 10;
  // Reads the broken-down time as UTC, so the expected seconds do not depend on the host's time
  // zone.
  const int64_t now = platform::epoch_from_utc(host);
  std::tm day = host;
  day.tm_hour = day.tm_min = day.tm_sec = 0;
  const int64_t midnight = platform::epoch_from_utc(day);
  auto word = [](uint32_t hh, uint32_t mm, uint32_t ss, uint32_t sub) {
    // Hour in bits 0-4, minute in 5-10, second in 11-16 and a sub-second count in 17-31. Each
    // count is 64 us: 15624 gives 999936, 15625 carries one second, and 32767 gives 2 s plus 97088
    // us. The fields are not range-checked, only added to the day's midnight.
    return hh | (mm << 5) | (ss << 11) | (sub << 17);
  };
  struct Case {
    uint32_t word;
    int64_t sec;
    uint32_t usec;
  } cases[] = {
      {word(14, 7, 9, 0), midnight + 14 * 3600 + 7 * 60 + 9, 0},
      {word(23, 59, 59, 15624), midnight + 86399, 999936},
      {word(0, 0, 0, 15625), midnight + 1, 0},             // 1 000 000 us carried
      {word(0, 0, 0, 32767), midnight + 2, 97088},         // the largest count
      {word(31, 63, 63, 0), midnight + 31 * 3600 + 63 * 60 + 63, 0},  // out-of-range fields
  };
  for (const Case &c : cases) {
    uint32_t sec = 0, usec = 0;
    drv_frame_timestamp(c.word, now, &sec, &usec);
    EXPECT_EQ(sec, static_cast<uint32_t>(c.sec)) << std::hex << c.word;
    EXPECT_EQ(usec, c.usec) << std::hex << c.word;
  }
  // Through the header: the host's current date.
  Header h{0, 0, 2, 0, 0, 0, 0, word(1, 2, 3, 10)};
  DrvFrameTemps temps;
  tovix_frame_info_t info{};
  ASSERT_TRUE(drv_frame_get_info(epc_cfg(), &temps, &info, h.bytes().data()));
  std::tm got{};
  ASSERT_TRUE(platform::utc_from_epoch(info.ts_sec, &got));
  EXPECT_EQ(got.tm_hour, 1);
  EXPECT_EQ(got.tm_min, 2);
  EXPECT_EQ(got.tm_sec, 3);
  EXPECT_EQ(info.ts_usec, 640u);
}

}  // namespace
}  // namespace veriviri
