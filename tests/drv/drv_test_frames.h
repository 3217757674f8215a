// Frames of the virtual sensor through a chip driver row: render, read the information, decode.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "veriviri/drv.h"
#include "vsensor.h"

namespace drvtest {

// Renders a frame of `scene` and reads its information through the row.
inline std::vector<uint8_t> render_frame(tovix_drv_t *drv, const vs_frame_cfg_t &cfg,
                                         const vs_scene_t &scene, tovix_frame_info_t *info,
                                         const vs_model_t *model) {
  const size_t bytes = vs_frame_bytes(cfg.layout, scene.width, scene.height);
  std::vector<uint8_t> raw(bytes);
  uint8_t hdr[VS_RAW_HEADER_SIZE];
  EXPECT_EQ(vs_make_frame(&cfg, &scene, model, hdr, raw.data(), raw.size()), long(bytes));
  EXPECT_TRUE(drv->ops->frame_get_info(drv, info, hdr));
  return raw;
}

// Decodes; an empty vector when the decoder refused.
inline std::vector<uint16_t> decode_frame(tovix_drv_t *drv, uint32_t mode,
                                          const std::vector<uint8_t> &raw,
                                          const tovix_frame_info_t &info) {
  std::vector<uint16_t> out(size_t(info.width) * info.height, 0xABCD);
  const int32_t r = drv->ops->frame_decode(drv, out.data(), uint32_t(out.size() * 2), mode,
                                           raw.data(), uint32_t(raw.size()), &info);
  if (r < 0) return {};
  EXPECT_EQ(r, int32_t(out.size() * 2));
  return out;
}

// Render and decode through the row `drv_` of a test device class, which sets it up.
class RowFrames {
 public:
  // Renders a frame of `scene` and reads its information through the driver.
  std::vector<uint8_t> render(const vs_frame_cfg_t &cfg, const vs_scene_t &scene,
                              tovix_frame_info_t *info, const vs_model_t *model = nullptr) {
    return render_frame(drv_, cfg, scene, info, model);
  }

  // Decodes; an empty vector when the decoder refused.
  std::vector<uint16_t> decode(uint32_t mode, const std::vector<uint8_t> &raw,
                               const tovix_frame_info_t &info) {
    return decode_frame(drv_, mode, raw, info);
  }

 protected:
  tovix_drv_t *drv_ = nullptr;
};

}  // namespace drvtest
