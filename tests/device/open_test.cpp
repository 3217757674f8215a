// Device discovery and handle lifecycle against a camera of the tests' own transport table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture/fake_camera.h"
#include "core/device.h"
#include "veriviri/device.h"

namespace {

class OpenTest : public ::testing::Test {
 protected:
  fake::TestLog log_{"open_test"};
  fake::Camera cam_{7};
  tovix_dev_t dev_{};
};

TEST_F(OpenTest, OpenReadsTheIdentityAndCloseUndoesIt) {
  ASSERT_EQ(fake::open_camera(cam_, &dev_), &dev_);
  tovix_dev_ctx_t *ctx = dev_.ctx;
  ASSERT_NE(ctx, nullptr);
  EXPECT_STREQ(dev_.vendor, "QZ");
  EXPECT_STREQ(dev_.product, "QZ-T0-X");
  EXPECT_STREQ(dev_.serial, "000000010000ABCDFFFFFFFF");
  const uint16_t version[4] = {3, 5, 7, 9};
  EXPECT_EQ(std::memcmp(dev_.version, version, sizeof(version)), 0);
  // p = 0x81 (top bit set), w = 2, cid = 3: the low word must not be sign-extended.
  EXPECT_EQ(uint32_t(dev_.dev_id), (0x81u << 24) + (2u << 16) + 3u);
  EXPECT_EQ(uint32_t(dev_.dev_id >> 32), 1u ^ 43981u ^ 4294967295u);
  EXPECT_EQ(ctx->param_id, 1u ^ (3u | 2u << 16));
  EXPECT_EQ(ctx->frame_w, 320);
  EXPECT_EQ(ctx->frame_h, 240);
  EXPECT_EQ(ctx->cur_w, 320);
  EXPECT_EQ(dev_.path_prefix, tovix_path_get());
  EXPECT_EQ(ctx->opened, 1);
  EXPECT_EQ(ctx->capturing, 255);  // the camera may still stream from earlier use
  EXPECT_EQ(ctx->stop_req, 1u);
  EXPECT_EQ(ctx->cfg.frame_buffer, 10u);
  ASSERT_NE(ctx->drv, nullptr);
  EXPECT_STREQ(ctx->drv->chip_code, "T0");
  EXPECT_EQ(ctx->drv->dev, &dev_);
  EXPECT_TRUE(log_.has("[DBG][_tovix_get_info] SENSOR: p/w/cid=129/2/3. HWID=0x"));

  tovix_dev_close(&dev_);
  EXPECT_EQ(dev_.ctx, nullptr);
  EXPECT_EQ(cam_.close_calls, 1);
  EXPECT_STREQ(dev_.product, "QZ-T0-X");  // a closed handle keeps its strings

  // A version block of 4 valid bytes changes only the first two words.
  cam_.version_len = 4;
  cam_.version[0] = 11;
  cam_.version[2] = 13;
  tovix_dev_t again{};
  ASSERT_NE(fake::open_camera(cam_, &again), nullptr);
  EXPECT_EQ(again.version[0], 11);
  EXPECT_EQ(again.version[2], 0);  // the handle was zeroed, bytes past 4 are left alone
  tovix_dev_close(&again);
}

TEST_F(OpenTest, FailedOpensCloseTheTransportAndLeaveTheHandleReusable) {
  struct Case {
    const char *what;
    const char *product;
    bool fail_get;
    uint8_t bus;
    const char *message;
    int transport_closes;
  } cases[] = {
      {"unknown chip", "QZ-E6-X", false, 7, "[ERR][tovix_dev_open] cannot find driver for device: "
                                            "product=QZ-E6-X\n", 1},
      {"two fields", "QZ-T0", false, 7, "cannot find driver for device: product=QZ-T0\n", 1},
      {"identity read", "QZ-T0-X", true, 7, "[WRN][tovix_dev_open]  cannot get info of device\n", 1},
      {"no camera", "QZ-T0-X", false, 99, "[ERR][tovix_dev_open] open device failed!\n", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    cam_.product = c.product;
    cam_.fail_param_get = c.fail_get;
    const int closes = cam_.close_calls;
    tovix_dev_t dev = cam_.handle();
    dev.addr.usb.bus = c.bus;
    fake::Camera::bind(&dev);
    EXPECT_EQ(tovix_dev_open(&dev), nullptr);
    EXPECT_EQ(dev.ctx, nullptr);
    EXPECT_EQ(cam_.close_calls - closes, c.transport_closes);
    EXPECT_TRUE(log_.has(c.message));

    // The same handle opens once the camera is one the library can serve.
    cam_.product = "QZ-T0-X";
    cam_.fail_param_get = false;
    dev.addr.usb.bus = 7;
    fake::Camera::bind(&dev);
    ASSERT_EQ(tovix_dev_open(&dev), &dev);
    tovix_dev_close(&dev);
  }
}

TEST_F(OpenTest, OpeningAnOpenHandleClosesItFirst) {
  ASSERT_NE(fake::open_camera(cam_, &dev_), nullptr);
  tovix_dev_ctx_t *first = dev_.ctx;
  first->fps = 77;  // marks the old state
  ASSERT_EQ(tovix_dev_open(&dev_), &dev_);
  EXPECT_TRUE(log_.has("[WRN][tovix_dev_open] device not close correctly. close it..\n"));
  EXPECT_EQ(cam_.close_calls, 1);
  ASSERT_NE(dev_.ctx, nullptr);
  EXPECT_EQ(dev_.ctx->opened, 1);
  EXPECT_EQ(dev_.ctx->fps, 0u);
  tovix_dev_close(&dev_);
  EXPECT_EQ(cam_.close_calls, 2);
}

TEST_F(OpenTest, DefaultDevice) {
  // No camera on any real transport here: the first-found open fails and leaves it closed.
  EXPECT_EQ(tovix_dev_open(nullptr), nullptr);
  EXPECT_EQ(veriviri::default_device().ctx, nullptr);
  EXPECT_EQ(veriviri::default_device().type, uint32_t(TOVIX_LL_TYPE_ANY));

  // While the default device is open, a second open of it is refused.
  tovix_dev_ctx_t placeholder_state;
  veriviri::default_device().ctx = &placeholder_state;
  EXPECT_EQ(tovix_dev_open(nullptr), nullptr);
  EXPECT_TRUE(log_.has("[ERR][tovix_dev_open] default device may not close properly!\n"));
  veriviri::default_device().ctx = nullptr;
}

TEST_F(OpenTest, OpenByUriRefusesBadUrisAndFreesItsHandleOnFailure) {
  const std::string too_long = "file://" + std::string(300, 'a');
  for (const char *uri : {"", ":x", "usb://1", "usb://300:1", "eth://x@1.2.3.4", too_long.c_str()}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(tovix_dev_open_by_uri(uri), nullptr);
    EXPECT_TRUE(log_.has(std::string("[DBG][tovix_dev_open_by_uri] wrong URI: ") + uri + "\n"));
  }
  EXPECT_EQ(tovix_dev_open_by_uri(nullptr), nullptr);
  // Well-formed URIs of devices that are not there: the library's handle (and the recording
  // path it allocated) is freed again; the leak checker of the sanitizer build watches this.
  for (const char *uri : {"usb://1:2:3", "file:///nonexistent/recording.oni", "plain.oni"}) {
    SCOPED_TRACE(uri);
    EXPECT_EQ(tovix_dev_open_by_uri(uri), nullptr);
    EXPECT_TRUE(log_.has(std::string("[DBG][tovix_dev_open_by_uri] open URI = ") + uri + "\n"));
  }
  EXPECT_EQ(tovix_dev_open_by_fd(3), nullptr);
  EXPECT_TRUE(log_.has("[ERR][tovix_dev_open_by_fd] tovix_dev_open_by_fd currently only support "
                       "in android!\n"));
}

TEST_F(OpenTest, UriOfAHandle) {
  char buf[64];
  tovix_dev_t usb = cam_.handle();
  usb.addr.usb.bus = 1;
  usb.addr.usb.port = 2;
  usb.addr.usb.addr = 3;
  EXPECT_STREQ(tovix_dev_get_uri(&usb, buf, sizeof(buf)), "usb://001:002:003");

  char path[] = "/data/rec.oni";
  tovix_dev_t file{};
  file.type = TOVIX_LL_TYPE_FILE;
  file.valid = 1;
  file.addr.file.path = path;
  EXPECT_STREQ(tovix_dev_get_uri(&file, buf, sizeof(buf)), "file:///data/rec.oni");

  tovix_dev_t zeroed{};
  EXPECT_EQ(tovix_dev_get_uri(&zeroed, buf, sizeof(buf)), nullptr);
  EXPECT_TRUE(log_.has("[ERR][tovix_dev_get_uri] get uri failed : device not inited\n"));
  tovix_dev_t odd = usb;
  odd.type = 7;
  EXPECT_EQ(tovix_dev_get_uri(&odd, buf, sizeof(buf)), nullptr);
  EXPECT_TRUE(log_.has("[ERR][tovix_dev_get_uri] unknown device type: 7\n"));
}

TEST_F(OpenTest, ResetChecksTheTargetAndTheHandle) {
  EXPECT_FALSE(tovix_dev_reset(&dev_, 1));
  EXPECT_TRUE(log_.has("[ERR][tovix_dev_reset]  Device handler Is NULL!\r\n"));
  ASSERT_NE(fake::open_camera(cam_, &dev_), nullptr);
  EXPECT_FALSE(tovix_dev_reset(&dev_, 9));
  EXPECT_TRUE(log_.has("[ERR][tovix_dev_reset] wrong reset target: 9\n"));
  EXPECT_EQ(cam_.last_reset, -1);
  EXPECT_TRUE(tovix_dev_reset(&dev_, 8));
  EXPECT_EQ(cam_.last_reset, 8);
  EXPECT_TRUE(log_.has("[DBG][tovix_dev_reset] rest device (target=8)\n"));
  tovix_dev_close(&dev_);
}

TEST_F(OpenTest, ListAndCloseOfHandlesThatAreNotOpen) {
  EXPECT_EQ(tovix_dev_list(nullptr, 4), 0);
  tovix_dev_t list[4];
  std::memset(list, 0xAB, sizeof(list));
  EXPECT_EQ(tovix_dev_list(list, 0), 0);
  EXPECT_TRUE(log_.has("[ERR][tovix_dev_list]   wrong params: dev_list=(nil), dev_list_num=4 \n"));
  EXPECT_EQ(tovix_dev_list(list, 4), 0);  // no camera on the real transports
  for (const tovix_dev_t &d : list) EXPECT_EQ(d.ctx, nullptr);

  tovix_dev_close(nullptr);
  tovix_dev_t closed{};
  tovix_dev_close(&closed);
  EXPECT_EQ(closed.ctx, nullptr);
}

}  // namespace
