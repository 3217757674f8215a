// Virtual IMX sensor: scene to raw frames of every IMX layout.
#include <cmath>
#include <cstring>

#include "vsensor.h"
#include "vsensor_model.h"

namespace veriviri::vsensor {

namespace {

// Full turn in radians; the phase-to-angle step below turns 32768 phase units into 2 pi.
constexpr double kTwoPi = 6.283185307179586;

// Rounds half away from zero (lround), then clamps to [lo, hi], so each layout's sample range is
// kept: e.g. 2047.6 becomes 2047 for the 12-bit limit.
int32_t clip(double v, int32_t lo, int32_t hi) {
  const long r = std::lround(v);
  return static_cast<int32_t>(r < lo ? lo : (r > hi ? hi : r));
}

// A 12-bit sample as the camera sends it: upper 12 bits of a big-endian word.
void put_sample(uint8_t *plane, size_t i, int32_t v) {
  // Works for negative samples too: the two's-complement low 12 bits land in the upper 12 bits,
  // e.g. -1 gives 0xFFF0, stored as bytes FF F0 (high byte first).
  const uint16_t w = static_cast<uint16_t>(static_cast<uint32_t>(v) << 4);
  plane[2 * i] = static_cast<uint8_t>(w >> 8);
  plane[2 * i + 1] = static_cast<uint8_t>(w);
}

// Host byte order, unlike put_sample; the IQ16 and DUAL16 planes use it.
void put_word(uint8_t *plane, size_t i, int32_t v) {
  const int16_t w = static_cast<int16_t>(v);
  std::memcpy(plane + 2 * i, &w, 2);
}

// Value i of a packed 12-bit plane (four values per three little-endian 16-bit words).
void put_packed(uint8_t *plane, size_t i, int32_t v) {
  // Reads the 6-byte group as one 48-bit little-endian value and replaces only value i's 12-bit
  // field, so the group's other three values survive. For i = 5 the group starts at byte 6 and the
  // field is bits 12 ... 23.
  uint8_t *g = plane + (i / 4) * 6;
  uint64_t bits = 0;
  for (int b = 5; b >= 0; --b) bits = bits << 8 | g[b];
  const unsigned sh = 12 * (i % 4);
  bits = (bits & ~(uint64_t(0xFFF) << sh)) | (uint64_t(uint32_t(v) & 0xFFF) << sh);
  for (int b = 0; b < 6; ++b) g[b] = static_cast<uint8_t>(bits >> (8 * b));
}

double phase_at(const vs_model_t &m, uint32_t w, uint32_t h, uint32_t x, uint32_t y, double d,
                uint32_t freq) {
  double sc, of;
  // Row y and column x go to coeff_at as (s, c), so IMX pixels are looked up in image order. A
  // frame that does not fit the model, or a zero scale, which would divide by zero, yields -1.
  if (!coeff_at(m, w, h, y, x, &sc, &of) || sc == 0.0) return -1.0;
  const double raw = (unwiggle(m, d) - of) / sc;
  // No temperature drift, unlike the EPC path. fmod keeps the sign of raw, so a negative distance
  // gives a negative remainder that the next line wraps; raw = range / 4 gives 8192.
  double p = std::fmod(raw * 32768.0 / vs_range_mm(freq), 32768.0);
  if (p < 0) p += 32768.0;
  // A tiny negative p plus 32768 can round to exactly 32768, which must wrap to 0 to keep 0 <= p <
  // 32768.
  if (p >= 32768.0) p -= 32768.0;
  return p;
}

}  // namespace

bool imx_layout(uint32_t layout) {
  switch (layout) {
    case VS_LAYOUT_IMX_4DCS:
    case VS_LAYOUT_IMX_IQ16:
    case VS_LAYOUT_IMX_DUAL16_A:
    case VS_LAYOUT_IMX_DUAL16_B:
    case VS_LAYOUT_IMX_HDR:
    case VS_LAYOUT_IMX_IQ12:
    case VS_LAYOUT_IMX_DUAL12_A:
    case VS_LAYOUT_IMX_DUAL12_B:
      return true;
    default:
      return false;
  }
}

uint16_t imx_default_format(uint32_t layout) {
  switch (layout) {
    case VS_LAYOUT_IMX_4DCS:
      return 2;
    case VS_LAYOUT_IMX_IQ16:
      return 13;
    case VS_LAYOUT_IMX_DUAL16_A:
      return 0x8E;
    case VS_LAYOUT_IMX_DUAL16_B:
      return 0x0E;
    case VS_LAYOUT_IMX_HDR:
      return 15;
    case VS_LAYOUT_IMX_IQ12:
      return 16;
    case VS_LAYOUT_IMX_DUAL12_A:
      return 0x91;
    case VS_LAYOUT_IMX_DUAL12_B:
      return 0x11;
    default:
      return 0;
  }
}

size_t imx_frame_bytes(uint32_t layout, uint32_t width, uint32_t height) {
  const size_t n = static_cast<size_t>(width) * height;
  switch (layout) {
    case VS_LAYOUT_IMX_4DCS:
    case VS_LAYOUT_IMX_DUAL16_A:
    case VS_LAYOUT_IMX_DUAL16_B:
      return 8 * n;
    case VS_LAYOUT_IMX_HDR:
      return 16 * n;
    case VS_LAYOUT_IMX_IQ16:
      return 4 * n;
    case VS_LAYOUT_IMX_IQ12:
      // Packed planes hold four 12-bit values per 6 bytes, so the pixel count must be divisible by
      // 4; 0 otherwise, which the caller reports as unknown.
      return n % 4 == 0 ? 3 * n : 0;
    case VS_LAYOUT_IMX_DUAL12_A:
    case VS_LAYOUT_IMX_DUAL12_B:
      return n % 4 == 0 ? 6 * n : 0;
    default:
      return 0;
  }
}

double imx_pixel_phase(const vs_model_t &m, const vs_scene_t &scene, uint32_t freq, uint32_t x,
                       uint32_t y) {
  // No bounds check: x and y must lie inside the scene.
  const double d = scene.distance_mm[static_cast<size_t>(y) * scene.width + x];
  return phase_at(m, scene.width, scene.height, x, y, d, freq);
}

long imx_make_frame(const vs_frame_cfg_t &cfg, const vs_scene_t &scene, const vs_model_t &m,
                    uint8_t *out) {
  const uint32_t w = scene.width, h = scene.height;
  const size_t n = static_cast<size_t>(w) * h;
  const uint32_t layout = cfg.layout;
  const bool dual = layout == VS_LAYOUT_IMX_DUAL16_A || layout == VS_LAYOUT_IMX_DUAL16_B ||
                    layout == VS_LAYOUT_IMX_DUAL12_A || layout == VS_LAYOUT_IMX_DUAL12_B;
  // Dual layouts need the low frequency; without it the frame is refused.
  if (dual && cfg.mod_freq2_hz == 0) return -1;
  // Byte size of one plane: plane for 16-bit words (2 bytes per pixel), packed for 12-bit values
  // (1.5 bytes per pixel, e.g. 6 bytes for 4 pixels).
  const size_t plane = 2 * n, packed = 3 * n / 2;
  std::memset(out, 0, imx_frame_bytes(layout, w, h));
  const double gain2 = cfg.hdr_gain != 0.0f ? cfg.hdr_gain : 0.5;
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const double d = scene.distance_mm[i];
      const double a = scene.amplitude[i];
      const double ph = phase_at(m, w, h, x, y, d, cfg.mod_freq_hz);
      // Returns midway, leaving earlier pixels written and the rest zero.
      if (ph < 0) return -1;
      const double t = ph * kTwoPi / 32768.0, sn = std::sin(t), cs = std::cos(t);
      switch (layout) {
        case VS_LAYOUT_IMX_4DCS:
        case VS_LAYOUT_IMX_HDR: {
          const int sets = layout == VS_LAYOUT_IMX_HDR ? 2 : 1;
          for (int s = 0; s < sets; ++s) {
            const double as = s == 0 ? a : a * gain2;
            // The second HDR set starts after the first set's four planes.
            uint8_t *base = out + 4 * plane * s;
            put_sample(base, i, clip(as * cs, -2048, 2047));
            put_sample(base + plane, i, clip(-as * cs, -2048, 2047));
            put_sample(base + 2 * plane, i, clip(as * sn, -2048, 2047));
            put_sample(base + 3 * plane, i, clip(-as * sn, -2048, 2047));
          }
          break;
        }
        case VS_LAYOUT_IMX_IQ16:
          // Written as I = -2A cos, so the decoder's atan2(Q, I) + pi returns theta.
          put_word(out, i, clip(-2 * a * cs, -32768, 32767));
          put_word(out + plane, i, clip(-2 * a * sn, -32768, 32767));
          break;
        case VS_LAYOUT_IMX_IQ12:
          put_packed(out, i, clip(-2 * a * cs, -2048, 2047));
          put_packed(out + packed, i, clip(-2 * a * sn, -2048, 2047));
          break;
        default: {  // dual frequency
          const double pl = phase_at(m, w, h, x, y, d, cfg.mod_freq2_hz);
          const double tl = pl * kTwoPi / 32768.0;
          const bool words = layout == VS_LAYOUT_IMX_DUAL16_A || layout == VS_LAYOUT_IMX_DUAL16_B;
          const bool high_first =
              layout == VS_LAYOUT_IMX_DUAL16_A || layout == VS_LAYOUT_IMX_DUAL12_A;
          const size_t pb = words ? plane : packed;
          uint8_t *hi = high_first ? out : out + 2 * pb;
          uint8_t *lo = high_first ? out + 2 * pb : out;
          const int32_t lim = words ? 32767 : 2047;
          // Both writers share one signature, so one pointer serves both dual variants.
          auto put = words ? put_word : put_packed;
          // Each frequency's pair is stored Q first, then I.
          put(hi, i, clip(-2 * a * sn, -lim - 1, lim));
          put(hi + pb, i, clip(-2 * a * cs, -lim - 1, lim));
          put(lo, i, clip(-2 * a * std::sin(tl), -lim - 1, lim));
          put(lo + pb, i, clip(-2 * a * std::cos(tl), -lim - 1, lim));
          break;
        }
      }
    }
  }
  return static_cast<long>(imx_frame_bytes(layout, w, h));
}

}  // namespace veriviri::vsensor
