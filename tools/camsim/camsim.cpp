// The camera model: parameter table, registers, command status, raw stream and the device side
// of the transfer protocol.
#include "camsim.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/wire.h"
#include "vsensor.h"

namespace veriviri::camsim {

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

namespace {

// One modulation frequency shared by parameter 1, the dual-frequency table, the rendered frames
// and the calibration block, so all of them agree.
constexpr uint32_t kModFreq = 12000000;
constexpr uint32_t kCalibTimestamp = 1700000000;
// Size of the offset model's reference grid; frame sizes that divide it use the offset table.
constexpr uint32_t kRefW = 320, kRefH = 240;
// Acknowledgement status values of the transfer protocol.
constexpr uint8_t kAckBegin = 3, kAckErasing = 4, kAckReady = 1, kAckRefused = 2,
                  kAckEraseFailed = 5;

// The camera's offset model: a per-pixel offset over the 320 x 240 reference the decoder's
// calibration removes. Frames of a size that does not divide the reference use the identity
// model at their own size (no offset).
void make_model(const StreamConfig &cfg, vs_model_t *model, std::vector<float> *offsets) {
  vs_model_init(model);
  model->cal_cb = cfg.temp_cb;
  model->cal_ib = cfg.temp_ib;
  // E.g. 160 x 120 divides 320 x 240, so all 76800 offsets are cfg.offset_mm; 100 x 100 does not
  // (320 % 100 = 20) and gets a zero-offset model at 100 x 100. model->offset_mm points into
  // *offsets, so the caller keeps that vector alive while the model is used.
  if (kRefW % cfg.width == 0 && kRefH % cfg.height == 0) {
    offsets->assign(size_t(kRefW) * kRefH, cfg.offset_mm);
    model->offset_mm = offsets->data();
  } else {
    model->ref_w = cfg.width;
    model->ref_h = cfg.height;
  }
}

bool read_only(uint8_t id) {
  // Parameter sets from the host are refused for these ids; set_param, the test control, does not
  // check this.
  return (id >= kParamVendor && id <= kParamCalibInfo) || id == kParamLens;
}

}  // namespace

// Builds a zip archive in memory and returns its bytes, or an empty vector on any failure.
std::vector<uint8_t> make_zip(const std::vector<ZipEntry> &entries) {
  std::vector<uint8_t> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t *src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) return out;
  // Keeps src alive after zip_close, which would otherwise free it, so the written archive can be
  // read back from it below.
  zip_source_keep(src);
  zip_t *za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  bool ok = za != nullptr;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    const ZipEntry &e = entries[i];
    // The source only points at e.bytes; libzip reads it at zip_close, which happens while entries
    // is still alive.
    zip_source_t *fs = zip_source_buffer(za, e.bytes.data(), e.bytes.size(), 0);
    if (fs == nullptr || zip_file_add(za, e.name.c_str(), fs, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(fs);
      ok = false;
    }
  }
  if (za != nullptr) {
    if (ok) {
      // Closing writes the archive into src; zip_discard drops it unwritten when an entry failed.
      ok = zip_close(za) == 0;
    } else {
      zip_discard(za);
    }
  }
  if (ok && zip_source_open(src) == 0) {
    // Measures the written size by seeking to the end, then rewinds and reads it all; a zero size
    // leaves the output empty.
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t n = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    if (n > 0) {
      out.resize(size_t(n));
      if (zip_source_read(src, out.data(), zip_uint64_t(n)) != n) out.clear();
    }
    zip_source_close(src);
  }
  zip_source_free(src);
  zip_error_fini(&err);
  return out;
}

// Header layout: byte 0 is 1, byte 1 the pack kind (0 for a bare file, 1 for a zip here), bytes
// 6..9 the timestamp, 10..13 the padded package size, 14..17 the payload size; bytes 2..5 stay
// zero. The total is rounded up to whole frames of kCalibFrameBytes: one byte over a frame gives
// two frames.
std::vector<uint8_t> make_calib_package(const std::vector<uint8_t> &payload, uint8_t pack,
                                        uint32_t ts) {
  const size_t used = kCalibHeaderLen + payload.size();
  const size_t frames = (used + kCalibFrameBytes - 1) / kCalibFrameBytes;
  std::vector<uint8_t> pkg(frames * kCalibFrameBytes, 0);
  pkg[0] = 1;
  pkg[1] = pack;
  store_le32(&pkg[6], ts);
  store_le32(&pkg[10], uint32_t(pkg.size()));
  store_le32(&pkg[14], uint32_t(payload.size()));
  std::copy(payload.begin(), payload.end(), pkg.begin() + kCalibHeaderLen);
  return pkg;
}

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, most significant bit first; "123456789" gives
// 0x31C3. data_out checks each transfer chunk with it.
uint16_t crc16_xmodem(const uint8_t *data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = uint16_t(crc ^ (uint16_t(data[i]) << 8));
    for (int b = 0; b < 8; ++b) {
      crc = (crc & 0x8000) != 0 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
    }
  }
  return crc;
}

Camera::Camera(const Identity &id, const StreamConfig &cfg) : id_(id), cfg_(cfg) {
  os_ = qz_ostream_create();
  const qz_ostream_cfg_t oc{1};
  qz_ostream_set_cfg(os_, &oc);
  // Identity parameters and the single rendered frame come first; the calibration info parameter
  // copies the package header, so the package must be built before it.
  set_identity_params_locked();
  render_frame_locked();
  calib_pkg_ = build_calib_package(false);
  Value info;
  info.len = kCalibHeaderLen;
  std::memcpy(info.val, calib_pkg_.data(), kCalibHeaderLen);
  params_[kParamCalibInfo] = info;
}

Camera::~Camera() { qz_ostream_destroy(os_); }

// Fills the parameter table the host reads back. Text values are truncated to leave one byte free,
// and len counts a terminating zero, so "abc" has len 4. Word values are packed little-endian at 4
// or 2 bytes each, e.g. four 16-bit version words give len 8.
void Camera::set_identity_params_locked() {
  auto text = [&](uint8_t pid, const std::string &s) {
    Value v;
    const size_t n = std::min(s.size(), sizeof(v.val) - 1);
    std::memcpy(v.val, s.data(), n);
    v.len = uint8_t(n + 1);
    params_[pid] = v;
  };
  auto words = [&](uint8_t pid, const uint32_t *w, size_t n, size_t width) {
    Value v;
    for (size_t i = 0; i < n; ++i) {
      if (width == 4) {
        store_le32(v.val + 4 * i, w[i]);
      } else {
        store_le16(v.val + 2 * i, uint16_t(w[i]));
      }
    }
    v.len = uint8_t(n * width);
    params_[pid] = v;
  };
  text(kParamVendor, id_.vendor);
  text(kParamProduct, id_.product);
  words(kParamSerial, id_.serial, 3, 4);
  const uint32_t ver[4] = {id_.version[0], id_.version[1], id_.version[2], id_.version[3]};
  words(kParamVersion, ver, 4, 2);
  const uint32_t sen[3] = {id_.sensor[0], id_.sensor[1], id_.sensor[2]};
  words(kParamSensor, sen, 3, 2);
  const uint32_t frm[5] = {cfg_.width, cfg_.height, 2, 60, 1500};
  words(kParamFrame, frm, 5, 2);
  const uint32_t freq[1] = {kModFreq};
  words(1, freq, 1, 4);            // modulation frequency
  const uint32_t fmt[1] = {2};
  words(10, fmt, 1, 4);            // frame format: four samples
  const uint32_t rate[1] = {30};
  words(12, rate, 1, 4);           // frame rate
  const uint32_t intg[1] = {500};
  words(13, intg, 1, 2);           // integration time
  const uint32_t hdr_intg[1] = {0};
  words(16, hdr_intg, 1, 2);
  const uint32_t dual[2] = {kModFreq, 2 * kModFreq};
  words(21, dual, 2, 4);
  Value roi;
  const uint32_t roi_words[4] = {0, uint32_t(cfg_.height - 1), 0, uint32_t(cfg_.width - 1)};
  for (int i = 0; i < 4; ++i) store_le16(roi.val + 2 * i, uint16_t(roi_words[i]));
  roi.len = 13;
  params_[9] = roi;
  Value lens;
  // The principal point is the image centre in pixel coordinates, e.g. 159.5 for width 320; the
  // floats are copied in host byte order.
  const float lv[4] = {cfg_.width / 2.0f - 0.5f, cfg_.height / 2.0f - 0.5f, 260.0f, 260.0f};
  std::memcpy(lens.val, lv, sizeof(lv));
  lens.len = sizeof(lv);
  params_[kParamLens] = lens;
  Value mode;
  mode.len = 1;
  params_[kParamMode] = mode;
}

// Renders one frame of a flat scene, every pixel at the same distance and amplitude, through the
// offset model; stream_read sends this one frame again for each image frame. On failure frame_ is
// emptied and image frames are no longer sent.
void Camera::render_frame_locked() {
  vs_model_t model;
  std::vector<float> offsets;
  make_model(cfg_, &model, &offsets);
  const size_t pixels = size_t(cfg_.width) * cfg_.height;
  std::vector<uint16_t> dist(pixels, cfg_.distance_mm), amp(pixels, cfg_.amplitude);
  const vs_scene_t scene{cfg_.width, cfg_.height, dist.data(), amp.data(), nullptr};
  vs_frame_cfg_t fc;
  vs_frame_cfg_init(&fc, VS_LAYOUT_4DCS, kModFreq);
  fc.temp_cb = cfg_.temp_cb;
  fc.temp_ib = cfg_.temp_ib;
  frame_.assign(vs_frame_bytes(VS_LAYOUT_4DCS, cfg_.width, cfg_.height), 0);
  if (vs_make_frame(&fc, &scene, &model, frame_hdr_, frame_.data(), frame_.size()) < 0) {
    std::fprintf(stderr, "camsim: cannot render %ux%u frames\n", cfg_.width, cfg_.height);
    frame_.clear();
  }
}

std::vector<uint8_t> Camera::build_calib_file() const {
  vs_model_t model;
  std::vector<float> offsets;
  make_model(cfg_, &model, &offsets);
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, kModFreq);
  blk.type = 3;
  blk.model = &model;
  vs_calib_file_t f{};
  f.version = 150;
  f.timestamp = kCalibTimestamp;
  f.blocks = &blk;
  f.block_count = 1;
  // First call only measures the file; a failed measure or a second build of a different length
  // gives an empty file.
  const long n = vs_calib_build(&f, nullptr, 0);
  if (n <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(n));
  if (vs_calib_build(&f, out.data(), out.size()) != n) return {};
  return out;
}

std::vector<uint8_t> Camera::build_calib_package(bool zip) const {
  std::vector<uint8_t> file = build_calib_file();
  if (file.empty()) return {};
  if (!zip) return make_calib_package(file, 0, kCalibTimestamp);
  // The zipped variant names its single entry after the identity's parameter id and marks the
  // package with pack kind 1.
  const std::string name = "tovix_param_" + std::to_string(id_.param_id()) + ".bin";
  const std::vector<uint8_t> archive = make_zip({{name, file}});
  if (archive.empty()) return {};
  return make_calib_package(archive, 1, kCalibTimestamp);
}

// Records the outcome of the last command, which status_reply reports to the host.
void Camera::finish(uint8_t type, uint16_t value, bool ok, const std::string &text) {
  last_type_ = type;
  last_value_ = value;
  last_ok_ = ok;
  last_text_ = text;
}

// Host-to-device phase of a command. Returns false only for an unknown type; a command that fails
// still returns true and reports its failure through the status. An injected failure for this type
// and value wins and skips the command's effect.
bool Camera::command_out(uint8_t type, uint16_t value, const uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  if (type != kCmdParam && type != kCmdControl && type != kCmdTransfer) return false;
  auto f = failing_.find({type, value});
  if (f != failing_.end()) {
    finish(type, value, false, f->second);
    return true;
  }
  std::string err;
  bool ok = true;
  if (type == kCmdParam) {
    ok = param_out(value, data, len, &err);
  } else if (type == kCmdTransfer) {
    ok = transfer_out(value, data, len, &err);
  } else if (value == kValRegWrite || value == kValRegRead) {
    if (len < kRegHeaderLen) {
      ok = false;
      err = "register header too short";
    } else {
      // Register header: byte 0 the target, bytes 1..4 the first index, bytes 5..6 the byte count.
      // The batch is recorded before validation; 8 bytes means registers first and first + 1.
      const uint8_t target = data[0];
      const uint32_t first = load_le32(data + 1);
      const uint16_t bytes = load_le16(data + 5);
      batches_.push_back({uint16_t(type << 8 | value), bytes / 4u});
      if (bytes % 4 != 0 || bytes == 0) {
        ok = false;
        err = "bad register byte count";
      } else if (value == kValRegRead) {
        // A read only stores its header; the values go out in the IN phase of command_in.
        pending_reg_read_.assign(data, data + kRegHeaderLen);
      } else if (len != kRegHeaderLen + bytes) {
        ok = false;
        err = "register data length mismatch";
      } else {
        for (uint32_t i = 0; i < bytes / 4u; ++i) {
          regs_[{target, first + i}] = load_le32(data + kRegHeaderLen + 4 * i);
        }
      }
    }
  } else if (value == kValStart) {
    if (len < 4) {
      ok = false;
      err = "start argument missing";
    } else {
      start_stream_locked(load_le32(data));
    }
  } else if (value == kValStop) {
    streaming_ = false;
  } else {
    ok = false;
    err = "unknown control command";
  }
  finish(type, value, ok, err);
  return true;
}

// Items are kParamItemLen bytes: id, value length, then the value. A set stops at the first
// read-only or overlong item, with earlier items of the batch already applied.
bool Camera::param_out(uint16_t value, const uint8_t *data, size_t len, std::string *err) {
  if (value == kValReset) {
    if (len < 4) {
      *err = "reset target missing";
      return false;
    }
    resets_.push_back(load_le32(data));
    // A reset is recorded with its target and ends the stream.
    streaming_ = false;
    return true;
  }
  if (value != kValParamSet && value != kValParamGet) {
    *err = "unknown parameter command";
    return false;
  }
  if (len == 0 || len % kParamItemLen != 0) {
    *err = "bad parameter batch length";
    return false;
  }
  batches_.push_back({uint16_t(kCmdParam << 8 | value), uint32_t(len / kParamItemLen)});
  if (value == kValParamGet) {
    pending_param_get_.assign(data, data + len);
    return true;
  }
  for (size_t i = 0; i < len; i += kParamItemLen) {
    const uint8_t pid = data[i], n = data[i + 1];
    if (read_only(pid)) {
      *err = "parameter " + std::to_string(pid) + " is read-only";
      return false;
    }
    if (n > sizeof(Value::val)) {
      *err = "parameter value too long";
      return false;
    }
    Value v;
    v.len = n;
    std::memcpy(v.val, data + i + 2, n);
    params_[pid] = v;
    // Writing the mode restarts the upload sequence: package frames begin at frame 0 after the
    // stray image frames again.
    if (pid == kParamMode) {
      upload_index_ = 0;
      stray_left_ = stray_frames_;
    }
  }
  return true;
}

long Camera::command_in(uint8_t type, uint16_t value, uint8_t *data, size_t len) {
  // Status is answered before taking mu_ because status_reply locks mu_ itself and std::mutex is
  // not recursive.
  if (type == kCmdStatus) {
    if (len < kStatusLen) return -1;
    status_reply(data);
    return long(kStatusLen);
  }
  std::lock_guard<std::mutex> g(mu_);
  auto f = failing_.find({type, value});
  if (f != failing_.end()) {
    finish(type, value, false, f->second);
    // An injected failure fills the whole buffer with zeros and reports it as read.
    std::memset(data, 0, len);
    return long(len);
  }
  if (type == kCmdParam && value == kValParamGet) {
    // Each stored request is answered once and then cleared; an IN phase without a fresh OUT phase
    // gets -1.
    if (pending_param_get_.empty()) return -1;
    const size_t n = std::min(len, pending_param_get_.size());
    std::memset(data, 0, len);
    // Only whole items are answered; an id with no stored value comes back with zero length and a
    // zeroed value.
    for (size_t i = 0; i + kParamItemLen <= n; i += kParamItemLen) {
      const uint8_t pid = pending_param_get_[i];
      data[i] = pid;
      auto p = params_.find(pid);
      if (p != params_.end()) {
        data[i + 1] = p->second.len;
        std::memcpy(data + i + 2, p->second.val, sizeof(p->second.val));
      }
    }
    pending_param_get_.clear();
    finish(type, value, true, "");
    return long(n);
  }
  if (type == kCmdControl && value == kValRegRead) {
    if (pending_reg_read_.empty()) return -1;
    const uint8_t target = pending_reg_read_[0];
    const uint32_t first = load_le32(&pending_reg_read_[1]);
    // E.g. a stored byte count of 8 with len 16 answers two registers, 8 bytes; registers never
    // written read as 0.
    const size_t n = std::min<size_t>(len, load_le16(&pending_reg_read_[5]));
    for (size_t i = 0; i + 4 <= n; i += 4) {
      auto r = regs_.find({target, first + uint32_t(i / 4)});
      store_le32(data + i, r != regs_.end() ? r->second : 0);
    }
    pending_reg_read_.clear();
    finish(type, value, true, "");
    return long(n);
  }
  if (type == kCmdTransfer) return transfer_in(value, data, len);
  return -1;
}

// Reply layout: byte 0 the state, byte 1 the last type, byte 2 the low byte of the last value,
// then the failure text from byte 3, cut so at least one zero byte follows it. A requested
// mismatch flips the type's lowest bit in the next reply only, even a busy one; busy replies are
// used up before the real outcome shows.
void Camera::status_reply(uint8_t out[kStatusLen]) {
  std::lock_guard<std::mutex> g(mu_);
  std::memset(out, 0, kStatusLen);
  out[1] = last_type_;
  out[2] = uint8_t(last_value_);
  if (mismatch_) {
    mismatch_ = false;
    out[1] = uint8_t(last_type_ ^ 0x01);
  }
  if (busy_left_ > 0) {
    --busy_left_;
    out[0] = kStatusBusy;
    return;
  }
  out[0] = last_ok_ ? kStatusDone : kStatusFailed;
  if (!last_ok_) {
    const size_t n = std::min(last_text_.size(), kStatusLen - 4);
    std::memcpy(out + 3, last_text_.data(), n);
  }
}

// ---- Transfer protocol ----

bool Camera::transfer_out(uint16_t sub, const uint8_t *data, size_t len, std::string *err) {
  // Info, ack and payload requests are kept per subcommand until their IN phase in transfer_in.
  switch (sub) {
    case kXferInfo:
    case kXferAck:
    case kXferPayload:
      // Read exchanges: the request waits for its IN phase.
      pending_xfer_[sub].assign(data, data + len);
      return true;
    case kXferBegin: {
      if (len < 12) {
        *err = "begin record too short";
        return false;
      }
      // Begin record: byte 0 the block type, bytes 2..3 the version, bytes 4..7 the image size.
      // Each begin discards the previous transfer, including its chunk count.
      xfer_ = XferState{};
      xfer_.read_type = 0;
      xfer_.type = data[0];
      xfer_.version = load_le16(data + 2);
      xfer_.size = load_le32(data + 4);
      const bool refuse = fault_ == TransferFault::kRefuseBegin || xfer_.size > kMaxImageBytes;
      xfer_.status = refuse ? kAckRefused : kAckBegin;
      xfer_.active = !refuse;
      return true;
    }
    case kXferErase: {
      if (len < 13) {
        *err = "erase record too short";
        return false;
      }
      if (!xfer_.active || xfer_.status != kAckBegin) {
        *err = "no transfer to erase for";
        return false;
      }
      // Type 255 drops the stored block of the transfer's type and sets the expected size to zero;
      // any erase starts erase_polls_ polls of the erasing status.
      const uint8_t type = data[0];
      if (type == 255) blocks_.erase(xfer_.type);
      xfer_.erasing = true;
      xfer_.erase_left = erase_polls_;
      xfer_.status = kAckErasing;
      if (type == 255) xfer_.size = 0;
      return true;
    }
    default:
      *err = "unknown transfer command";
      return false;
  }
}

long Camera::transfer_in(uint16_t sub, uint8_t *data, size_t len) {
  // Copies the pending request and clears it, so each request gets one reply; the reply always
  // fills and reports the whole buffer, zero-padded.
  if (sub >= sizeof(pending_xfer_) / sizeof(pending_xfer_[0]) || pending_xfer_[sub].empty()) {
    return -1;
  }
  const std::vector<uint8_t> req = pending_xfer_[sub];
  pending_xfer_[sub].clear();
  std::memset(data, 0, len);
  if (sub == kXferInfo) {
    if (len < 16) return -1;
    const uint8_t type = req[0];
    auto b = blocks_.find(type);
    data[0] = type;
    // Info reply: byte 0 the type, bytes 2..3 the version, bytes 4..7 the size, or 0xFFFFFFFF when
    // no valid block exists, bytes 8..11 the type times 0x100000 (type 3 gives 0x300000). It also
    // selects that block for later payload reads from its start.
    if (b != blocks_.end() && b->second.valid) {
      store_le16(data + 2, b->second.version);
      store_le32(data + 4, uint32_t(b->second.bytes.size()));
    } else {
      store_le32(data + 4, 0xFFFFFFFFu);
    }
    store_le32(data + 8, 0x100000u * type);
    xfer_.read_type = type;
    xfer_.read_pos = 0;
  } else if (sub == kXferAck) {
    if (len < 13) return -1;
    // With erase_polls_ 2, the first two ack polls report erasing and the third reports ready, or
    // erase failed under that fault, with the next chunk at 0.
    if (xfer_.erasing) {
      if (xfer_.erase_left > 0) {
        --xfer_.erase_left;
      } else {
        xfer_.erasing = false;
        xfer_.status = fault_ == TransferFault::kEraseFailed ? kAckEraseFailed : kAckReady;
        xfer_.next = 0;
      }
    }
    store_le32(data, xfer_.next);
    data[4] = xfer_.status;
  } else {
    if (req.size() < 12) return -1;
    // The read position advances by the requested amount even when fewer bytes are left, so reads
    // past the end come back as zeros.
    const uint32_t wanted = std::min<uint32_t>(load_le32(&req[4]), kPayloadBlock);
    auto b = blocks_.find(xfer_.read_type);
    if (b != blocks_.end()) {
      const std::vector<uint8_t> &src = b->second.bytes;
      const size_t from = std::min<size_t>(xfer_.read_pos, src.size());
      const size_t n = std::min({size_t(wanted), len, src.size() - from});
      std::memcpy(data, src.data() + from, n);
    }
    xfer_.read_pos += wanted;
  }
  finish(kCmdTransfer, sub, true, "");
  return long(len);
}

// Chunk layout: bytes 0..1 the CRC, bytes 2..5 the data length, then the data. Chunks are taken
// only while a transfer is active and ready.
bool Camera::data_out(const uint8_t *data, size_t len) {
  std::lock_guard<std::mutex> g(mu_);
  if (!xfer_.active || xfer_.status != kAckReady || len < 6) return false;
  const uint16_t crc = load_le16(data);
  const uint32_t n = load_le32(data + 2);
  const uint32_t at = xfer_.next * kTransferChunk;
  // Every chunk is kTransferChunk bytes except the last, which holds the rest: a size of 2.5
  // chunks expects half a chunk at index 2, and nothing past the end.
  const uint32_t expect = at < xfer_.size ? std::min(kTransferChunk, xfer_.size - at) : 0;
  const bool good = n == len - 6 && n == expect && crc16_xmodem(data + 6, n) == crc;
  // A refused chunk leaves next unchanged, so the following ack poll reports the same index and
  // the host sends it again; kNackChunk refuses every chunk.
  if (!good || fault_ == TransferFault::kNackChunk) return true;  // asks for the same again
  xfer_.image.insert(xfer_.image.end(), data + 6, data + 6 + n);
  ++xfer_.chunks;
  xfer_.next += fault_ == TransferFault::kSkipChunk ? 2 : 1;
  // When the image reaches its size it replaces the stored block of that type as a valid block,
  // and the transfer ends.
  if (xfer_.image.size() >= xfer_.size) {
    DataBlock blk;
    blk.version = xfer_.version;
    blk.bytes = xfer_.image;
    blk.valid = true;
    blocks_[xfer_.type] = std::move(blk);
    xfer_.active = false;
  }
  return true;
}

// ---- Raw stream ----

void Camera::start_stream_locked(uint32_t arg) {
  // Clearing the frame source and chunk lengths makes the first stream_read start a new frame;
  // frame_index_ is not reset, so image frame indexes keep counting across streams.
  start_arg_ = arg;
  streaming_ = true;
  frames_sent_ = 0;
  frame_src_ = nullptr;
  frame_len_ = frame_ofs_ = 0;
  chunk_len_ = chunk_pos_ = 0;
  upload_index_ = 0;
  stray_left_ = stray_frames_;
  qz_ostream_reset(os_);
}

bool Camera::next_chunk_locked() {
  if (frame_src_ == nullptr || frame_ofs_ >= frame_len_) {
    // A budget of 0 ends the frames, a positive budget counts down, and a negative one never runs
    // out.
    if (budget_ == 0) return false;
    if (budget_ > 0) --budget_;
    const auto mode = params_.find(kParamMode);
    const bool upload = mode != params_.end() && mode->second.val[0] == kModeUpload;
    wire::RawHeader h = wire::decode_raw_header(frame_hdr_);
    // In upload mode the first stray_left_ frames are image frames, then package frames follow in
    // a cycle: a 307200-byte package with 153600-byte frames sends indexes 0, 1, 0, 1 and so on.
    if (upload && stray_left_ == 0) {
      // The package as consecutive 153600-byte frames, repeated while the stream runs.
      const size_t frames = std::max<size_t>(1, calib_pkg_.size() / kCalibFrameBytes);
      const uint32_t i = upload_index_ % frames;
      ++upload_index_;
      // Pads a package shorter than one frame, so the frame source always has a full frame behind
      // it.
      if (calib_pkg_.size() < size_t(i + 1) * kCalibFrameBytes) {
        calib_pkg_.resize(size_t(i + 1) * kCalibFrameBytes, 0);
      }
      h = wire::RawHeader{};
      h.size = kCalibFrameBytes;
      h.index = uint16_t(i);
      h.format = kCalibFrameFormat;
      frame_src_ = calib_pkg_.data() + size_t(i) * kCalibFrameBytes;
    } else {
      if (upload) --stray_left_;
      if (frame_.empty()) return false;
      h.size = uint32_t(frame_.size());
      h.index = frame_index_++;
      h.format = 2;
      h.width = cfg_.width;
      h.height = cfg_.height;
      frame_src_ = frame_.data();
    }
    wire::encode_raw_header(h, frame_hdr_);
    frame_len_ = h.size;
    frame_ofs_ = 0;
  }
  // Frames go out in chunks of at most chunk_bytes, each with a header built from the frame header
  // and its data: 153600 bytes at 65536 per chunk give 65536, 65536 and 22528.
  const uint32_t n = std::min(cfg_.chunk_bytes, frame_len_ - frame_ofs_);
  qz_ostream_mkhdr(os_, chunk_hdr_, frame_hdr_, frame_src_ + frame_ofs_, int32_t(n));
  chunk_data_ = frame_src_ + frame_ofs_;
  chunk_len_ = sizeof(chunk_hdr_) + n;
  chunk_pos_ = 0;
  frame_ofs_ += n;
  last_chunk_of_frame_ = frame_ofs_ >= frame_len_;
  return true;
}

// Copies stream bytes up to cap, resuming mid-header or mid-data from chunk_pos_ and moving on
// across chunks. Stops when the stream is off, cap is full or no further chunk exists. A frame is
// counted once its last chunk has been fully copied.
size_t Camera::stream_read(uint8_t *dst, size_t cap) {
  std::lock_guard<std::mutex> g(mu_);
  size_t done = 0;
  while (streaming_ && done < cap) {
    if (chunk_pos_ >= chunk_len_ && !next_chunk_locked()) break;
    if (chunk_pos_ < sizeof(chunk_hdr_)) {
      const size_t n = std::min(cap - done, sizeof(chunk_hdr_) - chunk_pos_);
      std::memcpy(dst + done, chunk_hdr_ + chunk_pos_, n);
      done += n;
      chunk_pos_ += n;
    }
    if (chunk_pos_ >= sizeof(chunk_hdr_) && chunk_pos_ < chunk_len_) {
      const size_t at = chunk_pos_ - sizeof(chunk_hdr_);
      const size_t n = std::min(cap - done, chunk_len_ - chunk_pos_);
      std::memcpy(dst + done, chunk_data_ + at, n);
      done += n;
      chunk_pos_ += n;
    }
    if (chunk_pos_ >= chunk_len_ && last_chunk_of_frame_) {
      ++frames_sent_;
      last_chunk_of_frame_ = false;
    }
  }
  return done;
}

bool Camera::streaming() const {
  std::lock_guard<std::mutex> g(mu_);
  return streaming_;
}

uint64_t Camera::frames_sent() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_sent_;
}

// Negative values mean no limit; 0 stops new frames, though a frame already started still
// finishes.
void Camera::set_frame_budget(long frames) {
  std::lock_guard<std::mutex> g(mu_);
  budget_ = frames;
}

// Takes effect at the next mode write or stream start, where stray_left_ is reloaded.
void Camera::set_upload_stray_frames(uint32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  stray_frames_ = n;
}

// ---- Test controls ----

void Camera::set_busy_replies(uint32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  // The next n status replies report busy before the real outcome.
  busy_left_ = n;
}

void Camera::fail_command(uint8_t type, uint16_t value, const std::string &text) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty text removes the injected failure for this type and value.
  if (text.empty()) {
    failing_.erase({type, value});
  } else {
    failing_[{type, value}] = text;
  }
}

void Camera::mismatch_next_status() {
  std::lock_guard<std::mutex> g(mu_);
  mismatch_ = true;
}

// Bypasses the read-only check and cuts the value to the size of Value::val.
void Camera::set_param(uint8_t id, const uint8_t *val, uint8_t len) {
  std::lock_guard<std::mutex> g(mu_);
  Value v;
  v.len = std::min<uint8_t>(len, sizeof(v.val));
  std::memcpy(v.val, val, v.len);
  params_[id] = v;
}

Value Camera::param(uint8_t id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto p = params_.find(id);
  return p != params_.end() ? p->second : Value();
}

uint32_t Camera::reg(uint8_t target, uint32_t index) const {
  std::lock_guard<std::mutex> g(mu_);
  auto r = regs_.find({target, index});
  return r != regs_.end() ? r->second : 0;
}

void Camera::set_reg(uint8_t target, uint32_t index, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  regs_[{target, index}] = value;
}

std::vector<uint32_t> Camera::resets() const {
  std::lock_guard<std::mutex> g(mu_);
  return resets_;
}

std::vector<std::pair<uint16_t, uint32_t>> Camera::batches() const {
  std::lock_guard<std::mutex> g(mu_);
  return batches_;
}

uint32_t Camera::start_arg() const {
  std::lock_guard<std::mutex> g(mu_);
  return start_arg_;
}

std::vector<uint8_t> Camera::calib_package() const {
  std::lock_guard<std::mutex> g(mu_);
  return calib_pkg_;
}

void Camera::set_calib_package(std::vector<uint8_t> pkg) {
  std::lock_guard<std::mutex> g(mu_);
  calib_pkg_ = std::move(pkg);
  // The calibration info parameter mirrors the new package's header; a shorter package copies only
  // its own bytes.
  Value info;
  info.len = kCalibHeaderLen;
  std::memcpy(info.val, calib_pkg_.data(), std::min(calib_pkg_.size(), kCalibHeaderLen));
  params_[kParamCalibInfo] = info;
}

DataBlock Camera::data_block(uint8_t type) const {
  std::lock_guard<std::mutex> g(mu_);
  auto b = blocks_.find(type);
  return b != blocks_.end() ? b->second : DataBlock();
}

void Camera::set_data_block(uint8_t type, const DataBlock &blk) {
  std::lock_guard<std::mutex> g(mu_);
  blocks_[type] = blk;
}

void Camera::set_transfer_fault(TransferFault fault) {
  std::lock_guard<std::mutex> g(mu_);
  fault_ = fault;
}

void Camera::set_erase_polls(uint32_t n) {
  std::lock_guard<std::mutex> g(mu_);
  erase_polls_ = n;
}

// Counts the chunks accepted since the last begin record.
uint32_t Camera::chunks_received() const {
  std::lock_guard<std::mutex> g(mu_);
  return xfer_.chunks;
}

}  // namespace veriviri::camsim
