// Filter control: argument checks, driver lookup and dispatch to the device's own driver.
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/device.h"
#include "drv/drv_internal.h"
#include "veriviri/core.h"

namespace veriviri {
namespace {

using veriviri::test::logged;

// A family that keeps, per device, the calls it received and accepts only even ids.
struct Call {
  bool enable;
  uint32_t id;
  bool had_param;
  tovix_filter_param_t param;
};
struct RecorderState {
  std::vector<Call> calls;
};

bool rec_init(tovix_drv_t *drv, tovix_dev_t *) {
  drv->priv = new RecorderState;
  return true;
}
void rec_uninit(tovix_drv_t *drv) { delete static_cast<RecorderState *>(drv->priv); }
bool rec_info(tovix_drv_t *, tovix_frame_info_t *, const uint8_t *) { return true; }
int32_t rec_decode(tovix_drv_t *, void *, uint32_t, uint32_t, const uint8_t *, uint32_t,
                   const tovix_frame_info_t *) {
  return 0;
}
int32_t rec_calib(tovix_drv_t *, int32_t, int32_t, int32_t) { return 0; }
bool rec_enable(tovix_drv_t *drv, uint32_t id, const tovix_filter_param_t *param) {
  Call c{true, id, param != nullptr, {}};
  if (param != nullptr) std::memcpy(&c.param, param, sizeof(c.param));
  static_cast<RecorderState *>(drv->priv)->calls.push_back(c);
  return id % 2 == 0;
}
bool rec_disable(tovix_drv_t *drv, uint32_t id) {
  static_cast<RecorderState *>(drv->priv)->calls.push_back({false, id, false, {}});
  return id % 2 == 0;
}

const tovix_drv_ops_t kRecorderOps = {
    /* init */ rec_init,
    /* uninit */ rec_uninit,
    /* frame_get_info */ rec_info,
    /* frame_decode */ rec_decode,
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
    /* calib_save */ rec_calib,
    /* reserved3 */ nullptr,
    /* filter_enable */ rec_enable,
    /* filter_disable */ rec_disable,
};
const tovix_drv_t kRecorderRow = {"recorder", "R0", &kRecorderOps, nullptr, nullptr};

// A handle in the state an open device is in, as far as filter control looks.
class OpenDevice {
 public:
  explicit OpenDevice(const char *product) {
    std::memcpy(dev_.product, product, std::min(std::strlen(product), sizeof(dev_.product)));
    dev_.ctx = dev_ctx_new();
    dev_.ctx->opened = 1;
    dev_api_lock_init(&dev_);
  }
  ~OpenDevice() {
    drv_instance_destroy(dev_.ctx->drv);
    dev_ctx_delete(dev_.ctx);
    dev_api_lock_destroy(&dev_);
  }
  // Gives the device its own started copy of `row`, as device open does.
  void attach(const tovix_drv_t *row) {
    dev_.ctx->drv = drv_instance_create(row, &dev_);
    ASSERT_TRUE(drv_instance_init(dev_.ctx->drv, &dev_));
  }
  tovix_dev_t *dev() { return &dev_; }
  std::vector<Call> &calls() { return static_cast<RecorderState *>(dev_.ctx->drv->priv)->calls; }

 private:
  tovix_dev_t dev_{};
};

class FilterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tovix_init(""); }
  static void TearDownTestSuite() { tovix_uninit(); }
};

TEST_F(FilterTest, DispatchesToTheDevicesOwnDriver) {
  OpenDevice a("X-R0-1"), b("X-R0-2");
  a.attach(&kRecorderRow);
  b.attach(&kRecorderRow);

  tovix_filter_param_t hdr{};
  hdr.hdr.intg1 = 1000;
  hdr.hdr.intg2 = 250;
  EXPECT_EQ(tovix_filter_enable(a.dev(), TOVIX_FILTER_HDR, &hdr), 1);
  EXPECT_EQ(tovix_filter_enable(a.dev(), TOVIX_FILTER_AUTO_INTG, &hdr), 0);  // driver refuses
  EXPECT_EQ(tovix_filter_disable(b.dev(), TOVIX_FILTER_DEPTH), 1);
  EXPECT_EQ(tovix_filter_disable(b.dev(), TOVIX_FILTER_IR - 1), 0);

  ASSERT_EQ(a.calls().size(), 2u);
  EXPECT_TRUE(a.calls()[0].enable);
  EXPECT_EQ(a.calls()[0].id, static_cast<uint32_t>(TOVIX_FILTER_HDR));
  EXPECT_EQ(a.calls()[0].param.hdr.intg1, 1000);
  EXPECT_EQ(a.calls()[0].param.hdr.intg2, 250);
  ASSERT_EQ(b.calls().size(), 2u);
  EXPECT_FALSE(b.calls()[0].enable);
  EXPECT_EQ(b.calls()[0].id, static_cast<uint32_t>(TOVIX_FILTER_DEPTH));
  EXPECT_EQ(a.dev()->busy, 0);
}

TEST_F(FilterTest, RefusedBeforeTheDriver) {
  OpenDevice d("X-R0-1");
  d.attach(&kRecorderRow);
  const tovix_filter_param_t p{};
  // Id 3 and ids past the last are refused for enable and disable.
  for (uint32_t id : {3u, 13u, 14u, 0xFFFFFFFFu}) {
    EXPECT_EQ(tovix_filter_enable(d.dev(), id, &p), 0) << id;
    EXPECT_EQ(tovix_filter_disable(d.dev(), id), 0) << id;
  }
  // Enables that read a parameter need one; the others pass without.
  for (uint32_t id : {2u, 4u, 5u, 6u, 8u, 9u, 10u, 12u}) {
    EXPECT_EQ(tovix_filter_enable(d.dev(), id, nullptr), 0) << id;
  }
  EXPECT_TRUE(d.calls().empty());
  for (uint32_t id : {0u, 1u, 7u, 11u}) tovix_filter_enable(d.dev(), id, nullptr);
  ASSERT_EQ(d.calls().size(), 4u);
  EXPECT_FALSE(d.calls()[2].had_param);
}

TEST_F(FilterTest, DeviceWithoutDriverGetsOneFromTheTable) {
  // An IMX device (its test transport has no registers for the EPC init): its family answers
  // the temperature monitor.
  OpenDevice epc("ABC-S2-1");
  const tovix_filter_param_t p{};
  EXPECT_EQ(tovix_filter_enable(epc.dev(), TOVIX_FILTER_TEMP_MONITOR, &p), 1);
  ASSERT_NE(epc.dev()->ctx->drv, nullptr);
  EXPECT_NE(epc.dev()->ctx->drv, tovix_drv_find(epc.dev()));  // a copy, not the table row
  EXPECT_STREQ(epc.dev()->ctx->drv->chip_code, "S2");
  EXPECT_EQ(epc.dev()->ctx->drv->dev, epc.dev());
  EXPECT_EQ(tovix_filter_disable(epc.dev(), TOVIX_FILTER_TEMP_MONITOR), 1);

  // The TI stub has no filter slots: every request is refused.
  OpenDevice ti("ABC-T0-1");
  EXPECT_EQ(tovix_filter_enable(ti.dev(), TOVIX_FILTER_UNDISTORT, &p), 0);
  EXPECT_EQ(tovix_filter_disable(ti.dev(), TOVIX_FILTER_UNDISTORT), 0);
}

TEST_F(FilterTest, NoDriverOrNotOpen) {
  const tovix_filter_param_t p{};
  OpenDevice unknown("ABC-E6-1");
  std::string log = logged([&] {
    EXPECT_EQ(tovix_filter_enable(unknown.dev(), TOVIX_FILTER_UNDISTORT, &p), -1);
    EXPECT_EQ(tovix_filter_disable(unknown.dev(), TOVIX_FILTER_UNDISTORT), -1);
  });
  EXPECT_NE(log.find("[tovix_filter_enable] cannot find driver for device: product=ABC-E6-1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[tovix_filter_disable] cannot find driver"), std::string::npos) << log;
  EXPECT_EQ(unknown.dev()->ctx->drv, nullptr);

  tovix_dev_t closed{};
  std::strcpy(closed.product, "ABC-E1-1");
  log = logged([&] {
    EXPECT_EQ(tovix_filter_enable(&closed, TOVIX_FILTER_UNDISTORT, &p), -1);
    EXPECT_EQ(tovix_filter_disable(nullptr, TOVIX_FILTER_UNDISTORT), -1);
  });
  EXPECT_NE(log.find("[tovix_filter_enable]  Device handler Is NULL!"), std::string::npos) << log;
}

}  // namespace
}  // namespace veriviri
