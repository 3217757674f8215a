// EPC calibration from arbitrary bytes: the bytes become the parameter file, which is opened
// and verified, then mounted for the full and the binned sensor (whether or not the container
// accepted it, since the mount reads the file on its own), and a mounted table is used once.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_drv.h"
#include "fuzz_file.h"
#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_priv.h"
#include "veriviri/calib.h"
#include "veriviri/core.h"

namespace {

void mount_and_decode(const std::string &path, uint32_t sensor_mode, uint32_t w, uint32_t h,
                      uint32_t freq) {
  veriviri::epc_priv_t priv;
  priv.calib = veriviri::epc_calib_create();
  if (priv.calib == nullptr) return;
  priv.sensor_mode = sensor_mode;
  priv.width = w;
  priv.height = h;
  priv.mod_freq = freq;
  priv.param_file_found = 1;
  std::snprintf(priv.param_name, sizeof(priv.param_name), "%s", path.c_str());
  int mounted;
  {
    std::lock_guard<std::mutex> lock(priv.calib_lock);
    mounted = veriviri::epc_calc_mount_calib(&priv);
  }
  if (mounted == 1) {
    if (!veriviri::epc_calib_mounted(&priv)) __builtin_trap();
    priv.range_mm = veriviri::epc_range_mm(priv.mod_freq);
    priv.cb_coef_ph = priv.range_mm ? priv.cb_coef * 32768.0f / float(priv.range_mm) : 0.0f;
    priv.ib_coef_ph = priv.range_mm ? 32768.0f * priv.ib_coef / float(priv.range_mm) : 0.0f;
    priv.temps.temp_cb = 420;
    priv.temps.temp_ib = 380;
    const size_t n = size_t(w) * h;
    std::vector<uint16_t> src(4 * n), dist(n);
    std::vector<uint32_t> amp(n);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint16_t((i * 2654435761u) >> 20);
    const uint32_t base = sensor_mode == veriviri::kEpcSensorModeBinned ? 0x200 : 0;
    for (uint32_t code : {0x004u, 0x002u, 0x101u, 0x102u}) {
      veriviri::epc_calc_dist_calib(&priv, code | base, src.data(), uint32_t(src.size()), w, h,
                                    dist.data(), amp.data());
    }
  } else {
    // A refused mount leaves nothing behind: the record of a device without calibration.
    const veriviri::epc_calib_t &c = *priv.calib;
    const veriviri::epc_calib_t fresh{};
    if (c.lut != nullptr || c.payload != nullptr || c.ztab != nullptr ||
        c.scale_um != fresh.scale_um || c.offset_mm != fresh.offset_mm ||
        c.cal_cb != fresh.cal_cb || c.cal_ib != fresh.cal_ib || c.amp != fresh.amp ||
        c.omega != fresh.omega || c.pha != fresh.pha || c.ofs != fresh.ofs ||
        c.box_len != fresh.box_len || c.freq != fresh.freq) {
      __builtin_trap();
    }
  }
  {
    std::lock_guard<std::mutex> lock(priv.calib_lock);
    veriviri::epc_calc_unmount_clib(&priv);
  }
  veriviri::epc_calib_destroy(priv.calib);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return veriviri::fuzz::init_quiet(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = veriviri::fuzz::scratch_path("fuzz_epc_calib", ".bin");
  if (!veriviri::fuzz::write_input(path, data, size)) return 0;

  tovix_param_handle_t h;
  tovix_param_open_file(&h, path.c_str());
  tovix_param_close(&h);
  // Small images keep the per-input work low; the reference sizes come from the file.
  mount_and_decode(path, 0, 16, 12, 0);
  mount_and_decode(path, veriviri::kEpcSensorModeBinned, 8, 6, 20000000);
  return 0;
}
