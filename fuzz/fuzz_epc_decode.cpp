// EPC frame decode from arbitrary bytes: a 20-byte raw header read through frame_get_info, a
// control word that picks the mode, the destination size and the driver's features, and the
// rest as the frame payload. Covers every layout (formats, sport mode, binned sensor), every
// mode and the feature paths; the driver has no device, so parameter reads and writes fail as
// they would on a camera that refuses them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "drv/drv_internal.h"
#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_priv.h"
#include "drv/lens_param.h"
#include "fuzz_drv.h"
#include "veriviri/core.h"

namespace {

using veriviri::epc_priv_t;

struct Rig {
  tovix_drv_t drv{};
  epc_priv_t *p = nullptr;
  Rig() {
    p = new epc_priv_t();
    p->calib = veriviri::epc_calib_create();
    p->drv = &drv;
    drv.name = "EPC chip driver";
    drv.chip_code = "E3";
    drv.ops = &veriviri::g_epc_drv_ops;
    drv.priv = p;
    const tovix_lens_param_t lens = veriviri::drv_lens_defaults(veriviri::DrvFamily::kEpc);
    qz_calib_len_init_map(&p->lens_map, &lens);
    p->bpf_ready = qz_bpf2d_iir_init(&p->bpf, 320, 240, 0.02f, 0.1f, 0, 4096);
  }
};

constexpr uint32_t kFreqs[2] = {12000000, 30000000};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return veriviri::fuzz::init_quiet(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  if (size < 20 + 4) return 0;
  epc_priv_t *p = rig.p;
  uint32_t ctl;
  std::memcpy(&ctl, data + 20, 4);
  const uint8_t *payload = data + 24;
  const uint32_t payload_bytes = uint32_t(size - 24);

  // Features and settings from the control word.
  p->sensor_mode = (ctl & 1) ? veriviri::kEpcSensorModeBinned : 0;
  p->sport_mode = (ctl >> 1) & 1;
  p->sport_id = (ctl >> 2) % 3;
  p->hdr = (ctl >> 4) & 1;
  p->min_amp_en = (ctl >> 5) & 1;
  p->median_en = (ctl >> 6) & 1;
  p->median_size = ((ctl >> 7) & 1) ? 3 : 5;
  p->bilateral_en = (ctl >> 8) & 1;
  p->flypix_en = (ctl >> 9) & 1;
  p->undistort = (ctl >> 10) & 1;
  p->frame_check_en = (ctl >> 11) & 1;
  p->auto_intg_en = (ctl >> 12) & 1;
  p->sat_ratio = uint16_t((ctl >> 13) & 0x3F);
  p->auto_intg_ran = false;
  p->offset_en = 1;
  p->offset_mm = -300;
  p->pix_calib = (ctl >> 20) & 1;
  p->mod_freq = kFreqs[(ctl >> 21) & 1];
  veriviri::epc_update_range(p);
  p->min_amp = uint16_t((ctl >> 23) & 1 ? 3000 : 30);  // an amplitude threshold above the band
  const uint32_t mode = (ctl >> 16) & 3;  // 3 is no mode

  // Fixed temperatures and offset, two frequencies: the distance tables are cached for a few
  // sets of per-frame terms, and rebuilding one for every input would make each run slow.
  uint8_t hdr[20];
  std::memcpy(hdr, data, sizeof(hdr));
  const int16_t temps[2] = {250, 300};
  std::memcpy(hdr + 12, temps, sizeof(temps));
  tovix_frame_info_t info{};
  if (!rig.drv.ops->frame_get_info(&rig.drv, &info, hdr)) return 0;
  veriviri::fuzz::decode_checked(&rig.drv, info, (ctl >> 3) & 1, mode, payload, payload_bytes);
  return 0;
}
