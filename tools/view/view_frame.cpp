// Encoding of the viewer's binary frame message.
#include "view_frame.h"

#include <cstring>

#include "export_writers.h"

namespace veriviri::view {

namespace {

// Rounds n up to a multiple of 4, e.g. 5 -> 8 and 8 -> 8; used for the length of the gray block.
size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

// memcpy writes a value at any offset without needing an aligned store; the bytes go out in the
// host's byte order.
template <typename T>
void put(uint8_t *p, size_t at, T v) {
  std::memcpy(p + at, &v, sizeof(v));
}

template <typename T>
T get(const uint8_t *p, size_t at) {
  T v;
  std::memcpy(&v, p + at, sizeof(v));
  return v;
}

}  // namespace

// Example: a 4 x 3 frame (n = 12) takes 96 + 768 + 24 + 12 = 900 bytes, or 1044 with 144 bytes of
// points.
size_t frame_bytes(uint32_t width, uint32_t height, bool points) {
  const size_t n = size_t(width) * height;
  return kHeaderBytes + kLutBytes + 2 * n + pad4(n) + (points ? 12 * n : 0);
}

void encode_frame(const FrameMeta &m, const uint8_t *lut, const float *dist_m, const uint8_t *gray8,
                  const float *xyz, std::vector<uint8_t> *out) {
  const size_t n = size_t(m.width) * m.height;
  out->resize(frame_bytes(m.width, m.height, xyz != nullptr));
  uint8_t *p = out->data();
  // Zeroing the whole header leaves bytes 72 to 95, which no field uses, at zero.
  std::memset(p, 0, kHeaderBytes);
  put(p, 0, kMagic);
  put(p, 4, uint32_t(kHeaderBytes));
  put(p, 8, m.width);
  put(p, 12, m.height);
  put(p, 16, m.index);
  put(p, 20, m.total);
  put(p, 24, m.fps);
  put(p, 28, m.dropped);
  put(p, 32, m.errors);
  put(p, 36, m.temp_cb);
  put(p, 38, m.temp_ib);
  put(p, 40, m.range_min);
  put(p, 44, m.range_max);
  // The points flag follows `xyz`, so decode_header expects exactly as many bytes as frame_bytes
  // sized here.
  put(p, 48, m.flags | (xyz != nullptr ? kHasPoints : 0u));
  put(p, 52, m.taken);
  put(p, 56, m.send_time);
  put(p, 64, m.ts_sec);
  put(p, 68, m.ts_usec);
  size_t at = kHeaderBytes;
  std::memcpy(p + at, lut, kLutBytes);
  at += kLutBytes;
  for (size_t i = 0; i < n; ++i) put(p, at + 2 * i, tool::metres_to_mm(dist_m[i]));
  at += 2 * n;
  std::memcpy(p + at, gray8, n);
  // Zeroes the padding after the gray bytes, e.g. 3 bytes when n = 5.
  std::memset(p + at + n, 0, pad4(n) - n);
  at += pad4(n);
  if (xyz != nullptr) std::memcpy(p + at, xyz, 12 * n);
}

bool decode_header(const uint8_t *p, size_t size, FrameMeta *m) {
  if (size < kHeaderBytes || get<uint32_t>(p, 0) != kMagic) return false;
  m->width = get<uint32_t>(p, 8);
  m->height = get<uint32_t>(p, 12);
  m->index = get<uint32_t>(p, 16);
  m->total = get<uint32_t>(p, 20);
  m->fps = get<float>(p, 24);
  m->dropped = get<uint32_t>(p, 28);
  m->errors = get<uint32_t>(p, 32);
  m->temp_cb = get<int16_t>(p, 36);
  m->temp_ib = get<int16_t>(p, 38);
  m->range_min = get<float>(p, 40);
  m->range_max = get<float>(p, 44);
  m->flags = get<uint32_t>(p, 48);
  m->taken = get<uint32_t>(p, 52);
  m->send_time = get<double>(p, 56);
  m->ts_sec = get<uint32_t>(p, 64);
  m->ts_usec = get<uint32_t>(p, 68);
  // `*m` is filled in even when this returns false because the body is shorter than the header
  // says.
  return size >= frame_bytes(m->width, m->height, (m->flags & kHasPoints) != 0);
}

}  // namespace veriviri::view
