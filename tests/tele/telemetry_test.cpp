/*
 * Tests the telemetry calls in two states. With no backend attached, every call returns zero or
 * null, logs nothing and leaves the registered values alone. With a backend attached, register,
 * sync and unregister reach its callbacks and each logs a line. The fixture starts the library
 * before each test and stops it after, so an attached backend lasts only until the library is
 * stopped.
 */
#include <gtest/gtest.h>

#include <string>

#include "tele/telemetry.h"
#include "veriviri/core.h"

using namespace veriviri;

namespace {

struct Values {
  uint8_t flag = 1;
  int16_t gain = -7;
  uint32_t count = 42;
  float sigma = 0.5f;
};

class TelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override { tovix_init(""); }
  void TearDown() override { tovix_uninit(); }
};

TEST_F(TelemetryTest, WithoutBackendEveryCallIsANoOp) {
  Values v;
  const qztele_param_t params[] = {
      {"flag", QZTELE_TYPE_FLAG8, &v.flag},
      {"gain", QZTELE_TYPE_INT16, &v.gain},
      {"count", QZTELE_TYPE_UINT32, &v.count},
      {"sigma", QZTELE_TYPE_FLOAT, &v.sigma},
  };
  // Trace-level console logging with stdout captured, so the empty log checked below shows the
  // calls wrote nothing at any level.
  tovix_log_cfg(0, 5, 0);
  ::testing::internal::CaptureStdout();
  void *h = qztele_register(params, 4);
  const int pushed = qztele_sync(h, true);
  const int pulled = qztele_sync(nullptr, false);
  const int dropped = qztele_unregister(h);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(pushed, 0);
  EXPECT_EQ(pulled, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(log, "");
  EXPECT_EQ(v.flag, 1);
  EXPECT_EQ(v.gain, -7);
  EXPECT_EQ(v.count, 42u);
  EXPECT_EQ(v.sigma, 0.5f);
}

// A backend that keeps its own copy of one uint32 value, to show pushes and pulls.
struct Observer {
  const qztele_param_t *params = nullptr;
  int count = 0;
  uint32_t stored = 0;
  int unregistered = 0;
};

void *obs_reg(void *user, const qztele_param_t *params, int count) {
  auto *o = static_cast<Observer *>(user);
  o->params = params;
  o->count = count;
  return o;
}
int obs_unreg(void *user, void *) {
  ++static_cast<Observer *>(user)->unregistered;
  return 1;
}
// A push (local2tele true) copies the first registered value into stored; a pull writes stored
// back into it, which is how the test sees 99 arrive in count.
int obs_sync(void *user, void *, bool local2tele) {
  auto *o = static_cast<Observer *>(user);
  auto *value = static_cast<uint32_t *>(o->params[0].value);
  if (local2tele) {
    o->stored = *value;
  } else {
    *value = o->stored;
  }
  return 1;
}

TEST_F(TelemetryTest, AttachedBackendReceivesCallsAndLogs) {
  Observer obs;
  // Fields in order: the register, unregister and sync callbacks, then the user pointer handed to
  // each of them.
  const qztele_backend_t ops = {obs_reg, obs_unreg, obs_sync, &obs};
  ASSERT_TRUE(qztele_attach(&ops));
  EXPECT_FALSE(qztele_attach(&ops));  // one backend at a time

  uint32_t count = 5;
  const qztele_param_t params[] = {{"count", QZTELE_TYPE_UINT32, &count}};
  tovix_log_cfg(0, 5, 0);
  ::testing::internal::CaptureStdout();
  void *h = qztele_register(params, 1);
  EXPECT_EQ(qztele_sync(h, true), 1);
  obs.stored = 99;  // edited by the observer
  EXPECT_EQ(qztele_sync(h, false), 1);
  EXPECT_EQ(qztele_unregister(h), 1);
  // A null handle returns 0 without reaching the backend, since unregistered stays at one
  // afterwards.
  EXPECT_EQ(qztele_unregister(nullptr), 0);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(h, &obs);
  EXPECT_EQ(obs.count, 1);
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(obs.unregistered, 1);
  EXPECT_NE(log.find("[qztele_register] register 1 params @ "), std::string::npos) << log;
  EXPECT_NE(log.find("[qztele_sync] sync params @ "), std::string::npos);
  EXPECT_NE(log.find(": local2tele=0\n"), std::string::npos);
  EXPECT_NE(log.find("[qztele_unregister] unregister params @ "), std::string::npos);
  // tovix_uninit releases the context; the next start has none.
  tovix_uninit();
  tovix_init("");
  EXPECT_EQ(qztele_register(params, 1), nullptr);
}

}  // namespace
