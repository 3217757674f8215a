// An emulated USB camera that real libusb talks to through the kernel's usbdevfs interface, as
// umockdev emulates it: umockdev's testbed gives the process a fake /sys and /dev, and its
// ioctl emulation hands every usbdevfs ioctl on the camera's device node to this emulator,
// which answers control and bulk URBs from the camera model (tools/camsim).
//
// The process must run with umockdev's preload library (umockdev-wrapper PROGRAM, or
// LD_PRELOAD=libumockdev-preload.so.0). Create the bus and its devices before libusb_init (the
// library's USB transport makes its contexts when it lists or opens), and destroy them only
// after every libusb context is gone (after the device is closed).
//
// The emulated device: vendor 0x111B, product 0x1238, one configuration whose interfaces follow
// the chosen layout, high speed unless told otherwise. The control endpoint carries the
// camera's command protocol (class requests to an endpoint, status request 0xB0 with its
// 60-byte reply; unknown requests stall); the bulk IN endpoint carries the raw stream while the
// camera streams, bulk OUT the transfer data packets.
//
// Threads: umockdev calls the emulator on its own worker thread; everything a test calls here
// may run on any thread (the counters and fault switches are atomics, the model locks itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "camsim.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace veriviri::usbcam {

// Interface layouts of the configuration descriptor.
enum class Layout {
  kNormal,          // interface 0: bulk IN 0x81, bulk OUT 0x01
  kNoConfig,        // the device descriptor announces no configuration
  kTwoInFirst,      // interface 0: two IN endpoints (skipped); interface 1: IN 0x83, OUT 0x02
  kNoUsableIface,   // interfaces with three endpoints, one endpoint, two alternate settings
};

struct DeviceOptions {
  uint8_t bus = 1;
  uint8_t port = 1;
  uint8_t address = 1;
  uint16_t vendor = 0x111B;
  uint16_t product = 0x1238;
  Layout layout = Layout::kNormal;
  unsigned speed_mbps = 480;     // 12 makes a full-speed device
  bool scatter_gather = true;    // one URB per bulk transfer; false: libusb splits into 16 KiB
  unsigned reap_delay_ms = 1;    // delay of an idle reap's EAGAIN (keeps libusb from spinning)
  uint32_t fps = 0;              // stream pacing in frames per second; 0 = as fast as read
};

class UsbDevice {
 public:
  UsbDevice(UMockdevTestbed *tb, const DeviceOptions &opt, camsim::Camera *cam);
  ~UsbDevice();
  UsbDevice(const UsbDevice &) = delete;
  UsbDevice &operator=(const UsbDevice &) = delete;

  const DeviceOptions &options() const { return opt_; }
  camsim::Camera &camera() { return *cam_; }

  // ---- Faults (any thread) ----
  // The next `n` bulk IN URBs end with a stall.
  void stall_in(uint32_t n) { stall_in_ = n; }
  // While held, bulk IN URBs are not answered (libusb times them out and cancels them).
  void hold_in(bool on) { hold_in_ = on; }
  // While held, control URBs are not answered until cancelled.
  void hold_control(bool on) { hold_ctrl_ = on; }
  // The next status reply carries fewer than 60 bytes.
  void short_status_next() { short_status_ = true; }
  // Pulls the cable: pending URBs end with "no device", later ioctls fail.
  void unplug();

  // ---- Observations (any thread) ----
  uint64_t control_requests() const { return control_requests_.load(); }
  uint64_t in_urbs_reaped() const { return in_urbs_.load(); }
  uint64_t in_urbs_cancelled() const { return in_cancelled_.load(); }
  uint64_t ctrl_urbs_cancelled() const { return ctrl_cancelled_.load(); }
  uint64_t unknown_ioctls() const { return unknown_ioctls_.load(); }
  uint64_t bulk_out_bytes() const { return out_bytes_.load(); }
  // URBs submitted and not yet reaped (the device may only go once this is 0).
  uint64_t urbs_pending() const { return pending_.load(); }

 private:
  struct Urb {
    UMockdevIoctlData *data;  // the client's struct usbdevfs_urb (one reference held)
    int status;
    int actual_length;
  };
  static int on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self);
  bool handle(UMockdevIoctlClient *client);
  bool submit(UMockdevIoctlClient *client);
  bool reap(UMockdevIoctlClient *client);
  bool discard(UMockdevIoctlClient *client);
  bool complete_later(UMockdevIoctlClient *client, int err);
  void run_control(Urb *u, uint8_t *buf, int buflen);
  bool fill_in(Urb *u);
  bool frame_due();

  UMockdevTestbed *tb_;
  UMockdevIoctlBase *handler_ = nullptr;
  DeviceOptions opt_;
  camsim::Camera *cam_;
  std::string sysfs_path_;
  std::string devnode_;
  std::vector<uint8_t> descriptors_;

  // Worker-thread-only state.
  std::deque<Urb *> waiting_in_;
  std::deque<Urb *> held_ctrl_;
  std::deque<Urb *> done_;
  bool unplugged_ = false;
  int64_t stream_t0_us_ = 0;
  uint64_t stream_f0_ = 0;
  bool was_streaming_ = false;

  std::atomic<uint32_t> stall_in_{0};
  std::atomic<bool> hold_in_{false};
  std::atomic<bool> hold_ctrl_{false};
  std::atomic<bool> short_status_{false};
  std::atomic<bool> unplug_requested_{false};
  std::atomic<uint64_t> control_requests_{0}, in_urbs_{0}, in_cancelled_{0}, ctrl_cancelled_{0},
      unknown_ioctls_{0}, out_bytes_{0}, pending_{0};
};

// The emulated bus: the umockdev testbed and the devices on it.
class UsbBus {
 public:
  // Aborts with a message when the process does not run under umockdev's preload.
  UsbBus();
  ~UsbBus();
  UsbBus(const UsbBus &) = delete;
  UsbBus &operator=(const UsbBus &) = delete;

  // Adds a device answering from `cam` (owned by the caller, outliving the bus).
  UsbDevice &add(camsim::Camera *cam, const DeviceOptions &opt = DeviceOptions());
  // Whether this process runs under umockdev's preload (true once a bus exists).
  static bool preloaded();

 private:
  UMockdevTestbed *tb_ = nullptr;
  std::vector<std::unique_ptr<UsbDevice>> devices_;
};

}  // namespace veriviri::usbcam
