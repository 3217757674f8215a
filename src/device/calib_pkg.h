// The calibration package a camera sends: its 18-byte header and check, and the zip archive it
// may carry, extracted only where it belongs. The archive comes from the device, so every entry
// is judged before anything is written: an absolute name, a ".." component, a name that would
// land outside the target folder (also through a symbolic link already there), a non-regular
// entry or an oversized one is refused (logged, not written); the rest is extracted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct zip zip_t;

namespace veriviri {

// Package header, little-endian: valid, pack, 4 unused bytes, time stamp, package size (header
// included), payload size (the payload starts at offset 18).
constexpr size_t kCalibPkgHeaderLen = 18;
constexpr uint32_t kCalibPkgMaxSize = 0xA00000;  // 10 MiB
// A calibration parameter file is a few MiB; larger entries are refused (a compressed archive of
// 10 MiB could otherwise fill the disk).
constexpr uint64_t kCalibEntryMaxSize = 64ull << 20;

struct CalibPkgHeader {
  uint8_t valid = 0;
  uint8_t pack = 0;  // 1: the payload is a zip archive
  uint32_t ts = 0;
  uint32_t fsize = 0;
  uint32_t dsize = 0;
};

CalibPkgHeader calib_pkg_decode(const uint8_t *hdr);

// The header check of a downloaded package of `file_len` bytes: valid, its size that of the
// file, a payload, a time stamp, and the payload inside the package.
bool calib_pkg_header_ok(const CalibPkgHeader &h, uint64_t file_len);

// What extraction does with one archive entry.
enum class ZipEntryAction {
  kWrite,           // a regular file, written to `dest`
  kRefuseName,      // absolute, "..", empty or otherwise unusable name
  kRefuseOutside,   // would land outside the folder (a symbolic link on the way)
  kRefuseType,      // a directory, symbolic link or other non-regular entry
  kRefuseSize,      // larger than kCalibEntryMaxSize
  kRefuseUnreadable,  // libzip cannot describe it
};

struct ZipEntryPlan {
  std::string name;
  uint64_t size = 0;
  ZipEntryAction action = ZipEntryAction::kRefuseUnreadable;
  std::string dest;  // folder + name, for kWrite
};

// Judges every entry of `za` for extraction into `folder` (ending in '/'). Looks at the file
// system only to find symbolic links under the folder; writes nothing.
std::vector<ZipEntryPlan> zip_extraction_plan(zip_t *za, const std::string &folder);

// Extracts the archive file `path` into `folder` following the plan, logging every refused
// entry and calling `on_entry(name, arg)` for each file written. Returns the number of files
// written, or -1 when the archive cannot be read or a file cannot be written.
int zip_extract_to_folder(const char *path, const std::string &folder,
                          int (*on_entry)(const char *name, void *arg), void *arg);

}  // namespace veriviri
