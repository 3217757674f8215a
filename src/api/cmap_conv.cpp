// Colour image converters: distance images painted with the shared colour map, gray images
// scaled to 8 bits with an automatic brightness.
#include "core/numeric.h"
#include "api/cmap_conv.h"

#include <algorithm>
#include <cstring>

#include "core/lifecycle.h"
#include "veriviri/cmap.h"
#include "veriviri/frame.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "format 1 stores colours as little-endian words; add byte swapping for this target"
#endif

namespace veriviri::cmap_conv {
namespace {

int32_t trunc_i32(float v) {
  const int64_t t = trunc_i64(v);
  return static_cast<int32_t>(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX));
}

// ---- distance images ------------------------------------------------------------------

const uint32_t kNoPalette[1] = {0};

// The colour lookup of qz_cmap_get_color over a copy of the map taken once per image, so the
// per-pixel work inlines and one image is painted with one range.
class Painter {
 public:
  explicit Painter(const qz_cmap_t &m)
      : palette_(m.palette != nullptr && m.count > 0 ? m.palette : kNoPalette),
        count_(m.palette != nullptr && m.count > 0 ? m.count : 0),
        min_(m.range_min),
        max_(m.range_max),
        scale_(m.color_scale),
        limit_(static_cast<float>(count_)),
        last_(count_ > 0 ? count_ - 1 : 0) {}

  // Written without branches on the value (selects instead), since depth images mix
  // in-range pixels, out-of-range pixels and marker codes unpredictably.
  uint32_t color(int32_t v) const {
    const bool in = count_ > 0 && v > min_ && v <= max_;
    // pos >= N takes palette[0]; clamping first keeps the conversion in range.
    float pos = static_cast<float>(static_cast<int64_t>(v) - min_) * scale_;
    pos = pos < 0.0f ? 0.0f : pos;
    pos = pos < limit_ ? pos : limit_;
    int32_t k = count_ - static_cast<int32_t>(pos);
    k = k < last_ ? k : last_;
    k = k > 0 ? k : 0;
    uint32_t c = in ? palette_[k] : 0u;
    c = v == QZ_CMAP_CODE_REJECTED ? 0u : c;
    c = v == QZ_CMAP_CODE_MARKED ? 0x8000FFu : c;
    c = v == QZ_CMAP_CODE_INVALID ? 0xFF0EA9u : c;
    return c;
  }

 private:
  const uint32_t *palette_;
  int32_t count_;
  int32_t min_;
  int32_t max_;
  float scale_;
  float limit_;
  int32_t last_;
};

int bytes_per_pixel(int format) {
  switch (format) {
    case 0:
    case 2:
      return 3;
    case 1:
      return 4;
    default:
      return 0;
  }
}

// Paints n pixels whose millimetre value is value(i) in the layout of `format`.
template <typename Value>
void paint(uint8_t *dst, int n, int format, const Painter &p, Value value) {
  switch (format) {
    case 0:
      for (int i = 0; i < n; ++i, dst += 3) {
        const uint32_t c = p.color(value(i));
        dst[0] = static_cast<uint8_t>(c);
        dst[1] = static_cast<uint8_t>(c >> 8);
        dst[2] = static_cast<uint8_t>(c >> 16);
      }
      break;
    case 1:
      for (int i = 0; i < n; ++i, dst += 4) {
        const uint32_t c = p.color(value(i));
        std::memcpy(dst, &c, 4);  // little-endian host: C0, C1, C2, 0
      }
      break;
    default:
      for (int i = 0; i < n; ++i, dst += 3) {
        const uint32_t c = p.color(value(i));
        dst[0] = static_cast<uint8_t>(c >> 16);
        dst[1] = static_cast<uint8_t>(c >> 8);
        dst[2] = static_cast<uint8_t>(c);
      }
      break;
  }
}

// Sets the shared map's range, then paints min(src_len, dst_len / bytes per pixel) pixels.
template <typename Value>
int paint_distance(uint8_t *dst, int dst_len, int src_len, const void *src, int format,
                   int32_t a, int32_t b, Value value) {
  qz_cmap_t *shared = veriviri::shared_cmap();
  qz_cmap_set_range(shared, a, b);
  const int bpp = bytes_per_pixel(format);
  if (bpp == 0) return 0;
  const int n = std::min(src_len, dst_len / bpp);
  if (n <= 0) return n;
  if (dst == nullptr || src == nullptr) return 0;
  paint(dst, n, format, Painter(*shared), value);
  return n;
}

// ---- gray images ----------------------------------------------------------------------

// Number of output pixels: what both buffers hold. src_len <= 0 comes back unchanged.
int gray_count(int src_len, int dst_len, int bytes_per_pixel, const void *dst, const void *src) {
  if (src_len <= 0) return src_len;
  if (dst == nullptr || src == nullptr || dst_len <= 0) return 0;
  return std::min(src_len, dst_len / bytes_per_pixel);
}

// Valid pixels are below 32768; their sum is accumulated in single precision in pixel order
// (the order fixes the rounding of large sums).
struct GraySum {
  float sum = 0.0f;
  int64_t count = 0;
};

GraySum sum_u16(const uint16_t *src, int len) {
  GraySum s;
  for (int i = 0; i < len; ++i) {
    if (src[i] < 32768) {
      s.sum += static_cast<float>(src[i]);
      ++s.count;
    }
  }
  return s;
}

// `truncate`: add each valid value truncated to an integer, else as it is.
GraySum sum_f32(const float *src, int len, bool truncate) {
  GraySum s;
  for (int i = 0; i < len; ++i) {
    if (src[i] < 32768.0f) {
      s.sum += truncate ? static_cast<float>(trunc_i64(src[i])) : src[i];
      ++s.count;
    }
  }
  return s;
}

template <typename Out, typename Store>
void quantise_u16(const uint16_t *src, Out *dst, int n, int64_t d, Store store) {
  const Divider div(d);
  for (int i = 0; i < n; ++i) {
    const uint32_t q = div.div(uint32_t{src[i]} << 7);
    dst[i] = store(static_cast<uint8_t>(q > 255 ? 255 : q));
  }
}

template <typename Out, typename Store>
void quantise_f32(const float *src, Out *dst, int n, int64_t d, Store store) {
  const Divider div(d);
  for (int i = 0; i < n; ++i) {
    const int64_t t = trunc_i64(src[i]);
    uint8_t g;
    if (t >= 0 && t < 65536) {
      const uint32_t q = div.div(static_cast<uint32_t>(t) << 7);
      g = static_cast<uint8_t>(q > 255 ? 255 : q);
    } else {
      g = gray_level_ref(t, d);
    }
    dst[i] = store(g);
  }
}

uint8_t as_ir(uint8_t g) { return g; }
uint32_t as_rgb32(uint8_t g) { return uint32_t{g} * 0x010101u; }

}  // namespace

int64_t gray_divisor_model(float sum, int64_t c, int64_t o) {
  if (c <= 0) return 1;
  const float mean = sum / static_cast<float>(c);
  if (trunc_i64(mean) <= o) return 1;
  // The mean's integer part exceeds o, yet with a negative mean the difference can still
  // truncate to 0; dividing by it would trap.
  return std::max<int64_t>(1, trunc_i64(mean - static_cast<float>(o)));
}

int64_t gray_divisor_f32_rgb32(float sum, int64_t c, int64_t o) {
  const float mean = sum / static_cast<float>(c);
  if (static_cast<float>(o) >= mean) return 1;
  return std::max<int64_t>(1, trunc_i64(mean - static_cast<float>(o)));
}

}  // namespace veriviri::cmap_conv

using namespace veriviri::cmap_conv;

int tovix_cmap_dist_u16_to_RGB(uint8_t *dst, int dst_len, const uint16_t *src, int src_len,
                               int format, uint16_t range_min, uint16_t range_max) {
  return paint_distance(dst, dst_len, src_len, src, format, range_min, range_max,
                        [src](int i) { return static_cast<int32_t>(src[i]); });
}

int tovix_cmap_dist_f32_to_RGB(uint8_t *dst, int dst_len, const float *src, int src_len,
                               int format, float range_min, float range_max) {
  return paint_distance(dst, dst_len, src_len, src, format, trunc_i32(1000.0f * range_min),
                        trunc_i32(1000.0f * range_max),
                        [src](int i) { return trunc_i32(1000.0f * src[i]); });
}

// The brightness offset o = brightness - 640 is taken in 64 bits so that no brightness
// overflows it.

int tovix_cmap_gray_u16_to_IR(uint8_t *dst, int dst_len, const uint16_t *src, int src_len,
                              int brightness) {
  const int n = gray_count(src_len, dst_len, 1, dst, src);
  if (n <= 0) return n;
  const GraySum s = sum_u16(src, src_len);
  quantise_u16(src, dst, n, gray_divisor_model(s.sum, s.count, int64_t{brightness} - 640), as_ir);
  return n;
}

int tovix_cmap_gray_u16_to_RGB32(uint32_t *dst, int dst_len, const uint16_t *src, int src_len,
                                 int brightness) {
  const int n = gray_count(src_len, dst_len, 4, dst, src);
  if (n <= 0) return n;
  const GraySum s = sum_u16(src, src_len);
  quantise_u16(src, dst, n, gray_divisor_model(s.sum, s.count, int64_t{brightness} - 640),
               as_rgb32);
  return n;
}

int tovix_cmap_gray_f32_to_IR(uint8_t *dst, int dst_len, const float *src, int src_len,
                              int brightness) {
  const int n = gray_count(src_len, dst_len, 1, dst, src);
  if (n <= 0) return n;
  const GraySum s = sum_f32(src, src_len, true);
  quantise_f32(src, dst, n, gray_divisor_model(s.sum, s.count, int64_t{brightness} - 640), as_ir);
  return n;
}

int tovix_cmap_gray_f32_to_RGB32(uint32_t *dst, int dst_len, const float *src, int src_len,
                                 int brightness) {
  const int n = gray_count(src_len, dst_len, 4, dst, src);
  if (n <= 0) return n;
  const GraySum s = sum_f32(src, src_len, false);
  if (s.count == 0) {
    std::fill(dst, dst + n, 0u);
    return n;
  }
  quantise_f32(src, dst, n, gray_divisor_f32_rgb32(s.sum, s.count, int64_t{brightness} - 640),
               as_rgb32);
  return n;
}
