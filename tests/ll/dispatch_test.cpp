// Transport dispatch over driver tables of the test's own: order, type selection, argument
// forwarding and the results of empty slots.
#include <gtest/gtest.h>

#include "support/test_util.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ll/ll_dispatch.h"
#include "veriviri/ll.h"
#include "veriviri/log.h"

namespace {

using veriviri::LlDriverList;

// Cleared by SetUp and again before each scenario inside a test, so every expectation sees only
// the calls made since the last clear.
std::vector<std::string> g_calls;  // "<driver>.<slot>" in call order

// A camera driver of one transport type. `found` says whether a camera is present: list
// entries and opens of records of type "any" depend on it.
template <int kType>
struct FakeDriver {
  // Each instantiation has its own copy. SetUp resets it only for USB and Ethernet, because the
  // file driver's list and "any" checks never read it.
  static inline bool found = true;
  // Returned by init, so a test can make one chosen driver's start fail.
  static inline bool init_ok = true;
  // The expected call strings such as "usb.open" rely on the USB type being 0 and the Ethernet
  // type 1; every other type value is named "file".
  static const char *name() { return kType == 0 ? "usb" : kType == 1 ? "eth" : "file"; }
  static void note(const char *slot) { g_calls.push_back(std::string(name()) + "." + slot); }
  // Defined out of class below, one table per instantiation. Its address is what a record gets
  // bound to and what the tests compare against.
  static const tovix_ll_ops_t ops;

  static bool init() {
    note("init");
    return init_ok;
  }
  static void uninit() { note("uninit"); }
  static void set_debug(uint32_t level) { note(("debug" + std::to_string(level)).c_str()); }
  // A record of the driver's own type always matches. An "any" record matches USB or Ethernet only
  // while a camera is found, and never the file driver. A type such as 7 matches no driver.
  static bool accepts(const tovix_dev_info_t *dev) {
    if (dev->type == static_cast<uint32_t>(kType)) return true;
    return dev->type == TOVIX_LL_TYPE_ANY && kType != TOVIX_LL_TYPE_FILE && found;
  }
  // The call is noted before the check, so every driver that is asked shows up in g_calls, even
  // one that declines. On success the record is bound (type and ops set) and the same pointer is
  // returned.
  static tovix_dev_info_t *dev_open(tovix_dev_info_t *dev) {
    note("open");
    if (!accepts(dev)) return nullptr;
    dev->type = kType;
    dev->ops = &ops;
    return dev;
  }
  // The fd is put into the note and then the call goes through dev_open. One fd open therefore
  // records two calls, for example "usb.open_fd9" then "usb.open".
  static tovix_dev_info_t *dev_open_by_fd(tovix_dev_info_t *dev, int fd) {
    note(("open_fd" + std::to_string(fd)).c_str());
    return dev_open(dev);
  }
  // Writes at most one entry, and only when there is room, a camera is found and the driver is not
  // the file one.
  static int dev_list(tovix_dev_info_t *entries, int max) {
    note("list");
    if (!found || kType == TOVIX_LL_TYPE_FILE || max < 1) return 0;
    entries[0].type = kType;
    entries[0].located = 1;
    entries[0].ops = &ops;
    return 1;
  }
};

// Positional initializer: the order must follow the fields of tovix_ll_ops_t. Only the lifecycle,
// open and list slots are filled; every device slot is left null.
template <int kType>
const tovix_ll_ops_t FakeDriver<kType>::ops = {
    /* init */ FakeDriver::init,
    /* uninit */ FakeDriver::uninit,
    /* set_debug */ FakeDriver::set_debug,
    /* dev_open */ FakeDriver::dev_open,
    /* dev_open_by_fd */ FakeDriver::dev_open_by_fd,
    /* dev_close */ nullptr,
    /* dev_list */ FakeDriver::dev_list,
    /* exe_cmd */ nullptr,
    /* tx_data */ nullptr,
    /* cap_abort */ nullptr,
    /* cap_wait */ nullptr,
    /* cap_start */ nullptr,
    /* cap_stop */ nullptr,
    /* cap_seek */ nullptr,
    /* dev_reset */ nullptr,
    /* reg_write */ nullptr,
    /* reg_read */ nullptr,
    /* param_set */ nullptr,
    /* param_get */ nullptr,
    /* cap_pull */ nullptr,
};

using FakeUsb = FakeDriver<TOVIX_LL_TYPE_USB>;
using FakeEth = FakeDriver<TOVIX_LL_TYPE_ETH>;
using FakeFile = FakeDriver<TOVIX_LL_TYPE_FILE>;

// The order of this array is the order in which dispatch visits the drivers.
const tovix_ll_ops_t *const kFakeDrivers[] = {&FakeUsb::ops, &FakeEth::ops, &FakeFile::ops};
const LlDriverList kFakeList{kFakeDrivers, 3};

class DispatchTest : public ::testing::Test {
 protected:
  // The flags are statics that outlive each test, so every test starts from found and successful
  // init.
  void SetUp() override {
    g_calls.clear();
    FakeUsb::found = FakeEth::found = true;
    FakeUsb::init_ok = FakeEth::init_ok = FakeFile::init_ok = true;
  }
};

// With max 1 the USB driver fills the only slot and the list stops there. With max 8 every driver
// is asked, the file driver adds nothing, and all[2] keeps its zeroed ops.
TEST_F(DispatchTest, DeviceListKeepsDriverOrderAndStopsAtMax) {
  tovix_dev_info_t entries[8] = {};
  EXPECT_EQ(veriviri::ll_dev_list(kFakeList, entries, 1), 1);
  EXPECT_EQ(entries[0].type, static_cast<uint32_t>(TOVIX_LL_TYPE_USB));
  EXPECT_EQ(g_calls, std::vector<std::string>({"usb.list"}));  // the others are not asked

  g_calls.clear();
  tovix_dev_info_t all[8] = {};
  ASSERT_EQ(veriviri::ll_dev_list(kFakeList, all, 8), 2);
  EXPECT_EQ(all[0].type, static_cast<uint32_t>(TOVIX_LL_TYPE_USB));
  EXPECT_EQ(all[0].ops, &FakeUsb::ops);
  EXPECT_EQ(all[1].type, static_cast<uint32_t>(TOVIX_LL_TYPE_ETH));
  EXPECT_EQ(all[1].ops, &FakeEth::ops);
  EXPECT_EQ(all[2].ops, nullptr);
  EXPECT_EQ(g_calls, std::vector<std::string>({"usb.list", "eth.list", "file.list"}));

  EXPECT_EQ(veriviri::ll_dev_list(kFakeList, all, 0), 0);
  EXPECT_EQ(veriviri::ll_dev_list(kFakeList, nullptr, 8), 0);
}

// A driver's count is trusted only within the room it was given.
int list_too_many(tovix_dev_info_t *, int max) { return max + 5; }
// A negative count must add nothing and move no entry.
int list_negative(tovix_dev_info_t *, int) { return -4; }

// Trace: negative claims -4 and counts 0. USB fills entries[0], giving 1. Greedy claims more than
// it was given and is clamped to the room left, which fills all 4. The list is full, so Ethernet
// is never asked. The two misbehaving tables note nothing.
TEST_F(DispatchTest, DeviceListClampsCountsOfMisbehavingDrivers) {
  tovix_ll_ops_t greedy{}, negative{};
  greedy.dev_list = list_too_many;
  negative.dev_list = list_negative;
  const tovix_ll_ops_t *drivers[] = {&negative, &FakeUsb::ops, &greedy, &FakeEth::ops};
  tovix_dev_info_t entries[4] = {};
  EXPECT_EQ(veriviri::ll_dev_list({drivers, 4}, entries, 4), 4);
  EXPECT_EQ(entries[0].ops, &FakeUsb::ops);
  EXPECT_EQ(g_calls, std::vector<std::string>({"usb.list"}));  // full after the greedy one
}

// An unbound record (ops null) is offered to the drivers in list order until one accepts. Each
// refusal still leaves its note, so the call list shows how far the search went.
TEST_F(DispatchTest, UnboundRecordIsOpenedByTheDriverOfItsType) {
  struct Case {
    uint32_t type;
    bool usb_found;
    const tovix_ll_ops_t *expected;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {TOVIX_LL_TYPE_USB, true, &FakeUsb::ops, {"usb.open"}},
      {TOVIX_LL_TYPE_ETH, true, &FakeEth::ops, {"usb.open", "eth.open"}},
      {TOVIX_LL_TYPE_FILE, true, &FakeFile::ops, {"usb.open", "eth.open", "file.open"}},
      {TOVIX_LL_TYPE_ANY, true, &FakeUsb::ops, {"usb.open"}},
      {TOVIX_LL_TYPE_ANY, false, &FakeEth::ops, {"usb.open", "eth.open"}},
      {7, true, nullptr, {"usb.open", "eth.open", "file.open"}},
  };
  // SetUp does not run between cases, so each case sets FakeUsb::found itself.
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " usb_found " << c.usb_found);
    g_calls.clear();
    FakeUsb::found = c.usb_found;
    // A fresh zeroed record for each case, so it starts unbound.
    tovix_dev_info_t dev{};
    dev.type = c.type;
    tovix_dev_info_t *opened = veriviri::ll_dev_open(kFakeList, &dev);
    EXPECT_EQ(opened, c.expected ? &dev : nullptr);
    EXPECT_EQ(dev.ops, c.expected);
    EXPECT_EQ(g_calls, c.calls);
  }
}

TEST_F(DispatchTest, BoundRecordIsOpenedByItsOwnDriverOnly) {
  tovix_dev_info_t dev{};
  dev.type = TOVIX_LL_TYPE_FILE;
  // Eth refuses a record of type FILE. Dispatch must not then fall back to the file driver.
  dev.ops = &FakeEth::ops;  // bound: the type does not choose any more
  EXPECT_EQ(veriviri::ll_dev_open(kFakeList, &dev), nullptr);
  EXPECT_EQ(g_calls, std::vector<std::string>({"eth.open"}));

  g_calls.clear();
  dev.ops = nullptr;
  // The record was unbound again. Each driver's fd slot is tried in order, and each one forwards
  // to its own dev_open, so the calls come in pairs until the file driver accepts.
  EXPECT_EQ(veriviri::ll_dev_open_by_fd(kFakeList, &dev, 9), &dev);
  EXPECT_EQ(g_calls, std::vector<std::string>(
                         {"usb.open_fd9", "usb.open", "eth.open_fd9", "eth.open", "file.open_fd9",
                          "file.open"}));
  EXPECT_EQ(veriviri::ll_dev_open(kFakeList, nullptr), nullptr);
  EXPECT_EQ(veriviri::ll_dev_open_by_fd(kFakeList, nullptr, 1), nullptr);
}

// The failure message names the failing driver by its index in the list, ll[1] being Ethernet
// here.
TEST_F(DispatchTest, InitStopsAtTheFirstFailingDriverAndSaysWhich) {
  const std::string path = veriviri::test::temp_path("dispatch_init.log");
  std::remove(path.c_str());
  qz_log_t *log = qz_log_default();
  ASSERT_NE(qz_log_init(log, path.c_str(), "QZ"), nullptr);
  qz_log_cfg(log, QZ_LOG_TARGET_CONSOLE, 5, false);
  qz_log_cfg(log, QZ_LOG_TARGET_FILE, 0, true);

  // Ethernet fails, so the file driver is never initialized and the USB driver is not
  // uninitialized either.
  FakeEth::init_ok = false;
  EXPECT_FALSE(veriviri::ll_init(kFakeList));
  EXPECT_EQ(g_calls, std::vector<std::string>({"usb.init", "eth.init"}));
  qz_log_uninit(log);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[ERR][tovix_ll_init] ll_init failed: ll[1]\n"), std::string::npos)
      << text.str();
  std::remove(path.c_str());

  g_calls.clear();
  FakeEth::init_ok = true;
  // Once all drivers succeed, each one is initialized exactly once, in list order.
  EXPECT_TRUE(veriviri::ll_init(kFakeList));
  EXPECT_EQ(g_calls, std::vector<std::string>({"usb.init", "eth.init", "file.init"}));
}

TEST_F(DispatchTest, UninitAndDebugReachEveryDriverInOrder) {
  FakeUsb::init_ok = false;  // a failed start does not spare any driver the stop
  // Uninit and set_debug call every driver in order, whatever the outcome of init.
  veriviri::ll_uninit(kFakeList);
  veriviri::ll_set_debug(kFakeList, 3);
  EXPECT_EQ(g_calls, std::vector<std::string>({"usb.uninit", "eth.uninit", "file.uninit",
                                               "usb.debug3", "eth.debug3", "file.debug3"}));
  const tovix_ll_ops_t empty{};
  // Null entries and all-null tables are skipped. ll_init over them succeeds because no driver
  // reports failure.
  const tovix_ll_ops_t *holes[] = {nullptr, &empty};
  EXPECT_TRUE(veriviri::ll_init({holes, 2}));
  veriviri::ll_uninit({holes, 2});
  veriviri::ll_set_debug({holes, 2}, 1);
}

// Every device slot of one table, recording what reached it.
struct Seen {
  // Each slot of kFullOps replaces the whole record, so fields a slot does not set go back to
  // zero. a to d hold integer arguments, p and q hold pointers.
  std::string slot;
  uint64_t a = 0, b = 0, c = 0, d = 0;
  const void *p = nullptr;
  const void *q = nullptr;
};
Seen g_seen;
// Only its address is compared, to check that the callback is forwarded unchanged.
int cap_cb(tovix_dev_info_t *, int32_t, const uint8_t *, uint32_t, void *) { return 0; }

// Captureless lambdas, so they convert to the table's function pointers. The lifecycle slots stay
// null because only the device-level wrappers are exercised.
const tovix_ll_ops_t kFullOps = {
    /* init */ nullptr,
    /* uninit */ nullptr,
    /* set_debug */ nullptr,
    /* dev_open */ nullptr,
    /* dev_open_by_fd */ nullptr,
    /* dev_close */ [](tovix_dev_info_t *dev) { g_seen = {"close", 0, 0, 0, 0, dev}; },
    /* dev_list */ nullptr,
    /* exe_cmd */
    [](tovix_dev_info_t *, uint8_t dir, uint8_t type, uint16_t value, uint8_t *data, uint32_t len,
       uint32_t timeout) {
      // Two 32-bit arguments are packed into d, len in the high half: len 8 and timeout 1000 give
      // 8<<32|1000. 17 is a marker that proves the result is passed back.
      g_seen = {"exe", dir, type, value, uint64_t{len} << 32 | timeout, data};
      return 17;
    },
    /* tx_data */
    [](tovix_dev_info_t *, const uint8_t *data, uint32_t len) {
      g_seen = {"tx", len, 0, 0, 0, data};
      return static_cast<int>(len);
    },
    /* cap_abort */ [](tovix_dev_info_t *) { g_seen = {"abort"}; },
    /* cap_wait */ [](tovix_dev_info_t *) { g_seen = {"wait"}; },
    /* cap_start */
    [](tovix_dev_info_t *, uint32_t arg, tovix_ll_cap_cb_t cb, void *cb_arg) {
      // The callback goes in p and its argument in q, so both forwarded pointers can be checked.
      g_seen = {"start", arg, 0, 0, 0, reinterpret_cast<const void *>(cb), cb_arg};
      return true;
    },
    /* cap_stop */
    [](tovix_dev_info_t *) {
      g_seen = {"stop"};
      return true;
    },
    /* cap_seek */
    [](tovix_dev_info_t *, int32_t pos, int32_t whence) {
      // Returns pos, so the wrapper's result can be compared with the position it was asked for.
      g_seen = {"seek", static_cast<uint64_t>(pos), static_cast<uint64_t>(whence)};
      return pos;
    },
    /* dev_reset */
    [](tovix_dev_info_t *, uint8_t target) {
      g_seen = {"reset", target};
      return true;
    },
    /* reg_write */
    [](tovix_dev_info_t *, uint8_t target, uint32_t base, const uint32_t *values,
       uint16_t count) {
      // The register array's pointer is kept in p, base in b and count in c.
      g_seen = {"regw", target, base, count, 0, values};
      return true;
    },
    /* reg_read */
    [](tovix_dev_info_t *, uint8_t target, uint32_t base, uint32_t *values, uint16_t count) {
      g_seen = {"regr", target, base, count, 0, values};
      return true;
    },
    /* param_set */
    [](tovix_dev_info_t *, tovix_ll_param_item_t *items, uint32_t count) {
      g_seen = {"pset", count, 0, 0, 0, items};
      return true;
    },
    /* param_get */
    [](tovix_dev_info_t *, tovix_ll_param_item_t *items, uint32_t count) {
      g_seen = {"pget", count, 0, 0, 0, items};
      return true;
    },    /* cap_pull */
    [](tovix_dev_info_t *, uint8_t *buf, uint32_t size, uint8_t *) {
      g_seen = {"pull", size, 0, 0, 0, buf};
      return int(size);
    },
};

// The record is bound to kFullOps without an open. Each wrapper is called and then g_seen is
// checked for the slot and its arguments.
TEST(DispatchSlots, ArgumentsAndResultsPassThroughTheRecordsTable) {
  tovix_dev_info_t dev{};
  dev.ops = &kFullOps;
  uint8_t data[8] = {};
  uint32_t regs[4] = {};
  tovix_ll_param_item_t items[2] = {};
  int cb_arg = 0;

  EXPECT_EQ(tovix_ll_exe_cmd(&dev, 1, 0xCC, 0xBEEF, data, 8, 1000), 17);
  EXPECT_EQ(g_seen.slot, "exe");
  EXPECT_EQ(g_seen.a, 1u);
  EXPECT_EQ(g_seen.b, 0xCCu);
  EXPECT_EQ(g_seen.c, 0xBEEFu);
  EXPECT_EQ(g_seen.d, uint64_t{8} << 32 | 1000);
  EXPECT_EQ(g_seen.p, data);

  EXPECT_EQ(tovix_ll_tx_data(&dev, data, 6), 6);
  EXPECT_EQ(g_seen.p, data);
  EXPECT_TRUE(tovix_ll_cap_start(&dev, 1, cap_cb, &cb_arg));
  EXPECT_EQ(g_seen.slot, "start");
  EXPECT_EQ(g_seen.a, 1u);
  EXPECT_EQ(g_seen.p, reinterpret_cast<const void *>(cap_cb));
  EXPECT_EQ(g_seen.q, &cb_arg);
  // Checks that seek returns the slot's result (5) and forwards whence (2) in b.
  EXPECT_EQ(tovix_ll_cap_seek(&dev, 5, 2), 5);
  EXPECT_EQ(g_seen.b, 2u);
  EXPECT_TRUE(tovix_ll_dev_reset(&dev, 8));
  EXPECT_EQ(g_seen.a, 8u);
  EXPECT_TRUE(tovix_ll_reg_write(&dev, 3, 0x1000, regs, 4));
  EXPECT_EQ(g_seen.slot, "regw");
  EXPECT_EQ(g_seen.b, 0x1000u);
  EXPECT_EQ(g_seen.c, 4u);
  EXPECT_TRUE(tovix_ll_reg_read(&dev, 3, 0x1000, regs, 4));
  EXPECT_EQ(g_seen.slot, "regr");
  EXPECT_EQ(g_seen.p, regs);
  EXPECT_TRUE(tovix_ll_param_set(&dev, items, 2));
  EXPECT_EQ(g_seen.slot, "pset");
  EXPECT_TRUE(tovix_ll_param_get(&dev, items, 2));
  EXPECT_EQ(g_seen.slot, "pget");
  EXPECT_EQ(g_seen.p, items);
  EXPECT_TRUE(tovix_ll_cap_stop(&dev));
  EXPECT_EQ(g_seen.slot, "stop");
  tovix_ll_cap_abort(&dev);
  EXPECT_EQ(g_seen.slot, "abort");
  tovix_ll_cap_wait(&dev);
  EXPECT_EQ(g_seen.slot, "wait");
  EXPECT_EQ(tovix_ll_cap_pull(&dev, data, 8, data), 8);
  EXPECT_EQ(g_seen.slot, "pull");
  EXPECT_EQ(g_seen.p, data);
  // Close is called last, and the slot receives the record itself.
  tovix_ll_dev_close(&dev);
  EXPECT_EQ(g_seen.slot, "close");
  EXPECT_EQ(g_seen.p, &dev);
}

// Null records, unbound records and empty slots give the fixed "nothing done" results.
TEST(DispatchSlots, EmptySlotsAndMissingRecordsGiveTheirFixedResults) {
  const tovix_ll_ops_t empty{};
  tovix_dev_info_t bound_empty{};
  bound_empty.ops = &empty;
  tovix_dev_info_t unbound{};
  uint8_t data[4] = {};
  uint32_t regs[1] = {};
  tovix_ll_param_item_t item{};
  // Reset so that the final check can show that no recorder ran during the loop.
  g_seen = {};
  // Three ways of having nothing to call: a null record, an unbound record, and a record bound to
  // an all-null table.
  for (tovix_dev_info_t *dev : {static_cast<tovix_dev_info_t *>(nullptr), &unbound, &bound_empty}) {
    SCOPED_TRACE(dev == nullptr ? "null" : dev == &unbound ? "unbound" : "empty table");
    EXPECT_FALSE(tovix_ll_dev_reset(dev, 0));
    EXPECT_EQ(tovix_ll_exe_cmd(dev, 0, 0, 0, data, 4, 10), 0);
    EXPECT_EQ(tovix_ll_tx_data(dev, data, 4), 0);
    EXPECT_FALSE(tovix_ll_cap_start(dev, 0, cap_cb, nullptr));
    EXPECT_FALSE(tovix_ll_cap_stop(dev));
    // Unlike the others, seek reports "nothing done" as -1. A seek to position 0 would return 0,
    // so -1 keeps the two apart.
    EXPECT_EQ(tovix_ll_cap_seek(dev, 3, 0), -1);
    EXPECT_FALSE(tovix_ll_reg_write(dev, 0, 0, regs, 1));
    EXPECT_FALSE(tovix_ll_reg_read(dev, 0, 0, regs, 1));
    EXPECT_FALSE(tovix_ll_param_set(dev, &item, 1));
    EXPECT_FALSE(tovix_ll_param_get(dev, &item, 1));
    tovix_ll_cap_abort(dev);
    tovix_ll_cap_wait(dev);
    EXPECT_EQ(tovix_ll_cap_pull(dev, data, 4, data), 0);
    tovix_ll_dev_close(dev);
  }
  // g_seen is still as it was reset before the loop.
  EXPECT_EQ(g_seen.slot, "");
}

// The library's own list: USB, Ethernet, replay, and seeking is the replay driver's alone.
TEST(DispatchSlots, LibraryDriverListOrderAndSeekOnNonReplayDevices) {
  // The library's real table list: exactly three drivers, visited USB, Ethernet, then replay.
  const LlDriverList list = veriviri::ll_drivers();
  ASSERT_EQ(list.count, 3u);
  EXPECT_EQ(list.drivers[0], &veriviri::usb_ll_ops);
  EXPECT_EQ(list.drivers[1], &veriviri::eth_ll_ops);
  EXPECT_EQ(list.drivers[2], &veriviri::file_ll_ops);
  // Records are bound to the USB and Ethernet tables without being opened. Their seek gives the
  // same -1 that an empty slot gives.
  for (const tovix_ll_ops_t *ops : {&veriviri::usb_ll_ops, &veriviri::eth_ll_ops}) {
    tovix_dev_info_t dev{};
    dev.ops = ops;
    EXPECT_EQ(tovix_ll_cap_seek(&dev, 0, 0), -1);
  }
}

}  // namespace
