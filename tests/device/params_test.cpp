// Device parameters and registers: the transport batch, the library's copies, the chip driver
// notifications, and the register pass-through.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/fake_camera.h"
#include "core/device.h"
#include "veriviri/device.h"

namespace {

using Calls = std::vector<std::string>;

// Zero-initialises the item, so reserved bytes stay 0, and stores the value little-endian in the
// first four bytes of val. A shorter len (2 or 1 in these tests) tells the library to send only
// the low bytes, while val still holds all four.
tovix_param_item_t u32_item(uint32_t id, uint32_t v, uint8_t len = 4) {
  tovix_param_item_t it{};
  it.item_id = id;
  it.val_len = len;
  fake::store_le32(it.val, v);
  return it;
}

class ParamsTest : public fake::OpenCameraTest {
 protected:
  // Every test gets an opened fake camera from the base fixture: dev_, cam_, log_ and the driver
  // slot table ops_ are the base's members.
  ParamsTest() : OpenCameraTest("params_test", 8) {}
};

// Each integration-time item gets its own driver notification, in batch order. The second number
// tells the plain item (0) from the HDR one (1). The whole batch still goes to the camera as a
// single transport request.
TEST_F(ParamsTest, IntegrationTimesAreKeptAndToldToTheDriverInOrder) {
  const tovix_param_item_t items[2] = {u32_item(PARAM_INTG_TIME, 400, 2),
                                       u32_item(PARAM_HDR_INTG_TIME, 0, 2)};
  ASSERT_TRUE(tovix_param_batch_set(&dev_, items, 2));
  EXPECT_EQ(dev_.ctx->intg1, 400u);
  EXPECT_EQ(dev_.ctx->intg2, 0u);
  EXPECT_EQ(fake::g_drv_log.take(), (Calls{"intg 400 0", "intg 0 1"}));
  ASSERT_EQ(cam_.set_batches.size(), 1u);  // one transport request for the batch
  EXPECT_EQ(cam_.set_batches[0].size(), 2u);
  EXPECT_EQ(cam_.set_batches[0][0].id, PARAM_INTG_TIME);
  EXPECT_EQ(cam_.set_batches[0][0].len, 2);
  // The item was sent with len 2, so only the low 16 bits carry the value 400.
  EXPECT_EQ(fake::load_le32(cam_.set_batches[0][0].val) & 0xFFFF, 400u);
}

// Seven items in one batch. Only items whose driver slot exists produce a log line, so frame rate
// and device mode add none. That leaves five notifications, while the trace still counts all seven
// items.
TEST_F(ParamsTest, EachIdUpdatesItsCopyAndNotification) {
  uint8_t roi[13];
  // The ROI bytes run from 20 to 32, so "roi 20 32" in the driver log names its first and last
  // byte.
  for (int i = 0; i < 13; ++i) roi[i] = uint8_t(20 + i);
  tovix_param_item_t roi_item{};
  roi_item.item_id = PARAM_ROI;
  roi_item.val_len = 13;
  std::memcpy(roi_item.val, roi, 13);
  tovix_param_item_t dual{};
  dual.item_id = PARAM_DUAL_MOD_FREQ;
  dual.val_len = 8;
  fake::store_le32(dual.val, 10000000);
  fake::store_le32(dual.val + 4, 80000000);
  const tovix_param_item_t items[] = {u32_item(PARAM_FRAME_RATE, 25),
                                      u32_item(PARAM_MOD_FREQ, 15000000),
                                      u32_item(PARAM_FRAME_FORMAT, 14),
                                      u32_item(PARAM_IR_DIV, 3, 2),
                                      dual,
                                      roi_item,
                                      u32_item(PARAM_DEV_MODE, 0, 1)};
  ASSERT_TRUE(tovix_param_batch_set(&dev_, items, sizeof(items) / sizeof(items[0])));
  EXPECT_EQ(fake::g_drv_log.take(), (Calls{"freq 15000000 0 0", "fmt 14", "irdiv 3",
                                           "freq 10000000 80000000 0", "roi 20 32"}));
  tovix_dev_ctx_t *ctx = dev_.ctx;
  EXPECT_EQ(ctx->fps, 25u);
  EXPECT_EQ(ctx->mod_freq, 15000000u);
  EXPECT_EQ(ctx->mod_freq0, 10000000u);  // the dual write came after the single one
  EXPECT_EQ(ctx->mod_freq1, 80000000u);
  EXPECT_EQ(qz_priv_get_fps(&dev_), 25u);
  EXPECT_TRUE(log_.has("[DBG][tovix_param_batch_set] Set FPS:25\n"));
  EXPECT_TRUE(log_.has("[DBG][tovix_param_batch_set] Set FRM_FMT: 14\n"));
  EXPECT_TRUE(log_.has("[TRC][_tovix_param_batch_set] set 7 param\n"));
}

// The camera receives only the low byte of each id: 0x10D arrives as 0x0D, and the alias arrives
// as PARAM_SYS_CALIB. None of these full ids is known to the library, so no copy changes and the
// driver hears nothing.
TEST_F(ParamsTest, IdsAreSentAsTheirLowByteAndTheSystemCalibrationAliasAs18) {
  const tovix_param_item_t items[] = {u32_item(PARAM_SYS_CALIB_ALIAS, 1),
                                      u32_item(PARAM_SYS_CALIB, 2), u32_item(0x10D, 3)};
  ASSERT_TRUE(tovix_param_batch_set(&dev_, items, 3));
  ASSERT_EQ(cam_.set_batches.size(), 1u);
  EXPECT_EQ(cam_.set_batches[0][0].id, PARAM_SYS_CALIB);
  EXPECT_EQ(cam_.set_batches[0][1].id, PARAM_SYS_CALIB);
  EXPECT_EQ(cam_.set_batches[0][2].id, 0x0D);
  // Only an item whose full id is a known one changes a copy.
  EXPECT_EQ(dev_.ctx->intg1, 0u);
  EXPECT_TRUE(fake::g_drv_log.take().empty());
}

// With no frequency slot in the driver ops, the dual-frequency copies keep their earlier values
// (111 and 222). The camera itself still accepts the new pair: reading it back gives 6 as the
// second word. So the library updates these copies only together with the notification.
TEST_F(ParamsTest, DualFrequencyWithoutDriverNotificationKeepsTheCopies) {
  ops_ = fake::driver_ops_without_freq();
  dev_.ctx->mod_freq0 = 111;
  dev_.ctx->mod_freq1 = 222;
  tovix_param_item_t dual{};
  dual.item_id = PARAM_DUAL_MOD_FREQ;
  dual.val_len = 8;
  fake::store_le32(dual.val, 5);
  fake::store_le32(dual.val + 4, 6);
  ASSERT_TRUE(tovix_param_batch_set(&dev_, &dual, 1));
  EXPECT_EQ(dev_.ctx->mod_freq0, 111u);
  EXPECT_EQ(dev_.ctx->mod_freq1, 222u);
  tovix_param_item_t back{};
  back.item_id = PARAM_DUAL_MOD_FREQ;
  ASSERT_TRUE(tovix_param_batch_get(&dev_, &back, 1));  // the camera took the values
  EXPECT_EQ(fake::load_le32(back.val + 4), 6u);
}

// A failed set leaves every copy and notification as it was, even for items that come before the
// failing transport call. A failed get writes nothing into the caller's items.
TEST_F(ParamsTest, TransportFailureChangesNothing) {
  cam_.fail_param_set = true;
  const tovix_param_item_t items[] = {u32_item(PARAM_FRAME_RATE, 99),
                                      u32_item(PARAM_INTG_TIME, 300, 2)};
  EXPECT_FALSE(tovix_param_batch_set(&dev_, items, 2));
  EXPECT_EQ(dev_.ctx->fps, 0u);
  EXPECT_EQ(dev_.ctx->intg1, 0u);
  EXPECT_TRUE(fake::g_drv_log.take().empty());

  cam_.fail_param_get = true;
  // An odd length of 7 and a fill pattern make any partial write to val_len or val show up in the
  // memcmp below.
  tovix_param_item_t got = u32_item(PARAM_FRAME_RATE, 0xA5A5A5A5, 7);
  const tovix_param_item_t before = got;
  EXPECT_FALSE(tovix_param_batch_get(&dev_, &got, 1));
  EXPECT_EQ(std::memcmp(&got, &before, sizeof(got)), 0);
}

// A read fills val_len as well as the value: 4 bytes and 30 for the fake camera's frame rate. The
// lens item is answered by the driver's lens slot, which receives the current frame size.
TEST_F(ParamsTest, ReadFillsLengthsAndValuesAndAnswersTheLens) {
  tovix_param_item_t items[3] = {};
  items[0].item_id = PARAM_FRAME_RATE;
  items[1].item_id = PARAM_INFO_PRODUCT;
  items[2].item_id = PARAM_LENS;
  items[2].reserved = 0x5A;
  ASSERT_TRUE(tovix_param_batch_get(&dev_, items, 3));
  EXPECT_EQ(items[0].val_len, 4);
  EXPECT_EQ(fake::load_le32(items[0].val), 30u);
  EXPECT_STREQ(reinterpret_cast<const char *>(items[1].val), "QZ-T0-X");
  EXPECT_EQ(items[2].reserved, 0x5A);  // never touched
  float lens[4];
  std::memcpy(lens, items[2].val, sizeof(lens));
  EXPECT_FLOAT_EQ(lens[0], 157.262f);
  EXPECT_FLOAT_EQ(lens[3], 204.817f);
  // The size of the frame last handed out, or the size read at open.
  EXPECT_EQ(fake::g_drv_log.take(), (Calls{"lens 320x240"}));
  // Changing cur_w and cur_h alone is enough to change the size handed to the lens slot on the
  // next read.
  dev_.ctx->cur_w = 160;
  dev_.ctx->cur_h = 120;
  ASSERT_TRUE(tovix_param_batch_get(&dev_, &items[2], 1));
  EXPECT_EQ(fake::g_drv_log.take(), (Calls{"lens 160x120"}));
  EXPECT_TRUE(log_.has("[TRC][_tovix_param_batch_get] get 1 param\n"));
}

TEST_F(ParamsTest, ClosedHandlesAreRefusedWithoutTouchingTheItems) {
  tovix_dev_t closed{};
  tovix_param_item_t item = u32_item(PARAM_FRAME_RATE, 0x12345678);
  const tovix_param_item_t before = item;
  uint32_t regs[2] = {1, 2};
  struct Call {
    const char *func;
    // A common signature lets one loop drive all four calls. The lambdas capture nothing, so they
    // convert to plain function pointers.
    bool (*call)(tovix_dev_t *, tovix_param_item_t *, uint32_t *);
  } calls[] = {
      {"tovix_param_batch_get",
       [](tovix_dev_t *d, tovix_param_item_t *i, uint32_t *) { return tovix_param_batch_get(d, i, 1); }},
      {"tovix_param_batch_set",
       [](tovix_dev_t *d, tovix_param_item_t *i, uint32_t *) { return tovix_param_batch_set(d, i, 1); }},
      {"tovix_reg_batch_read",
       [](tovix_dev_t *d, tovix_param_item_t *, uint32_t *r) { return tovix_reg_batch_read(d, 0, 0, r, 2); }},
      {"tovix_reg_batch_write",
       [](tovix_dev_t *d, tovix_param_item_t *, uint32_t *r) { return tovix_reg_batch_write(d, 0, 0, r, 2); }},
  };
  for (const Call &c : calls) {
    SCOPED_TRACE(c.func);
    // A zeroed handle and a null pointer are both refused, and both with the same "Device handler
    // Is NULL" message.
    EXPECT_FALSE(c.call(&closed, &item, regs));
    EXPECT_FALSE(c.call(nullptr, &item, regs));
    EXPECT_TRUE(log_.has(std::string("[ERR][") + c.func + "]  Device handler Is NULL!\r\n"));
  }
  EXPECT_EQ(std::memcmp(&item, &before, sizeof(item)), 0);
  EXPECT_EQ(regs[0], 1u);
}

// Reads and writes go to the camera unchanged. Writing 3 words at 0x100 and then reading 2 from
// 0x101 gives the second and third words. back[2] stays 0 because only reg_cnt words are filled,
// and the trace prints the base in decimal (0x101 = 257).
TEST_F(ParamsTest, RegistersPassStraightToTheTransport) {
  const uint32_t values[3] = {0x11, 0x22, 0x33};
  ASSERT_TRUE(tovix_reg_batch_write(&dev_, 2, 0x100, values, 3));
  uint32_t back[4] = {};
  ASSERT_TRUE(tovix_reg_batch_read(&dev_, 2, 0x101, back, 2));
  EXPECT_EQ(back[0], 0x22u);
  EXPECT_EQ(back[1], 0x33u);
  EXPECT_EQ(back[2], 0u);
  EXPECT_TRUE(log_.has("[TRC][tovix_reg_batch_read] target=2,reg_base=257,reg_cnt=2,val_buf="));

  // The count is 16 bits wide: 70000 reaches the camera as 4464.
  std::vector<uint32_t> many(70000);
  const int wide = 70000;
  // The cast truncates the count to 16 bits before the call: 70000 - 65536 = 4464, which is what
  // the camera sees.
  ASSERT_TRUE(tovix_reg_batch_read(&dev_, 0, 0, many.data(), static_cast<uint16_t>(wide)));
  EXPECT_EQ(cam_.last_reg_count, 4464);
}

}  // namespace
