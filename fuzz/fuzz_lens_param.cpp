// Lens parameter files from arbitrary bytes: read into a family record, then scale the record
// to the frame sizes the decoders ask for and build an undistortion map from small records.
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_file.h"
#include "drv/lens_param.h"
#include "veriviri/core.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tovix_init("");
  tovix_log_cfg(5, 5, 0);  // quiet: every value is logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace veriviri;
  static const std::string path = veriviri::fuzz::scratch_path("fuzz_lens_param", ".txt");
  if (!veriviri::fuzz::write_input(path, data, size)) return 0;

  const tovix_lens_param_t defaults = drv_lens_defaults(DrvFamily::kEpc);
  tovix_lens_param_t rec = defaults;
  const LensFileResult res = drv_lens_file_read(path.c_str(), &rec);
  if (res.tokens < 0) __builtin_trap();
  // A file is taken whole or not at all, and never with a focal length that is not positive.
  if (!res.complete() && std::memcmp(&rec, &defaults, sizeof(rec)) != 0) __builtin_trap();
  if (!(rec.fx > 0) || !(rec.fy > 0)) __builtin_trap();
  // Nothing that is not a finite number may reach the record.
  for (double v : {rec.cx, rec.cy, rec.fx, rec.fy, rec.dcoeff[0], rec.dcoeff[1], rec.dcoeff[2],
                   rec.dcoeff[3], rec.dcoeff[4]}) {
    if (!std::isfinite(v)) __builtin_trap();
  }
  tovix_lens_param_t out;
  const int32_t sizes[][2] = {{320, 240}, {160, 120}, {160, 60}, {1, 1}, {7, 3}, {0, 1}};
  for (const auto &s : sizes) drv_lens_scale(rec, &out, s[0], s[1], "fuzz");
  // The map builder's own limits are up to 32767 per side; keep the fuzzer's memory small.
  if (rec.img_w > 0 && rec.img_h > 0 && rec.img_w <= 64 && rec.img_h <= 64) {
    qz_calib_len_map_t map{};
    qz_calib_len_init_map(&map, &rec);
    qz_calib_len_uninit_map(&map);
  }
  return 0;
}
