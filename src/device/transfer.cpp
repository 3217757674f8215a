// Data and firmware transfer: the image goes down in CRC-checked packets after the camera has
// accepted the transfer and erased its block; a stored block comes up in payload reads. Every
// step is a command exchange or a bulk send through the transport dispatch.
#include "device/transfer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/log_internal.h"
#include "core/wire.h"
#include "platform/platform.h"
#include "veriviri/core.h"

namespace veriviri {

// Both waits are in milliseconds. They are atomic, so they can be changed while a transfer reads
// them without a data race.
std::atomic<uint32_t> g_xfer_store_wait_ms{7000};
std::atomic<uint32_t> g_xfer_reset_wait_ms{10000};

namespace {

// A camera version above this never blocks a transfer.
constexpr uint16_t kVersionAlwaysNewer = 64999;
// Type 3 skips the version comparison, and an erase-type transfer is begun as type 3.
constexpr uint8_t kTypeNoVersionRule = 3;
// These are the exchange timeouts in milliseconds. The 50 s acknowledgement wait also bounds each
// erase poll and each data packet's answer.
constexpr uint32_t kInfoTimeoutMs = 1000, kBeginTimeoutMs = 10000, kEraseTimeoutMs = 20000,
                   kAckTimeoutMs = 50000, kPayloadTimeoutMs = 1000;

// This is the answer to sub-command 0, decoded from the 16-byte record: type at byte 0, version at
// bytes 2–3, size at 4–7 and address at 8–11.
struct DataInfo {
  uint8_t type = 0;
  uint16_t version = 0;
  uint32_t size = 0;
  uint32_t addr = 0;
};

// This is the acknowledgement decoded from its 13-byte record: the packet index the camera wants
// next in bytes 0–3, and the status in byte 4.
struct Ack {
  uint32_t next = 0;
  uint8_t status = 0;
};

// Sub-command 0: the camera's version and size of block `type`. On a failed exchange the
// record stays as sent (version 0, size 0).
DataInfo al_get_data_info(tovix_dev_info_t *ll, uint8_t type) {
  // The record goes out holding just the type with zeros after it, and the exchange overwrites it
  // in place with the answer.
  uint8_t rec[kXferInfoLen] = {type};
  if (tovix_ll_exe_cmd(ll, 0, kXferCmd, kXferSubInfo, rec, kXferInfoLen, kInfoTimeoutMs) <= 0) {
    VV_LOG_ERR("[%s] Cmd:(0x%x,0x%x) failed\n", "al_get_data_info", unsigned(kXferCmd),
               unsigned(kXferSubInfo));
  }
  DataInfo d;
  d.type = rec[0];
  d.version = wire::load_le16(rec + 2);
  d.size = wire::load_le32(rec + 4);
  d.addr = wire::load_le32(rec + 8);
  return d;
}

// A write exchange of `len` record bytes: 1 when it succeeded, -1 when not.
int al_data_send_action_info(tovix_dev_info_t *ll, uint16_t action, const uint8_t *rec,
                             uint32_t len, uint8_t type, uint16_t version, uint32_t size) {
  VV_LOG_TRC("[%s] type = %hu, version = %hu, size = %d\n", "al_data_send_action_info",
             uint16_t(type), version, int(size));
  // The record is copied into a zeroed 13-byte buffer, the larger of the begin and erase records,
  // so len may not exceed 13. The callers pass 12 or 13.
  uint8_t buf[kXferEraseLen] = {};
  std::memcpy(buf, rec, len);
  // A begin waits up to 10 s, and any other action, here the erase, up to 20 s.
  const uint32_t timeout = action == kXferSubBegin ? kBeginTimeoutMs : kEraseTimeoutMs;
  return tovix_ll_exe_cmd(ll, 1, kXferCmd, action, buf, len, timeout) > 0 ? 1 : -1;
}

// Sub-command 4: the camera's acknowledgement. False (after the message) when the exchange
// failed.
bool al_data_read_action_info(tovix_dev_info_t *ll, Ack *ack) {
  uint8_t rec[kXferAckLen] = {};
  if (tovix_ll_exe_cmd(ll, 0, kXferCmd, kXferSubAck, rec, kXferAckLen, kAckTimeoutMs) <= 0) {
    VV_LOG_ERR("[%s] Cmd:(0x%x,0x%x) failed\n", "al_data_read_action_info", unsigned(kXferCmd),
               unsigned(kXferSubAck));
    return false;
  }
  ack->next = wire::load_le32(rec);
  ack->status = rec[4];
  return true;
}

// Reads the whole file; false after the messages of a failed open, size or read.
bool load_image(const char *fn, const char *path, std::vector<uint8_t> *image) {
  if (path == nullptr) {
    VV_LOG_INF("[%s] File open failed:%s\n", fn, "(null)");
    return false;
  }
  // The file is closed on every return path.
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(std::fopen(path, "rb"), std::fclose);
  if (!f) {
    VV_LOG_INF("[%s] File open failed:%s\n", fn, path);
    return false;
  }
  long size = -1;
  // The size comes from seeking to the end. If the seek or ftell fails, size stays at or becomes
  // -1, and the check below rejects it.
  if (std::fseek(f.get(), 0, SEEK_END) == 0) size = std::ftell(f.get());
  VV_LOG_TRC("[%s] File size:%d\n", fn, int(size));
  // An empty file, or one larger than TOVIX_XFER_MAX_IMAGE, is refused before any memory is
  // allocated.
  if (size <= 0 || uint64_t(size) > TOVIX_XFER_MAX_IMAGE) {
    VV_LOG_ERR("[%s] Wrong File size:%d\n", fn, int(size));
    VV_LOG_INF("[%s] Upgrade failed!\n", fn);
    return false;
  }
  try {
    image->assign(size_t(size), 0);
  } catch (const std::bad_alloc &) {
    VV_LOG_ERR("[%s] malloc failed\n", fn);
    return false;
  }
  // The size probe left the position at the end, so the file is rewound before the read.
  std::fseek(f.get(), 0, SEEK_SET);
  const size_t got = std::fread(image->data(), 1, image->size(), f.get());
  VV_LOG_TRC("[%s] File read ok,%d\n", fn, int(got));
  // A short read, such as from a file that shrank after its size was taken, fails the load.
  if (got < image->size()) {
    VV_LOG_ERR("[%s] Firmware image file loading failed.\n", fn);
    return false;
  }
  VV_LOG_TRC("[%s] Firmware image file loaded.\n", fn);
  return true;
}

// A camera's refusal: logged, reported to the progress callback, and the transfer's result.
int refused(const char *fn, tovix_xfer_progress_cb_t cb, void *cb_arg, uint32_t done,
            uint32_t total, const std::string &note) {
  VV_LOG_WRN("[%s] refused by the camera: %s\n", fn, note.c_str());
  // The callback gets the refusal note as its message. Ordinary progress reports pass a null
  // message instead.
  if (cb != nullptr) cb(done, total, note.c_str(), cb_arg);
  return TOVIX_XFER_REFUSED;
}

// The data phase: the image in packets of kXferChunk bytes, each acknowledged by the camera.
int send_image(tovix_dev_info_t *ll, const std::vector<uint8_t> &image,
               tovix_xfer_progress_cb_t cb, void *cb_arg) {
  static const char *const fn = "tovix_bin_data_write";
  // The bulk-send hook is checked before any packet is built, so a transport without one fails at
  // once.
  if (ll->ops == nullptr || ll->ops->tx_data == nullptr) {
    VV_LOG_ERR("[%s] the transport cannot send data\n", fn);
    return TOVIX_XFER_FAILED;
  }
  const uint32_t size = uint32_t(image.size());
  // This is ceiling division. For example, a 200,000-byte image gives 4 packets: three of 65530
  // bytes and one of 3410.
  const uint32_t count = (size + kXferChunk - 1) / kXferChunk;
  // One buffer is reused for every packet. The header holds the CRC-16 (XMODEM) of the chunk in
  // bytes 0–1 and the chunk length in bytes 2–5, and the chunk follows.
  std::vector<uint8_t> packet(kXferPacketHeader + kXferChunk);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = i * kXferChunk;
    const uint32_t n = size - at < kXferChunk ? size - at : kXferChunk;
    wire::store_le16(packet.data(), wire::crc16_xmodem(image.data() + at, n));
    wire::store_le32(packet.data() + 2, n);
    std::memcpy(packet.data() + kXferPacketHeader, image.data() + at, n);
    // Only the header plus n bytes are sent, so the last packet is shorter than the buffer.
    const int sent = tovix_ll_tx_data(ll, packet.data(), kXferPacketHeader + n);
    // A negative send result is returned as it is, and 0 returns 0; the caller then skips the
    // finishing step for a negative result.
    if (sent < 0) {
      VV_LOG_ERR("[%s] tx data failed\n", "tovix_data_pk_transf");
      VV_LOG_INF("[%s] Data transfer failed D.\n", fn);
      return sent;
    }
    if (sent == 0) {
      VV_LOG_INF("[%s] Data transfer failed D.\n", fn);
      return 0;
    }
    Ack ack;
    if (!al_data_read_action_info(ll, &ack)) {
      VV_LOG_INF("[%s] Data transfer failed C.\n", fn);
      return TOVIX_XFER_FAILED;
    }
    // After packet i the camera must ask for i+1. Asking for i again means it rejected that
    // packet, and any other index is out of order; both count as refusals.
    if (ack.next == i) {
      VV_LOG_INF("[%s] Data transfer failed A.indx%d, %d\n", fn, int(i), int(i));
      return refused(fn, cb, cb_arg, at, size,
                     "the camera did not accept packet " + std::to_string(i));
    }
    if (ack.next != i + 1) {
      VV_LOG_INF("[%s] Data transfer failed B.\n", fn);
      return refused(fn, cb, cb_arg, at, size,
                     "the camera asked for packet " + std::to_string(ack.next) + " after packet " +
                         std::to_string(i));
    }
    // Progress counts the bytes acknowledged so far: after the first packet of a 200,000-byte
    // image, that is (65530, 200000).
    if (cb != nullptr) cb(at + n, size, nullptr, cb_arg);
  }
  VV_LOG_DBG("[%s] Data transfer finished.\n", fn);
  return 1;
}

// What the camera needs after a transfer of `type`: time to store it, or a reset and time to
// start again. The library's log levels stay at 5 afterwards.
int finish(tovix_dev_info_t *ll, uint8_t type, int result) {
  static const char *const fn = "tovix_bin_data_write";
  static const char *const kLine = "[%s] ----------------------------------------------------------\n";
  static const char *const kWarn = "[%s] !!! DO NOT RESET or POWER OFF the board until return !!!!\n";
  // Types 2 and 3 only wait for the camera to store. Types 0 and 1 reset the camera and wait for
  // it. Any other type returns at once.
  if (type == 2 || type == 3) {
    VV_LOG_WRN(kLine, fn);
    VV_LOG_WRN(kWarn, fn);
    VV_LOG_WRN(kLine, fn);
    tovix_log_cfg(5, 5, 5);
    platform::sleep_ms(g_xfer_store_wait_ms.load());
  } else if (type == 0 || type == 1) {
    VV_LOG_WRN("[%s]  * Wait board to reset...\n", fn);
    VV_LOG_WRN(kLine, fn);
    VV_LOG_WRN(kWarn, fn);
    VV_LOG_WRN(kLine, fn);
    tovix_log_cfg(5, 5, 5);
    tovix_ll_dev_reset(ll, 0);
    platform::sleep_ms(g_xfer_reset_wait_ms.load());
  }
  // The result passes through unchanged, so callers can wrap a refusal or success in this step.
  return result;
}

}  // namespace

int bin_data_write(tovix_dev_info_t *ll, uint8_t type, uint16_t version, const char *path,
                   tovix_xfer_progress_cb_t cb, void *cb_arg) {
  static const char *const fn = "tovix_bin_data_write";
  VV_LOG_TRC("[%s] name:%s, type:%hu, version:%hu\n", fn, path != nullptr ? path : "(null)",
             uint16_t(type), version);
  // A null transport, as ll_of gives for a handle that is not open, fails before the file is
  // touched.
  if (ll == nullptr) return TOVIX_XFER_FAILED;
  std::vector<uint8_t> image;
  // The whole file is loaded before the first exchange, so a bad file never starts a transfer on
  // the camera.
  if (!load_image(fn, path, &image)) return TOVIX_XFER_FAILED;
  const uint32_t size = uint32_t(image.size());

  const DataInfo info = al_get_data_info(ll, type);
  VV_LOG_DBG("[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", fn, info.version,
             uint16_t(info.type), info.addr, int(info.size));
  const uint16_t d = info.version;
  // The transfer goes ahead when the camera's version is above 64999, below the new version, or
  // when the type is 3. For example, camera 5 and new 6 proceeds, but 6 and 6 is refused. A failed
  // info exchange leaves version 0, so any new version above 0 proceeds.
  if (!(d > kVersionAlwaysNewer || d < version || type == kTypeNoVersionRule)) {
    VV_LOG_INF("[%s] Can't upgrade from %d to %d\n", fn, int(d), int(version));
    VV_LOG_INF("[%s] Upgrade failed!\n", fn);
    // A version refusal returns without the finishing step, so there is no reset and no wait.
    return TOVIX_XFER_FAILED;
  }

  VV_LOG_INF("[%s] Upgrade from v%d to v%d\n", fn, int(d), int(version));
  VV_LOG_TRC("[%s] send action info\n", fn);
  const uint8_t begin_type = type == TOVIX_XFER_TYPE_ERASE ? kTypeNoVersionRule : type;
  // The begin record holds the type in byte 0, the version in bytes 2–3 and the image size in
  // bytes 4–7.
  uint8_t begin[kXferBeginLen] = {begin_type};
  wire::store_le16(begin + 2, version);
  wire::store_le32(begin + 4, size);
  if (al_data_send_action_info(ll, kXferSubBegin, begin, kXferBeginLen, begin_type, version,
                               size) < 0) {
    VV_LOG_INF("[%s] Upgrade failed!\n", fn);
    return TOVIX_XFER_FAILED;
  }
  VV_LOG_TRC("[%s] send action pack read\n", fn);
  Ack ack;
  if (!al_data_read_action_info(ll, &ack)) {
    VV_LOG_INF("[%s] Upgrade failed!\n", fn);
    return TOVIX_XFER_FAILED;
  }
  VV_LOG_TRC("[%s] read ack: next=%d, status=%d\n", fn, int(ack.next), int(ack.status));
  // The begin must be acknowledged with status 3 and next 0. A refusal here still runs the
  // finishing step for the type.
  if (ack.status != kXferAckBegin || ack.next != 0) {
    VV_LOG_INF("[%s] Wrong ACK(NUM:%d,VER:%d)\n", fn, int(ack.next), int(version));
    return finish(ll, type,
                  refused(fn, cb, cb_arg, 0, size,
                          "the camera did not accept the transfer (status " +
                              std::to_string(ack.status) + ")"));
  }
  // The first progress report, 0 of size, is sent only once the camera has accepted the transfer.
  if (cb != nullptr) cb(0, size, nullptr, cb_arg);

  VV_LOG_TRC("[%s] INFO ack ok\n", fn);
  VV_LOG_INF("[%s]  * Erase ...\n", fn);
  // The erase record holds the type in byte 0, the image size in bytes 1–4 and the packet chunk
  // size in bytes 5–8.
  uint8_t erase[kXferEraseLen] = {type};
  wire::store_le32(erase + 1, size);
  wire::store_le32(erase + 5, kXferChunk);
  if (al_data_send_action_info(ll, kXferSubErase, erase, kXferEraseLen, type, version, size) < 0) {
    VV_LOG_INF("[%s] wait cfm failed.....\n", fn);
    VV_LOG_INF("[%s] Upgrade failed!\n", fn);
    return TOVIX_XFER_FAILED;
  }
  VV_LOG_TRC("[%s] loop check.....\n", fn);
  // No pause between polls: each read waits up to 50 s for the camera's answer.
  do {
    // One failed poll ends the transfer without the finishing step.
    if (!al_data_read_action_info(ll, &ack)) {
      VV_LOG_ERR("[%s] DATA ACK failed\n", fn);
      VV_LOG_INF("[%s] Upgrade failed!\n", fn);
      return TOVIX_XFER_FAILED;
    }
    VV_LOG_DBG("[%s] erase ack,%d\n", fn, 1);
  } while (ack.status == kXferAckErasing);
  VV_LOG_DBG("[%s] erase ok,%d\n", fn, 1);

  // An erase-type transfer ends once the erase has finished, with no data and no finishing step.
  if (type == TOVIX_XFER_TYPE_ERASE) return 1;
  VV_LOG_INF("[%s]  * Write ...\n", fn);
  // The erase must end with status 1 (ready) and next 0 before any packet is sent.
  if (ack.next != 0 || ack.status != kXferAckReady) {
    return finish(ll, type,
                  refused(fn, cb, cb_arg, 0, size,
                          "the camera's erase ended with status " + std::to_string(ack.status)));
  }
  const int result = send_image(ll, image, cb, cb_arg);
  // Transport failures return without the finishing step. Success, refusals and a 0 from a send go
  // through it.
  if (result < 0 && result != TOVIX_XFER_REFUSED) {
    VV_LOG_INF("[%s] Upgrade failed!\n", fn);
    return result;
  }
  return finish(ll, type, result);
}

namespace {

int bin_data_read(tovix_dev_info_t *ll, uint8_t type, const char *path) {
  static const char *const fn = "tovix_bin_data_read";
  if (ll == nullptr) return TOVIX_XFER_FAILED;
  VV_LOG_DBG("[%s] Get info\n", fn);
  const DataInfo info = al_get_data_info(ll, type);
  VV_LOG_INF("[%s] Version:%hu,type:%hu, addr:0x%x,data size:%d\n", fn, info.version,
             uint16_t(info.type), info.addr, int(info.size));
  // A size of 0xFFFFFFFF means no valid data. A failed info exchange leaves size 0 instead, so the
  // loop never runs and an empty file is reported as success.
  if (info.size == kXferNoData) {
    VV_LOG_ERR("[%s] No valid data to read, please check\n", fn);
    return TOVIX_XFER_FAILED;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> f(
      std::fopen(path != nullptr ? path : "calib.bin", "wb+"), std::fclose);
  if (!f) {
    VV_LOG_ERR("[%s] File open failed\n", fn);
    return TOVIX_XFER_FAILED;
  }
  // Each request names the bytes wanted (at most one block) in a 12-byte request at the start
  // of the block; the exchange moves that many bytes (at least the request) both ways, and the
  // camera's answer fills the block from its start. The block is cleared before each request,
  // so a failed exchange appends zeros rather than the previous block again.
  uint8_t block[kXferUploadBlock];
  uint32_t left = info.size;
  bool ok = true;
  while (left > 0) {
    // Blocks are at most 450 bytes. For example, a size of 1000 is read as 450, 450 and 100.
    const uint32_t n = left > kXferUploadBlock ? kXferUploadBlock : left;
    std::memset(block, 0, sizeof(block));
    // The wanted count goes in bytes 4–7, and bytes 0–3 stay zero.
    wire::store_le32(block + 4, n);
    // Each exchange moves at least the 12-byte request. A final block of 5 bytes is exchanged as
    // 12, but only 5 are written.
    const uint32_t len = n > kXferPayloadReqLen ? n : kXferPayloadReqLen;
    if (tovix_ll_exe_cmd(ll, 0, kXferCmd, kXferSubPayload, block, len, kPayloadTimeoutMs) <= 0) {
      VV_LOG_ERR("[%s] Cmd:(0x%x,0x%x) failed\n", "al_get_data_payload", unsigned(kXferCmd),
                 unsigned(kXferSubPayload));
    }
    // After the first failed write, later writes are skipped by the &&, but the loop still
    // requests every remaining block before failing.
    ok = ok && std::fwrite(block, 1, n, f.get()) == n;
    left -= n;
  }
  if (!ok) {
    VV_LOG_ERR("[%s] File write failed\n", fn);
    return TOVIX_XFER_FAILED;
  }
  return 1;
}

// The transport record behind an admitted call on a handle; null, after the message, when the
// handle is not open.
tovix_dev_info_t *ll_of(const OpenDevCall &call, const char *fn) {
  if (!call) {
    VV_LOG_DBG("[%s] Wrong params\n", fn);
    return nullptr;
  }
  return &call.ctx()->info;
}

}  // namespace

}  // namespace veriviri

using namespace veriviri;

extern "C" {

VERIVIRI_EXPORT int tovix_bin_data_write(tovix_dev_info_t *ll_dev, uint8_t type, uint16_t version,
                                         uint32_t, const char *path) {
  return bin_data_write(ll_dev, type, version, path, nullptr, nullptr);
}

VERIVIRI_EXPORT int tovix_bin_data_read(tovix_dev_info_t *ll_dev, uint8_t type, const char *path) {
  return bin_data_read(ll_dev, type, path);
}

VERIVIRI_EXPORT int tovix_ll_firmware_upgrade(tovix_dev_info_t *ll_dev, uint8_t type,
                                              uint16_t version, const char *path) {
  return bin_data_write(ll_dev, type, version, path, nullptr, nullptr);
}

VERIVIRI_EXPORT int tovix_firmware_upgrade_progress(tovix_dev_t *dev, uint8_t type,
                                                    uint16_t version, const char *path,
                                                    tovix_xfer_progress_cb_t cb, void *cb_arg) {
  OpenDevCall call(dev);
  // The call guard lives until the transfer returns. A handle that is not open gives a null
  // transport, which bin_data_write fails at once.
  return bin_data_write(ll_of(call, "tovix_firmware_upgrade"), type, version, path, cb, cb_arg);
}

VERIVIRI_EXPORT int tovix_firmware_upgrade(tovix_dev_t *dev, uint8_t type, uint16_t version,
                                           const char *path) {
  // This is the same transfer without a progress callback.
  return tovix_firmware_upgrade_progress(dev, type, version, path, nullptr, nullptr);
}

VERIVIRI_EXPORT int tovix_data_download(tovix_dev_t *dev, const char *path, uint8_t type,
                                        uint16_t version, uint32_t) {
  OpenDevCall call(dev);
  return bin_data_write(ll_of(call, "tovix_data_download"), type, version, path, nullptr,
                        nullptr);
}

VERIVIRI_EXPORT int tovix_data_upload(tovix_dev_t *dev, uint8_t type, const char *path) {
  OpenDevCall call(dev);
  // Like the downloads, the upload fails at once with a null transport when the handle is not
  // open.
  return bin_data_read(ll_of(call, "tovix_data_upload"), type, path);
}

}  // extern "C"
