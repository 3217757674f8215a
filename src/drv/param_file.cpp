// Calibration parameter file container: opening, verifying and walking the blocks.
#include "drv/param_file.h"

#include <cstdio>
#include <cstring>

#include "core/log_internal.h"
#include "core/wire.h"
#include "veriviri/calib.h"

namespace veriviri {

// These asserts pin the header layout so that a single fread fills tovix_param_t directly, and so
// that the byte offsets used below are correct. The header checksum covers bytes 20 up to 1187,
// from the name through the lens record and up to blk_timestamp.
static_assert(sizeof(tovix_lens_param_t) == 80, "lens record is stored as 80 bytes");
static_assert(sizeof(tovix_param_t) == kParamHeaderSize, "parameter file header is 1202 bytes");
static_assert(offsetof(tovix_param_t, cksum) == 18, "header checksum offset");
static_assert(offsetof(tovix_param_t, name) == 20, "data set name offset");
static_assert(offsetof(tovix_param_t, lens) == 84, "lens record offset");
static_assert(offsetof(tovix_param_t, blk_timestamp) == 1188, "block timestamp offset");
static_assert(offsetof(tovix_param_t, blk_cksum) == 1200, "block checksum offset");
static_assert(sizeof(tovix_param_blk_t) == kParamBlkHdrSize, "block table entries are 5 bytes");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "parameter files are read as little-endian records"
#endif

// The running sums are reduced mod 255 only after each chunk rather than after every byte;
// reducing a sum once gives the same residue as reducing it at every step. For bytes {1, 2}: a=1,
// b=1, then a=3, b=4, so value() is 0x0403.
void Fletcher16::feed(const uint8_t *data, size_t len) {
  // 4096 bytes keep B below 2^32 before the reduction: 254 + 4096 * 254 + 255 * 4096 * 4097 / 2.
  constexpr size_t kChunk = 4096;
  while (len > 0) {
    const size_t n = len < kChunk ? len : kChunk;
    uint32_t a = a_, b = b_;
    for (size_t i = 0; i < n; ++i) {
      a += data[i];
      b += a;
    }
    // Storing the reduced sums back lets the next feed call or chunk continue the same checksum,
    // so feeding the bytes in pieces equals feeding them in one call.
    a_ = a % 255;
    b_ = b % 255;
    data += n;
    len -= n;
  }
}

// One-shot form of Fletcher16 for a buffer that is already in memory.
uint16_t fletcher16(const uint8_t *data, size_t len) {
  Fletcher16 f;
  f.feed(data, len);
  return f.value();
}

}  // namespace veriviri

namespace {

constexpr const char *kOpenFn = "tovix_param_open_file";
constexpr const char *kVerifyFn = "_param_verify";

using veriviri::wire::load_le32;

// Plausible range for the stored optical centre cx/cy, in pixels.
bool in_lens_range(double v) { return v >= 16.0 && v <= 1024.0; }  // false for NaN too

// Header checks; each failure logs its cause at debug level.
bool param_verify(const tovix_param_t &hdr) {
  const int ver = hdr.version;
  // Headers older than TOVIX_PARAM_VER_BLK carry the old magic, so the version picks which magic
  // must match.
  const uint32_t want_magic =
      hdr.version < TOVIX_PARAM_VER_BLK ? TOVIX_PARAM_MAGIC_OLD : TOVIX_PARAM_MAGIC;
  if (hdr.magic != want_magic) {
    VV_LOG_DBG("[%s] wrong magic id (ver=%d): 0x%x\n", kVerifyFn, ver, hdr.magic);
    return false;
  }
  const auto *bytes = reinterpret_cast<const uint8_t *>(&hdr);
  // The header checksum excludes magic, version and cksum itself, which lie before byte 20. It
  // also excludes the block fields from blk_timestamp onward, which the separate block checksum
  // guards.
  const uint16_t ck = veriviri::fletcher16(bytes + veriviri::kParamCksumBegin,
                                           veriviri::kParamCksumEnd - veriviri::kParamCksumBegin);
  if (ck != hdr.cksum) {
    VV_LOG_DBG("[%s] wrong cksum (ver=%d): 0x%x\n", kVerifyFn, ver, hdr.cksum);
    return false;
  }
  // A header with an empty data set name skips the lens range test.
  if (hdr.name[0] != '\0') {
    tovix_lens_param_t lens;
    // The doubles are copied out at their fixed offset of 84 rather than read through the header
    // struct.
    std::memcpy(&lens, bytes + offsetof(tovix_param_t, lens), sizeof(lens));
    if (!in_lens_range(lens.cx) || !in_lens_range(lens.cy)) {
      // The stored name need not be terminated: print a terminated copy.
      char name[sizeof(hdr.name) + 1];
      std::memcpy(name, hdr.name, sizeof(hdr.name));
      name[sizeof(hdr.name)] = '\0';
      VV_LOG_DBG("[%s] wrong range for lens param: cx/cy=%.1f/%.1f, name=%64s\n", kVerifyFn,
                 lens.cx, lens.cy, name);
      return false;
    }
  }
  // This caps the number of block entries that tovix_param_open_file writes into handle->blocks
  // and blk_offset, one per block.
  if (hdr.blk_cnt > TOVIX_PARAM_MAX_BLKS) {
    VV_LOG_DBG("[%s] too much param blks: %d", kVerifyFn, static_cast<int>(hdr.blk_cnt));
    return false;
  }
  VV_LOG_DBG("[%s] BLK param timestamp: %u\n", kVerifyFn, hdr.blk_timestamp);
  // Each block needs at least its 5-byte header, so 3 blocks must declare at least 15 bytes. The
  // product is computed in 64 bits so a large blk_cnt cannot wrap.
  if (hdr.version >= TOVIX_PARAM_VER_BLK &&
      (static_cast<uint64_t>(hdr.blk_total_size) < 5ull * hdr.blk_cnt ||
       hdr.blk_total_size > TOVIX_PARAM_MAX_TOTAL)) {
    VV_LOG_DBG("[%s] wrong blk total size: %d\n", kVerifyFn,
               static_cast<int>(hdr.blk_total_size));
    return false;
  }
  return true;
}

// Owns the FILE until release(): every failure path closes it.
class FileGuard {
 public:
  explicit FileGuard(FILE *fp) : fp_(fp) {}
  ~FileGuard() {
    if (fp_ != nullptr) std::fclose(fp_);
  }
  FileGuard(const FileGuard &) = delete;
  FileGuard &operator=(const FileGuard &) = delete;
  FILE *get() const { return fp_; }
  // Hands the FILE to the caller; the destructor then closes nothing.
  FILE *release() {
    FILE *fp = fp_;
    fp_ = nullptr;
    return fp;
  }

 private:
  FILE *fp_;
};

// Reads `len` bytes in pieces into the checksum. False on a short read.
bool checksum_payload(FILE *fp, uint64_t len, veriviri::Fletcher16 *ck) {
  // A fixed buffer: the size comes from the file and must not decide an allocation.
  uint8_t buf[16384];
  // For len 40000 the reads are 16384, 16384 and 7232 bytes.
  while (len > 0) {
    const size_t want = len < sizeof(buf) ? static_cast<size_t>(len) : sizeof(buf);
    if (std::fread(buf, 1, want, fp) != want) return false;
    ck->feed(buf, want);
    len -= want;
  }
  return true;
}

// This leaves the stream positioned at the end, so the caller must seek back before reading again.
bool file_size(FILE *fp, uint64_t *size) {
  if (fseeko(fp, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(fp);
  if (end < 0) return false;
  *size = static_cast<uint64_t>(end);
  return true;
}

}  // namespace

extern "C" {

bool tovix_param_open_file(tovix_param_handle_t *handle, const char *path) {
  if (handle == nullptr) return false;
  // Zeroing the handle first means every failure below leaves opened at 0 and file null, and
  // tovix_param_close then does nothing.
  std::memset(handle, 0, sizeof(*handle));
  if (path == nullptr) {
    VV_LOG_DBG("[%s] open calib bin failed: %s\n", kOpenFn, "(null)");
    return false;
  }
  FileGuard file(std::fopen(path, "rb"));
  if (file.get() == nullptr) {
    VV_LOG_DBG("[%s] open calib bin failed: %s\n", kOpenFn, path);
    return false;
  }
  tovix_param_t &hdr = handle->header;
  if (std::fread(&hdr, 1, sizeof(hdr), file.get()) != sizeof(hdr)) {
    VV_LOG_ERR("[%s] read tovix_param_t failed: %s\n", kOpenFn, path);
    return false;
  }
  if (!param_verify(hdr)) {
    VV_LOG_ERR("[%s] _param_verify failed: %s\n", kOpenFn, path);
    return false;
  }
  const bool blk_format = hdr.version >= TOVIX_PARAM_VER_BLK;
  VV_LOG_DBG("[%s] calib param : ver = %d, blk cnt = %d, size = %u, cksum = 0x%x\n", kOpenFn,
             hdr.version, static_cast<int>(hdr.blk_cnt), hdr.blk_total_size, hdr.blk_cksum);

  uint64_t fsize = 0;
  // Old-format payloads are skipped by seeking, and a seek past the end still succeeds. The real
  // file size is therefore needed to bound them. file_size moves the stream to the end, so the
  // stream is then put back just after the header.
  if (!blk_format && (!file_size(file.get(), &fsize) ||
                      fseeko(file.get(), static_cast<off_t>(sizeof(hdr)), SEEK_SET) != 0)) {
    VV_LOG_ERR("[%s] read blk_unit_hdr failed: %s\n", kOpenFn, path);
    return false;
  }

  veriviri::Fletcher16 ck;
  uint64_t pos = sizeof(hdr);
  uint64_t total = 0;
  for (uint32_t i = 0; i < hdr.blk_cnt; ++i) {
    if (!blk_format) {
      uint8_t unit[veriviri::kParamUnitHdrSize];
      if (std::fread(unit, 1, sizeof(unit), file.get()) != sizeof(unit)) {
        VV_LOG_ERR("[%s] read blk_unit_hdr failed: %s\n", kOpenFn, path);
        return false;
      }
      // Only unit type 1 is accepted in the old format.
      if (unit[0] != 1) {
        VV_LOG_ERR("[%s] wrong blk unit type: %d\n", kOpenFn, unit[0]);
        return false;
      }
      const uint64_t len = load_le32(unit + veriviri::kParamUnitLenOffset);
      pos += sizeof(unit);
      // The payload is skipped, not read: make sure the file really holds it.
      if (pos + len > fsize || pos + len > UINT32_MAX ||
          fseeko(file.get(), static_cast<off_t>(pos + len), SEEK_SET) != 0) {
        VV_LOG_ERR("[%s] read blk#%d data failed: %s\n", kOpenFn, static_cast<int>(i), path);
        return false;
      }
      handle->blocks[i].type = 1;
      // The recorded block starts one byte into the 42-byte unit header. For the first unit, pos
      // is 1244, so the offset is 1203 and the size is len + 41, ending exactly at the payload's
      // end.
      handle->blocks[i].size = static_cast<uint32_t>(len + veriviri::kParamUnitHdrSize - 1);
      handle->blk_offset[i] = static_cast<uint32_t>(pos - (veriviri::kParamUnitHdrSize - 1));
      pos += len;
    } else {
      uint8_t bh[veriviri::kParamBlkHdrSize];
      if (std::fread(bh, 1, sizeof(bh), file.get()) != sizeof(bh)) {
        VV_LOG_ERR("[%s] read par_dev_hdr failed: %s\n", kOpenFn, path);
        return false;
      }
      // The block checksum covers each 5-byte header and its payload in file order.
      ck.feed(bh, sizeof(bh));
      const uint32_t size = load_le32(bh + 1);
      handle->blocks[i].type = bh[0];
      handle->blocks[i].size = size;
      pos += sizeof(bh);
      // In the new format, the offset points at the payload, just past its header.
      handle->blk_offset[i] = static_cast<uint32_t>(pos);
      if (!checksum_payload(file.get(), size, &ck)) {
        VV_LOG_ERR("[%s] read blk#%d data failed: %s\n", kOpenFn, static_cast<int>(i), path);
        return false;
      }
      pos += size;
      total += static_cast<uint64_t>(size) + veriviri::kParamBlkHdrSize;
      // Stop early once the blocks outgrow what any header may declare.
      if (total > TOVIX_PARAM_MAX_TOTAL) break;
    }
  }

  // Old-format files carry no block total or block checksum to compare.
  if (blk_format) {
    if (total != hdr.blk_total_size) {
      VV_LOG_ERR("[%s] param blks size wrong: size=%d (expect %d)\n", kOpenFn,
                 static_cast<int>(total > INT32_MAX ? INT32_MAX : total),
                 static_cast<int>(hdr.blk_total_size));
      return false;
    }
    if (ck.value() != hdr.blk_cksum) {
      VV_LOG_ERR("[%s] param blks cksum failed: ck_sum=0x%x (expect 0x%x)\n", kOpenFn,
                 ck.value(), hdr.blk_cksum);
      return false;
    }
  }

  const size_t len = std::strlen(path);
  // The path length is checked last, so an over-long path is refused even when the file itself
  // verified.
  if (len >= veriviri::kParamMaxPathLen) {
    VV_LOG_ERR("[%s] param filename too long: len=%d\n", kOpenFn, static_cast<int>(len));
    return false;
  }
  // From here the handle owns the FILE, and tovix_param_close is what closes it.
  handle->file = file.release();
  handle->opened = 1;
  return true;
}

void tovix_param_close(tovix_param_handle_t *handle) {
  // A second close, or a close on a handle that failed to open, returns here because opened is 0.
  if (handle == nullptr || !handle->opened) return;
  if (handle->file != nullptr) std::fclose(handle->file);
  handle->file = nullptr;
  handle->opened = 0;
}

}  // extern "C"
