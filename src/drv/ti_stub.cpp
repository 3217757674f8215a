// The TI OPT8241 stub: enough of a family to open such a camera and turn its frames into
// distance and gray images; no calibration, lens data or features.
#include "drv/ti_stub.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "drv/drv_internal.h"
#include "drv/frame_info.h"

namespace veriviri {

namespace {

constexpr uint32_t kTiWidth = 320;
constexpr uint32_t kTiHeight = 240;
constexpr uint32_t kTiPixelBytes = 4;  // two uint16 words per pixel
constexpr uint32_t kTi12Bits = 0x0FFF;

using wire::load_le16;

bool ti_init(tovix_drv_t *drv, tovix_dev_t *dev) {
  drv->dev = dev;
  return true;
}

void ti_uninit(tovix_drv_t *) {}

// Only the size, format and index come from the header; the rest of `info` is left as is.
bool ti_frame_get_info(tovix_drv_t *, tovix_frame_info_t *info, const uint8_t *hdr) {
  const wire::RawHeader raw = wire::decode_raw_header(hdr);
  info->frame_size = raw.size;
  info->frame_idx = raw.index;
  info->frame_format = raw.format;
  info->width = kTiWidth;
  info->height = kTiHeight;
  info->pixel_bytes = kTiPixelBytes;
  return true;
}

int32_t ti_return_zero(tovix_drv_t *, int32_t, int32_t, int32_t) { return 0; }
int32_t ti_return_one(tovix_drv_t *, int32_t, int32_t, int32_t) { return 1; }

}  // namespace

int32_t ti_frame_decode(tovix_drv_t *, void *dst, uint32_t dst_bytes, uint32_t mode,
                        const uint8_t *src, uint32_t src_bytes, const tovix_frame_info_t *info) {
  if (info == nullptr || dst == nullptr || src == nullptr) return -1;
  if (mode != TOVIX_DRV_MODE_DIST && mode != TOVIX_DRV_MODE_GRAY) return 0;
  // Pixels whose whole source lies in `src`, whose value fits in `dst` and that are part of the
  // image.
  uint64_t n = uint64_t{info->width} * info->height;
  n = std::min<uint64_t>(n, src_bytes / kTiPixelBytes);
  n = std::min<uint64_t>(n, dst_bytes / sizeof(uint16_t));
  n = std::min<uint64_t>(n, INT32_MAX / sizeof(uint16_t));  // so that the byte count fits
  auto *out = static_cast<uint8_t *>(dst);  // the caller's buffer need not be aligned
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t *px = src + i * kTiPixelBytes;
    uint16_t v;
    if (mode == TOVIX_DRV_MODE_DIST) {
      // 4095 / 4096 of the range is 3122.07 mm, so the value always fits.
      v = static_cast<uint16_t>(
          std::lround(static_cast<double>(load_le16(px + 2) & kTi12Bits) / 4096.0 * kTiRangeM *
                      1000.0));
    } else {
      v = static_cast<uint16_t>(load_le16(px) & kTi12Bits);
    }
    std::memcpy(out + i * sizeof(v), &v, sizeof(v));
  }
  return static_cast<int32_t>(n * sizeof(uint16_t));
}

int32_t ti_return_third(tovix_drv_t *, int32_t, int32_t b, int32_t) { return b; }

const tovix_drv_ops_t g_ti_drv_ops = {
    /* init */ ti_init,
    /* uninit */ ti_uninit,
    /* frame_get_info */ ti_frame_get_info,
    /* frame_decode */ ti_frame_decode,
    /* frame_need_data */ nullptr,
    /* frame_raw_proc */ nullptr,
    /* lens_param_get */ nullptr,
    /* reserved1 */ ti_return_zero,
    /* on_update_intg_time */ nullptr,
    /* on_update_frame_fmt */ nullptr,
    /* on_update_mod_freq */ nullptr,
    /* on_update_ir_div */ nullptr,
    /* on_update_roi */ nullptr,
    /* reserved2 */ ti_return_third,
    /* calib_save */ ti_return_third,
    /* reserved3 */ ti_return_one,
    /* filter_enable */ nullptr,
    /* filter_disable */ nullptr,
};

}  // namespace veriviri
