// Lens records of the chip families and the lens parameter text file.
#include "drv/lens_param.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/device.h"
#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "core/wire.h"

namespace veriviri {

namespace {

constexpr const char *kLensLogName = "_qz_update_len_param";

// Factory values of the lenses the two families ship with.
constexpr tovix_lens_param_t kEpcLensDefaults = {
    157.262, 122.083, 210.783, 204.817,
    {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954},
    320, 240};
constexpr tovix_lens_param_t kImxLensDefaults = {
    335.591, 256.24, 1378.12, 1377.11,
    {0.079031, 3.44739, -0.000478177, -0.00588696, -33.6074},
    640, 480};

tovix_lens_param_t g_lens_records[2] = {kEpcLensDefaults, kImxLensDefaults};

// The longest token taken as a number; anything longer is counted but not used.
constexpr size_t kMaxTokenLen = 127;
// Largest image side a lens file may name. The undistortion map is built at the file's size,
// so a hostile file naming 32767 x 32767 would otherwise cost gigabytes; the sensors are far
// smaller than this.

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};

// Reads the next whitespace-separated token into `buf` (cut to kMaxTokenLen characters;
// `too_long` tells). False at the end of the file.
bool next_token(std::FILE *f, char (&buf)[kMaxTokenLen + 1], bool *too_long) {
  int c;
  do {
    c = std::fgetc(f);
  } while (c != EOF && std::isspace(static_cast<unsigned char>(c)));
  if (c == EOF) return false;
  size_t len = 0;
  *too_long = false;
  while (c != EOF && !std::isspace(static_cast<unsigned char>(c))) {
    if (len < kMaxTokenLen) {
      buf[len++] = static_cast<char>(c);
    } else {
      *too_long = true;
    }
    c = std::fgetc(f);
  }
  buf[len] = '\0';
  return true;
}

// Numbers are read with std::from_chars, which ignores the locale: a lens file written with
// "." decimals reads the same in an application that set a comma-decimal LC_NUMERIC. One
// leading '+' is accepted, as the C library's parsers accept it.
template <typename T>
bool parse_number(const char *s, T *out) {
  if (*s == '+' && s[1] != '-' && s[1] != '+') ++s;
  const char *end = s + std::strlen(s);
  T v{};
  const std::from_chars_result r = std::from_chars(s, end, v);
  if (r.ec != std::errc() || r.ptr != end) return false;
  *out = v;
  return true;
}

bool parse_double(const char *s, double *out) {
  double v = 0;
  if (!parse_number(s, &v) || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool parse_int32(const char *s, int32_t *out) { return parse_number(s, out); }

// Stores token `index` into its field and logs it; false when the token is not usable.
bool store_value(tovix_lens_param_t *rec, int index, const char *token) {
  if (index >= 9) {
    int32_t v = 0;
    if (!parse_int32(token, &v) || v < 1 || v > wire::kMaxLensImageSide) return false;
    if (index == 9) {
      rec->img_w = v;
      VV_LOG_DBG("[%s] img_w = %d\n", kLensLogName, v);
    } else {
      rec->img_h = v;
      VV_LOG_DBG("[%s] img_h = %d\n", kLensLogName, v);
    }
    return true;
  }
  double v = 0;
  if (!parse_double(token, &v)) return false;
  switch (index) {
    case 0:
      rec->cx = v;
      VV_LOG_DBG("[%s] Cx:%3.5f\n", kLensLogName, v);
      break;
    case 1:
      rec->cy = v;
      VV_LOG_DBG("[%s] Cy:%3.5f\n", kLensLogName, v);
      break;
    case 2:
      if (!(v > 0)) return false;  // a focal length is positive
      rec->fx = v;
      VV_LOG_DBG("[%s] Fx:%3.5f\n", kLensLogName, v);
      break;
    case 3:
      if (!(v > 0)) return false;
      rec->fy = v;
      VV_LOG_DBG("[%s] Fy:%3.5f\n", kLensLogName, v);
      break;
    default:
      rec->dcoeff[index - 4] = v;
      VV_LOG_DBG("[%s] dcoeff[%d]:%3.5f\n", kLensLogName, index - 4, v);
      break;
  }
  return true;
}

std::string lens_file_name(DrvFamily family, const tovix_dev_t *dev) {
  if (family == DrvFamily::kImx) {
    char buf[4096];  // the platform's path limit
    tovix_get_lens_param_absolute_name(dev, buf, sizeof(buf));
    return buf;
  }
  const char *prefix = dev != nullptr && dev->path_prefix != nullptr ? dev->path_prefix
                                                                      : g_lib.path_prefix;
  return std::string(prefix) + "lens_param.txt";
}

}  // namespace

tovix_lens_param_t drv_lens_defaults(DrvFamily family) {
  return family == DrvFamily::kImx ? kImxLensDefaults : kEpcLensDefaults;
}

tovix_lens_param_t &drv_lens_record(DrvFamily family) {
  return g_lens_records[static_cast<int>(family)];
}

void drv_lens_record_reset(DrvFamily family) { drv_lens_record(family) = drv_lens_defaults(family); }

bool drv_lens_scale(const tovix_lens_param_t &rec, tovix_lens_param_t *out, int32_t width,
                    int32_t height, const char *func) {
  if (out == nullptr || width < 1 || height < 1) return false;
  // A record without a positive size (possible after a bad lens file) fits no frame.
  if (rec.img_w < 1 || rec.img_h < 1 || rec.img_w % width != 0 || rec.img_h % height != 0) {
    VV_LOG_WRN("[%s] lens param not match the frame size: lens: %dx%d, frame: %dx%d\n", func,
               rec.img_w, rec.img_h, width, height);
    return false;
  }
  const int32_t sx = rec.img_w / width;
  const int32_t sy = rec.img_h / height;
  *out = rec;
  out->cx = rec.cx / sx;
  out->cy = rec.cy / sy;
  out->fx = rec.fx / sx;
  out->fy = rec.fy / sy;
  out->img_w = width;
  out->img_h = height;
  return true;
}

LensFileResult drv_lens_file_read(const char *path, tovix_lens_param_t *rec) {
  LensFileResult res;
  std::unique_ptr<std::FILE, FileCloser> f(path != nullptr ? std::fopen(path, "r") : nullptr);
  if (!f) {
    VV_LOG_DBG("[%s] %s Open failed, use default param\n", kLensLogName,
               path != nullptr ? path : "(null)");
    return res;
  }
  res.opened = true;
  // The values go to a copy; the record takes them only from a file that reads whole, so it
  // never mixes the file's values with the ones it held.
  tovix_lens_param_t parsed = *rec;
  char token[kMaxTokenLen + 1];
  bool too_long = false;
  while (next_token(f.get(), token, &too_long)) {
    if (res.tokens < kLensFileValues) {
      if (too_long || !store_value(&parsed, res.tokens, token)) {
        VV_LOG_WRN("[%s] value %d of %s is not a usable number\n", kLensLogName, res.tokens,
                   path);
        res.all_valid = false;
      }
    }
    // Count without overflowing on an endless file.
    if (res.tokens < INT32_MAX) ++res.tokens;
  }
  // Extra tokens are harmless; only a short file is worth a warning.
  if (res.tokens < kLensFileValues) {
    VV_LOG_WRN("[%s] len param file %s load failed\n", kLensLogName, path);
  }
  if (!res.complete()) {
    VV_LOG_WRN("[%s] len param file %s refused, lens param unchanged\n", kLensLogName, path);
    return res;
  }
  *rec = parsed;
  return res;
}

bool drv_update_len_param(DrvFamily family, const tovix_dev_t *dev, qz_calib_len_map_t *map) {
  tovix_dev_ctx_t *ctx = dev != nullptr ? dev->ctx : nullptr;
  const char *product = dev != nullptr ? dev->product : "";
  if (const tovix_lens_param_t *own = drv_recorded_lens(dev)) {
    ctx->lens_source = TOVIX_LENS_SOURCE_RECORDING;
    VV_LOG_INF("[%s] lens of %s: from the recording (fx=%.3f, %dx%d)\n", kLensLogName, product,
               own->fx, own->img_w, own->img_h);
    if (map != nullptr) qz_calib_len_update_map(map, own);
    return true;
  }
  tovix_lens_param_t &rec = drv_lens_record(family);
  const std::string name = lens_file_name(family, dev);
  const LensFileResult res = drv_lens_file_read(name.c_str(), &rec);
  const bool from_file = res.opened && res.tokens > 0;
  if (from_file) {
    VV_LOG_INF("[%s] lens of %s: from the lens file %s\n", kLensLogName, product, name.c_str());
  } else {
    VV_LOG_INF("[%s] lens of %s: driver default\n", kLensLogName, product);
  }
  if (ctx != nullptr) {
    ctx->lens = rec;
    ctx->lens_source = from_file ? TOVIX_LENS_SOURCE_FILE : TOVIX_LENS_SOURCE_DEFAULT;
  }
  if (map != nullptr) qz_calib_len_update_map(map, &rec);
  return res.complete();
}

const tovix_lens_param_t *drv_recorded_lens(const tovix_dev_t *dev) {
  const tovix_dev_ctx_t *ctx = dev != nullptr ? dev->ctx : nullptr;
  return ctx != nullptr && ctx->lens_recorded ? &ctx->lens : nullptr;
}

}  // namespace veriviri
