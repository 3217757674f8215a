// Calibration packages from arbitrary bytes, as a camera might send them: the header check, and
// for a zip payload the extraction plan (names, sizes, types) for a folder that does not exist,
// so nothing is written. Every entry the plan would write must land inside the folder.
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "device/calib_pkg.h"
#include "veriviri/core.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  tovix_init("");
  tovix_log_cfg(5, 5, 5);
  return 0;
}

namespace {

const std::string kFolder = "/nonexistent-veriviri-fuzz/data/";

void check_plan(const uint8_t *payload, size_t n) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t *src = zip_source_buffer_create(payload, n, 0, &err);
  if (src == nullptr) return;
  zip_t *za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (za == nullptr) {
    zip_source_free(src);
    zip_error_fini(&err);
    return;
  }
  for (const veriviri::ZipEntryPlan &p : veriviri::zip_extraction_plan(za, kFolder)) {
    if (p.action != veriviri::ZipEntryAction::kWrite) continue;
    const std::string &d = p.dest;
    if (d.compare(0, kFolder.size(), kFolder) != 0 || d.size() == kFolder.size()) __builtin_trap();
    if (d.find("/../") != std::string::npos || d.find("/./") != std::string::npos ||
        d.find("//", kFolder.size() - 1) != std::string::npos || d.back() == '/') {
      __builtin_trap();
    }
    if (p.size > veriviri::kCalibEntryMaxSize) __builtin_trap();
  }
  zip_discard(za);  // also frees the source
  zip_error_fini(&err);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < veriviri::kCalibPkgHeaderLen) return 0;
  const veriviri::CalibPkgHeader h = veriviri::calib_pkg_decode(data);
  const bool ok = veriviri::calib_pkg_header_ok(h, size);
  if (ok && (h.dsize == 0 || uint64_t(h.dsize) + veriviri::kCalibPkgHeaderLen > size)) {
    __builtin_trap();
  }
  // The payload as the download copies it (dsize bytes) when the header passes; otherwise the
  // rest of the input, so that the archive reader is explored from inputs of any header.
  const size_t n = ok ? h.dsize : size - veriviri::kCalibPkgHeaderLen;
  if (h.pack == 1) check_plan(data + veriviri::kCalibPkgHeaderLen, n);
  return 0;
}
