// The USB transport: cameras found by vendor and product id, commands as vendor control
// transfers on endpoint 0 checked by the camera's 60-byte status reply, bulk OUT for transfer
// data, and a ring of 16 bulk IN transfers that carries the raw stream during capture. Every
// open camera has its own libusb context and one event thread that runs libusb's event
// handling: all completions, and so all capture callbacks, run there.
#include "ll/usb/usb_ll.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log_internal.h"
#include "core/wire.h"
#include "ll/ll_dispatch.h"
#include "platform/platform.h"

namespace veriviri {

// This value is read at each bulk submission (tx_data, ring start and each ring resubmit). A
// change applies to transfers queued after it, not to those already pending.
std::atomic<uint32_t> g_usb_bulk_timeout_ms{kUsbBulkTimeoutMs};

namespace {

// libusb's log level for contexts created from now on (set_debug).
std::atomic<int> g_usb_log_level{0};

// wait_done and the event loop hand these atomics to libusb as its completion int. This check
// makes that layout assumption fail at compile time instead of at run time.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && alignof(std::atomic<int>) == alignof(int),
              "libusb reads the stop word through an int pointer");

constexpr size_t kSetupLen = LIBUSB_CONTROL_SETUP_SIZE;
// A register message starts with a target byte, the first register as 32 bits and the byte count
// as 16 bits (see reg_header).
constexpr size_t kRegHeaderLen = 7;
// At most three parameter items go into one control transfer.
constexpr uint32_t kParamChunk = 3;
// At most fifteen registers go into one chunk: 7 + 4 × 15 = 67 bytes for a write message.
constexpr uint32_t kRegChunk = 15;
// Fifteen tries 200 ms apart give a reset about 3000 ms to reopen the camera, the figure logged as
// kResetIfTimeoutMs.
constexpr uint32_t kReopenTries = 15;
constexpr uint32_t kReopenPauseMs = 200;
constexpr uint32_t kResetIfTimeoutMs = 3000;
// How long stop and close wait for cancelled ring transfers to come back.
constexpr uint32_t kRingDrainMs = 2000;

// Returns null for a null record. Otherwise it returns the record's private state, which is null
// before an open and after free_priv.
usb_ll_dev_priv_t *priv_of(tovix_dev_info_t *dev) {
  return dev != nullptr ? static_cast<usb_ll_dev_priv_t *>(dev->priv) : nullptr;
}

// Whether commands may run: the device is open and not closing. Caller holds `lock`.
bool usable(const usb_ll_dev_priv_t *p) {
  // A null handle or context refuses every command. So does a set evt_stop, which shutdown sets,
  // and which is set before a half-opened device is closed.
  return p != nullptr && p->usb_ctx != nullptr && p->usb_handle != nullptr &&
         p->evt_stop.load() == 0;
}

// ---- Waiting for one transfer --------------------------------------------------------------

// Completion word of a command's transfer, written on the event thread.
struct CmdWait {
  // The completion uses this to lock cmd_mu and notify cmd_cv, and the waiter uses it to reach the
  // context.
  usb_ll_dev_priv_t *priv;
  // The completion sets this once. The waiter also hands it to libusb as the completion flag when
  // it handles events itself.
  std::atomic<int> done{0};
};

// Runs on whichever thread handles libusb events: the event thread, or the waiter inside
// wait_done.
void LIBUSB_CALL _usb_ll_on_cmd_finish(libusb_transfer *t) {
  auto *w = static_cast<CmdWait *>(t->user_data);
  VV_LOG_TRC("[%s] tx actual_len = %d, status  = %d\n", "_usb_ll_on_cmd_finish", t->actual_length,
             int(t->status));
  // The waiter may return (and its CmdWait go) as soon as it sees `done`: nothing of `w` is
  // touched after the store.
  usb_ll_dev_priv_t *p = w->priv;
  // The store is made under cmd_mu so that a waiter cannot check the predicate, miss the store and
  // then sleep out its whole slice.
  std::lock_guard<std::mutex> g(p->cmd_mu);
  w->done.store(1);
  p->cmd_cv.notify_all();
}

// Waits up to `limit_ms` for the transfer's completion. Without the event thread (it left
// after an error) the caller handles the events itself.
bool wait_done(usb_ll_dev_priv_t *p, CmdWait *w, uint32_t limit_ms) {
  // The deadline is fixed at entry. Each pass waits at most about 10 ms, so a completion is
  // noticed within one slice.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (w->done.load() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // evt_running is cleared when the event loop ends. After that, no thread runs the completion
    // unless the waiter does.
    if (p->evt_running.load() == 0) {
      timeval tv{0, 10000};
      // libusb returns early once the completion callback sets `done`.
      libusb_handle_events_timeout_completed(p->usb_ctx, &tv, reinterpret_cast<int *>(&w->done));
      continue;
    }
    std::unique_lock<std::mutex> lk(p->cmd_mu);
    p->cmd_cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return w->done.load() != 0; });
  }
  return true;
}

// A transfer whose wait ran out is still pending: cancel it and wait for its completion, so
// that it never writes into the caller's memory after the command returned. A completion that
// does not come back at all (the camera and libusb both gone quiet) leaves the transfer and
// its completion word allocated rather than freed under libusb.
bool reclaim(usb_ll_dev_priv_t *p, libusb_transfer *t, CmdWait *w) {
  // Cancelling only makes a request. The completion still arrives, with status cancelled (or
  // completed if it raced the cancel), and sets `done`.
  libusb_cancel_transfer(t);
  if (wait_done(p, w, 5000)) return true;
  VV_LOG_ERR("[%s] transfer not reclaimed after cancel\n", "usb_ll_exe_cmd");
  return false;
}

// Turns a failed transfer status into a negative libusb error code, so callers can return it or
// compare it like a byte count. `fn` only names the caller in the warning.
int map_status(libusb_transfer_status st, const char *fn) {
  switch (st) {
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_CANCELLED:
      return LIBUSB_ERROR_IO;
    case LIBUSB_TRANSFER_TIMED_OUT:
      return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
      return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
      return LIBUSB_ERROR_OVERFLOW;
    default:
      VV_LOG_WRN("[%s] unrecognised status code %d", fn, int(st));
      return LIBUSB_ERROR_OTHER;
  }
}

// ---- Commands ------------------------------------------------------------------------------

// One control transfer: `out` sends `len` bytes of `data`, otherwise `len` bytes are read into
// it. True when exactly `len` bytes moved.
bool ctrl_xfer(usb_ll_dev_priv_t *p, bool out, uint8_t type, uint16_t value, uint8_t *data,
               uint32_t len, uint32_t timeout_ms) {
  static const char *const fn = "usb_ll_exe_cmd";
  if (p == nullptr || p->usb_ctx == nullptr || p->usb_handle == nullptr) {
    VV_LOG_ERR("[%s]  USB handler Is NULL!\r\n", fn);
    return false;
  }
  // The wLength of a setup packet is 16 bits, so 0xFFFF bytes is the most one transfer can move.
  if (len > 0xFFFFu) {
    VV_LOG_ERR("[%s] exe usb cmd failed: %s\n", fn, libusb_error_name(LIBUSB_ERROR_INVALID_PARAM));
    return false;
  }
  libusb_transfer *t = libusb_alloc_transfer(0);
  if (t == nullptr) {
    VV_LOG_ERR("[%s] no memory\n", fn);
    return false;
  }
  // One block holds the setup packet followed by the data stage. calloc leaves the data area
  // zeroed for reads.
  auto *buf = static_cast<uint8_t *>(std::calloc(1, kSetupLen + len));
  if (buf == nullptr) {
    VV_LOG_ERR("[%s] no memory\n", fn);
    libusb_free_transfer(t);
    return false;
  }
  // bRequest carries `type`, wValue carries `value` and wIndex is 0. The direction comes from
  // kUsbReqOut or kUsbReqIn.
  libusb_fill_control_setup(buf, out ? kUsbReqOut : kUsbReqIn, type, value, 0, uint16_t(len));
  if (out && len > 0) std::memcpy(buf + kSetupLen, data, len);
  // The completion word lives in this stack frame, which is why a transfer that outlives its wait
  // must be reclaimed before returning.
  CmdWait w{p};
  libusb_fill_control_transfer(t, p->usb_handle, buf, _usb_ll_on_cmd_finish, &w, timeout_ms);
  // With this flag, libusb_free_transfer also frees `buf` on every path below, including the
  // failed submit.
  t->flags = LIBUSB_TRANSFER_FREE_BUFFER;
  int r = libusb_submit_transfer(t);
  if (r < 0) {
    VV_LOG_ERR("[%s] libusb_submit_transfer failed: r = %d (%s)\n", fn, r, libusb_error_name(r));
    libusb_free_transfer(t);
    return false;
  }
  if (!wait_done(p, &w, kUsbCtrlWaitMs)) {
    VV_LOG_DBG("[%s] control transfer timeout !\n", fn);
    // A transfer that never comes back is left allocated, and its buffer with it.
    if (reclaim(p, t, &w)) libusb_free_transfer(t);
    VV_LOG_ERR("[%s] exe usb cmd failed: %s\n", fn, libusb_error_name(LIBUSB_ERROR_TIMEOUT));
    return false;
  }
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    r = t->actual_length;
    // The copy takes actual_length bytes from just after the setup packet, and libusb keeps
    // actual_length within the requested len.
    if (!out) std::memcpy(data, libusb_control_transfer_get_data(t), size_t(r));
  } else {
    r = map_status(t->status, fn);
  }
  libusb_free_transfer(t);
  // r holds either the byte count moved or a negative code, so one comparison rejects errors and
  // short transfers alike. For example, 40 bytes read out of 60 fails.
  if (r != int(len)) {
    VV_LOG_ERR("[%s] exe usb cmd failed: %s\n", fn, libusb_error_name(r));
    return false;
  }
  return true;
}

// The status request after a command: succeeds when the camera reports the expected command
// done. Busy answers are polled again for up to kUsbBusyLimitMs.
bool usb_ll_check_last_cmd(usb_ll_dev_priv_t *p, uint8_t type, uint16_t value) {
  // Called only from cmd_out and cmd_in, so it runs under the caller's `lock` right after its
  // transfer.
  static const char *const fn = "usb_ll_check_last_cmd";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kUsbBusyLimitMs);
  for (;;) {
    if (p->usb_handle == nullptr) {
      VV_LOG_ERR("[%s]  USB handler Is NULL!\r\n", fn);
      return false;
    }
    // The reply is read as follows: byte 0 is the state, byte 1 the command type, byte 2 the low
    // byte of the value, and text follows from byte 3.
    uint8_t st[kUsbStatusLen] = {};
    if (!ctrl_xfer(p, false, kUsbCmdStatus, 0, st, kUsbStatusLen, kUsbCtrlTimeoutMs)) {
      return false;
    }
    // Only the low byte of `value` is compared, since the reply carries one byte of it.
    if (st[1] != type || st[2] != uint8_t(value)) {
      VV_LOG_WRN("[%s]  last cmd (t=0x%x,v=0x%x) is not as expect(t=0x%x,v=0x%x)\r\n", fn,
                 unsigned(st[1]), unsigned(st[2]), unsigned(type), unsigned(value));
      return false;
    }
    if (st[0] == kUsbStatusFailed) {
      // With the 60-byte reply, 57 bytes of text go into 58. The last byte stays zero, so the text
      // is terminated even when the camera fills it all.
      char text[kUsbStatusLen - 2] = {};
      std::memcpy(text, st + 3, kUsbStatusLen - 3);
      VV_LOG_ERR("[%s] %s\n", fn, text);
      return false;
    }
    // Any state other than failed or busy counts as done.
    if (st[0] != kUsbStatusBusy) return true;
    // A busy camera is asked again at once, without a pause. Each round costs one status transfer.
    if (std::chrono::steady_clock::now() >= deadline) {
      VV_LOG_ERR("[%s] device still busy after %u ms (t=0x%x,v=0x%x)\n", fn, kUsbBusyLimitMs,
                 unsigned(type), unsigned(value));
      return false;
    }
  }
}

// OUT phase and its check.
bool cmd_out(usb_ll_dev_priv_t *p, uint8_t type, uint16_t value, uint8_t *data, uint32_t len,
             uint32_t timeout_ms) {
  // The status is requested only when the transfer itself moved all `len` bytes.
  return ctrl_xfer(p, true, type, value, data, len, timeout_ms) &&
         usb_ll_check_last_cmd(p, type, value);
}

// IN phase and its check.
bool cmd_in(usb_ll_dev_priv_t *p, uint8_t type, uint16_t value, uint8_t *data, uint32_t len,
            uint32_t timeout_ms) {
  // The IN phase reads into `data` before the status check, so a rejected read still leaves its
  // bytes in the caller's buffer.
  return ctrl_xfer(p, false, type, value, data, len, timeout_ms) &&
         usb_ll_check_last_cmd(p, type, value);
}

// ---- Interface choice and listing ----------------------------------------------------------

bool is_camera(const libusb_device_descriptor &d) {
  // The descriptor must also offer at least one configuration, because _parse_usb_dev_desc reads
  // configuration 0.
  return d.idVendor == kUsbVendorId && d.idProduct == kUsbProductId && d.bNumConfigurations > 0;
}

// Picks the first interface with one alternate setting of two endpoints in opposite directions.
// With `p` the choice is stored there.
bool _parse_usb_dev_desc(libusb_device *dev, usb_ll_dev_priv_t *p) {
  static const char *const fn = "_parse_usb_dev_desc";
  libusb_config_descriptor *cfg = nullptr;
  if (libusb_get_config_descriptor(dev, 0, &cfg) != 0 || cfg == nullptr) return false;
  bool found = false;
  for (uint8_t i = 0; i < cfg->bNumInterfaces && !found; ++i) {
    const libusb_interface &itf = cfg->interface[i];
    // Only an interface with exactly one alternate setting holding exactly two endpoints is
    // considered.
    if (itf.num_altsetting != 1 || itf.altsetting[0].bNumEndpoints != 2) continue;
    const libusb_endpoint_descriptor *ep = itf.altsetting[0].endpoint;
    const bool in0 = (ep[0].bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
    const bool in1 = (ep[1].bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
    if (in0 == in1) {
      VV_LOG_DBG("[%s]  skip interface with two endpoints of the same direction\n", fn);
      continue;
    }
    found = true;
    if (p != nullptr) {
      // The IN endpoint serves the capture ring and the OUT endpoint serves tx_data. inf_idx is
      // the interface that open claims.
      p->ep_din = in0 ? ep[0].bEndpointAddress : ep[1].bEndpointAddress;
      p->ep_dout = in0 ? ep[1].bEndpointAddress : ep[0].bEndpointAddress;
      p->inf_idx = i;
      VV_LOG_TRC("[%s]  QZU dev: ep_din=%x, ep_dout=%x, inf_idx=%u\n", fn, unsigned(p->ep_din),
                 unsigned(p->ep_dout), unsigned(p->inf_idx));
    }
  }
  // The descriptor is freed on every path after a successful fetch, whether or not an interface
  // was found.
  libusb_free_config_descriptor(cfg);
  return found;
}

// Works on a context of its own, created and ended within the call, so listing needs no open
// device. Returns the number of records filled, at most `max`.
int usb_ll_dev_list(tovix_dev_info_t *records, int max) {
  static const char *const fn = "usb_ll_dev_list";
  if (records == nullptr || max <= 0) return 0;
  libusb_context *ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 0;
  // All `max` records are zeroed, so entries past the returned count read as empty.
  std::memset(records, 0, sizeof(tovix_dev_info_t) * size_t(max));
  libusb_device **list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n < 0) {
    VV_LOG_ERR("[%s]   enum usb device failed: %d \n", fn, int(n));
    libusb_exit(ctx);
    return 0;
  }
  VV_LOG_DBG("[%s] probe tovix device (max=%d) in %d usb device\n", fn, max, int(n));
  int count = 0;
  for (ssize_t i = 0; i < n && count < max; ++i) {
    libusb_device *d = list[i];
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(d, &desc) != 0) {
      VV_LOG_ERR("[%s]   Failed to get device desc of device %d\n", fn, int(i));
      continue;
    }
    const uint8_t port = libusb_get_port_number(d), bus = libusb_get_bus_number(d),
                  addr = libusb_get_device_address(d);
    VV_LOG_TRC("[%s] [%02d] %04x:%04x @ %03d:%03d:%03d\n", fn, int(i), desc.idVendor,
               desc.idProduct, port, bus, addr);
    // With a null state the interface check only confirms that a usable pair of endpoints exists,
    // and nothing is stored.
    if (!is_camera(desc) || !_parse_usb_dev_desc(d, nullptr)) continue;
    tovix_dev_info_t &r = records[count++];
    std::memset(&r, 0, sizeof(r));
    r.located = 1;
    r.type = TOVIX_LL_TYPE_USB;
    r.addr.usb.bus = bus;
    r.addr.usb.port = port;
    r.addr.usb.addr = addr;
    r.addr.usb.speed = uint8_t(libusb_get_device_speed(d));
    // Listed records carry this transport's table, so a caller can open them through it.
    r.ops = &usb_ll_ops;
    VV_LOG_DBG("[%s]   TOVIX device (speed=%d) found @ %03d:%03d:%03d\n", fn,
               int(r.addr.usb.speed), port, bus, addr);
  }
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return count;
}

// ---- Capture ring --------------------------------------------------------------------------

void LIBUSB_CALL on_usb_trans_event(libusb_transfer *t) {
  // Runs for every ring transfer on the event thread, or in a drain_ring caller when that thread
  // is gone.
  static const char *const fn = "on_usb_trans_event";
  auto *b = static_cast<usb_ll_trans_buf_t *>(t->user_data);
  tovix_dev_info_t *dev = b->owner;
  usb_ll_dev_priv_t *p = priv_of(dev);
  // At cap_start the stream id is set to the ring index, so `idx` names the slot.
  const int idx = int(libusb_transfer_get_stream_id(t));
  VV_LOG_TRC("[%s] trans[%d]: txlen=%d, status = %d\n", fn, idx, t->actual_length, int(t->status));
  // The code passed to the callback is 0 for completed or cancelled transfers, -5 for a timeout,
  // -7 for a stall and -10 for any other status.
  int32_t code = 0;
  switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      break;
    case LIBUSB_TRANSFER_CANCELLED:
      VV_LOG_TRC("[%s] trans[%d] cancelled (last_tx=%d)\n", fn, idx, t->actual_length);
      break;
    case LIBUSB_TRANSFER_TIMED_OUT:
      VV_LOG_DBG("[%s] trans[%d] timeout (last_tx=%d)\n", fn, idx, t->actual_length);
      code = -5;
      break;
    case LIBUSB_TRANSFER_STALL: {
      VV_LOG_WRN("[%s] trans[%d] stall (last_tx=%d)\n", fn, idx, t->actual_length);
      // A synchronous call on the event thread: libusb handles its events itself meanwhile.
      if (libusb_clear_halt(p->usb_handle, p->ep_din) != 0) {
        VV_LOG_ERR("[%s]  Clear halt failed on EP: %0x!\r\n", fn, unsigned(p->ep_din));
      }
      code = -7;
      break;
    }
    default:
      VV_LOG_WRN("[%s] trans[%d] error (%d) (last_tx=%d)\n", fn, idx, int(t->status),
                 t->actual_length);
      code = -10;
      break;
  }
  // The callback receives the bytes that arrived even alongside an error code. The buffer is
  // submitted again as soon as it returns.
  if (p->on_cap != nullptr) {
    p->on_cap(dev, code, b->data, uint32_t(t->actual_length), p->on_cap_arg);
  }
  // The flag is cleared before the resubmit decision, so drain_ring counts the slot as back even
  // when it is not queued again.
  b->in_flight.store(0);
  // Transfers are resubmitted only while capture runs. Stop, failed start and close set
  // cap_stopped before cancelling, so cancelled transfers end here instead of going out again.
  if (p->cap_stopped.load() == 0) {
    VV_LOG_TRC("[%s] trans[%d] issue: size=%d \n", fn, idx, int(b->capacity));
    // The current timeout and the full capacity are set afresh for each resubmission.
    t->timeout = g_usb_bulk_timeout_ms.load();
    t->length = int(b->capacity);
    b->in_flight.store(1);
    const int r = libusb_submit_transfer(t);
    // A failed resubmit leaves this slot idle until the next cap_start. The other slots go on
    // streaming.
    if (r != 0) {
      b->in_flight.store(0);
      VV_LOG_ERR("[%s] Unable to submit URB. libusb error code: %d\n", fn, r);
    }
  }
  // Wakes drain_ring waiters after every ring completion. cmd_mu is taken for the same reason as
  // in the command completion.
  std::lock_guard<std::mutex> g(p->cmd_mu);
  p->cmd_cv.notify_all();
}

// Counts the slots whose transfer is submitted and has not yet completed.
int ring_in_flight(const usb_ll_dev_priv_t *p) {
  int n = 0;
  for (const auto &b : p->buf) n += b && b->in_flight.load() != 0 ? 1 : 0;
  return n;
}

// Only makes requests. Each cancelled transfer still completes through on_usb_trans_event, which
// clears its in_flight.
void cancel_ring(usb_ll_dev_priv_t *p) {
  for (int i = 0; i < kUsbRingSize; ++i) {
    if (p->buf[i] && p->buf[i]->in_flight.load() != 0) {
      const int r = libusb_cancel_transfer(p->trans[i]);
      VV_LOG_TRC("[%s] trans[%d] cancel: status=%d\n", "usb_ll_cancel_ring", i,
                 int(p->trans[i]->status));
      (void)r;
    }
  }
}

// Waits until no ring transfer is in flight; the event thread (or, without it, the caller)
// delivers their completions.
bool drain_ring(usb_ll_dev_priv_t *p, uint32_t limit_ms) {
  // Follows the same scheme as wait_done, but without a completion flag, so each pass handling
  // events itself is bounded by its 10 ms timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (ring_in_flight(p) > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (p->evt_running.load() == 0) {
      timeval tv{0, 10000};
      libusb_handle_events_timeout(p->usb_ctx, &tv);
      continue;
    }
    std::unique_lock<std::mutex> lk(p->cmd_mu);
    p->cmd_cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return ring_in_flight(p) == 0; });
  }
  return true;
}

// ---- Event thread --------------------------------------------------------------------------

void _ll_event_loop(tovix_dev_info_t *dev) {
  // Loops until evt_stop is set or libusb reports an error that ends the loop.
  static const char *const fn = "_ll_event_loop";
  usb_ll_dev_priv_t *p = priv_of(dev);
  // Set before the first pass so that waiters sleep on cmd_cv instead of handling events
  // themselves.
  p->evt_running.store(1);
  VV_LOG_DBG("[%s] Enter ll event loop...\n", fn);
  for (;;) {
    // Nothing in this file wakes libusb when evt_stop changes, so this 200 ms timeout bounds how
    // long a close waits for the loop to notice.
    timeval tv{0, 200000};
    const int r = libusb_handle_events_timeout_completed(p->usb_ctx, &tv,
                                                         reinterpret_cast<int *>(&p->evt_stop));
    if (r >= 0) {
      // A handled pass continues. Only a set evt_stop ends the loop normally.
      if (p->evt_stop.load() != 0) break;
      continue;
    }
    if (r == LIBUSB_ERROR_INTERRUPTED) {
      VV_LOG_DBG("[%s] libusb_handle_events LIBUSB_ERROR_INTERRUPTED \n", fn);
      continue;
    }
    // A timeout error ends the loop, after which waiters handle events themselves.
    if (r == LIBUSB_ERROR_TIMEOUT) {
      VV_LOG_WRN("[%s] libusb_handle_events timeout \n", fn);
      break;
    }
    VV_LOG_ERR("[%s] libusb reports error: %s\n", fn, libusb_error_name(r));
    // BUSY and OVERFLOW are retried. Any other error ends the loop.
    if (r != LIBUSB_ERROR_BUSY && r != LIBUSB_ERROR_OVERFLOW) break;
  }
  // Cleared on every exit, so wait_done and drain_ring take over event handling from here.
  p->evt_running.store(0);
  VV_LOG_DBG("[%s] Exit ll event loop...\n", fn);
}

void _usb_ll_evt_thread(tovix_dev_info_t *dev) {
  VV_LOG_DBG("[%s] enter\n", "_usb_ll_evt_thread");
  _ll_event_loop(dev);
  VV_LOG_DBG("[%s] exit\n", "_usb_ll_evt_thread");
}

// ---- Open and close ------------------------------------------------------------------------

// Frees the private state: transfers, buffers, the record's pointer. The handle and context
// are already gone.
void free_priv(tovix_dev_info_t *dev) {
  // Ring transfers go back to libusb. The buffers are owned through `buf` and go with the delete
  // of the state.
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return;
  for (auto &t : p->trans) {
    if (t != nullptr) libusb_free_transfer(t);
    t = nullptr;
  }
  delete p;
  // Nulling the record's pointer makes a later open allocate a fresh state.
  dev->priv = nullptr;
}

// Allocates the private state with its ring. A ring transfer libusb cannot allocate fails the
// open (null, nothing left allocated); exhausted memory for the state or a buffer ends the
// process, as for every object a device cannot go on without.
usb_ll_dev_priv_t *_usb_ll_dev_priv_alloc(tovix_dev_info_t *dev) {
  static const char *const fn = "_usb_ll_dev_priv_alloc";
  // std::nothrow turns an allocation failure into a null check instead of an exception.
  auto *p = new (std::nothrow) usb_ll_dev_priv_t();
  if (p == nullptr) {
    VV_LOG_ERR("[%s] malloc failed\n", fn);
    std::exit(-2);
  }
  // Stored before the ring is built, so that free_priv, reached on a failed transfer allocation,
  // finds and releases what exists so far.
  dev->priv = p;
  for (int i = 0; i < kUsbRingSize; ++i) {
    p->buf[i].reset(new (std::nothrow) usb_ll_trans_buf_t());
    if (!p->buf[i]) {
      VV_LOG_ERR("[%s] malloc failed!\n", fn);
      std::exit(-1);
    }
    // `owner` lets the ring completion reach the record and its state from user_data alone.
    p->buf[i]->owner = dev;
    p->trans[i] = libusb_alloc_transfer(0);
    if (p->trans[i] == nullptr) {
      VV_LOG_ERR("[%s] libusb_alloc_transfer failed\n", fn);
      free_priv(dev);
      return nullptr;
    }
  }
  return p;
}

// Ends the event thread and releases handle and context; the caller holds `lock`.
void shut_down_locked(usb_ll_dev_priv_t *p) {
  // A set evt_stop means the thread never started or has already been stopped, so only the handle
  // and context remain to release.
  if (p->evt_stop.load() == 0) {
    VV_LOG_DBG("[%s] stop evt thread...\n", "usb_ll_dev_close");
    // Transfers still in flight (a close during capture) are cancelled and reaped first:
    // their completions write into the buffers freed below.
    p->cap_stopped.store(1);
    if (ring_in_flight(p) > 0) {
      cancel_ring(p);
      if (!drain_ring(p, kRingDrainMs)) {
        VV_LOG_ERR("[%s] capture transfers did not come back\n", "usb_ll_dev_close");
      }
    }
    // Set only once the ring is quiet. The loop sees it within its 200 ms slice and returns, and
    // join waits for that.
    p->evt_stop.store(1);
    if (p->evt_thread.joinable()) p->evt_thread.join();
  }
  if (p->usb_handle != nullptr) {
    libusb_release_interface(p->usb_handle, 0);
    libusb_release_interface(p->usb_handle, 1);
    libusb_close(p->usb_handle);
  }
  // The context is ended only after the handle on it has been closed.
  if (p->usb_ctx != nullptr) libusb_exit(p->usb_ctx);
  p->usb_handle = nullptr;
  p->usb_ctx = nullptr;
}

// A partial state (a context without a handle) only has its context ended and its state freed.
void close_internal(tovix_dev_info_t *dev) {
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr || p->usb_ctx == nullptr || p->usb_handle == nullptr) {
    VV_LOG_WRN("[%s] device no need to closed!\n", "usb_ll_dev_close");
    if (p != nullptr && p->usb_ctx != nullptr) libusb_exit(p->usb_ctx);
    free_priv(dev);
    return;
  }
  {
    // The lock waits for a running command to finish and keeps new ones out while the thread and
    // handle go.
    std::lock_guard<std::mutex> g(p->lock);
    shut_down_locked(p);
  }
  // free_priv runs outside the lock, because the mutex is part of the state being freed.
  free_priv(dev);
}

// Records of other transports, and records not open, are left untouched. Otherwise the full close
// runs.
void usb_ll_dev_close(tovix_dev_info_t *dev) {
  if (dev == nullptr) return;
  if (dev->type != TOVIX_LL_TYPE_USB) return;
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr || p->usb_ctx == nullptr || p->usb_handle == nullptr) {
    VV_LOG_WRN("[%s] device no need to closed!\n", "usb_ll_dev_close");
    return;
  }
  close_internal(dev);
}

// Walks the device list for the record's camera and opens it into `p->usb_handle`.
bool _usb_ll_dev_open(tovix_dev_info_t *dev, usb_ll_dev_priv_t *p, libusb_device **list,
                      ssize_t n) {
  // A located record must match its bus and port, and its address unless the address is
  // TOVIX_LL_USB_ANY_ADDR. An unlocated record takes the first camera that has a usable interface
  // and opens.
  static const char *const fn = "usb_ll_dev_open";
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device *d = list[i];
    const int speed = libusb_get_device_speed(d);
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(d, &desc) != 0) {
      VV_LOG_ERR("[%s]   Failed to get device desc of device %d\n", fn, int(i));
      continue;
    }
    const uint8_t bus = libusb_get_bus_number(d), port = libusb_get_port_number(d),
                  addr = libusb_get_device_address(d);
    if (dev->located != 0) {
      VV_LOG_TRC("[%s] [%d] %04x:%04x (speed=%d) @ %03d:%03d:%03d\n", fn, int(i), desc.idVendor,
                 desc.idProduct, speed, bus, port, addr);
      if (!is_camera(desc) || bus != dev->addr.usb.bus || port != dev->addr.usb.port ||
          (dev->addr.usb.addr != TOVIX_LL_USB_ANY_ADDR && addr != dev->addr.usb.addr) ||
          !_parse_usb_dev_desc(d, p)) {
        continue;
      }
      VV_LOG_DBG("[%s] open tovix device @ %03d:%03d:%03d, EP_DIN=%x, EP_DOUT=%x\n", fn, bus, port,
                 addr, unsigned(p->ep_din), unsigned(p->ep_dout));
      const int r = libusb_open(d, &p->usb_handle);
      if (r == 0) {
        dev->addr.usb.speed = uint8_t(speed);
        // The address actually found replaces any TOVIX_LL_USB_ANY_ADDR in the record.
        dev->addr.usb.addr = addr;
        return true;
      }
      p->usb_handle = nullptr;
      VV_LOG_DBG("[%s] failed to open this device: %s\n", fn, libusb_error_name(r));
      continue;
    }
    if (!is_camera(desc) || !_parse_usb_dev_desc(d, p)) continue;
    VV_LOG_DBG("[%s] found tovix device (speed=%d) @ %03d:%03d:%03d, EP_DIN=%x, EP_DOUT=%x\n", fn,
               speed, bus, port, addr, unsigned(p->ep_din), unsigned(p->ep_dout));
    // Full speed or lower is only warned about, and the device is still opened.
    if (speed <= LIBUSB_SPEED_FULL) {
      VV_LOG_WRN("[%s] found tovix device not in HS mode (speed=%d) @ %03d:%03d:%03d\n", fn, speed,
                 bus, port, addr);
    }
    const int r = libusb_open(d, &p->usb_handle);
    if (r == 0) {
      dev->located = 1;
      dev->type = TOVIX_LL_TYPE_USB;
      dev->addr.usb.bus = bus;
      dev->addr.usb.port = port;
      dev->addr.usb.addr = addr;
      dev->addr.usb.speed = uint8_t(speed);
      return true;
    }
    p->usb_handle = nullptr;
    VV_LOG_DBG("[%s]   failed to open this device: %s, try next ...\n", fn, libusb_error_name(r));
  }
  return false;
}

// Accepts records of type USB or ANY and sets the type to USB on success. Each failure after
// allocation frees the state and returns null.
tovix_dev_info_t *usb_ll_dev_open(tovix_dev_info_t *dev) {
  static const char *const fn = "usb_ll_dev_open";
  if (dev == nullptr || (dev->type != TOVIX_LL_TYPE_USB && dev->type != TOVIX_LL_TYPE_ANY)) {
    return nullptr;
  }
  usb_ll_dev_priv_t *p = priv_of(dev);
  // A record that already has a state keeps it, together with any context it holds.
  if (p == nullptr && (p = _usb_ll_dev_priv_alloc(dev)) == nullptr) return nullptr;
  if (p->usb_ctx == nullptr) {
    VV_LOG_DBG("[%s]  create usb context\n", fn);
    const int r = libusb_init(&p->usb_ctx);
    if (r != 0) {
      VV_LOG_ERR("[%s]  create usb context failed: %s\n", fn, libusb_error_name(r));
      p->usb_ctx = nullptr;
      free_priv(dev);
      return nullptr;
    }
    // The log level is read now, so set_debug affects only contexts created after it.
    libusb_set_option(p->usb_ctx, LIBUSB_OPTION_LOG_LEVEL, g_usb_log_level.load());
  }
  libusb_device **list = nullptr;
  const ssize_t n = libusb_get_device_list(p->usb_ctx, &list);
  if (n < 0) {
    VV_LOG_ERR("[%s]   enum libusb device failed: %d \n", fn, int(n));
    libusb_exit(p->usb_ctx);
    p->usb_ctx = nullptr;
    free_priv(dev);
    return nullptr;
  }
  VV_LOG_TRC("[%s]   %d usb device found \n", fn, int(n));
  const bool opened = _usb_ll_dev_open(dev, p, list, n);
  // The list's references are dropped here. The opened handle keeps its own reference to the
  // device.
  libusb_free_device_list(list, 1);
  if (!opened) {
    libusb_exit(p->usb_ctx);
    p->usb_ctx = nullptr;
    free_priv(dev);
    return nullptr;
  }
  dev->type = TOVIX_LL_TYPE_USB;
  // Asks libusb to detach a kernel driver while the interface is claimed and to reattach it on
  // release.
  libusb_set_auto_detach_kernel_driver(p->usb_handle, 1);
  const int r = libusb_claim_interface(p->usb_handle, p->inf_idx);
  if (r != 0) {
    VV_LOG_ERR("[%s] libusb_claim_interface %d failed: %s\n", fn, int(p->inf_idx),
               libusb_error_name(r));
    // Setting evt_stop makes shutdown skip the ring drain and the join, since no thread was
    // started.
    p->evt_stop.store(1);  // no event thread to end
    close_internal(dev);
    return nullptr;
  }
  // Set before the thread starts: capture counts as stopped so no completion resubmits, and
  // evt_stop is cleared so the loop runs. The thread raises evt_running itself.
  p->evt_running.store(0);
  p->cap_stopped.store(1);
  p->evt_stop.store(0);
  try {
    // std::thread reports a failed start by throwing. It is caught here so the device is closed
    // instead of unwound.
    p->evt_thread = std::thread(_usb_ll_evt_thread, dev);
  } catch (...) {
    VV_LOG_ERR("[%s]  create evt thread failed\n", fn);
    p->evt_stop.store(1);
    close_internal(dev);
    return nullptr;
  }
  dev->ops = &usb_ll_ops;
  return dev;
}

// The file descriptor is ignored, and the camera is looked up by its record as in a normal open.
tovix_dev_info_t *usb_ll_dev_open_by_fd(tovix_dev_info_t *dev, int) { return usb_ll_dev_open(dev); }

// ---- Operations ----------------------------------------------------------------------------

int usb_ll_exe_cmd(tovix_dev_info_t *dev, uint8_t dir, uint8_t type, uint16_t value,
                   uint8_t *data, uint32_t len, uint32_t timeout_ms) {
  // Returns 1 on success and 0 otherwise, including for a device that is not open.
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return 0;
  // The lock is held through both phases, so no other command's status request can come between
  // them.
  std::lock_guard<std::mutex> g(p->lock);
  if (!usable(p)) return 0;
  if (!cmd_out(p, type, value, data, len, timeout_ms)) return 0;
  // A nonzero `dir` sends only. Zero also reads `len` bytes back into `data`.
  if (dir != 0) return 1;
  return cmd_in(p, type, value, data, len, timeout_ms) ? 1 : 0;
}

// Returns the bytes sent or a negative libusb code. It returns 0 when no transfer can be
// allocated.
int usb_ll_tx_data(tovix_dev_info_t *dev, const uint8_t *data, uint32_t len) {
  static const char *const fn = "usb_ll_tx_data";
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  std::lock_guard<std::mutex> g(p->lock);
  if (!usable(p)) return LIBUSB_ERROR_NO_DEVICE;
  libusb_transfer *t = libusb_alloc_transfer(0);
  if (t == nullptr) {
    VV_LOG_ERR("[%s] no memory\n", fn);
    return 0;
  }
  // The caller's buffer is used directly, without FREE_BUFFER, so libusb_free_transfer leaves it
  // alone.
  CmdWait w{p};
  // libusb does not write into an OUT buffer; the cast only meets its signature.
  libusb_fill_bulk_transfer(t, p->usb_handle, p->ep_dout, const_cast<uint8_t *>(data), int(len),
                            _usb_ll_on_cmd_finish, &w, g_usb_bulk_timeout_ms.load());
  int r = libusb_submit_transfer(t);
  VV_LOG_TRC("[%s] trans[%d] issue: txlen=%d\n", fn, 0, int(len));
  if (r != 0) {
    VV_LOG_ERR("[%s] trans[%d] issue failed\n", fn, 0);
    libusb_free_transfer(t);
    return r;
  }
  // libusb's own transfer timeout ends the wait; the extra second only covers a camera whose
  // completion never arrives.
  if (!wait_done(p, &w, g_usb_bulk_timeout_ms.load() + 1000)) {
    if (reclaim(p, t, &w)) libusb_free_transfer(t);
    return LIBUSB_ERROR_TIMEOUT;
  }
  if (t->status == LIBUSB_TRANSFER_COMPLETED) {
    r = t->actual_length;
  } else {
    r = map_status(t->status, fn);
  }
  libusb_free_transfer(t);
  return r;
}

// Runs `chunk(first, k)` over [0, n) in chunks of at most `step`, each under `lock` and on a
// usable device; stops at the first failure.
template <typename Fn>
bool chunked(usb_ll_dev_priv_t *p, uint32_t n, uint32_t step, Fn chunk) {
  // The lock is taken per chunk, so other commands and capture control can run between chunks. A
  // close between chunks ends the loop at the next usability check. For example, n = 7 with step 3
  // runs (0,3), (3,3), (6,1).
  for (uint32_t at = 0; at < n; at += step) {
    const uint32_t k = n - at < step ? n - at : step;
    std::lock_guard<std::mutex> g(p->lock);
    if (!usable(p) || !chunk(at, k)) return false;
  }
  return true;
}

// An empty or null list is refused.
bool usb_ll_param_set(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t n) {
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr || items == nullptr || n == 0) return false;
  return chunked(p, n, kParamChunk, [&](uint32_t at, uint32_t k) {
    // The items are sent as they lie in memory with value 3, so their layout is the wire layout.
    return cmd_out(p, kUsbCmdParam, 3, reinterpret_cast<uint8_t *>(items + at),
                   uint32_t(sizeof(tovix_ll_param_item_t) * k), kUsbCtrlTimeoutMs);
  });
}

bool usb_ll_param_get(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t n) {
  static const char *const fn = "usb_ll_param_get";
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return false;
  // Zero items succeed without any transfer.
  if (n == 0) return true;
  if (items == nullptr) return false;
  // Items are cleared first, so those in chunks not reached after a failure read as empty.
  for (uint32_t i = 0; i < n; ++i) {
    items[i].len = 0;
    std::memset(items[i].val, 0, sizeof(items[i].val));
  }
  return chunked(p, n, kParamChunk, [&](uint32_t at, uint32_t k) {
    auto *bytes = reinterpret_cast<uint8_t *>(items + at);
    const uint32_t len = uint32_t(sizeof(tovix_ll_param_item_t) * k);
    // The chunk's items are sent as the request with value 4, and then the reply overwrites the
    // same bytes in place.
    if (!cmd_out(p, kUsbCmdParam, 4, bytes, len, kUsbCtrlTimeoutMs)) {
      VV_LOG_ERR("[%s] write phase failed\n", fn);
      return false;
    }
    if (!cmd_in(p, kUsbCmdParam, 4, bytes, len, kUsbCtrlTimeoutMs)) {
      VV_LOG_ERR("[%s] read phase failed\n", fn);
      return false;
    }
    return true;
  });
}

// For example, count 15 gives a byte count of 60 after the target and the little-endian first
// register.
void reg_header(uint8_t *h, uint8_t target, uint32_t first, uint32_t count) {
  h[0] = target;
  wire::store_le32(h + 1, first);
  wire::store_le16(h + 5, uint16_t(4 * count));
}

bool usb_ll_reg_write(tovix_dev_info_t *dev, uint8_t target, uint32_t first,
                      const uint32_t *values, uint16_t count) {
  static const char *const fn = "usb_ll_reg_write";
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return false;
  if (count == 0) return true;
  if (values == nullptr) return false;
  // For example, count 40 goes out as chunks of 15, 15 and 10 starting at first, first+15 and
  // first+30.
  return chunked(p, count, kRegChunk, [&](uint32_t at, uint32_t k) {
    // Sized for a full chunk: header plus 15 values.
    uint8_t msg[kRegHeaderLen + 4 * kRegChunk];
    reg_header(msg, target, first + at, k);
    for (uint32_t i = 0; i < k; ++i) wire::store_le32(msg + kRegHeaderLen + 4 * i, values[at + i]);
    if (!cmd_out(p, kUsbCmdControl, 0, msg, uint32_t(kRegHeaderLen + 4 * k), kUsbCtrlTimeoutMs)) {
      VV_LOG_ERR("[%s] write phase failed\n", fn);
      return false;
    }
    return true;
  });
}

bool usb_ll_reg_read(tovix_dev_info_t *dev, uint8_t target, uint32_t first, uint32_t *values,
                     uint16_t count) {
  static const char *const fn = "usb_ll_reg_read";
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return false;
  if (count == 0) return true;
  if (values == nullptr) return false;
  return chunked(p, count, kRegChunk, [&](uint32_t at, uint32_t k) {
    uint8_t h[kRegHeaderLen];
    reg_header(h, target, first + at, k);
    // The read request is the header alone, sent with value 1.
    if (!cmd_out(p, kUsbCmdControl, 1, h, kRegHeaderLen, kUsbCtrlTimeoutMs)) {
      VV_LOG_ERR("[%s] write phase failed\n", fn);
      return false;
    }
    uint8_t in[4 * kRegChunk];
    // Reads 4 bytes per register of the chunk, with the same value so that the status check
    // matches.
    if (!cmd_in(p, kUsbCmdControl, 1, in, 4 * k, kUsbCtrlTimeoutMs)) {
      VV_LOG_ERR("[%s] read phase failed\n", fn);
      return false;
    }
    // Each value is decoded as little-endian into its place in the caller's array.
    for (uint32_t i = 0; i < k; ++i) values[at + i] = wire::load_le32(in + 4 * i);
    return true;
  });
}

bool usb_ll_cap_start(tovix_dev_info_t *dev, uint32_t arg, tovix_ll_cap_cb_t callback,
                      void *cb_arg) {
  static const char *const fn = "usb_ll_cap_start";
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return false;
  VV_LOG_TRC("[%s] Enter: stop status = %d\n", fn, int(p->cap_stopped.load()));
  std::lock_guard<std::mutex> g(p->lock);
  if (!usable(p)) return false;
  // Transfers cancelled by an earlier stop that have not come back yet cannot be submitted.
  if (ring_in_flight(p) > 0) drain_ring(p, kRingDrainMs);
  // Cleared before any submission, so each completion resubmits its transfer.
  p->cap_stopped.store(0);
  // Clears any stall left on the IN endpoint from an earlier run. A failure here is only logged.
  if (libusb_clear_halt(p->usb_handle, p->ep_din) != 0) {
    VV_LOG_ERR("[%s]  Clear halt failed on EP: %0x!\r\n", fn, unsigned(p->ep_din));
  }
  // The callback is installed before any ring transfer can complete.
  p->on_cap = callback;
  p->on_cap_arg = cb_arg;
  // The whole ring is queued before the camera is told to stream, so that the first bytes
  // already find all buffers waiting.
  for (int i = 0; i < kUsbRingSize; ++i) {
    usb_ll_trans_buf_t *b = p->buf[i].get();
    if (b->in_flight.load() != 0) continue;
    libusb_fill_bulk_transfer(p->trans[i], p->usb_handle, p->ep_din, b->data, int(b->capacity),
                              on_usb_trans_event, b, g_usb_bulk_timeout_ms.load());
    libusb_transfer_set_stream_id(p->trans[i], uint32_t(i));
    // The slot is marked before submitting, because the completion can run on the event thread
    // before libusb_submit_transfer returns.
    b->in_flight.store(1);
    if (libusb_submit_transfer(p->trans[i]) == 0) {
      VV_LOG_TRC("[%s] trans[%d] issue: txlen=%d\n", fn, i, int(b->capacity));
    } else {
      // A failed submit leaves the slot idle for this run. The start still goes on with the rest.
      b->in_flight.store(0);
      VV_LOG_ERR("[%s] trans[%d] issue failed\n", fn, i);
    }
  }
  uint8_t a[4];
  wire::store_le32(a, arg);
  // The start command carries `arg` as 32 bits little-endian, with value 4.
  if (cmd_out(p, kUsbCmdControl, 4, a, sizeof(a), kUsbCtrlTimeoutMs)) return true;
  VV_LOG_WRN("[%s] tovix_ll_cap_start failed\n", fn);
  // On failure the ring is marked stopped and cancelled without a drain. The next start or close
  // reaps the transfers.
  p->cap_stopped.store(1);
  cancel_ring(p);
  return false;
}

bool usb_ll_cap_stop(tovix_dev_info_t *dev) {
  static const char *const fn = "usb_ll_cap_stop";
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return false;
  VV_LOG_TRC("[%s] Enter: stop status = %d\n", fn, int(p->cap_stopped.load()));
  std::lock_guard<std::mutex> g(p->lock);
  if (!usable(p)) return false;
  // Set before cancelling, so the cancelled completions are not resubmitted.
  p->cap_stopped.store(1);
  cancel_ring(p);
  uint8_t stop = kUsbCmdControl;
  // The stop command uses value 5, and its single payload byte is kUsbCmdControl itself.
  const bool ok = cmd_out(p, kUsbCmdControl, 5, &stop, 1, kUsbCtrlTimeoutMs);
  // Once stop returns no capture callback runs any more (unless stop is called from the
  // callback itself, where the completions cannot come back meanwhile).
  if (std::this_thread::get_id() != p->evt_thread.get_id()) drain_ring(p, kRingDrainMs);
  // The result reflects only the stop command, not whether the ring drained in time.
  return ok;
}

void usb_ll_cap_abort(tovix_dev_info_t *dev) {
  usb_ll_dev_priv_t *p = priv_of(dev);
  // Only sets the flag, without taking `lock`. Pending transfers complete normally and are not
  // resubmitted, and nothing is cancelled.
  if (p != nullptr) p->cap_stopped.store(1);
}

// Does nothing for this transport.
void usb_ll_cap_wait(tovix_dev_info_t *) {}

bool usb_ll_dev_reset(tovix_dev_info_t *dev, uint8_t target) {
  static const char *const fn = "usb_ll_dev_reset";
  usb_ll_dev_priv_t *p = priv_of(dev);
  if (p == nullptr) return false;
  uint8_t v[4];
  wire::store_le32(v, target);
  {
    // The lock is scoped to this block, because close_internal below takes `lock` itself and a
    // std::mutex cannot be taken twice by one thread.
    std::unique_lock<std::mutex> g(p->lock);
    if (!usable(p)) return false;
    VV_LOG_TRC("[%s] rest device (target=%d)\n", fn, int(target));
    // Targets other than 3 send one command with value 0 and its status check, and keep the device
    // open.
    if (target != 3) return cmd_out(p, kUsbCmdParam, 0, v, sizeof(v), kUsbCtrlTimeoutMs);
    VV_LOG_TRC("[%s] Reset usb if (timeout = %d ms) ...\n", fn, int(kResetIfTimeoutMs));
    // The outcome of this transfer is not checked and no status is requested. The device is closed
    // and reopened next.
    ctrl_xfer(p, true, kUsbCmdParam, 0, v, sizeof(v), kUsbCtrlTimeoutMs);
  }
  close_internal(dev);
  bool reopened = false;
  // Each try pauses first, so the camera gets 200 ms before every open attempt.
  for (uint32_t i = 0; i < kReopenTries && !reopened; ++i) {
    platform::sleep_ms(kReopenPauseMs);
    // The earlier close freed the state, so usb_ll_dev_open allocates a new state and context for
    // the same record.
    reopened = usb_ll_dev_open(dev) != nullptr;
  }
  if (!reopened) VV_LOG_WRN("[%s] reopen device failed!\n", fn);
  VV_LOG_TRC("[%s] Reset usb if end. \n", fn);
  return false;
}

// Nothing to set up globally, since each open device creates its own context.
bool usb_ll_init() { return true; }

void usb_ll_uninit() {}

void usb_ll_set_debug(uint32_t level) {
  static const int kLevels[] = {4, 4, 3, 2, 1, 0};
  // Maps the debug level onto libusb log levels. For example, 2 gives 3, and 6 or more gives 0.
  g_usb_log_level.store(level < 6 ? kLevels[level] : 0);
}

}  // namespace

// The entries are positional, so their order must follow tovix_ll_ops_t. Seek and pull are not
// offered by this transport.
const tovix_ll_ops_t usb_ll_ops = {
    /* init */ usb_ll_init,
    /* uninit */ usb_ll_uninit,
    /* set_debug */ usb_ll_set_debug,
    /* dev_open */ usb_ll_dev_open,
    /* dev_open_by_fd */ usb_ll_dev_open_by_fd,
    /* dev_close */ usb_ll_dev_close,
    /* dev_list */ usb_ll_dev_list,
    /* exe_cmd */ usb_ll_exe_cmd,
    /* tx_data */ usb_ll_tx_data,
    /* cap_abort */ usb_ll_cap_abort,
    /* cap_wait */ usb_ll_cap_wait,
    /* cap_start */ usb_ll_cap_start,
    /* cap_stop */ usb_ll_cap_stop,
    /* cap_seek */ nullptr,
    /* dev_reset */ usb_ll_dev_reset,
    /* reg_write */ usb_ll_reg_write,
    /* reg_read */ usb_ll_reg_read,
    /* param_set */ usb_ll_param_set,
    /* param_get */ usb_ll_param_get,
    /* cap_pull */ nullptr,
};

}  // namespace veriviri
