// IMX frame decode and calibration mount from arbitrary bytes. The first byte picks the path:
// even, the rest is a 20-byte raw header read through frame_get_info, a control word (mode,
// destination size, features, frequencies) and the frame payload; odd, the rest becomes the
// calibration parameter file, mounted for one and for two frequencies at a small image size,
// and a mounted table is used by the calibrated routine of every layout. The driver has no
// device, so parameter reads and writes fail as on a camera that refuses them.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "drv/drv_internal.h"
#include "drv/imx/imx_priv.h"
#include "fuzz_drv.h"
#include "fuzz_file.h"
#include "veriviri/core.h"

namespace {

using veriviri::imx_priv_t;

struct Rig {
  tovix_dev_t dev{};
  tovix_drv_t *drv = nullptr;
  Rig() {
    const char product[] = "ABC-S1-1";
    std::memcpy(dev.product, product, sizeof(product));
    drv = veriviri::drv_instance_create(tovix_drv_find(&dev), &dev);
    if (drv == nullptr || !veriviri::drv_instance_init(drv, &dev)) __builtin_trap();
  }
  imx_priv_t *p() { return veriviri::imx_priv(drv); }
};

constexpr uint32_t kFreqs[4] = {20000000, 100000000, 60000000, 10000000};

void decode(Rig &rig, const uint8_t *data, size_t size) {
  if (size < 24) return;
  imx_priv_t *p = rig.p();
  uint32_t ctl;
  std::memcpy(&ctl, data + 20, 4);
  const uint8_t *payload = data + 24;
  const uint32_t payload_bytes = uint32_t(size - 24);
  if ((ctl >> 24) & 1) {
    rig.drv->ops->on_update_mod_freq(rig.drv, kFreqs[(ctl >> 25) & 3], kFreqs[(ctl >> 27) & 3], 0);
  } else {
    rig.drv->ops->on_update_mod_freq(rig.drv, kFreqs[(ctl >> 25) & 3], 0, 0);
  }
  p->hdr = (ctl >> 4) & 1;
  p->min_amp_en = (ctl >> 5) & 1;
  p->hysteresis_en = (ctl >> 6) & 1;
  p->min_amp = ((ctl >> 7) & 1) ? 3000 : 30;
  p->bilateral_en = (ctl >> 8) & 1;
  p->flypix_en = (ctl >> 9) & 1;
  p->undistort = (ctl >> 10) & 1;
  p->frame_check_en = (ctl >> 11) & 1;
  p->auto_intg_en = (ctl >> 12) & 1;
  p->sat_ratio = uint16_t((ctl >> 13) & 0x7);
  p->auto_intg_ran = false;
  p->gauss_en = (ctl >> 18) & 1;
  p->fill_hole_en = (ctl >> 19) & 1;
  p->offset_en = (ctl >> 20) & 1;
  p->offset_mm = -300;
  const uint32_t mode = (ctl >> 16) & 3;  // 3 is no mode

  tovix_frame_info_t info{};
  if (!rig.drv->ops->frame_get_info(rig.drv, &info, data)) return;
  veriviri::fuzz::decode_checked(rig.drv, info, (ctl >> 3) & 1, mode, payload, payload_bytes);
}

void mount(Rig &rig, const uint8_t *data, size_t size) {
  static const std::string path = veriviri::fuzz::scratch_path("fuzz_imx_decode", ".bin");
  if (!veriviri::fuzz::write_input(path, data, size)) return;
  imx_priv_t *p = rig.p();
  constexpr uint32_t w = 8, h = 6;
  {
    std::lock_guard<std::mutex> lock(p->calib_lock);
    p->width = w;
    p->height = h;
    std::snprintf(p->param_name, sizeof(p->param_name), "%s", path.c_str());
    p->param_file_found = 1;
  }
  std::vector<uint8_t> frame(16 * w * h);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t((i * 2654435761u) >> 24);
  std::vector<uint16_t> dist(w * h);
  std::vector<uint32_t> amp(w * h);
  for (int dual = 0; dual < 2; ++dual) {
    std::lock_guard<std::mutex> lock(p->calib_lock);
    p->freq0 = 0;
    p->freq1 = 0;
    const int r =
        dual ? veriviri::imx_calc_mount_calib_ex(p, true) : veriviri::imx_calc_mount_calib(p);
    if (r == 1) {
      if (!veriviri::imx_calib_mounted(p)) __builtin_trap();
      p->range_mm = p->freq_range_mm[0] = veriviri::imx_range_mm(p->freq0);
      p->freq_range_mm[1] = veriviri::imx_range_mm(p->freq1);
      // The table lookup must give what the full rule gives.
      std::vector<uint16_t> full(w * h);
      std::vector<uint32_t> full_amp(w * h);
      for (uint32_t code : {0x004u, 0x202u, 0x404u, 0x504u, 0x008u, 0x602u, 0x704u, 0x804u}) {
        const int a =
            veriviri::imx_calc_dist_calib(p, dist.data(), amp.data(), frame.data(), w, h, code);
        const int b = veriviri::imx_calc_dist_calib(p, full.data(), full_amp.data(), frame.data(),
                                                    w, h, code, false);
        if (a != b || (a == 1 && (dist != full || amp != full_amp))) __builtin_trap();
      }
    } else if (p->calib->lut != nullptr || p->calib->payload != nullptr ||
               p->calib->scale_um != 1000 || p->calib_mounted) {
      __builtin_trap();  // a refused mount leaves the defaults
    }
    if (dual) {
      veriviri::imx_calc_unmount_clib_ex(p);
    } else {
      veriviri::imx_calc_unmount_clib(p);
    }
  }
  std::lock_guard<std::mutex> lock(p->calib_lock);
  p->width = veriviri::kImxWidth;
  p->height = veriviri::kImxHeight;
  p->param_file_found = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return veriviri::fuzz::init_quiet(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  if (size < 1) return 0;
  if (data[0] & 1) {
    mount(rig, data + 1, size - 1);
  } else {
    decode(rig, data + 1, size - 1);
  }
  return 0;
}
