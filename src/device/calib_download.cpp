// Calibration download: the camera streams its calibration package as frames of format 171 while
// in upload mode; the package is stored as "calibration.bin" under the path prefix, checked, and
// unpacked into the calibration parameter file (directly, or from its zip archive).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/log_internal.h"
#include "core/wire.h"
#include "device/calib_pkg.h"
#include "platform/platform.h"
#include "veriviri/calib.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"

namespace veriviri {

namespace {

constexpr uint32_t kCalibFrameBytes = 153600;
constexpr uint8_t kModeNormal = 0, kModeUpload = 9;
// Cameras with an older software version cannot upload their calibration.
constexpr uint16_t kMinUploadVersion = 132;
constexpr size_t kMaxPathLen = 255;
constexpr size_t kCopyChunk = 4096;
constexpr uint32_t kDownloadRing = 4;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

File open_file(const std::string &path, const char *mode) {
  return File(std::fopen(path.c_str(), mode), std::fclose);
}

// Ends the whole process with status -3 rather than returning, so callers never see an allocation
// failure.
[[noreturn]] void out_of_memory(const char *fn) {
  VV_LOG_ERR("[%s] malloc failed\n", fn);
  std::exit(-3);
}

// Sends the mode as a single one-byte PARAM_DEV_MODE item in a batch of one; true only when the
// batch set succeeds.
bool set_mode(tovix_dev_t *dev, uint8_t mode) {
  tovix_param_item_t item{};
  item.item_id = PARAM_DEV_MODE;
  item.val_len = 1;
  item.val[0] = mode;
  return tovix_param_batch_set(dev, &item, 1);
}

// Receives the package's frames into `out`; stops at the first failure.
void receive_frames(tovix_dev_t *dev, std::FILE *out, const std::string &path, uint32_t fr_num) {
  // Messages carry the public entry point's name, not this helper's.
  static const char *const fn = "tovix_param_load_from_dev";
  std::vector<uint8_t> buf;
  try {
    buf.resize(kCalibFrameBytes);
  } catch (const std::bad_alloc &) {
    out_of_memory(fn);
  }
  // Drains frames still queued from before, with no buffer, until none is returned, so the first
  // frame read after the start belongs to the upload.
  while (tovix_cap_get_frame(dev, nullptr, kCalibFrameBytes, nullptr) > 0) {
  }
  if (!tovix_cap_start(dev)) return;
  uint32_t remaining = fr_num, skipped = 0;
  bool got_calib = false;
  while (remaining > 0) {
    tovix_frame_info_t info{};
    const int32_t r = tovix_cap_get_frames(dev, 1, buf.data(), kCalibFrameBytes, &info);
    if (r != 1) {
      VV_LOG_DBG("[%s] get calib frames failed: ret=%d\n", fn, int(r));
      break;
    }
    // Only frames of the calibration format with a non-zero size count, and each is written as a
    // full kCalibFrameBytes block whatever its size. The stored file is therefore always a whole
    // number of frames, e.g. 2 frames give 307200 bytes.
    if (info.frame_format == wire::kFormatCalib && info.frame_size != 0) {
      got_calib = true;
      if (std::fwrite(buf.data(), 1, kCalibFrameBytes, out) != kCalibFrameBytes) {
        VV_LOG_ERR("[%s] write calib frames to %s failed\n", fn, path.c_str());
        break;
      }
      --remaining;
      // The last frame index also ends the loop. With fr_num 3, a frame with index 2 arriving
      // after only two frames were written stops here, leaving a short file that the header check
      // later rejects.
      if (info.frame_idx >= fr_num - 1) break;
      continue;
    }
    ++skipped;
    VV_LOG_DBG("[%s] Get non-calib frames: fmt=%d, size=%u, fr_num = %d, inv=%d\n", fn,
               int(info.frame_format), unsigned(info.frame_size), int(remaining), int(skipped));
    // One stray frame before the first calibration frame is tolerated.
    if (got_calib || skipped > 1) break;
  }
}

// The return value is ignored by the extractor; `arg` must point to an int that is shown as the
// total.
int _on_zip_extract_to_folder_entry(const char *name, void *arg) {
  // Counted over the whole process, as the messages of successive downloads number on.
  static std::atomic<int> count{0};
  VV_LOG_DBG("[%s] Extracted: %s (%d of %d)\n", "_on_zip_extract_to_folder_entry", name,
             ++count, *static_cast<int *>(arg));
  return 0;
}

// Checks "calibration.bin" and unpacks it into the parameter file or, for a zip payload, into
// the path prefix. Failures are logged only.
void _calib_pk_parse(tovix_dev_t *dev, const std::string &prefix, const std::string &pkg_path) {
  static const char *const fn = "_calib_pk_parse";
  CalibPkgHeader h;
  {
    File in = open_file(pkg_path, "rb");
    if (!in) {
      VV_LOG_ERR("[%s] Open %s failed\n", fn, pkg_path.c_str());
      return;
    }
    // The file length comes from seeking to the end. It must equal the header's package size for
    // the check to pass.
    std::fseek(in.get(), 0, SEEK_END);
    const long file_len = std::ftell(in.get());
    std::fseek(in.get(), 0, SEEK_SET);
    uint8_t hdr[kCalibPkgHeaderLen];
    // After this read the file position sits at the payload, at offset kCalibPkgHeaderLen, which
    // is where the copy below starts.
    if (std::fread(hdr, 1, sizeof(hdr), in.get()) != sizeof(hdr)) {
      VV_LOG_ERR("[%s] Read header of %s falied\n", fn, pkg_path.c_str());
      return;
    }
    h = calib_pkg_decode(hdr);
    VV_LOG_TRC("[%s] fsize, dsize = %d, %d\n", fn, int(h.fsize), int(h.dsize));
    if (!calib_pkg_header_ok(h, uint64_t(file_len))) {
      VV_LOG_ERR("[%s] %s header verify failed: valid=%d, ts=%u, fsize=%d (expect=%d), "
                 "dsize=%d)\n",
                 fn, pkg_path.c_str(), int(h.valid), unsigned(h.ts), int(h.fsize), int(file_len),
                 int(h.dsize));
      return;
    }

    std::string out_path;
    // A zip payload goes to a temporary archive under the prefix. Any stale one is removed first.
    if (h.pack == 1) {
      out_path = prefix + "tmp.zip";
      std::remove(out_path.c_str());
    } else {
      char name[kMaxPathLen + 1] = {};
      tovix_get_param_absolute_name(dev, name, sizeof(name));
      out_path = name;
      // An empty name or one filling the buffer is treated as an open failure, so a truncated path
      // is never opened.
      if (out_path.empty() || out_path.size() >= kMaxPathLen) {
        VV_LOG_ERR("[%s] Open %s failed\n", fn, out_path.c_str());
        return;
      }
    }
    File out = open_file(out_path, "wb+");
    if (!out) {
      VV_LOG_ERR("[%s] Open %s failed\n", fn, out_path.c_str());
      return;
    }
    std::vector<uint8_t> chunk;
    try {
      chunk.resize(kCopyChunk);
    } catch (const std::bad_alloc &) {
      out_of_memory(fn);
    }
    // Copies exactly dsize payload bytes in chunks. For dsize 10000 the chunks are 4096, 4096,
    // then 1808. A short read aborts and leaves the partly written output in place.
    uint32_t rem = h.dsize;
    while (rem > 0) {
      const size_t n = rem < kCopyChunk ? rem : kCopyChunk;
      if (std::fread(chunk.data(), 1, n, in.get()) != n) {
        VV_LOG_ERR("[%s] read %s failed: rem_size = %d\n", fn, pkg_path.c_str(), int(rem));
        return;
      }
      if (std::fwrite(chunk.data(), 1, n, out.get()) != n) {
        VV_LOG_ERR("[%s] write %s failed: rem_size = %d\n", fn, out_path.c_str(), int(rem));
        return;
      }
      rem -= uint32_t(n);
    }
    // For a plain payload, both files are closed before the package is deleted; the parameter file
    // is the result.
    if (h.pack != 1) {
      out.reset();
      in.reset();
      std::remove(pkg_path.c_str());
      return;
    }
  }
  // The block above has ended, so both files are closed before the archive is read.
  const std::string zip_path = prefix + "tmp.zip";
  // Used only as the "of %d" figure in the extraction messages.
  int total = 1;
  if (zip_extract_to_folder(zip_path.c_str(), prefix, _on_zip_extract_to_folder_entry, &total) <
      0) {
    VV_LOG_ERR("[%s] unzip %s failed\n", fn, zip_path.c_str());
    return;
  }
  VV_LOG_DBG("[%s] unzip %s OK\n", fn, zip_path.c_str());
  // The archive and the package are deleted only after a successful unzip; after a failure both
  // stay on disk.
  std::remove(zip_path.c_str());
  std::remove(pkg_path.c_str());
}

bool load_from_dev(tovix_dev_t *dev) {
  static const char *const fn = "tovix_param_load_from_dev";
  // Capture is stopped before the ring size is changed and before the device is switched into
  // upload mode.
  tovix_cap_stop(dev);
  tovix_cap_cfg_t cfg{};
  cfg.frame_buffer = kDownloadRing;
  tovix_cap_config_set(dev, &cfg);
  if (!set_mode(dev, kModeUpload)) {
    VV_LOG_ERR("[%s]  set mode to DATA_UP failed!\n", fn);
    return false;
  }
  bool result = false;
  tovix_param_item_t info{};
  info.item_id = PARAM_INFO_CALIB;
  if (!tovix_param_batch_get(dev, &info, 1)) {
    VV_LOG_ERR("[%s]  get param of calib data failed!\n", fn);
  } else {
    // The PARAM_INFO_CALIB value is read with the same layout as the package file's header.
    const CalibPkgHeader h = calib_pkg_decode(info.val);
    const uint32_t fr_num = h.fsize / kCalibFrameBytes;
    VV_LOG_DBG("[%s] valid:%d, fsize:%d, fr_num: %d\n", fn, int(h.valid), int(h.fsize),
               int(fr_num));
    // The download is attempted only if the device software version byte exceeds
    // kMinUploadVersion, the size fits the limit, and the payload lies inside the package.
    const bool offered = h.valid == 1 && dev->version[1] > kMinUploadVersion && h.ts != 0 &&
                         h.fsize <= kCalibPkgMaxSize &&
                         uint64_t(h.fsize) >= uint64_t(h.dsize) + kCalibPkgHeaderLen;
    if (offered) {
      const char *p = tovix_path_get();
      const std::string prefix = p != nullptr ? p : "";
      const std::string pkg_path = prefix + "calibration.bin";
      // The handle starts empty, so an over-long path leaves it null and is reported as an open
      // failure.
      File out(nullptr, std::fclose);
      if (pkg_path.size() <= kMaxPathLen) out = open_file(pkg_path, "wb+");
      if (!out) {
        VV_LOG_ERR("[%s] open %s failed\n", fn, pkg_path.c_str());
      } else {
        // The result reports only that the package file could be created. Frame and parse failures
        // are logged, not returned.
        result = true;
        if (fr_num > 0) receive_frames(dev, out.get(), pkg_path, fr_num);
        tovix_cap_stop(dev);
        // Closing flushes the frames to disk before the parse reopens the file.
        out.reset();
        _calib_pk_parse(dev, prefix, pkg_path);
      }
    }
  }
  // A second attempt is made when the first switch back to normal mode fails. This runs on every
  // path that switched to upload mode.
  if (!set_mode(dev, kModeNormal) && !set_mode(dev, kModeNormal)) {
    VV_LOG_ERR("[%s] Device set back to normal mode failed! It may not work\n", fn);
  }
  return result;
}

}  // namespace

}  // namespace veriviri

extern "C" VERIVIRI_EXPORT bool tovix_param_load_from_dev(tovix_dev_t *dev) {
  if (dev == nullptr) return false;
  return veriviri::load_from_dev(dev);
}
