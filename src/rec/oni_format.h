// Byte-level helpers shared by the recording writer and reader: the container's constants, a
// bounded record builder and a bounded field cursor (byte order from the wire module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/wire.h"

namespace veriviri::oni {

inline constexpr char kFileMagic[4] = {'N', 'I', '1', '0'};
inline constexpr char kRecordMagic[4] = {'N', 'I', 'R', '\0'};
inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kRecordHeaderSize = 28;
inline constexpr size_t kOldRecordHeaderSize = 24;  // version 1.0.0: 32-bit undo position
inline constexpr size_t kSeekEntrySize = 20;

using wire::load_le16;
using wire::load_le32;
using wire::load_le64;
using wire::store_le16;
using wire::store_le32;
using wire::store_le64;

// The 24-byte file header as the writer produces it: version 1.0.1.0, global max timestamp
// with all bits set.
inline void make_file_header(uint8_t *h, uint32_t max_node_id) {
  std::memcpy(h, kFileMagic, 4);
  h[4] = 1;
  h[5] = 0;
  store_le16(h + 6, 1);
  store_le32(h + 8, 0);
  store_le64(h + 12, UINT64_MAX);
  store_le32(h + 20, max_node_id);
}

// Appends to a fixed buffer; once something does not fit, nothing more is written and ok()
// turns false.
class Writer {
 public:
  Writer(uint8_t *buf, size_t cap) : buf_(buf), cap_(cap) {}

  void bytes(const void *p, size_t n) {
    if (!ok_ || n > cap_ - len_) {
      ok_ = false;
      return;
    }
    if (n) std::memcpy(buf_ + len_, p, n);
    len_ += n;
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    store_le32(b, v);
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    store_le64(b, v);
    bytes(b, 8);
  }
  // A string field: 32-bit length with the NUL, the text cut to 255 characters, the NUL.
  void str(const char *s) {
    const size_t n = s ? strnlen(s, 255) : 0;
    u32(static_cast<uint32_t>(n + 1));
    bytes(s ? s : "", n);
    const uint8_t nul = 0;
    bytes(&nul, 1);
  }
  void patch_u32(size_t at, uint32_t v) {
    if (at + 4 <= len_) store_le32(buf_ + at, v);
  }
  bool ok() const { return ok_; }
  size_t size() const { return len_; }
  size_t room() const { return cap_ - len_; }

 private:
  uint8_t *buf_;
  size_t cap_;
  size_t len_ = 0;
  bool ok_ = true;
};

// Reads fields of one record; every read is checked against the record's end.
class Cursor {
 public:
  Cursor(const uint8_t *p, size_t n) : p_(p), n_(n) {}

  bool take(size_t n, const uint8_t **out) {
    if (n > n_ - at_) return false;
    *out = p_ + at_;
    at_ += n;
    return true;
  }
  bool u32(uint32_t *v) {
    const uint8_t *q;
    if (!take(4, &q)) return false;
    *v = load_le32(q);
    return true;
  }
  bool u64(uint64_t *v) {
    const uint8_t *q;
    if (!take(8, &q)) return false;
    *v = load_le64(q);
    return true;
  }
  size_t used() const { return at_; }
  size_t left() const { return n_ - at_; }

 private:
  const uint8_t *p_;
  size_t n_;
  size_t at_ = 0;
};

}  // namespace veriviri::oni
