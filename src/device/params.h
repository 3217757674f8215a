// Device parameters on the device layer's side.
#pragma once

#include "core/device.h"
#include "veriviri/ll.h"

namespace veriviri {

// Applies a setting a transport's stream carries (the state's apply_setting hook): a parameter
// as tovix_param_batch_set does, or for PARAM_HDR_INTG_TIME (both integration times) the HDR
// merge on or off. 1 when applied, 0 when refused.
int dev_apply_setting(tovix_dev_t *dev, const tovix_ll_param_item_t *item);

}  // namespace veriviri
