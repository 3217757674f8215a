// Provisional operation table of the IMX family. It shares what every family does (frame
// information, lens record and lens file, temperature monitor) and otherwise behaves like the
// TI stub. The family replaces its table here by its own when its decoder arrives: delete the
// table (and this file) and define it in the family's module.
#include <cstdlib>
#include <new>

#include "core/device.h"
#include "core/log_internal.h"
#include "drv/drv_internal.h"
#include "drv/frame_info.h"
#include "drv/lens_param.h"
#include "drv/ti_stub.h"

namespace veriviri {

namespace {

// Private state. The lens map comes first, as in the full families.
struct PendingPriv {
  qz_calib_len_map_t lens_map{};
  DrvFamily family = DrvFamily::kEpc;
  DrvFrameTemps temps;
  bool temp_monitor = false;
  bool lens_file_complete = false;
};

PendingPriv *priv_of(tovix_drv_t *drv) { return static_cast<PendingPriv *>(drv->priv); }

bool pending_init(tovix_drv_t *drv, tovix_dev_t *dev, DrvFamily family, const char *func) {
  drv->dev = dev;
  auto *p = new (std::nothrow) PendingPriv();
  if (p == nullptr) {
    exit_out_of_memory(func);
  }
  p->family = family;
  p->lens_file_complete = drv_update_len_param(family, dev, &p->lens_map);
  drv->priv = p;
  return true;
}

bool imx_pending_init(tovix_drv_t *drv, tovix_dev_t *dev) {
  return pending_init(drv, dev, DrvFamily::kImx, "imx_init");
}

void pending_uninit(tovix_drv_t *drv) {
  PendingPriv *p = priv_of(drv);
  if (p == nullptr) return;
  qz_calib_len_uninit_map(&p->lens_map);
  delete p;
  drv->priv = nullptr;
}

bool pending_frame_get_info(tovix_drv_t *drv, tovix_frame_info_t *info, const uint8_t *hdr) {
  PendingPriv *p = priv_of(drv);
  DrvFrameInfoCfg cfg;
  cfg.family = p->family;
  cfg.temp_monitor = p->temp_monitor;
  if (p->family == DrvFamily::kImx) {
    cfg.func = "imx_frame_get_info";
    cfg.default_w = 640;
    cfg.default_h = 480;
    cfg.fps = qz_priv_get_fps(drv->dev);
  } else {
    cfg.func = "epc_frame_get_info";
  }
  return drv_frame_get_info(cfg, &p->temps, info, hdr);
}

bool pending_lens_param_get(tovix_drv_t *drv, tovix_lens_param_t *lens, int32_t width,
                            int32_t height) {
  const DrvFamily family = priv_of(drv)->family;
  return drv_lens_scale(drv_lens_record(family), lens, width, height,
                        family == DrvFamily::kImx ? "imx_lens_param_get" : "epc_lens_param_get");
}

int32_t pending_return_zero(tovix_drv_t *, int32_t, int32_t, int32_t) { return 0; }
int32_t pending_return_one(tovix_drv_t *, int32_t, int32_t, int32_t) { return 1; }

// Only the temperature monitor exists so far; every other filter is refused.
bool pending_filter_enable(tovix_drv_t *drv, uint32_t filter_id, const tovix_filter_param_t *) {
  if (filter_id != TOVIX_FILTER_TEMP_MONITOR) return false;
  priv_of(drv)->temp_monitor = true;
  return true;
}

bool pending_filter_disable(tovix_drv_t *drv, uint32_t filter_id) {
  if (filter_id != TOVIX_FILTER_TEMP_MONITOR) return false;
  priv_of(drv)->temp_monitor = false;
  return true;
}

}  // namespace

const tovix_drv_ops_t g_imx_drv_ops = {
    /* init */ imx_pending_init,
    /* uninit */ pending_uninit,
    /* frame_get_info */ pending_frame_get_info,
    /* frame_decode */ ti_frame_decode,
    /* frame_need_data */ nullptr,
    /* frame_raw_proc */ nullptr,
    /* lens_param_get */ pending_lens_param_get,
    /* reserved1 */ pending_return_zero,
    /* on_update_intg_time */ nullptr,
    /* on_update_frame_fmt */ nullptr,
    /* on_update_mod_freq */ nullptr,
    /* on_update_ir_div */ nullptr,
    /* on_update_roi */ nullptr,
    /* reserved2 */ pending_return_zero,
    /* calib_save */ ti_return_third,
    /* reserved3 */ pending_return_one,
    /* filter_enable */ pending_filter_enable,
    /* filter_disable */ pending_filter_disable,
};

}  // namespace veriviri
