// The replay transport's operation table. Until the driver's operations are filled in, init
// succeeds and every other slot is empty, so the dispatch answers with its empty-slot results.
#include "ll/ll_dispatch.h"

namespace veriviri {

namespace {

bool file_ll_init() { return true; }

}  // namespace

const tovix_ll_ops_t file_ll_ops = {
    /* init */ file_ll_init,
    /* uninit */ nullptr,
    /* set_debug */ nullptr,
    /* dev_open */ nullptr,
    /* dev_open_by_fd */ nullptr,
    /* dev_close */ nullptr,
    /* dev_list */ nullptr,
    /* exe_cmd */ nullptr,
    /* tx_data */ nullptr,
    /* cap_abort */ nullptr,
    /* cap_wait */ nullptr,
    /* cap_start */ nullptr,
    /* cap_stop */ nullptr,
    /* cap_seek */ nullptr,
    /* dev_reset */ nullptr,
    /* reg_write */ nullptr,
    /* reg_read */ nullptr,
    /* param_set */ nullptr,
    /* param_get */ nullptr,
};

}  // namespace veriviri
