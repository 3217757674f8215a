// Device parameters inside the library: the batch read without the open check, used by device
// open, capture start and retrieval.
#pragma once

#include <cstdint>

#include "core/device.h"

namespace veriviri {

// Reads `count` items in one transport request on the handle's state (which must exist); on
// success fills each item's val_len and val, and answers PARAM_LENS from the chip driver.
// Counts as a device call in progress.
bool _tovix_param_batch_get(tovix_dev_t *dev, tovix_param_item_t *items, uint32_t count);

// Little-endian values at the start of a parameter value.
inline uint16_t param_u16(const uint8_t *v) { return uint16_t(v[0] | v[1] << 8); }
inline uint32_t param_u32(const uint8_t *v) {
  return uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
}

}  // namespace veriviri
