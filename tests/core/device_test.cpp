// Device records: the file-name and value accessors, the open check and the call guard.
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/device.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/log.h"

namespace {

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_path_ = veriviri::test::temp_path("device_test.log");
    std::remove(log_path_.c_str());
    tovix_init(log_path_.c_str());
    // Lines written to the file may still sit in the stream's buffer, which is why log_text
    // flushes before it reads.
    tovix_log_cfg(5, 0, 0);
    // These values are what the accessor tests expect back: 1234 goes into the file names, 30 is
    // the fps and opened=1 passes the open check.
    ctx_ = veriviri::dev_ctx_new();
    ASSERT_NE(ctx_, nullptr);
    ctx_->param_id = 1234;
    ctx_->fps = 30;
    ctx_->opened = 1;
    dev_.ctx = ctx_;
    // After tovix_init the library prefix is "./", so dev_ names come out as
    // "./tovix_param_1234.bin". dev_ never goes through tovix_dev_open: only ctx and the prefix
    // pointer are set by hand.
    dev_.path_prefix = tovix_path_get();
  }
  void TearDown() override {
    veriviri::dev_ctx_delete(ctx_);
    tovix_uninit();
    std::remove(log_path_.c_str());
  }
  // Flushes the library's default logger first; otherwise lines the library just wrote might not
  // be in the file yet.
  std::string log_text() {
    fflush(qz_log_default()->fp);
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string log_path_;
  tovix_dev_ctx_t *ctx_ = nullptr;
  tovix_dev_t dev_{};
};

TEST_F(DeviceTest, FileNamesJoinThePrefixAndTheParameterFileId) {
  char buf[64];
  EXPECT_EQ(tovix_get_param_absolute_name(&dev_, buf, sizeof(buf)), buf);
  EXPECT_STREQ(buf, "./tovix_param_1234.bin");
  EXPECT_STREQ(tovix_get_lens_param_absolute_name(&dev_, buf, sizeof(buf)),
               "./lens_param_1234.txt");

  char small[8];
  // Filling the buffer with 'x' shows that the terminating NUL is written by the call, not left
  // over from the buffer.
  std::memset(small, 'x', sizeof(small));
  tovix_get_param_absolute_name(&dev_, small, sizeof(small));
  EXPECT_STREQ(small, "./tovix");  // 7 characters and the NUL

  // A handle not opened through tovix_dev_open has no prefix pointer yet: the library's is used.
  dev_.path_prefix = nullptr;
  EXPECT_STREQ(tovix_get_param_absolute_name(&dev_, buf, sizeof(buf)), "./tovix_param_1234.bin");

  // Without internal state there is no name to form.
  tovix_dev_t closed{};
  // The "stale" contents show that a handle without state gets an empty string, not an untouched
  // buffer.
  std::strcpy(buf, "stale");
  EXPECT_STREQ(tovix_get_param_absolute_name(&closed, buf, sizeof(buf)), "");
  EXPECT_STREQ(tovix_get_lens_param_absolute_name(nullptr, buf, sizeof(buf)), "");
  // A null buffer gives a null result.
  EXPECT_EQ(tovix_get_param_absolute_name(&dev_, nullptr, 10), nullptr);
  std::strcpy(buf, "same");
  // A size of zero writes nothing, not even a NUL.
  tovix_get_param_absolute_name(&dev_, buf, 0);
  EXPECT_STREQ(buf, "same");
}

TEST_F(DeviceTest, ValueAccessorsGiveZeroWithoutInternalState) {
  EXPECT_EQ(qz_priv_get_fps(&dev_), 30u);
  EXPECT_EQ(qz_priv_get_param_id(&dev_), 1234u);
  tovix_dev_t closed{};
  EXPECT_EQ(qz_priv_get_fps(&closed), 0u);
  EXPECT_EQ(qz_priv_get_param_id(&closed), 0u);
  EXPECT_EQ(qz_priv_get_fps(nullptr), 0u);
  EXPECT_EQ(qz_priv_get_param_id(nullptr), 0u);
}

TEST_F(DeviceTest, OpenCheckRefusesHandlesThatAreNotOpen) {
  EXPECT_TRUE(veriviri::dev_check_open(&dev_, "f_open"));
  ctx_->opened = 0;
  EXPECT_FALSE(veriviri::dev_check_open(&dev_, "f_closing"));
  tovix_dev_t no_ctx{};
  EXPECT_FALSE(veriviri::dev_check_open(&no_ctx, "f_no_ctx"));
  EXPECT_FALSE(veriviri::dev_check_open(nullptr, "f_null"));
  // Only the three failing checks may appear in the log; a handle that is open logs nothing.
  const std::string log = log_text();
  EXPECT_EQ(log.find("f_open"), std::string::npos);
  for (const char *f : {"f_closing", "f_no_ctx", "f_null"}) {
    // All three causes (closed, no state, null handle) give the same error text, tagged with the
    // name passed to the check.
    EXPECT_NE(log.find("[ERR][" + std::string(f) + "]  Device handler Is NULL!\r\n"),
              std::string::npos)
        << f;
  }
}

TEST_F(DeviceTest, NewStateIsZeroAndDefaultDeviceStartsEmpty) {
  tovix_dev_ctx_t *fresh = veriviri::dev_ctx_new();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->info.ops, nullptr);
  EXPECT_EQ(fresh->opened, 0);
  EXPECT_EQ(fresh->cfg.frame_buffer, 0u);
  EXPECT_EQ(fresh->stream, nullptr);
  EXPECT_EQ(fresh->req, nullptr);
  // ctx_of maps the address of the info member back to the state that contains it.
  EXPECT_EQ(veriviri::ctx_of(&fresh->info), fresh);
  veriviri::dev_ctx_delete(fresh);

  const tovix_dev_t &def = veriviri::default_device();
  EXPECT_EQ(def.ctx, nullptr);
  EXPECT_EQ(def.valid, 0);
}

// Handles are often zero-filled by the application; their lock must work as it is.
TEST(DevCallGuard, CountsNestedAndConcurrentCallsOnAZeroedHandle) {
  // A value-initialised handle: busy is 0 and its lock has never been set up.
  tovix_dev_t dev{};
  {
    veriviri::DevCallGuard outer(&dev);
    // busy counts the guards alive on the handle, so a nested call raises it to 2.
    EXPECT_EQ(dev.busy, 1);
    {
      veriviri::DevCallGuard inner(&dev);  // a device call made inside another
      EXPECT_EQ(dev.busy, 2);
    }
    EXPECT_EQ(dev.busy, 1);
  }
  EXPECT_EQ(dev.busy, 0);

  std::vector<std::thread> threads;
  // Four threads each make 2000 guards; busy ends at 0 only if no increment or decrement is lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&dev] {
      for (int i = 0; i < 2000; ++i) veriviri::DevCallGuard guard(&dev);
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(dev.busy, 0);

  ASSERT_TRUE(veriviri::dev_api_lock_init(&dev));
  { veriviri::DevCallGuard guard(&dev); }
  veriviri::dev_api_lock_destroy(&dev);
  { veriviri::DevCallGuard guard(&dev); }  // destroyed lock is back to the zero state
  EXPECT_EQ(dev.busy, 0);
  // A guard on a null handle must do nothing and must not crash.
  veriviri::DevCallGuard null_guard(nullptr);
}

}  // namespace
