// The device's parameter read inside the library: one transport request, with the chip
// driver's answer for the lens. Used by device open, capture start, retrieval and the drivers.
#pragma once

#include <cstdint>
#include <memory>

#include "core/device.h"
#include "core/wire.h"

namespace veriviri {

// Zeroed transport items for a batch of `count` (at least one); null when memory runs out.
std::unique_ptr<tovix_ll_param_item_t[]> ll_param_items(uint32_t count);

// Reads `count` items in one transport request on the handle's state (which must exist); on
// success fills each item's val_len and val, and answers PARAM_LENS from the chip driver.
// Counts as a device call in progress; no open check (the caller made it).
bool _tovix_param_batch_get(tovix_dev_t *dev, tovix_param_item_t *items, uint32_t count);

}  // namespace veriviri
