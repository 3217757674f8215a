// USB transport internals: the private state of an open USB camera, its capture ring, and the
// few knobs tests turn.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "veriviri/ll.h"

namespace veriviri {

// The camera's USB identity.
constexpr uint16_t kUsbVendorId = 0x111B;
constexpr uint16_t kUsbProductId = 0x1238;

// The capture ring: 16 bulk IN transfers of 153600 bytes stay in flight during capture.
constexpr int kUsbRingSize = 16;
constexpr uint32_t kUsbRingBufBytes = 153600;

// Command protocol: class requests to an endpoint recipient, the status request and its reply.
constexpr uint8_t kUsbReqOut = 0x22;
constexpr uint8_t kUsbReqIn = 0xA2;
constexpr uint8_t kUsbCmdStatus = 0xB0;
constexpr uint32_t kUsbStatusLen = 60;
constexpr uint8_t kUsbStatusFailed = 0xFF;
constexpr uint8_t kUsbStatusBusy = 0xFE;
constexpr uint8_t kUsbCmdParam = 0xC0;
constexpr uint8_t kUsbCmdControl = 0xC2;

// Timeouts: control transfers, the caller's wait for one, and the capture ring's transfers.
constexpr uint32_t kUsbCtrlTimeoutMs = 1000;
constexpr uint32_t kUsbCtrlWaitMs = 2000;
constexpr uint32_t kUsbBulkTimeoutMs = 8500;
// How long a camera may answer "busy" before a command gives up.
constexpr uint32_t kUsbBusyLimitMs = 5000;

// Bulk transfer timeout of the capture ring and of bulk OUT. Tests shorten it so that transfer
// timeouts reach capture control quickly; the library never changes it.
extern std::atomic<uint32_t> g_usb_bulk_timeout_ms;

// One capture buffer: header and data in one zero-filled block.
struct usb_ll_trans_buf_t {
  tovix_dev_info_t *owner = nullptr;     // the device record
  std::atomic<uint8_t> in_flight{0};     // 1 while its transfer is submitted
  uint32_t capacity = kUsbRingBufBytes;
  uint8_t data[kUsbRingBufBytes] = {};
};

// Private state of one open USB camera.
//
// Threads: application threads call the operations (serialised by `lock`); the event thread
// runs libusb's event handling, and with it every transfer completion and capture callback. It
// never takes `lock`. `cmd_mu`/`cmd_cv` only carry completion wake-ups to a waiting command.
struct usb_ll_dev_priv_t {
  libusb_context *usb_ctx = nullptr;
  libusb_device_handle *usb_handle = nullptr;
  libusb_transfer *trans[kUsbRingSize] = {};
  std::unique_ptr<usb_ll_trans_buf_t> buf[kUsbRingSize];
  std::atomic<uint8_t> cap_stopped{1};  // 1: completions are not resubmitted
  // Set under `lock` before the ring is submitted; read on the event thread afterwards.
  tovix_ll_cap_cb_t on_cap = nullptr;
  void *on_cap_arg = nullptr;
  uint8_t ep_din = 0, ep_dout = 0, inf_idx = 0;
  std::thread evt_thread;
  // 1 asks the event thread to end; also the "completed" word of libusb's event handling.
  std::atomic<int> evt_stop{0};
  std::atomic<uint8_t> evt_running{0};
  std::mutex lock;
  std::mutex cmd_mu;
  std::condition_variable cmd_cv;
};

}  // namespace veriviri
