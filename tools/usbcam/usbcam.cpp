// The emulated USB camera: descriptors and sysfs attributes for libusb's enumeration, and the
// usbdevfs ioctls of an open device answered from the camera model.
#include "usbcam.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/wire.h"

namespace veriviri::usbcam {

namespace {

// Setup-packet bmRequestType values for class requests to an endpoint, 0x22 host-to-device and
// 0xA2 device-to-host; run_control routes them to the camera's command_out and command_in.
// kSetupLen is the fixed 8-byte USB setup packet at the start of every control URB buffer.
constexpr uint8_t kReqOut = 0x22, kReqIn = 0xA2;
constexpr size_t kSetupLen = 8;

// Two lowercase hex digits per byte, high nibble first, e.g. {0x12, 0xAB} gives "12ab"; used for
// the "H: descriptors=" line of the device record.
std::string hex(const std::vector<uint8_t> &v) {
  static const char *const d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

// Standard endpoint descriptor: length 7, type 5, the address (bit 7 set means IN), attributes 2
// for bulk, wMaxPacketSize 0x0200 little-endian, interval 0.
void endpoint(std::vector<uint8_t> *d, uint8_t addr) {
  const uint8_t ep[7] = {7, 5, addr, 2, 0x00, 0x02, 0};  // bulk, 512 bytes
  d->insert(d->end(), ep, ep + 7);
}

// Standard interface descriptor: length 9, type 4, number, alternate setting, endpoint count,
// class 0xFF (vendor-specific), then one endpoint descriptor per address in `eps`.
void interface(std::vector<uint8_t> *d, uint8_t num, uint8_t alt,
               std::initializer_list<uint8_t> eps) {
  const uint8_t itf[9] = {9, 4, num, alt, uint8_t(eps.size()), 0xFF, 0, 0, 0};
  d->insert(d->end(), itf, itf + 9);
  for (uint8_t e : eps) endpoint(d, e);
}

// Device descriptor and configuration descriptor as the kernel exposes them in sysfs.
std::vector<uint8_t> make_descriptors(const DeviceOptions &o) {
  // Device descriptor: bcdUSB 0x0200, control packet size 64, bcdDevice 0x0100, string indices 1,
  // 2 and 3 (answered by GET_DESCRIPTOR below) and one configuration; vendor and product are
  // patched in at offsets 8 and 10.
  std::vector<uint8_t> d = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0, 0, 0, 0, 0x00, 0x01, 1, 2, 3, 1};
  wire::store_le16(&d[8], o.vendor);
  wire::store_le16(&d[10], o.product);
  // kNoConfig reports zero configurations and appends no configuration descriptor, so only 18
  // bytes exist and a GET_DESCRIPTOR for type 2 stalls.
  if (o.layout == Layout::kNoConfig) {
    d[17] = 0;
    return d;
  }
  std::vector<uint8_t> c;
  uint8_t interfaces = 1;
  // kTwoInFirst puts two IN endpoints on interface 0 and the OUT endpoint on interface 1;
  // kNoUsableIface spreads three interfaces with mixed endpoint sets, interface 2 in two alternate
  // settings; the default is one interface with IN 0x81 and OUT 0x01.
  switch (o.layout) {
    case Layout::kTwoInFirst:
      interface(&c, 0, 0, {0x81, 0x82});
      interface(&c, 1, 0, {0x83, 0x02});
      interfaces = 2;
      break;
    case Layout::kNoUsableIface:
      interface(&c, 0, 0, {0x81, 0x01, 0x82});
      interface(&c, 1, 0, {0x83});
      interface(&c, 2, 0, {0x84, 0x03});
      interface(&c, 2, 1, {0x85, 0x04});
      // Three, not four: bNumInterfaces counts interface numbers, and the alternate setting of
      // interface 2 is not a separate interface.
      interfaces = 3;
      break;
    default:
      interface(&c, 0, 0, {0x81, 0x01});
      break;
  }
  // Configuration header: wTotalLength is a placeholder patched below, bConfigurationValue 1
  // matches the sysfs attribute, attributes 0x80 (bus-powered) and 0xFA units of 2 mA, i.e. 500
  // mA.
  const uint8_t head[9] = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 0xFA};
  std::vector<uint8_t> cfg(head, head + 9);
  cfg.insert(cfg.end(), c.begin(), c.end());
  // wTotalLength covers the header and every interface and endpoint descriptor; the default layout
  // gives 9 + 9 + 7 + 7 = 32.
  wire::store_le16(&cfg[2], uint16_t(cfg.size()));
  // The configuration follows the device descriptor directly, so run_control splits the two at
  // offset 18.
  d.insert(d.end(), cfg.begin(), cfg.end());
  return d;
}

// Monotonic microseconds, so the frame pacing in frame_due is unaffected by wall-clock changes.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Bus -----------------------------------------------------------------------------------

bool UsbBus::preloaded() {
  // Detected by a substring of LD_PRELOAD; main checks this first so it can print a message and
  // exit with 2 instead of reaching the abort in the constructor.
  const char *p = std::getenv("LD_PRELOAD");
  return p != nullptr && std::strstr(p, "umockdev-preload") != nullptr;
}

UsbBus::UsbBus() {
  if (!preloaded()) {
    std::fprintf(stderr, "usbcam: run under umockdev-wrapper "
                         "(LD_PRELOAD=libumockdev-preload.so.0)\n");
    std::abort();
  }
  tb_ = umockdev_testbed_new();  // also sets $UMOCKDEV_DIR for this process
}

UsbBus::~UsbBus() {
  // The testbed goes first: it stops the worker thread that calls the devices' handlers.
  g_clear_object(&tb_);
  devices_.clear();
}

// The bus owns each UsbDevice through a unique_ptr, so the returned reference stays valid as
// devices_ grows; the camera is only pointed to and must stay alive until the bus is destroyed, as
// the handlers call it.
UsbDevice &UsbBus::add(camsim::Camera *cam, const DeviceOptions &opt) {
  devices_.push_back(std::make_unique<UsbDevice>(tb_, opt, cam));
  return *devices_.back();
}

// ---- Device --------------------------------------------------------------------------------

UsbDevice::UsbDevice(UMockdevTestbed *tb, const DeviceOptions &opt, camsim::Camera *cam)
    : tb_(tb), opt_(opt), cam_(cam) {
  char node[64], path[128];
  // Zero-padded three-digit numbers, e.g. bus 1, address 5 gives /dev/bus/usb/001/005; bus 1, port
  // 2 gives the sysfs directory .../usb1/1-2.
  std::snprintf(node, sizeof(node), "/dev/bus/usb/%03u/%03u", opt.bus, opt.address);
  std::snprintf(path, sizeof(path), "/sys/devices/pci0000:00/0000:00:14.0/usb%u/%u-%u", opt.bus,
                opt.bus, opt.port);
  devnode_ = node;
  sysfs_path_ = path;
  descriptors_ = make_descriptors(opt);

  handler_ = umockdev_ioctl_base_new();
  // The device itself is the signal's user data, which on_ioctl casts back; handler_ is owned here
  // and released in the destructor.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbDevice::on_ioctl), this);
  // The handler comes before the device node: a client opening the node must find its
  // socket already there.
  GError *err = nullptr;
  if (!umockdev_testbed_attach_ioctl(tb_, devnode_.c_str(), handler_, &err)) {
    std::fprintf(stderr, "usbcam: attach_ioctl: %s\n", err != nullptr ? err->message : "?");
    std::abort();
  }
  // The E: properties use the zero-padded forms while the A: attributes below use plain decimal.
  char busnum[8], devnum[8];
  std::snprintf(busnum, sizeof(busnum), "%03u", opt.bus);
  std::snprintf(devnum, sizeof(devnum), "%03u", opt.address);
  char ids[64];
  // vid/pid/bcdDevice in unpadded hex as udev writes PRODUCT, e.g. "1234/5678/100", the last part
  // being bcdDevice 0x0100 from the device descriptor.
  std::snprintf(ids, sizeof(ids), "%x/%x/100", opt.vendor, opt.product);
  // Attributes and properties libusb's enumeration reads ("A:" values end in a newline like
  // sysfs files).
  std::string rec = "P: " + sysfs_path_.substr(4) + "\n" + "N: " + devnode_.substr(5) + "\n" +
                    "E: SUBSYSTEM=usb\n"
                    "E: DEVTYPE=usb_device\n"
                    "E: DRIVER=usb\n"
                    "E: BUSNUM=" + busnum + "\n" +
                    "E: DEVNUM=" + devnum + "\n" +
                    "E: DEVNAME=" + devnode_ + "\n" +
                    "E: PRODUCT=" + ids + "\n" +
                    "A: busnum=" + std::to_string(opt.bus) + "\\n\n" +
                    "A: devnum=" + std::to_string(opt.address) + "\\n\n" +
                    "A: speed=" + std::to_string(opt.speed_mbps) + "\\n\n" +
                    "A: bConfigurationValue=1\\n\n"
                    "A: manufacturer=" + cam->identity().vendor + "\\n\n" +
                    "A: product=" + cam->identity().product + "\\n\n" +
                    "H: descriptors=" + hex(descriptors_) + "\n";
  if (!umockdev_testbed_add_from_string(tb_, rec.c_str(), &err)) {
    std::fprintf(stderr, "usbcam: add device: %s\n", err != nullptr ? err->message : "?");
    std::abort();
  }
}

// URBs still queued hold the data reference taken in submit; held control URBs were never
// answered.
UsbDevice::~UsbDevice() {
  for (auto *q : {&waiting_in_, &held_ctrl_, &done_}) {
    for (Urb *u : *q) {
      g_object_unref(u->data);
      delete u;
    }
  }
  g_clear_object(&handler_);
}

void UsbDevice::unplug() {
  // Only flags the unplug; the next ioctl on the worker thread completes the queued URBs in
  // handle.
  unplug_requested_ = true;
  // remove_device sends no uevent of its own: "remove" first, while the device still exists.
  umockdev_testbed_uevent(tb_, sysfs_path_.c_str(), "remove");
  umockdev_testbed_remove_device(tb_, sysfs_path_.c_str());
}

// Static trampoline for the GObject signal; handle always returns true, telling umockdev every
// ioctl of this node was answered here.
int UsbDevice::on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *self) {
  return static_cast<UsbDevice *>(self)->handle(client);
}

bool UsbDevice::handle(UMockdevIoctlClient *client) {
  const unsigned long req = umockdev_ioctl_client_get_request(client);
  const bool is_reap = req == USBDEVFS_REAPURBNDELAY || req == USBDEVFS_REAPURB;
  // Runs once: every waiting IN and held control URB is moved to done_ with -ESHUTDOWN, so the
  // client can still reap them, as the advertised USBDEVFS_CAP_REAP_AFTER_DISCONNECT promises.
  if (unplug_requested_ && !unplugged_) {
    unplugged_ = true;
    for (auto *q : {&waiting_in_, &held_ctrl_}) {
      for (Urb *u : *q) {
        u->status = -ESHUTDOWN;
        u->actual_length = 0;
        done_.push_back(u);
      }
      q->clear();
    }
  }
  // After the unplug, reaps drain done_ first, then fail with ENODEV (after the reap delay, if
  // any); every other ioctl fails with ENODEV at once.
  if (unplugged_) {
    if (is_reap && !done_.empty()) return reap(client);
    if (is_reap) return complete_later(client, ENODEV);
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  switch (req) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
      UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
      // A 32-bit capability mask written into the client's argument; scatter-gather is offered
      // only when the options ask for it.
      const uint32_t caps = (opt_.scatter_gather ? USBDEVFS_CAP_BULK_SCATTER_GATHER : 0) |
                            USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                            USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(d->data, &caps, sizeof(caps));
      g_object_unref(d);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    // Accepted without effect: the model keeps no claim, configuration or endpoint state.
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_GETDRIVER:  // no kernel driver bound
    case USBDEVFS_IOCTL:      // re-attach of a kernel driver at release
      umockdev_ioctl_client_complete(client, -1, ENODATA);
      return true;
    case USBDEVFS_SUBMITURB:
      return submit(client);
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      return reap(client);
    case USBDEVFS_DISCARDURB:
      return discard(client);
    default:
      // Counted for inspection and failed with ENOTTY, the usual answer to an unsupported ioctl.
      ++unknown_ioctls_;
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
}

bool UsbDevice::submit(UMockdevIoctlClient *client) {
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  // The URB and its buffer are copied in; edits go back to the client when the reap that
  // hands the URB back completes.
  UMockdevIoctlData *urb_data =
      umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  auto *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
  UMockdevIoctlData *buf = nullptr;
  // A zero-length URB has no buffer to resolve, so `bytes` stays null.
  if (urb->buffer_length > 0) {
    buf = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                      size_t(urb->buffer_length), nullptr);
  }
  uint8_t *bytes = buf != nullptr ? buf->data : nullptr;
  if (buf != nullptr) g_object_unref(buf);  // kept alive by its parent

  // The Urb takes over the reference on urb_data; it starts with status 0 and no data.
  auto *u = new Urb{urb_data, 0, 0};
  const bool in = (urb->endpoint & 0x80) != 0;
  // Control URBs shorter than a setup packet are not taken here; being neither bulk IN nor bulk
  // OUT, they fail with EINVAL below.
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= int(kSetupLen)) {
    ++control_requests_;
    // Held control URBs get no answer until they are discarded or the device is unplugged.
    if (hold_ctrl_) {
      held_ctrl_.push_back(u);
    } else {
      run_control(u, bytes, urb->buffer_length);
      done_.push_back(u);
    }
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK && in) {
    waiting_in_.push_back(u);  // filled when the client reaps
  } else if (urb->type == USBDEVFS_URB_TYPE_BULK) {
    // OUT data goes to the camera at submit time and the URB completes at once with its full
    // length.
    if (bytes != nullptr) cam_->data_out(bytes, size_t(urb->buffer_length));
    out_bytes_ += uint64_t(urb->buffer_length);
    u->actual_length = urb->buffer_length;
    done_.push_back(u);
  } else {
    // Interrupt, isochronous and short control URBs are rejected without being counted in
    // pending_.
    g_object_unref(urb_data);
    delete u;
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return true;
  }
  // pending_ counts URBs submitted and not yet reaped; discarded ones stay counted until reaped.
  ++pending_;
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

// A control URB's buffer is the setup packet followed by wLength data bytes; the length reported
// back counts the data only.
void UsbDevice::run_control(Urb *u, uint8_t *b, int buflen) {
  // Setup layout: bmRequestType, bRequest, wValue at 2, wIndex at 4 (not used), wLength at 6.
  const uint8_t type = b[0], request = b[1];
  const uint16_t value = wire::load_le16(b + 2), length = wire::load_le16(b + 6);
  uint8_t *data = b + kSetupLen;
  // room = min(buffer after the setup packet, wLength); e.g. a 72-byte buffer with wLength 100
  // gives 64.
  const int room = buflen - int(kSetupLen) < length ? buflen - int(kSetupLen) : length;
  if (type == kReqOut) {
    // A refused command becomes a stall: -EPIPE with no data.
    if (!cam_->command_out(request, value, data, size_t(room))) {
      u->status = -EPIPE;
      return;
    }
    u->actual_length = room;
  } else if (type == kReqIn) {
    // exchange(false) makes the shortened status one-shot: the next status request alone is
    // answered with at most 30 bytes of the status reply.
    if (request == camsim::kCmdStatus && short_status_.exchange(false)) {
      uint8_t st[camsim::kStatusLen];
      cam_->status_reply(st);
      const int n = room < 30 ? room : 30;
      std::memcpy(data, st, size_t(n));
      u->actual_length = n;
      return;
    }
    const long n = cam_->command_in(request, value, data, size_t(room));
    if (n < 0) {
      u->status = -EPIPE;
      return;
    }
    u->actual_length = int(n);
  } else if (type == 0x80 && request == 0x00) {  // GET_STATUS
    const int n = room < 2 ? room : 2;
    std::memset(data, 0, size_t(n));
    u->actual_length = n;
  } else if (type == 0x80 && request == 0x06) {  // GET_DESCRIPTOR
    std::vector<uint8_t> d;
    // wValue carries the descriptor type in its high byte and the index in its low byte.
    const int dtype = value >> 8, index = value & 0xFF;
    if (dtype == 1) {
      d.assign(descriptors_.begin(), descriptors_.begin() + 18);
    } else if (dtype == 2 && descriptors_.size() > 18) {
      d.assign(descriptors_.begin() + 18, descriptors_.end());
    } else if (dtype == 3 && index == 0) {
      // String descriptor 0 lists one language ID, 0x0409 little-endian.
      d = {4, 3, 0x09, 0x04};
    } else if (dtype == 3 && index <= 3) {
      // Indices 1 to 3 match the device descriptor's manufacturer, product and serial fields; the
      // serial string is serial[0] in decimal.
      const std::string s = index == 1   ? cam_->identity().vendor
                            : index == 2 ? cam_->identity().product
                                         : std::to_string(cam_->identity().serial[0]);
      // Each char becomes a UTF-16LE unit with a zero high byte; e.g. "QZ" gives {6, 3, 'Q', 0,
      // 'Z', 0}.
      d = {uint8_t(2 + 2 * s.size()), 3};
      for (char ch : s) {
        d.push_back(uint8_t(ch));
        d.push_back(0);
      }
    } else {
      u->status = -EPIPE;
      return;
    }
    // Truncated to room, so a host that reads the 9-byte configuration header first and then
    // wTotalLength gets both.
    const int n = int(d.size()) < room ? int(d.size()) : room;
    std::memcpy(data, d.data(), size_t(n));
    u->actual_length = n;
  } else {
    u->status = -EPIPE;
  }
}

// Paced streams hand out data only while the frames sent stay within the frame rate.
bool UsbDevice::frame_due() {
  // With fps 0 the stream is not paced at all.
  if (opt_.fps == 0) return true;
  const bool streaming = cam_->streaming();
  // On each transition into streaming the pacing restarts from now and from the camera's current
  // frame count.
  if (streaming && !was_streaming_) {
    stream_t0_us_ = now_us();
    stream_f0_ = cam_->frames_sent();
  }
  was_streaming_ = streaming;
  // One frame is allowed at once and one more per 1/fps; e.g. fps 30 and 100 ms elapsed gives
  // 100000 * 30 / 1000000 + 1 = 4 frames.
  const uint64_t allowed = uint64_t((now_us() - stream_t0_us_) * int64_t(opt_.fps) / 1000000) + 1;
  return cam_->frames_sent() - stream_f0_ < allowed;
}

// Fills a waiting bulk IN URB from the stream; false when nothing is to be sent now.
bool UsbDevice::fill_in(Urb *u) {
  auto *urb = reinterpret_cast<usbdevfs_urb *>(u->data->data);
  // Each pending injected stall consumes one IN URB with -EPIPE, ahead of the hold and pacing
  // checks.
  if (stall_in_.load() > 0) {
    --stall_in_;
    u->status = -EPIPE;
    u->actual_length = 0;
    return true;
  }
  // A held or not-yet-due URB stays in waiting_in_ and the reap reports EAGAIN.
  if (hold_in_ || !frame_due()) return false;
  const size_t n = cam_->stream_read(static_cast<uint8_t *>(urb->buffer),
                                     size_t(urb->buffer_length));
  // Zero bytes means the camera has no stream data now, so the URB keeps waiting.
  if (n == 0) return false;
  u->actual_length = int(n);
  ++in_urbs_;
  return true;
}

bool UsbDevice::reap(UMockdevIoctlClient *client) {
  // At most one IN URB, the oldest, is filled per reap and only when nothing else is finished, so
  // finished URBs go back in the order they were queued.
  if (done_.empty() && !waiting_in_.empty() && fill_in(waiting_in_.front())) {
    done_.push_back(waiting_in_.front());
    waiting_in_.pop_front();
  }
  // Both reap ioctls, the blocking one too, get EAGAIN when nothing is finished.
  if (done_.empty()) return complete_later(client, EAGAIN);
  Urb *u = done_.front();
  done_.pop_front();
  auto *urb = reinterpret_cast<usbdevfs_urb *>(u->data->data);
  urb->status = u->status;
  urb->actual_length = u->actual_length;
  // The argument is a void**: point the client's pointer at its own URB.
  UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData *ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), nullptr);
  // The client's void* is pointed at the URB it submitted; the status and length written above go
  // back with it.
  umockdev_ioctl_data_set_ptr(ptr, 0, u->data);
  g_object_unref(ptr);
  // Releases the reference taken in submit and the Urb record.
  g_object_unref(u->data);
  delete u;
  --pending_;
  umockdev_ioctl_client_complete(client, 0, 0);
  return true;
}

// Fails the ioctl with `err` after the reap delay, on the worker thread's own main context.
bool UsbDevice::complete_later(UMockdevIoctlClient *client, int err) {
  // With no reap delay the failure is reported immediately.
  if (opt_.reap_delay_ms == 0) {
    umockdev_ioctl_client_complete(client, -1, err);
    return true;
  }
  // The client gets an extra reference so it stays valid until the timeout fires; the callback
  // completes it, drops that reference, frees the record and runs only once.
  struct Pending {
    UMockdevIoctlClient *client;
    int err;
  };
  GSource *src = g_timeout_source_new(opt_.reap_delay_ms);
  g_source_set_callback(
      src,
      [](void *p) -> int {
        auto *pd = static_cast<Pending *>(p);
        umockdev_ioctl_client_complete(pd->client, -1, pd->err);
        g_object_unref(pd->client);
        delete pd;
        return G_SOURCE_REMOVE;
      },
      new Pending{static_cast<UMockdevIoctlClient *>(g_object_ref(client)), err}, nullptr);
  g_source_attach(src, g_main_context_get_thread_default());
  g_source_unref(src);
  return true;
}

bool UsbDevice::discard(UMockdevIoctlClient *client) {
  // The argument of DISCARDURB is the client's URB address itself.
  const gulong addr = *reinterpret_cast<gulong *>(umockdev_ioctl_client_get_arg(client)->data);
  // Only waiting IN and held control URBs can be cancelled; URBs already in done_ fall through to
  // EINVAL.
  for (auto *q : {&waiting_in_, &held_ctrl_}) {
    for (auto it = q->begin(); it != q->end(); ++it) {
      // client_addr is the URB's address in the client's memory, the same value DISCARDURB passes.
      if ((*it)->data->client_addr != addr) continue;
      Urb *u = *it;
      q->erase(it);
      u->status = -ENOENT;  // reaped as cancelled
      u->actual_length = 0;
      done_.push_back(u);
      // Cancellations are counted per queue; the first match ends the search.
      ++(q == &waiting_in_ ? in_cancelled_ : ctrl_cancelled_);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
  }
  // Already finished: the kernel answers EINVAL and libusb reaps it as usual.
  umockdev_ioctl_client_complete(client, -1, EINVAL);
  return true;
}

}  // namespace veriviri::usbcam
