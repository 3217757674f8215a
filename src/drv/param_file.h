// Calibration parameter file container: record sizes and the Fletcher-16 checksum it uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veriviri {

constexpr size_t kParamHeaderSize = 1202;   // tovix_param_t
constexpr size_t kParamCksumBegin = 20;     // header checksum covers bytes 20 ... 1187
constexpr size_t kParamCksumEnd = 1188;
constexpr size_t kParamBlkHdrSize = 5;      // {uint8 type, uint32 size}, version >= 140
constexpr size_t kParamUnitHdrSize = 42;    // old block header, version < 140
constexpr size_t kParamUnitLenOffset = 22;  // uint32 payload length inside the old header
constexpr size_t kParamDrvHdrSize = 37;     // chip driver header at the start of a payload
constexpr size_t kParamMaxPathLen = 4096;   // paths must be shorter than this (path limit)

// Fletcher-16 over bytes fed in any number of pieces: A := (A + x) mod 255, B := (B + A) mod
// 255 per byte, checksum (B << 8) | A.
class Fletcher16 {
 public:
  void feed(const uint8_t *data, size_t len);
  uint16_t value() const { return static_cast<uint16_t>((b_ << 8) | a_); }

 private:
  uint32_t a_ = 0;
  uint32_t b_ = 0;
};

uint16_t fletcher16(const uint8_t *data, size_t len);

}  // namespace veriviri
