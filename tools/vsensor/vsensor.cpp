// Virtual EPC sensor: scene to raw frame.
#include "vsensor.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "core/wire.h"
#include "vsensor_model.h"

namespace veriviri::vsensor {

// Solves x + amp * sin(omega * x + pha) + ofs = d by Newton steps from d - ofs, the exact answer
// when amp is 0; at most 50 steps, stopping once a step is below 1e-9, and a derivative near zero
// is replaced by 1 to keep steps bounded.
double unwiggle(const vs_model_t &m, double d) {
  double x = d - m.wig_ofs;
  if (m.wig_amp == 0.0f) return x;
  for (int i = 0; i < 50; ++i) {
    const double a = m.wig_omega * x + m.wig_pha;
    const double f = x + m.wig_amp * std::sin(a) + m.wig_ofs - d;
    const double df = 1.0 + m.wig_amp * m.wig_omega * std::cos(a);
    const double step = f / (std::fabs(df) < 1e-3 ? 1.0 : df);
    x -= step;
    if (std::fabs(step) < 1e-9) break;
  }
  return x;
}

// Output pixels map onto whole blocks of the reference; ref 320 x 240 and output 100 x 100 give
// blocks of 3 x 2, so roi_col may reach 20 and roi_row 40. A model without coefficient arrays fits
// any size.
bool model_fits(const vs_model_t &m, uint32_t width, uint32_t height) {
  if (m.scale == nullptr && m.offset_mm == nullptr) return true;
  if (width == 0 || height == 0 || m.ref_w < width || m.ref_h < height) return false;
  const uint64_t bx = m.ref_w / width, by = m.ref_h / height;
  return m.roi_col + bx * width <= m.ref_w && m.roi_row + by * height <= m.ref_h &&
         (m.ref_image_order || m.ref_h % 2 == 0);
}

// Averages the coefficients of the bx x by reference block that covers raw row s and column c; 1
// and 0 without coefficient arrays, false when the model does not fit.
bool coeff_at(const vs_model_t &m, uint32_t width, uint32_t height, uint32_t s, uint32_t c,
              double *scale, double *offset) {
  *scale = 1.0;
  *offset = 0.0;
  if (m.scale == nullptr && m.offset_mm == nullptr) return true;
  if (!model_fits(m, width, height)) return false;
  const uint32_t bx = m.ref_w / width, by = m.ref_h / height;
  double ss = 0.0, so = 0.0;
  // t counts rows in sensor order and is turned into the model's row unless the model is in image
  // order.
  for (uint32_t t = m.roi_row + s * by; t < m.roi_row + (s + 1) * by; ++t) {
    const uint32_t row = m.ref_image_order ? t : vs_image_row(t, m.ref_h);
    for (uint32_t u = m.roi_col + c * bx; u < m.roi_col + (c + 1) * bx; ++u) {
      const size_t i = static_cast<size_t>(row) * m.ref_w + u;
      ss += m.scale != nullptr ? m.scale[i] : 1.0;
      so += m.offset_mm != nullptr ? m.offset_mm[i] : 0.0;
    }
  }
  // n is at least 1 because model_fits requires the reference to be no smaller than the output.
  const double n = static_cast<double>(bx) * by;
  *scale = ss / n;
  *offset = so / n;
  return true;
}

}  // namespace veriviri::vsensor

namespace {

using veriviri::vsensor::coeff_at;

constexpr double kTwoPi = 6.283185307179586;

uint32_t base_layout(uint32_t layout) { return layout & ~VS_LAYOUT_BINNED; }

// Besides IMX layouts, only the four listed base values are accepted, with or without the binned
// flag.
bool known_layout(uint32_t layout) {
  if (veriviri::vsensor::imx_layout(layout)) return true;
  const uint32_t b = base_layout(layout);
  return (layout & ~(VS_LAYOUT_BINNED | 0x1FFu)) == 0 &&
         (b == VS_LAYOUT_2DCS || b == VS_LAYOUT_4DCS || b == VS_LAYOUT_ROWPAIR_1 ||
          b == VS_LAYOUT_ROWPAIR_2);
}

// Rounds and clamps to the 12-bit range: -3 gives 0, 5000 gives 4095.
uint16_t sample(double v) {
  const long r = std::lround(v);
  return static_cast<uint16_t>(r < 0 ? 0 : (r > 4095 ? 4095 : r));
}

// Raw row s of a frame shows this image row.
uint32_t image_row_of(const vs_frame_cfg_t &cfg, uint32_t s, uint32_t height) {
  // Binned frames keep image order; otherwise rows are interleaved from the centre as vs_image_row
  // maps them.
  return (cfg.layout & VS_LAYOUT_BINNED) ? s : vs_image_row(s, height);
}

// With the frame defaults 400 and 300 and the vs_model_init model (cal values 0), the drift is 40
// * 13.78 + 30 * 1.183 = 586.69.
double drift_mm(const vs_frame_cfg_t &cfg, const vs_model_t &m) {
  return (cfg.temp_cb - m.cal_cb) / 10.0 * m.cb_coeff +
         (cfg.temp_ib - m.cal_ib) / 10.0 * m.ib_coeff;
}

// The second check catches a tiny negative value that becomes exactly 32768.0 after adding 32768.
double phase_of(double raw_mm, uint32_t range_mm) {
  double p = std::fmod(raw_mm * 32768.0 / range_mm, 32768.0);
  if (p < 0) p += 32768.0;
  if (p >= 32768.0) p -= 32768.0;
  return p;
}

}  // namespace

extern "C" {

void vs_model_init(vs_model_t *model) {
  std::memset(model, 0, sizeof(*model));
  model->ref_w = 320;
  model->ref_h = 240;
  model->cb_coeff = 13.78f;
  model->ib_coeff = 1.183f;
}

// The IMX reference is 640 x 480 in image order, with zero temperature coefficients, so it adds no
// drift.
void vs_model_init_imx(vs_model_t *model) {
  std::memset(model, 0, sizeof(*model));
  model->ref_w = 640;
  model->ref_h = 480;
  model->ref_image_order = 1;
}

void vs_frame_cfg_init(vs_frame_cfg_t *cfg, uint32_t layout, uint32_t mod_freq_hz) {
  std::memset(cfg, 0, sizeof(*cfg));
  cfg->layout = layout;
  cfg->mod_freq_hz = mod_freq_hz;
  cfg->temp_cb = 400;
  cfg->temp_ib = 300;
}

// Truncated toward zero; 0 for a zero frequency.
uint32_t vs_range_mm(uint32_t mod_freq_hz) {
  if (mod_freq_hz == 0) return 0;
  return static_cast<uint32_t>(1.4989622e11f / static_cast<float>(mod_freq_hz));
}

// Format code per layout; 0 for an unknown layout.
uint16_t vs_default_format(uint32_t layout) {
  if (veriviri::vsensor::imx_layout(layout)) return veriviri::vsensor::imx_default_format(layout);
  switch (base_layout(layout)) {
    case VS_LAYOUT_2DCS:
    case VS_LAYOUT_4DCS:
      return 2;
    case VS_LAYOUT_ROWPAIR_1:
      return 4;
    case VS_LAYOUT_ROWPAIR_2:
      return 1;
    default:
      return 0;
  }
}

// Two bytes per sample: ROWPAIR_1 has one plane, ROWPAIR_2 two, and 2DCS and 4DCS four, so 320 x
// 240 in 4DCS takes 614400 bytes; 0 for an unknown layout.
size_t vs_frame_bytes(uint32_t layout, uint32_t width, uint32_t height) {
  if (!known_layout(layout)) return 0;
  if (veriviri::vsensor::imx_layout(layout)) {
    return veriviri::vsensor::imx_frame_bytes(layout, width, height);
  }
  const size_t plane = static_cast<size_t>(width) * height * 2;
  switch (base_layout(layout)) {
    case VS_LAYOUT_ROWPAIR_1:
      return plane;
    case VS_LAYOUT_ROWPAIR_2:
      return 2 * plane;
    default:
      return 4 * plane;
  }
}

// Even sensor rows go upward from the centre and odd rows downward; with height 4, sensor rows 0,
// 1, 2, 3 show image rows 1, 2, 0, 3.
uint32_t vs_image_row(uint32_t sensor_row, uint32_t height) {
  const uint32_t half = height / 2;
  return (sensor_row % 2 == 0) ? half - 1 - sensor_row / 2 : half + (sensor_row - 1) / 2;
}

// Inverse of vs_image_row: with height 4, image row 0 comes from sensor row 2.
uint32_t vs_sensor_row(uint32_t image_row, uint32_t height) {
  const uint32_t half = height / 2;
  return image_row < half ? 2 * (half - 1 - image_row) : 2 * (image_row - half) + 1;
}

void vs_header_pack(uint8_t hdr[VS_RAW_HEADER_SIZE], uint32_t frame_bytes, uint16_t index,
                    uint16_t format, uint16_t width, uint16_t height, int16_t temp_cb,
                    int16_t temp_ib, uint8_t hour, uint8_t minute, uint8_t second, uint32_t usec) {
  veriviri::wire::RawHeader h;
  h.size = frame_bytes;
  h.index = index;
  h.format = format;
  h.width = width;
  h.height = height;
  h.temp_cb = temp_cb;
  h.temp_ib = temp_ib;
  h.time_word = veriviri::wire::make_time_word(hour, minute, second, usec);
  veriviri::wire::encode_raw_header(h, hdr);
}

// Phase in [0, 32768) of image pixel (x, y), or -1.0 on invalid input, an odd height, a model that
// does not fit or a zero scale.
double vs_pixel_phase(const vs_frame_cfg_t *cfg, const vs_scene_t *scene, const vs_model_t *model,
                      uint32_t x, uint32_t y) {
  vs_model_t identity;
  if (model == nullptr) {
    vs_model_init(&identity);
    model = &identity;
  }
  if (cfg == nullptr || scene == nullptr || scene->distance_mm == nullptr || x >= scene->width ||
      y >= scene->height || cfg->mod_freq_hz == 0 || scene->height % 2 != 0) {
    return -1.0;
  }
  if (veriviri::vsensor::imx_layout(cfg->layout)) {
    if (!veriviri::vsensor::model_fits(*model, scene->width, scene->height)) return -1.0;
    return veriviri::vsensor::imx_pixel_phase(*model, *scene, cfg->mod_freq_hz, x, y);
  }
  // The coefficients are looked up by raw row, so the image row is turned back into a sensor row
  // unless the frame is binned.
  const uint32_t s = (cfg->layout & VS_LAYOUT_BINNED) ? y : vs_sensor_row(y, scene->height);
  double sc, of;
  if (!coeff_at(*model, scene->width, scene->height, s, x, &sc, &of) || sc == 0.0) return -1.0;
  const double d = scene->distance_mm[static_cast<size_t>(y) * scene->width + x];
  const double xc = veriviri::vsensor::unwiggle(*model, d);
  const double raw = (xc - of) / sc + drift_mm(*cfg, *model);
  return phase_of(raw, vs_range_mm(cfg->mod_freq_hz));
}

// Writes the samples row by row in raw order, then the header if hdr is given; returns the payload
// size, or -1 on invalid input or a zero scale.
long vs_make_frame(const vs_frame_cfg_t *cfg, const vs_scene_t *scene, const vs_model_t *model,
                   uint8_t *hdr, void *payload, size_t payload_bytes) {
  vs_model_t identity;
  if (model == nullptr) {
    vs_model_init(&identity);
    model = &identity;
  }
  if (cfg == nullptr || scene == nullptr || payload == nullptr || !known_layout(cfg->layout) ||
      scene->distance_mm == nullptr || scene->amplitude == nullptr || scene->width == 0 ||
      scene->height == 0 || scene->height % 2 != 0 || scene->width > 0xFFFF ||
      scene->height > 0xFFFF || cfg->mod_freq_hz == 0 ||
      !veriviri::vsensor::model_fits(*model, scene->width, scene->height)) {
    return -1;
  }
  const uint32_t w = scene->width, h = scene->height;
  const size_t bytes = vs_frame_bytes(cfg->layout, w, h);
  if (bytes == 0 || bytes > payload_bytes || bytes > 0xFFFFFFFFu) return -1;
  if (veriviri::vsensor::imx_layout(cfg->layout)) {
    if (veriviri::vsensor::imx_make_frame(*cfg, *scene, *model, static_cast<uint8_t *>(payload)) <
        0) {
      return -1;
    }
  } else {
    const uint32_t layout = base_layout(cfg->layout);
    const bool binned = (cfg->layout & VS_LAYOUT_BINNED) != 0;
    // A background of 0 means 2048.
    const double bg = cfg->background != 0 ? cfg->background : 2048.0;
    const uint32_t range = vs_range_mm(cfg->mod_freq_hz);
    const double drift = drift_mm(*cfg, *model);
    const size_t plane = static_cast<size_t>(w) * h;
    auto *out = static_cast<uint16_t *>(payload);
    // Binned 4DCS samples are shifted left by 4 bits, so 4095 is written as 65520.
    const int shift = (binned && layout == VS_LAYOUT_4DCS) ? 4 : 0;

    for (uint32_t s = 0; s < h; ++s) {
      const uint32_t y = image_row_of(*cfg, s, h);
      // Rows 0-1 carry the cosine sample, rows 2-3 the sine, and so on in pairs.
      const bool even_pair = (s / 2) % 2 == 0;
      for (uint32_t c = 0; c < w; ++c) {
        const size_t src = static_cast<size_t>(y) * w + c;
        const size_t dst = static_cast<size_t>(s) * w + c;
        double sc, of;
        // The result can be ignored here because model_fits was checked above.
        coeff_at(*model, w, h, s, c, &sc, &of);
        if (sc == 0.0) return -1;
        const double xc = veriviri::vsensor::unwiggle(*model, scene->distance_mm[src]);
        const double theta = phase_of((xc - of) / sc + drift, range) * kTwoPi / 32768.0;
        const double a = scene->amplitude[src];
        const double cs = std::cos(theta), sn = std::sin(theta);
        const uint8_t state = scene->pixel_state != nullptr ? scene->pixel_state[src] : VS_PIX_OK;
        uint16_t v[4];
        switch (layout) {
          case VS_LAYOUT_4DCS:
            v[0] = sample(bg + a * cs);
            v[1] = sample(bg + a * sn);
            v[2] = sample(bg - a * cs);
            v[3] = sample(bg - a * sn);
            break;
          case VS_LAYOUT_2DCS:
            // 2DCS ignores the background, using 2048 and twice the amplitude.
            v[0] = sample(2048.0 + 2 * a * cs);
            v[1] = sample(2048.0 + 2 * a * sn);
            v[2] = sample(2048.0 - 2 * a * cs);
            v[3] = sample(2048.0 - 2 * a * sn);
            break;
          case VS_LAYOUT_ROWPAIR_1:
            v[0] = sample(2048.0 + 2 * a * (even_pair ? cs : sn));
            break;
          default:  // VS_LAYOUT_ROWPAIR_2
            v[0] = sample(bg + a * (even_pair ? cs : sn));
            v[1] = sample(bg - a * (even_pair ? cs : sn));
            break;
        }
        // This gives 4, 4, 1 or 2 planes, so only the v entries set by the layout's case are
        // written.
        const size_t planes = bytes / (plane * 2);
        for (size_t k = 0; k < planes; ++k) {
          uint16_t x = v[k];
          // Saturated and dead pixels override the computed value before the shift.
          if (state == VS_PIX_SATURATED) x = 4095;
          if (state == VS_PIX_DEAD) x = 0;
          out[k * plane + dst] = static_cast<uint16_t>(x << shift);
        }
      }
    }
  }
  if (hdr != nullptr) {
    // A format of 0 takes the layout's default; header_size_zero writes 0 for width and height.
    const uint16_t format = cfg->format != 0 ? cfg->format : vs_default_format(cfg->layout);
    const uint16_t hw = cfg->header_size_zero ? 0 : static_cast<uint16_t>(w);
    const uint16_t hh = cfg->header_size_zero ? 0 : static_cast<uint16_t>(h);
    vs_header_pack(hdr, static_cast<uint32_t>(bytes), cfg->frame_index, format, hw, hh,
                   cfg->temp_cb, cfg->temp_ib, cfg->hour, cfg->minute, cfg->second, cfg->usec);
  }
  return static_cast<long>(bytes);
}

}  // extern "C"
