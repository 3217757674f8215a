// The USB transport against the emulated camera: listing and interface choice, open by record,
// the command protocol with its status replies, chunked batches, bulk OUT, the capture ring at
// stop and close, and reset.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "core/wire.h"
#include "ll/ll_dispatch.h"
#include "usb_fixture.h"

// libusb_alloc_transfer as the library sees it in this program: libusb's own, until a test
// makes it fail after a number of calls.
namespace {
// -1 leaves allocation alone. A value n of 0 or more lets n more calls reach libusb, and every
// call after them returns nullptr.
std::atomic<int> g_alloc_transfers_left{-1};
}  // namespace

// Calls made to libusb_alloc_transfer from anywhere in the test program resolve to this
// definition, which forwards to the next one found after it.
extern "C" libusb_transfer *libusb_alloc_transfer(int iso_packets) {
  using Fn = libusb_transfer *(*)(int);
  // Resolved once, on the first call; RTLD_NEXT skips this definition and finds libusb's.
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "libusb_alloc_transfer"));
  int left = g_alloc_transfers_left.load();
  // Compare-exchange makes each allowed call take exactly one unit even when calls overlap. A
  // failed exchange reloads left and tries again. With 5, five calls count down to 0 and the sixth
  // returns nullptr.
  while (left >= 0) {
    if (left == 0) return nullptr;
    if (g_alloc_transfers_left.compare_exchange_weak(left, left - 1)) break;
  }
  return real(iso_packets);
}

namespace usbtest {
namespace {

using veriviri::usbcam::Layout;
namespace camsim = veriviri::camsim;

using UsbTransport = UsbTest;

// Five cameras are added, and only two are expected in the list. The first is port 1, with the
// normal layout. The second is port 3, whose first interface is skipped in favour of a usable one.
// The camera without a configuration, the one without a usable interface and the other product are
// left out.
TEST_F(UsbTransport, ListsOnlyCamerasWithAUsableInterface) {
  struct Dev {
    uint8_t port, address;
    Layout layout;
    uint16_t product;
  };
  const Dev devs[] = {
      {1, 2, Layout::kNormal, 0x1238},
      {2, 3, Layout::kNoConfig, 0x1238},
      {3, 4, Layout::kTwoInFirst, 0x1238},
      {4, 5, Layout::kNoUsableIface, 0x1238},
      {5, 6, Layout::kNormal, 0x1239},  // another product of the same vendor
  };
  for (const Dev &d : devs) {
    DeviceOptions o;
    o.port = d.port;
    o.address = d.address;
    o.layout = d.layout;
    o.product = d.product;
    add(o);
  }
  tovix_dev_info_t list[8];
  ASSERT_EQ(tovix_ll_dev_list(list, 8), 2);
  // libusb's own order, not the order the devices came in.
  std::sort(list, list + 2, [](const tovix_dev_info_t &a, const tovix_dev_info_t &b) {
    return a.addr.usb.port < b.addr.usb.port;
  });
  const uint8_t want_port[2] = {1, 3}, want_addr[2] = {2, 4};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].located, 1);
    EXPECT_EQ(list[i].type, uint32_t(TOVIX_LL_TYPE_USB));
    EXPECT_EQ(list[i].addr.usb.bus, 1);
    EXPECT_EQ(list[i].addr.usb.port, want_port[i]);
    EXPECT_EQ(list[i].addr.usb.addr, want_addr[i]);
    EXPECT_EQ(list[i].addr.usb.speed, LIBUSB_SPEED_HIGH);
    EXPECT_NE(list[i].ops, nullptr);
    // Listing fills the record without opening the device, so priv stays null.
    EXPECT_EQ(list[i].priv, nullptr);
  }
  EXPECT_TRUE(logged("skip interface with two endpoints of the same direction"));
  // max bounds the count.
  EXPECT_EQ(tovix_ll_dev_list(list, 1), 1);
  EXPECT_TRUE(list[0].addr.usb.port == 1 || list[0].addr.usb.port == 3);
}

// A located USB record opens only the camera at its bus and port, and at its address unless that
// is TOVIX_LL_USB_ANY_ADDR. An unlocated TOVIX_LL_TYPE_ANY record opens the first camera found. A
// recording record is refused by the USB table. On success, the record is rewritten with the
// camera's real location, speed and this transport's ops.
TEST_F(UsbTransport, OpenFollowsTheRecord) {
  DeviceOptions o;
  o.port = 2;
  o.address = 7;
  add(o);
  struct Case {
    const char *name;
    uint32_t type;
    uint8_t located, bus, port, addr;
    bool opens;
  };
  const Case cases[] = {
      {"located", TOVIX_LL_TYPE_USB, 1, 1, 2, 7, true},
      {"any address", TOVIX_LL_TYPE_USB, 1, 1, 2, TOVIX_LL_USB_ANY_ADDR, true},
      {"other address", TOVIX_LL_TYPE_USB, 1, 1, 2, 8, false},
      {"other port", TOVIX_LL_TYPE_USB, 1, 1, 3, 7, false},
      {"first found", TOVIX_LL_TYPE_ANY, 0, 0, 0, 0, true},
      {"replay record", TOVIX_LL_TYPE_FILE, 0, 0, 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tovix_dev_info_t r{};
    r.type = c.type;
    r.located = c.located;
    r.addr.usb.bus = c.bus;
    r.addr.usb.port = c.port;
    r.addr.usb.addr = c.addr;
    // Through the USB table itself: the dispatch would go on to the other transports.
    const bool opened = veriviri::usb_ll_ops.dev_open(&r) != nullptr;
    ASSERT_EQ(opened, c.opens);
    if (!opened) {
      EXPECT_EQ(r.priv, nullptr);
      continue;
    }
    EXPECT_EQ(r.type, uint32_t(TOVIX_LL_TYPE_USB));
    EXPECT_EQ(r.located, 1);
    EXPECT_EQ(r.addr.usb.bus, 1);
    EXPECT_EQ(r.addr.usb.port, 2);
    EXPECT_EQ(r.addr.usb.addr, 7);
    EXPECT_EQ(r.addr.usb.speed, LIBUSB_SPEED_HIGH);
    EXPECT_EQ(r.ops, &veriviri::usb_ll_ops);
    // Closing clears priv, so the next row starts from an unopened record.
    tovix_ll_dev_close(&r);
    EXPECT_EQ(r.priv, nullptr);
  }
}

// With kTwoInFirst, the first interface is skipped because its two endpoints point the same way.
// Interface 1 is used instead, with IN endpoint 0x83 and OUT endpoint 0x02. A 12 Mbit/s camera
// still opens at full speed, with a warning.
TEST_F(UsbTransport, InterfaceChoiceAndSpeedWarning) {
  DeviceOptions o;
  o.layout = Layout::kTwoInFirst;
  o.speed_mbps = 12;
  add(o);
  ASSERT_TRUE(open_ll());
  auto *p = static_cast<veriviri::usb_ll_dev_priv_t *>(info_.priv);
  EXPECT_EQ(p->ep_din, 0x83);
  EXPECT_EQ(p->ep_dout, 0x02);
  EXPECT_EQ(p->inf_idx, 1);
  EXPECT_EQ(info_.addr.usb.speed, LIBUSB_SPEED_FULL);
  EXPECT_TRUE(logged("found tovix device not in HS mode"));
}

TEST_F(UsbTransport, OpenFailsCleanlyWhenARingTransferCannotBeAllocated) {
  add();
  g_alloc_transfers_left = 5;  // the sixth of the sixteen ring transfers fails
  EXPECT_FALSE(open_ll());
  // The counter is reset straight after the failing open, so the reopen below and later tests
  // allocate normally.
  g_alloc_transfers_left = -1;
  EXPECT_EQ(info_.priv, nullptr);
  EXPECT_TRUE(logged("libusb_alloc_transfer failed"));
  // Nothing was left behind: the next open works (and ASan finds no leak).
  EXPECT_TRUE(open_ll());
}

// The record has a type and ops but no priv. Close only logs, command execution returns 0, and
// capture start returns false.
TEST_F(UsbTransport, CloseOfARecordNeverOpenedChangesNothing) {
  tovix_dev_info_t r{};
  r.type = TOVIX_LL_TYPE_USB;
  r.ops = &veriviri::usb_ll_ops;
  tovix_ll_dev_close(&r);
  EXPECT_EQ(r.priv, nullptr);
  EXPECT_TRUE(logged("device no need to closed!"));
  // Commands refuse a closed record without touching the bus.
  uint8_t b[4] = {};
  EXPECT_EQ(tovix_ll_exe_cmd(&r, 1, 0xC0, 0, b, 4, 1000), 0);
  EXPECT_FALSE(tovix_ll_cap_start(&r, 0, nullptr, nullptr));
}

// Builds one parameter item whose value is stored little-endian in val. len is the byte count the
// camera uses, whatever the 32-bit store wrote.
tovix_ll_param_item_t item(uint8_t id, uint32_t v, uint8_t len) {
  tovix_ll_param_item_t it{};
  it.id = id;
  it.len = len;
  veriviri::wire::store_le32(it.val, v);
  return it;
}

// Parameter items go three per request and registers fifteen per request. Four writes make 3+1 and
// five reads make 3+2, each group under its own code. Thirty-one registers make 15+15+1, once for
// writing and once for reading.
TEST_F(UsbTransport, BatchesGoInChunksOfThreeItemsAndFifteenRegisters) {
  add();
  ASSERT_TRUE(open_ll());
  // Opening already sent requests of its own, so only the ones after this count are compared.
  const auto before = cam_.batches().size();

  tovix_ll_param_item_t set[4] = {item(1, 20000000, 4), item(12, 25, 4), item(13, 900, 2),
                                  item(16, 100, 2)};
  ASSERT_TRUE(tovix_ll_param_set(&info_, set, 4));
  tovix_ll_param_item_t get[5] = {};
  const uint8_t ids[5] = {PARAM_INFO_PRODUCT, 1, 12, 13, 16};
  for (int i = 0; i < 5; ++i) {
    get[i].id = ids[i];
    get[i].len = 18;
    get[i].val[0] = 0xEE;  // cleared before the request goes out
  }
  ASSERT_TRUE(tovix_ll_param_get(&info_, get, 5));
  EXPECT_STREQ(reinterpret_cast<const char *>(get[0].val), "QZ-E2-SIM");
  EXPECT_EQ(veriviri::wire::load_le32(get[1].val), 20000000u);
  EXPECT_EQ(veriviri::wire::load_le32(get[2].val), 25u);
  // The reply overwrites the requested length of 18 with the item's real size of 2 bytes.
  EXPECT_EQ(get[3].len, 2);
  EXPECT_EQ(veriviri::wire::load_le16(get[4].val), 100u);

  std::vector<uint32_t> regs(31), back(31, 0);
  for (uint32_t i = 0; i < 31; ++i) regs[i] = 0xA5000000u + i;
  ASSERT_TRUE(tovix_ll_reg_write(&info_, 2, 100, regs.data(), 31));
  for (uint32_t i = 0; i < 31; ++i) EXPECT_EQ(cam_.reg(2, 100 + i), regs[i]) << i;
  ASSERT_TRUE(tovix_ll_reg_read(&info_, 2, 100, back.data(), 31));
  EXPECT_EQ(back, regs);

  const auto b = cam_.batches();
  const std::vector<std::pair<uint16_t, uint32_t>> want = {
      {0xC003, 3}, {0xC003, 1}, {0xC004, 3}, {0xC004, 2}, {0xC200, 15}, {0xC200, 15},
      {0xC200, 1}, {0xC201, 15}, {0xC201, 15}, {0xC201, 1}};
  using Batches = std::vector<std::pair<uint16_t, uint32_t>>;
  // The cast to long lets the size_t count offset the iterator without a sign-conversion warning.
  EXPECT_EQ(Batches(b.begin() + long(before), b.end()), want);

  // Empty batches: a parameter write fails, reads and registers succeed, nothing is sent.
  EXPECT_FALSE(tovix_ll_param_set(&info_, set, 0));
  EXPECT_TRUE(tovix_ll_param_get(&info_, get, 0));
  EXPECT_TRUE(tovix_ll_reg_write(&info_, 2, 0, regs.data(), 0));
  EXPECT_TRUE(tovix_ll_reg_read(&info_, 2, 0, back.data(), 0));
  // The empty calls added no request to the camera's record.
  EXPECT_EQ(cam_.batches().size(), b.size());
}

// Each row arranges the camera's next replies and then sends one parameter write. requests counts
// the OUT transfer plus every status poll. A plain success takes two, and two busy replies add two
// more polls. A refusal, a status for another command and a short status each fail after two
// requests and log their message.
TEST_F(UsbTransport, StatusRepliesDecideTheCommand) {
  UsbDevice &d = add();
  ASSERT_TRUE(open_ll());
  struct Case {
    const char *name;
    std::function<void()> arrange;
    bool ok;
    uint64_t requests;  // control requests of the command: OUT and status polls
    const char *message;
  };
  const Case cases[] = {
      {"done", [] {}, true, 2, nullptr},
      {"busy twice", [&] { cam_.set_busy_replies(2); }, true, 4, nullptr},
      {"refused", [&] { cam_.fail_command(0xC0, 3, "sensor not ready"); }, false, 2,
       "sensor not ready"},
      {"other command", [&] { cam_.mismatch_next_status(); }, false, 2,
       "is not as expect(t=0xc0,v=0x3)"},
      {"short reply", [&] { d.short_status_next(); }, false, 2, "exe usb cmd failed"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    tovix_ll_param_item_t it = item(12, 30, 4);
    const uint64_t before = d.control_requests();
    EXPECT_EQ(tovix_ll_param_set(&info_, &it, 1), c.ok);
    EXPECT_EQ(d.control_requests() - before, c.requests);
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
    cam_.fail_command(0xC0, 3, "");
  }
}

TEST_F(UsbTransport, EndlessBusyGivesUp) {
  add();
  ASSERT_TRUE(open_ll());
  // 2^30 busy replies outlast any test, so the command must end by giving up. Elapsed time is
  // checked as a lower bound against kUsbBusyLimitMs.
  cam_.set_busy_replies(1u << 30);
  tovix_ll_param_item_t it = item(12, 30, 4);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tovix_ll_param_set(&info_, &it, 1));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(veriviri::kUsbBusyLimitMs));
  EXPECT_TRUE(logged("device still busy after"));
}

// The camera holds the control transfer, so the command returns 0 only after kUsbCtrlWaitMs and
// cancels exactly one control transfer. Once the camera lets go, the pending transfers drain, and
// a fresh command succeeds on the same record.
TEST_F(UsbTransport, UnansweredControlTransferIsCancelledAndReclaimed) {
  UsbDevice &d = add();
  ASSERT_TRUE(open_ll());
  d.hold_control(true);
  uint8_t rec[12] = {1};
  const auto t0 = std::chrono::steady_clock::now();
  // A 10 s transfer timeout: the command's own 2 s wait runs out first.
  EXPECT_EQ(tovix_ll_exe_cmd(&info_, 1, 0xCC, 1, rec, sizeof(rec), 10000), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(veriviri::kUsbCtrlWaitMs));
  EXPECT_EQ(d.ctrl_urbs_cancelled(), 1u);
  EXPECT_TRUE(logged("control transfer timeout"));
  d.hold_control(false);
  EXPECT_TRUE(eventually([&] { return d.urbs_pending() == 0; }));
  tovix_ll_param_item_t it = item(12, 30, 4);
  EXPECT_TRUE(tovix_ll_param_set(&info_, &it, 1));
}

// The camera stalls the control pipe on a request code it does not know, and libusb reports that
// as LIBUSB_ERROR_PIPE.
TEST_F(UsbTransport, UnknownCommandStalls) {
  add();
  ASSERT_TRUE(open_ll());
  uint8_t b[4] = {};
  EXPECT_EQ(tovix_ll_exe_cmd(&info_, 1, 0x55, 0, b, 4, 1000), 0);
  EXPECT_TRUE(logged("exe usb cmd failed: LIBUSB_ERROR_PIPE"));
}

TEST_F(UsbTransport, BulkOutSendsTheBuffer) {
  UsbDevice &d = add();
  ASSERT_TRUE(open_ll());
  std::vector<uint8_t> data(70000, 0x5A);
  // The result is the number of bytes sent, and all of them reached the camera's bulk OUT
  // endpoint.
  EXPECT_EQ(tovix_ll_tx_data(&info_, data.data(), uint32_t(data.size())), int(data.size()));
  EXPECT_EQ(d.bulk_out_bytes(), data.size());
}

// What the capture callback saw; written on the event thread.
struct Sink {
  // Atomic because the callback writes on the event thread while the test thread reads.
  std::atomic<uint64_t> bytes{0}, calls{0}, cancels{0};
  std::atomic<int> last_status{0};
  // Adds up the bytes and calls and keeps the latest status; it always returns 0.
  static int cb(tovix_dev_info_t *, int32_t status, const uint8_t *, uint32_t len, void *arg) {
    auto *s = static_cast<Sink *>(arg);
    s->bytes += len;
    ++s->calls;
    s->last_status = status;
    return 0;
  }
};

// Stop must end the camera's stream and cancel every ring transfer still queued. No callback may
// arrive in the 50 ms after it returns. The same ring must then carry a second capture.
TEST_F(UsbTransport, StopCancelsTheRingAndNoCallbackFollows) {
  UsbDevice &d = add();
  ASSERT_TRUE(open_ll());
  Sink sink;
  ASSERT_TRUE(tovix_ll_cap_start(&info_, 0, Sink::cb, &sink));
  EXPECT_TRUE(cam_.streaming());
  // More bytes than four ring buffers hold means transfers are completing and being resubmitted
  // before stop is tried.
  ASSERT_TRUE(eventually([&] { return sink.bytes > 4 * veriviri::kUsbRingBufBytes; }));
  ASSERT_TRUE(tovix_ll_cap_stop(&info_));
  EXPECT_FALSE(cam_.streaming());
  EXPECT_GT(d.in_urbs_cancelled(), 0u);
  EXPECT_EQ(d.urbs_pending(), 0u);
  const uint64_t calls = sink.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.calls, calls);
  // A second capture starts on the same ring.
  ASSERT_TRUE(tovix_ll_cap_start(&info_, 0, Sink::cb, &sink));
  const uint64_t b0 = sink.bytes;
  EXPECT_TRUE(eventually([&] { return sink.bytes > b0 + veriviri::kUsbRingBufBytes; }));
  ASSERT_TRUE(tovix_ll_cap_stop(&info_));
}

// Close is called without a stop, so close itself must cancel and reclaim the ring transfers.
TEST_F(UsbTransport, CloseDuringCaptureReclaimsTheRing) {
  UsbDevice &d = add();
  ASSERT_TRUE(open_ll());
  Sink sink;
  ASSERT_TRUE(tovix_ll_cap_start(&info_, 0, Sink::cb, &sink));
  ASSERT_TRUE(eventually([&] { return sink.bytes > 0; }));
  tovix_ll_dev_close(&info_);
  EXPECT_EQ(info_.priv, nullptr);
  EXPECT_EQ(d.urbs_pending(), 0u);
}

// Target 1 succeeds and target 3 returns false, and the camera records both resets in that order.
// The reopened record still answers a vendor parameter read.
TEST_F(UsbTransport, ResetTargets) {
  add();
  ASSERT_TRUE(open_ll());
  EXPECT_TRUE(tovix_ll_dev_reset(&info_, 1));
  // The interface reset closes and reopens the record and reports 0 either way.
  EXPECT_FALSE(tovix_ll_dev_reset(&info_, 3));
  ASSERT_NE(info_.priv, nullptr);
  EXPECT_TRUE(logged("Reset usb if end."));
  EXPECT_EQ(cam_.resets(), (std::vector<uint32_t>{1, 3}));
  tovix_ll_param_item_t it = item(PARAM_INFO_VENDOR, 0, 18);
  EXPECT_TRUE(tovix_ll_param_get(&info_, &it, 1));
  EXPECT_STREQ(reinterpret_cast<const char *>(it.val), "QZ");
}

// Without the camera, the reopen after a target 3 reset fails and leaves the record closed, with
// priv null.
TEST_F(UsbTransport, ResetTarget3WithoutTheCameraGivesUpReopening) {
  UsbDevice &d = add();
  ASSERT_TRUE(open_ll());
  d.unplug();
  EXPECT_FALSE(tovix_ll_dev_reset(&info_, 3));
  EXPECT_EQ(info_.priv, nullptr);
  EXPECT_TRUE(logged("reopen device failed!"));
}

}  // namespace
}  // namespace usbtest
