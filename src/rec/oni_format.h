// Byte-level helpers shared by the recording writer and reader: little-endian loads and
// stores, a bounded record builder and a bounded field cursor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace veriviri::oni {

inline constexpr char kFileMagic[4] = {'N', 'I', '1', '0'};
inline constexpr char kRecordMagic[4] = {'N', 'I', 'R', '\0'};
inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kRecordHeaderSize = 28;
inline constexpr size_t kOldRecordHeaderSize = 24;  // version 1.0.0: 32-bit undo position
inline constexpr size_t kSeekEntrySize = 20;

inline void store_u16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_u32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_u64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t load_u16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t load_u32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_u64(const uint8_t *p) {
  return static_cast<uint64_t>(load_u32(p)) | (static_cast<uint64_t>(load_u32(p + 4)) << 32);
}

// The 24-byte file header as the writer produces it: version 1.0.1.0, global max timestamp
// with all bits set.
inline void make_file_header(uint8_t *h, uint32_t max_node_id) {
  std::memcpy(h, kFileMagic, 4);
  h[4] = 1;
  h[5] = 0;
  store_u16(h + 6, 1);
  store_u32(h + 8, 0);
  store_u64(h + 12, UINT64_MAX);
  store_u32(h + 20, max_node_id);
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
    store_u32(b, v);
    bytes(b, 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    store_u64(b, v);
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
    if (at + 4 <= len_) store_u32(buf_ + at, v);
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
    *v = load_u32(q);
    return true;
  }
  bool u64(uint64_t *v) {
    const uint8_t *q;
    if (!take(8, &q)) return false;
    *v = load_u64(q);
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
