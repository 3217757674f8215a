// Decoder of the "16zT" depth codec: a table of the distinct 16-bit values of the frame, a
// start index into it, then byte codes that move the index and emit table values.
//
// Input: u16 count T, T u16 table values, u16 start index, code bytes to the end. The first
// output value is table[start]. Each code byte b:
//   0x00-0xDF  two 4-bit steps: high nibble h moves the index by 6 - h and emits; the low
//              nibble l does the same, except 0xD (no second value) and 0xF (an escape).
//   0xE0-0xFE  emits 2 * (b - 0xE0) copies of the current value.
//   0xFF       an escape.
// Escape: byte e >= 0x80 moves the index by 192 - e; otherwise e and the next byte form a new
// absolute index (big-endian). Then the value is emitted. Index arithmetic wraps at 16 bits.
#include <cstring>

#include "rec/oni.h"
#include "rec/oni_format.h"

namespace veriviri {

namespace {

class Decoder {
 public:
  Decoder(const uint8_t *table, uint16_t count, uint8_t *out, size_t cap)
      : table_(table), count_(count), out_(out), cap_(cap) {}

  bool emit(uint16_t idx) {
    if (idx >= count_ || n_ >= cap_) return false;
    std::memcpy(out_ + 2 * n_, table_ + 2 * static_cast<size_t>(idx), 2);
    ++n_;
    return true;
  }

  bool repeat(uint16_t idx, size_t times) {
    if (idx >= count_ || times > cap_ - n_) return false;
    uint8_t v[2];
    std::memcpy(v, table_ + 2 * static_cast<size_t>(idx), 2);
    uint8_t *o = out_ + 2 * n_;
    for (size_t k = 0; k < times; ++k, o += 2) std::memcpy(o, v, 2);
    n_ += times;
    return true;
  }

  size_t count() const { return n_; }

 private:
  const uint8_t *table_;
  uint16_t count_;
  uint8_t *out_;
  size_t cap_;
  size_t n_ = 0;
};

}  // namespace

bool oni_16zt_decode(const uint8_t *src, size_t src_len, void *dst, size_t *size) {
  using veriviri::oni::load_le16;
  if (!src || !dst || !size || src_len < 2) return false;
  const uint8_t *p = src;
  const uint8_t *const end = src + src_len;
  const uint16_t table_count = load_le16(p);
  p += 2;
  if (static_cast<size_t>(end - p) < 2 * static_cast<size_t>(table_count) + 2) return false;
  const uint8_t *table = p;
  p += 2 * static_cast<size_t>(table_count);
  uint16_t i = load_le16(p);
  p += 2;

  Decoder d(table, table_count, static_cast<uint8_t *>(dst), *size / 2);
  if (!d.emit(i)) return false;

  auto escape = [&]() -> bool {
    if (p >= end) return false;
    const uint8_t e = *p++;
    if (e >= 0x80) {
      i = static_cast<uint16_t>(i + 192 - e);
    } else {
      if (p >= end) return false;
      i = static_cast<uint16_t>((e << 8) | *p++);
    }
    return d.emit(i);
  };

  while (p < end) {
    const uint8_t b = *p++;
    if (b < 0xE0) {
      i = static_cast<uint16_t>(i + 6 - (b >> 4));
      if (!d.emit(i)) return false;
      const uint8_t l = b & 0x0F;
      if (l == 0x0D) continue;
      if (l == 0x0F) {
        if (!escape()) return false;
      } else {
        i = static_cast<uint16_t>(i + 6 - l);
        if (!d.emit(i)) return false;
      }
    } else if (b == 0xFF) {
      if (!escape()) return false;
    } else {
      if (!d.repeat(i, 2 * static_cast<size_t>(b - 0xE0))) return false;
    }
  }
  *size = 2 * d.count();
  return true;
}

}  // namespace veriviri
