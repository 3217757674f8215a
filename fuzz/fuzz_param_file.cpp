// Calibration parameter files from arbitrary bytes: open, verify, then read every block the
// table describes, as the chip drivers do.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_file.h"
#include "veriviri/calib.h"
#include "veriviri/core.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tovix_init("");
  tovix_log_cfg(5, 5, 0);  // quiet: failures log on every input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string path = veriviri::fuzz::scratch_path("fuzz_param_file", ".bin");
  if (!veriviri::fuzz::write_input(path, data, size)) return 0;

  tovix_param_handle_t h;
  if (tovix_param_open_file(&h, path.c_str())) {
    uint8_t buf[64];
    for (uint32_t i = 0; i < h.header.blk_cnt; ++i) {
      if (std::fseek(h.file, static_cast<long>(h.blk_offset[i]), SEEK_SET) != 0) __builtin_trap();
      const size_t want = h.blocks[i].size < sizeof(buf) ? h.blocks[i].size : sizeof(buf);
      // Every recorded block lies inside the file.
      if (std::fread(buf, 1, want, h.file) != want) __builtin_trap();
    }
    tovix_param_close(&h);
    if (h.opened != 0 || h.file != nullptr) __builtin_trap();
  } else if (h.opened != 0 || h.file != nullptr) {
    __builtin_trap();
  }
  return 0;
}
