// Frame information from the raw header, shared by the EPC and IMX families.
#include "drv/frame_info.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/log_internal.h"
#include "core/wire.h"
#include "platform/platform.h"

namespace veriviri {

namespace {

// Plausible illumination-board temperature, and its largest distance from the sensor's, in
// 0.1 degC.
constexpr int kIbMin = -300;
constexpr int kIbMax = 900;
constexpr int kIbCbMaxDiff = 600;
// A wrong IB is replaced by the sensor temperature minus 10 degC.
constexpr int kIbCorrection = 100;
// Plausible sensor temperature in 0.1 degC.
constexpr int kCbMin = -40;
constexpr int kCbMax = 1000;

// Seconds between two temperature monitor reports.
constexpr int64_t kTempMonitorPeriodSec = 9;

// Calibration data frames are never size-checked; formats from 256 up carry their own layout.
using wire::kFormatCalib;
using wire::kFormatPassThrough;
using wire::kSubSecondUs;

// When each family's temperature monitor last reported (seconds since 1970; 0 = never). Frames
// of several devices may be handled on several threads, hence atomic.
std::atomic<int64_t> g_temp_monitor_last[2] = {{0}, {0}};

// Corrects an implausible IB temperature and stores both in `temps`.
void check_temperatures(const DrvFrameInfoCfg &cfg, DrvFrameTemps *temps, int cb, int ib) {
  const bool ib_ok = ib >= kIbMin && ib <= kIbMax && std::abs(ib - cb) <= kIbCbMaxDiff;
  if (!ib_ok) {
    // The previous frame was corrected already when the stored pair has this shape.
    const bool corrected_before =
        temps->temp_ib == temps->temp_cb - kIbCorrection && temps->temp_ib != 0;
    if (!corrected_before) {
      VV_LOG_WRN(
          "[%s] wrong IB temp %d detected: corrected to temp_cb - 10 (reported only once)\n",
          cfg.func, ib);
    }
    ib = cb - kIbCorrection;
  } else if (cb < kCbMin || cb > kCbMax) {
    VV_LOG_WRN("[%s] wrong CB temp %d detected: distance value may be wrong \n", cfg.func, cb);
  }
  temps->temp_cb = static_cast<int16_t>(cb);
  temps->temp_ib = static_cast<int16_t>(ib);
}

void temp_monitor(const DrvFrameInfoCfg &cfg, int cb, int ib) {
  if (!cfg.temp_monitor) {
    VV_LOG_TRC("[%s] Temp monitor not enable\n", "_feature_temp_monitor");
    return;
  }
  std::atomic<int64_t> &last = g_temp_monitor_last[static_cast<int>(cfg.family)];
  const int64_t now = platform::time_of_day().sec;
  int64_t prev = last.load(std::memory_order_relaxed);
  const int64_t elapsed = now - prev;
  if (elapsed <= kTempMonitorPeriodSec) return;
  // One report per period even when several devices of the family race for it.
  if (!last.compare_exchange_strong(prev, now, std::memory_order_relaxed)) return;
  const int interval = static_cast<int>(elapsed > INT32_MAX ? INT32_MAX : elapsed);
  if (cfg.family == DrvFamily::kImx) {
    VV_LOG_DBG("[%s] INTERV:%d, IBtemp:%.2f, Tsensor:%.2f, FPS:%d\n", "_feature_temp_monitor",
               interval, ib / 10.0, cb / 10.0, static_cast<int>(cfg.fps));
  } else {
    VV_LOG_DBG("[%s] INTERV:%d, IBtemp:%.2f, Tsensor:%.2f\n", "_feature_temp_monitor",
               interval, ib / 10.0, cb / 10.0);
  }
}

uint8_t pixel_bytes(uint32_t size, uint32_t w, uint32_t h) {
  const uint64_t bpp = static_cast<uint64_t>(size) / w / h;
  return static_cast<uint8_t>(bpp > 255 ? 255 : bpp);
}

}  // namespace

void drv_frame_timestamp(uint32_t time_word, int64_t now_sec, uint32_t *ts_sec,
                         uint32_t *ts_usec) {
  std::tm utc{};
  int64_t sec = now_sec;
  if (platform::utc_from_epoch(now_sec, &utc)) {
    utc.tm_hour = static_cast<int>(time_word & 0x1F);
    utc.tm_min = static_cast<int>((time_word >> 5) & 0x3F);
    utc.tm_sec = static_cast<int>((time_word >> 11) & 0x3F);
    sec = platform::epoch_from_utc(utc);
  }
  // 15 bits of 64 us reach 2.1 s; keep the microseconds below one second.
  const uint32_t usec = (time_word >> 17) * kSubSecondUs;
  sec += usec / 1000000;
  *ts_sec = static_cast<uint32_t>(sec);
  *ts_usec = usec % 1000000;
}

void drv_temp_monitor_reset() {
  for (auto &last : g_temp_monitor_last) last.store(0, std::memory_order_relaxed);
}

bool drv_frame_get_info(const DrvFrameInfoCfg &cfg, DrvFrameTemps *temps,
                        tovix_frame_info_t *info, const uint8_t *hdr) {
  const wire::RawHeader raw = wire::decode_raw_header(hdr);
  const uint32_t size = raw.size;
  const uint16_t idx = raw.index;
  const uint16_t fmt = raw.format;
  uint32_t w = raw.width;
  uint32_t h = raw.height;
  const int cb = raw.temp_cb;
  const int ib = raw.temp_ib;
  const uint32_t time_word = raw.time_word;

  check_temperatures(cfg, temps, cb, ib);
  if (fmt != kFormatCalib) temp_monitor(cfg, cb, ib);

  std::memset(info, 0, sizeof(*info));
  if (w == 0) w = cfg.default_w;
  if (h == 0) h = cfg.default_h;
  if (cfg.family == DrvFamily::kImx) {
    VV_LOG_TRC("[%s] frame: fmt=%d, sz=%d, wxh = %dx%d\n", cfg.func, fmt, static_cast<int>(size),
               static_cast<int>(w), static_cast<int>(h));
  }

  if (fmt >= kFormatPassThrough) {
    // Such frames keep the header bytes as their information; only the fields the capture
    // engine reads are put in place.
    std::memcpy(info, hdr, kRawHeaderSize);
    info->frame_format = fmt;
    info->frame_idx = idx;
    info->frame_size = size;
    if (cfg.family == DrvFamily::kImx) VV_LOG_TRC("[%s] idx:%d,0x%x\n", cfg.func, idx, fmt);
  } else {
    if (w == 0 || h == 0) return false;  // a family without a default size
    if (fmt != kFormatCalib && size % (static_cast<uint64_t>(w) * h) != 0) {
      if (cfg.family == DrvFamily::kEpc) {
        VV_LOG_ERR("[%s] Wrong frame size %d,%d (%d,%d)\n", cfg.func, static_cast<int>(size), fmt,
                   static_cast<int>(w), static_cast<int>(h));
      }
      return false;
    }
    info->frame_size = size;
    info->frame_format = fmt;
    info->frame_idx = idx;
    info->width = w;
    info->height = h;
    info->pixel_bytes = pixel_bytes(size, w, h);
  }
  info->temp_cb = temps->temp_cb;
  info->temp_ib = temps->temp_ib;
  drv_frame_timestamp(time_word, platform::time_of_day().sec, &info->ts_sec, &info->ts_usec);
  return true;
}

}  // namespace veriviri
