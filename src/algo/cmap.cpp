// Colour map object.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "veriviri/cmap.h"

namespace {

constexpr uint32_t kColorMarked = 0x8000FF;
constexpr uint32_t kColorInvalid = 0xFF0EA9;

// Truncates toward zero and keeps the low byte.
uint32_t to_byte(float x) { return static_cast<uint32_t>(static_cast<int64_t>(x)) & 0xFFu; }

// Palette entry i of n. The components are piecewise linear in e = i/n - 0.25, computed in
// single precision in this exact order so the palette is reproducible bit for bit. Over
// e in [-0.25, 0.75) it runs half C2, C2, C2+C1, C1 with half C0, C1+C0, C0, three-quarter C0.
uint32_t palette_entry(int32_t i, int32_t n) {
  const float t = static_cast<float>(i) / static_cast<float>(n);
  const float e = static_cast<float>(static_cast<double>(t) - 0.25);
  float c2 = 0.0f, c1 = 0.0f, c0 = 0.0f;
  if (e >= -0.375f && e < -0.125f) {
    c2 = (0.375f + e) * 255.0f * 4.0f + 0.0f;
  } else if (e >= -0.125f && e < 0.125f) {
    c2 = 255.0f;
    c1 = (0.125f + e) * 255.0f * 4.0f + 0.0f;
  } else if (e >= 0.125f && e < 0.375f) {
    c2 = (e - 0.125f) * -255.0f * 4.0f + 255.0f;
    c1 = 255.0f;
    c0 = (e - 0.125f) * 255.0f * 4.0f + 0.0f;
  } else if (e >= 0.375f && e < 0.625f) {
    c1 = (e - 0.375f) * -255.0f / 0.375f + 255.0f;
    c0 = 255.0f;
  } else if (e >= 0.625f && e < 0.75f) {
    c1 = (e - 0.375f) * -255.0f / 0.375f + 255.0f;
    c0 = ((e - 0.625f) * -255.0f) * 2.0f + 255.0f;
  }
  return to_byte(c2) << 16 | to_byte(c1) << 8 | to_byte(c0);
}

bool usable(const qz_cmap_t *cmap) {
  return cmap != nullptr && cmap->palette != nullptr && cmap->count > 0;
}

}  // namespace

extern "C" {

bool qz_cmap_init(qz_cmap_t *cmap, int32_t count) {
  if (cmap == nullptr) return false;
  std::memset(cmap, 0, sizeof(*cmap));
  if (count <= 0) return false;
  auto *palette =
      static_cast<uint32_t *>(std::malloc(static_cast<size_t>(count) * sizeof(uint32_t)));
  if (palette == nullptr) return false;
  for (int32_t i = 0; i < count; ++i) palette[i] = palette_entry(i, count);
  cmap->count = count;
  cmap->palette = palette;
  cmap->range_min = 0;
  cmap->range_max = 4000;
  cmap->color_scale = static_cast<float>(count / 4000.0);
  cmap->gray_scale = 0.06375f;  // 255 / 4000
  return true;
}

void qz_cmap_uninit(qz_cmap_t *cmap) {
  if (cmap == nullptr) return;
  std::free(cmap->palette);
  std::memset(cmap, 0, sizeof(*cmap));
}

void qz_cmap_set_range(qz_cmap_t *cmap, int32_t a, int32_t b) {
  if (cmap == nullptr) return;
  if (a == b) {
    cmap->gray_scale = 255.0f;
    cmap->color_scale = static_cast<float>(cmap->count) / 1.0f;
    return;
  }
  cmap->range_min = a < b ? a : b;
  cmap->range_max = a < b ? b : a;
  // Widened: the span of two int32 bounds may not fit an int32.
  const int64_t d = static_cast<int64_t>(cmap->range_max) - cmap->range_min;
  cmap->gray_scale = static_cast<float>(255.0 / static_cast<double>(d));
  cmap->color_scale = static_cast<float>(cmap->count) / static_cast<float>(d);
}

uint32_t qz_cmap_get_color(const qz_cmap_t *cmap, int32_t v) {
  if (v == QZ_CMAP_CODE_REJECTED) return 0;
  if (v == QZ_CMAP_CODE_MARKED) return kColorMarked;
  if (v == QZ_CMAP_CODE_INVALID) return kColorInvalid;
  if (!usable(cmap) || v <= cmap->range_min || v > cmap->range_max) return 0;
  const float pos =
      static_cast<float>(static_cast<int64_t>(v) - cmap->range_min) * cmap->color_scale;
  // pos is positive; at or past N the index falls to the first entry (also keeps the
  // conversion below in range).
  if (!(pos < static_cast<float>(cmap->count))) return cmap->palette[0];
  const int32_t k = cmap->count - static_cast<int32_t>(pos);
  if (k <= 0) return cmap->palette[0];
  if (k >= cmap->count) return cmap->palette[cmap->count - 1];
  return cmap->palette[k];
}

uint32_t qz_cmap_get_gray(const qz_cmap_t *cmap, int32_t v) {
  if (v == QZ_CMAP_CODE_MARKED) return kColorMarked;
  if (v == QZ_CMAP_CODE_INVALID) return kColorInvalid;
  if (cmap == nullptr) return 0;
  if (v > cmap->range_max) return 0xFFFFFF;
  if (v < cmap->range_min) return 0;
  const float g = static_cast<float>(static_cast<int64_t>(v) - cmap->range_min) * cmap->gray_scale;
  return to_byte(g) * 0x010101u;
}

}  // extern "C"
