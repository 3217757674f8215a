// The chip table, its lookup by product string, and the per-device copies of its rows.
#include <cstdio>
#include <cstring>
#include <new>

#include "core/log_internal.h"
#include "drv/drv_internal.h"

namespace veriviri {

namespace {

// Searched in this order; the index is part of the interface (row 3 is "E3").
const tovix_drv_t kDrvTable[kDrvTableRows] = {
    {"TI OP8241 chip driver", "T0", &g_ti_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "E1", &g_epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "E2", &g_epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "E3", &g_epc_drv_ops, nullptr, nullptr},
    {"SONY chip driver", "S1", &g_imx_drv_ops, nullptr, nullptr},
    {"SONY chip driver", "S2", &g_imx_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "E4", &g_epc_drv_ops, nullptr, nullptr},
    {"EPC chip driver", "E5", &g_epc_drv_ops, nullptr, nullptr},
};

// A device's copy of a row. The row comes first so the copy is handed out as a tovix_drv_t.
struct DrvInstance {
  tovix_drv_t row;
  bool inited;  // init succeeded, so uninit is owed
};

// Longest product field that can match: longer fields are cut by the split and never equal a
// chip code as a whole.
constexpr size_t kProductFieldMax = 16;

}  // namespace

const tovix_drv_t *drv_table_row(size_t index) {
  return index < kDrvTableRows ? &kDrvTable[index] : nullptr;
}

const tovix_drv_t *drv_find_by_product(const char *product) {
  if (product == nullptr) return nullptr;
  // Split into three '-' separated fields of at most 16 characters each, like
  // "%16[^-]-%16[^-]-%16[^-]".
  char fields[3][kProductFieldMax + 1] = {};
  int matched = std::sscanf(product, "%16[^-]-%16[^-]-%16[^-]", fields[0], fields[1], fields[2]);
  if (matched < 3) return nullptr;
  for (const tovix_drv_t &row : kDrvTable) {
    if (std::strcmp(fields[1], row.chip_code) == 0) return &row;
  }
  return nullptr;
}

tovix_drv_t *drv_instance_create(const tovix_drv_t *row, tovix_dev_t *dev) {
  if (row == nullptr) return nullptr;
  auto *inst = new (std::nothrow) DrvInstance{*row, false};
  if (inst == nullptr) return nullptr;
  inst->row.dev = dev;
  inst->row.priv = nullptr;
  return &inst->row;
}

bool drv_instance_init(tovix_drv_t *drv, tovix_dev_t *dev) {
  if (drv == nullptr || !drv_has(drv, &tovix_drv_ops_t::init)) return false;
  auto *inst = reinterpret_cast<DrvInstance *>(drv);
  drv->dev = dev;
  inst->inited = drv->ops->init(drv, dev);
  return inst->inited;
}

void drv_instance_destroy(tovix_drv_t *drv) {
  if (drv == nullptr) return;
  auto *inst = reinterpret_cast<DrvInstance *>(drv);
  if (inst->inited && drv_has(drv, &tovix_drv_ops_t::uninit)) drv->ops->uninit(drv);
  delete inst;
}

}  // namespace veriviri

extern "C" const tovix_drv_t *tovix_drv_find(const tovix_dev_t *dev) {
  if (dev == nullptr) return nullptr;
  // The product field is a fixed array; never read past it even if it lacks a terminator.
  char product[sizeof(dev->product) + 1] = {};
  std::memcpy(product, dev->product, sizeof(dev->product));
  const tovix_drv_t *row = veriviri::drv_find_by_product(product);
  if (row != nullptr) {
    // version[] holds hardware, software, boot loader.
    VV_LOG_DBG("[%s]  find driver: %s (device=%s [SW=%u,BT=%u,HW=%u])\n", "tovix_drv_find",
               row->name, product, static_cast<unsigned>(dev->version[1]),
               static_cast<unsigned>(dev->version[2]), static_cast<unsigned>(dev->version[0]));
  }
  return row;
}
