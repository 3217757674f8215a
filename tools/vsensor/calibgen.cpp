// Calibration generator: parameter files with EPC blocks made from a known camera model.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/wire.h"
#include "drv/param_file.h"
#include "veriviri/calib.h"
#include "vsensor.h"
#include "vsensor_model.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kImageHeader = 20;  // per reference image; bytes 13-15 are Ns, Nf, Nc
constexpr size_t kType3Fixed = 48;   // scale_um, offset_mm, 4 floats, 24 unused bytes
constexpr uint32_t kDefaultPhaseScale = 30000;

using veriviri::wire::store_le16;
using veriviri::wire::store_le32;
// Writes the float's bit pattern as a little-endian 32-bit word; memcpy copies the bits without
// converting the value.
void putf(uint8_t *p, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  store_le32(p, v);
}

// Step counts of reference image j: three bytes read from b.steps at offset 3 * j when steps are
// given, otherwise only the third axis moves, by j steps, so image 2 gives {0, 0, 2}.
void steps_of(const vs_calib_block_t &b, uint32_t j, uint8_t n[3]) {
  if (b.steps != nullptr) {
    std::memcpy(n, b.steps + 3 * j, 3);
  } else {
    n[0] = 0;
    n[1] = 0;
    n[2] = static_cast<uint8_t>(j);
  }
}

// The 37-byte chip driver header.
void driver_header(const vs_calib_block_t &b, const vs_model_t &m, uint8_t *h) {
  // Bytes not written below, such as 4-7, 12-15 and 21-24, stay zero.
  std::memset(h, 0, veriviri::kParamDrvHdrSize);
  store_le32(h, b.freq_hz);
  putf(h + 8, b.box_len_cm);
  store_le16(h + 16, static_cast<uint16_t>(m.cal_cb));
  store_le16(h + 18, static_cast<uint16_t>(m.cal_ib));
  h[20] = b.num_dist;
  // With header_size_zero the reference width and height fields are written as 0 instead of the
  // model's size.
  store_le32(h + 25, b.header_size_zero ? 0 : m.ref_w);
  store_le32(h + 29, b.header_size_zero ? 0 : m.ref_h);
  store_le32(h + 33, b.phase_scale);
}

// Model values of the reference in its stored (sensor) order.
void ref_coeffs(const vs_model_t &m, std::vector<double> *scale, std::vector<double> *offset) {
  const size_t n = static_cast<size_t>(m.ref_w) * m.ref_h;
  scale->assign(n, 1.0);
  offset->assign(n, 0.0);
  for (uint32_t t = 0; t < m.ref_h; ++t) {
    // Stored row t takes model row vs_image_row(t) unless the model is already in image order;
    // with ref_h 240, stored row 0 takes model row 119 and stored row 1 takes row 120.
    const uint32_t row = m.ref_image_order ? t : vs_image_row(t, m.ref_h);
    for (uint32_t c = 0; c < m.ref_w; ++c) {
      const size_t src = static_cast<size_t>(row) * m.ref_w + c;
      const size_t dst = static_cast<size_t>(t) * m.ref_w + c;
      // A null coefficient array leaves the defaults assigned above: scale 1.0, offset 0.0.
      if (m.scale != nullptr) (*scale)[dst] = m.scale[src];
      if (m.offset_mm != nullptr) (*offset)[dst] = m.offset_mm[src];
    }
  }
}

// Appends, for each of the num_dist reference distances, a 20-byte image header and w * h
// little-endian 16-bit phases; false on a zero scale or a value that does not fit 16 bits.
bool type1_payload(const vs_calib_block_t &b, const vs_model_t &m, uint8_t version, Bytes *out) {
  const uint32_t w = m.ref_w, h = m.ref_h;
  const size_t n = static_cast<size_t>(w) * h;
  // A phase_scale of 0 falls back to kDefaultPhaseScale.
  const double pscale = b.phase_scale != 0 ? b.phase_scale : kDefaultPhaseScale;
  // The same quotient vs_range_mm computes, kept in double without truncation.
  const double range = 1.49896224e11 / b.freq_hz;
  std::vector<double> sc, of;
  ref_coeffs(m, &sc, &of);
  std::vector<uint16_t> img(n);
  std::vector<uint16_t> stored(n);
  for (uint32_t j = 0; j < b.num_dist; ++j) {
    // xc is the distance before the wiggle, so that applying the model's wiggle to xc gives the
    // reference distance.
    const double xc = veriviri::vsensor::unwiggle(m, vs_calib_ref_distance(&b, j));
    for (size_t p = 0; p < n; ++p) {
      if (sc[p] == 0.0) return false;
      // Inverts the pixel's linear model and wraps into [0, 32768); xc 1000, offset 0, scale 1 and
      // range 7500 give 1000 * 32768 / 7500, about 4369.07.
      double ph = std::fmod((xc - of[p]) / sc[p] * 32768.0 / range, 32768.0);
      if (ph < 0) ph += 32768.0;
      if (b.bad_mask != nullptr && b.bad_mask[p] != 0) {
        // A pixel that did not see the target: phases that follow no line.
        ph = static_cast<double>((j * 12289u + p * 7u) % 32768u);
      }
      // Rescales into phase_scale units; with phase_scale 30000, phase 16384 is stored as 15000.
      const long v = std::lround(ph * pscale / 32768.0);
      if (v < 0 || v > 0xFFFF) return false;
      img[p] = static_cast<uint16_t>(v);
    }
    // Each pair of rows is moved left by one value and its last value is repeated: with w 2 the
    // line is 4 values and img {i0, i1, i2, i3} is stored as {i1, i2, i3, i3}.
    if (version < 150 && w > 0) {
      // The reader shifts every row pair one pixel to the right: store it shifted left.
      const size_t line = 2 * static_cast<size_t>(w);
      for (size_t at = 0; at + line <= n; at += line) {
        for (size_t i = 0; i + 1 < line; ++i) stored[at + i] = img[at + i + 1];
        stored[at + line - 1] = img[at + line - 1];
      }
      // A trailing single row, left when the height is odd, is copied unshifted.
      for (size_t at = n - n % line; at < n; ++at) stored[at] = img[at];
    } else {
      stored = img;
    }
    uint8_t ih[kImageHeader] = {};
    // The step counts go into bytes 13-15; the rest of the image header stays zero.
    steps_of(b, j, ih + 13);
    out->insert(out->end(), ih, ih + kImageHeader);
    const size_t at = out->size();
    out->resize(at + 2 * n);
    for (size_t p = 0; p < n; ++p) store_le16(out->data() + at + 2 * p, stored[p]);
  }
  return true;
}

// A fixed 48-byte part, then all n scales and then all n offsets as floats, both in stored row
// order.
void type3_payload(const vs_calib_block_t &b, const vs_model_t &m, Bytes *out) {
  const size_t n = static_cast<size_t>(m.ref_w) * m.ref_h;
  std::vector<double> sc, of;
  ref_coeffs(m, &sc, &of);
  out->assign(kType3Fixed + 8 * n, 0);
  uint8_t *p = out->data();
  store_le32(p, static_cast<uint32_t>(b.scale_um));
  store_le32(p + 4, static_cast<uint32_t>(b.offset_mm));
  putf(p + 8, m.wig_amp);
  putf(p + 12, m.wig_omega);
  putf(p + 16, m.wig_pha);
  putf(p + 20, m.wig_ofs);
  for (size_t i = 0; i < n; ++i) {
    putf(p + kType3Fixed + 4 * i, static_cast<float>(sc[i]));
    putf(p + kType3Fixed + 4 * (n + i), static_cast<float>(of[i]));
  }
}

// Validates the blocks, builds the body from them, then fills the file header, whose length and
// checksum fields depend on the finished body.
bool build(const vs_calib_file_t &f, Bytes *file) {
  if (f.block_count > TOVIX_PARAM_MAX_BLKS || (f.block_count > 0 && f.blocks == nullptr)) {
    return false;
  }
  // The version picks the block format; the older unit format can only hold type 1 blocks.
  const bool blk_format = f.version >= TOVIX_PARAM_VER_BLK;
  Bytes body;
  for (uint32_t i = 0; i < f.block_count; ++i) {
    const vs_calib_block_t &b = f.blocks[i];
    // Without a model the defaults of vs_model_init are used: 320 x 240 with no coefficient
    // arrays, so every pixel has scale 1 and offset 0.
    vs_model_t identity;
    vs_model_init(&identity);
    const vs_model_t &m = b.model != nullptr ? *b.model : identity;
    if (b.freq_hz == 0 || (!blk_format && b.type != 1)) return false;
    // Types 1 and 3 need a nonzero reference size, and a sensor-ordered reference needs an even
    // height because rows are taken in pairs.
    if ((b.type == 1 || b.type == 3) &&
        (m.ref_w == 0 || m.ref_h == 0 || (!m.ref_image_order && m.ref_h % 2 != 0))) {
      return false;
    }
    Bytes payload;
    if (b.type == 1) {
      if (!type1_payload(b, m, f.version, &payload)) return false;
    } else if (b.type == 3) {
      type3_payload(b, m, &payload);
    } else {
      // Any other type gets opaque_bytes zero bytes as payload.
      payload.assign(b.opaque_bytes, 0);
    }
    uint8_t dh[veriviri::kParamDrvHdrSize];
    driver_header(b, m, dh);
    if (blk_format) {
      // The size in the block header counts the driver header and payload, not the block header
      // itself.
      const uint64_t size = veriviri::kParamDrvHdrSize + payload.size();
      if (size > 0xFFFFFFFFu) return false;
      uint8_t bh[veriviri::kParamBlkHdrSize];
      bh[0] = b.type;
      store_le32(bh + 1, static_cast<uint32_t>(size));
      body.insert(body.end(), bh, bh + sizeof(bh));
      body.insert(body.end(), dh, dh + sizeof(dh));
    } else {
      // Unit header: byte 0 is 1, the driver header follows at byte 1, and the payload length goes
      // at kParamUnitLenOffset.
      uint8_t uh[veriviri::kParamUnitHdrSize] = {};
      uh[0] = 1;
      std::memcpy(uh + 1, dh, sizeof(dh));
      store_le32(uh + veriviri::kParamUnitLenOffset, static_cast<uint32_t>(payload.size()));
      body.insert(body.end(), uh, uh + sizeof(uh));
    }
    body.insert(body.end(), payload.begin(), payload.end());
  }

  file->assign(veriviri::kParamHeaderSize, 0);
  uint8_t *hp = file->data();
  hp[0] = f.version;
  store_le32(hp + 1, f.timestamp);
  store_le32(hp + 5, blk_format ? TOVIX_PARAM_MAGIC : TOVIX_PARAM_MAGIC_OLD);
  // Copies at most 64 bytes into bytes 20-83; a shorter name is padded with zeros.
  if (f.name != nullptr) std::strncpy(reinterpret_cast<char *>(hp + 20), f.name, 64);
  if (f.lens != nullptr) std::memcpy(hp + 84, f.lens, sizeof(tovix_lens_param_t));
  store_le32(hp + 1188, f.blk_timestamp);
  store_le32(hp + 1192, f.block_count);
  if (blk_format) {
    if (body.size() > TOVIX_PARAM_MAX_TOTAL) return false;
    store_le32(hp + 1196, static_cast<uint32_t>(body.size()));
    store_le16(hp + 1200, veriviri::fletcher16(body.data(), body.size()));
  }
  // Computed after every other header field is written, so the sum covers their final values.
  store_le16(hp + 18, veriviri::fletcher16(hp + veriviri::kParamCksumBegin,
                                      veriviri::kParamCksumEnd - veriviri::kParamCksumBegin));
  file->insert(file->end(), body.begin(), body.end());
  return true;
}

}  // namespace

extern "C" {

// Defaults: a type 1 block with 5 distances, a 30 cm box and 300 per step on the third axis.
void vs_calib_block_init(vs_calib_block_t *blk, uint32_t freq_hz) {
  std::memset(blk, 0, sizeof(*blk));
  blk->freq_hz = freq_hz;
  blk->type = 1;
  blk->box_len_cm = 30.0f;
  blk->num_dist = 5;
  blk->step_mm[2] = 300.0f;
  blk->phase_scale = 32768;
  blk->scale_um = 1000;
}

// With the defaults and no step table, image 2 lies at 10 * 30 + 2 * 300 = 900.
double vs_calib_ref_distance(const vs_calib_block_t *blk, uint32_t j) {
  uint8_t n[3];
  steps_of(*blk, j, n);
  return 10.0 * blk->box_len_cm + n[0] * static_cast<double>(blk->step_mm[0]) +
         n[1] * static_cast<double>(blk->step_mm[1]) + n[2] * static_cast<double>(blk->step_mm[2]);
}

// Returns the full file size even when buf is null or too small, copying only when it fits, so a
// first call can query the size; -1 on invalid input or failed allocation.
long vs_calib_build(const vs_calib_file_t *file, uint8_t *buf, size_t cap) {
  if (file == nullptr) return -1;
  Bytes bytes;
  try {
    if (!build(*file, &bytes)) return -1;
  } catch (const std::bad_alloc &) {
    return -1;
  }
  if (buf != nullptr && cap >= bytes.size()) std::memcpy(buf, bytes.data(), bytes.size());
  return static_cast<long>(bytes.size());
}

// Building happens before the file is opened, so a rejected description creates no file; 0 only
// when every byte is written and the close succeeds.
int vs_calib_write(const vs_calib_file_t *file, const char *path) {
  if (file == nullptr || path == nullptr) return -1;
  Bytes bytes;
  try {
    if (!build(*file, &bytes)) return -1;
  } catch (const std::bad_alloc &) {
    return -1;
  }
  FILE *fp = std::fopen(path, "wb");
  if (fp == nullptr) return -1;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
  return (std::fclose(fp) == 0 && ok) ? 0 : -1;
}

}  // extern "C"
