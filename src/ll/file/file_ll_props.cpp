// The replay transport's recorded properties: the settings a frame carries (reported to the
// capture engine as settings), the identity and geometry of the recorded camera, the embedded
// calibration file extracted beside the library's files, and the settling of settings after a
// move of the read position.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "core/wire.h"
#include "ll/file/file_ll.h"
#include "ll/file/file_ll_priv.h"
#include "ll/ll_dispatch.h"
#include "platform/platform.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/drv.h"


namespace veriviri::file_ll {

namespace {

// Template of the temporary calibration file beside its target: each extraction has its own.
constexpr const char kTmpSuffix[] = ".XXXXXX";

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

}  // namespace

// ---- Calibration file extraction --------------------------------------------------------------

// The extracted file is written under a temporary name of its own (mkstemp beside the target)
// and moved into place once complete, so neither a damaged recording nor another open of the
// same recording extracting at the same time ever leaves a half-written calibration file where
// a driver finds it: a driver sees the previous complete file or the new one.

// Closes the file being extracted; a complete one replaces the file of its local name. With
// `discard` (the recording turned out damaged) it is dropped.
void calib_finish(Priv *p, bool discard) {
  if (p->calib_file == nullptr) return;
  const bool write_failed = std::fclose(p->calib_file) != 0 || p->calib_failed;
  p->calib_file = nullptr;
  const char *tmp = p->calib_tmp;
  if (write_failed || discard) {
    if (write_failed) {
      VV_LOG_WRN("[%s] Write calib data file failed\n", "_fill_ll_on_get_property");
    } else {
      VV_LOG_WRN("[%s] Calib data of a damaged replay file discarded\n", "file_ll_dev_open");
    }
    std::remove(tmp);
    return;
  }
  if (std::rename(tmp, p->calib_name) != 0) {
    VV_LOG_WRN("[%s] Open calib data file failed: %s\n", "_fill_ll_on_get_property",
               p->calib_name);
    std::remove(tmp);
    return;
  }
  VV_LOG_INF("[%s] Extracted calib file `%s` from replay.\n", "file_ll_dev_open", p->calib_name);
}

// Starts extracting the embedded calibration file under the library's path prefix.
void calib_begin(Priv *p, tovix_dev_info_t *dev, const char *recorded) {
  if (p->calib_file != nullptr) calib_finish(p, false);
  p->calib_failed = false;
  const uint32_t id = ((uint32_t(p->wafer_id) << 16) | p->chip_id) ^ p->dev_id_hi;
  const char *prefix = dev->handle != nullptr && dev->handle->path_prefix != nullptr
                           ? dev->handle->path_prefix
                           : g_lib.path_prefix;
  const int n = std::snprintf(p->calib_name, sizeof(p->calib_name), "%stovix_param_%u.bin",
                              prefix, id);
  VV_LOG_DBG("[%s] embedded calib fname: %s, save to %s\n", "_fill_ll_on_get_property", recorded,
             p->calib_name);
  if (n < 0 || size_t(n) >= sizeof(p->calib_name)) {
    p->calib_name[0] = '\0';
    VV_LOG_WRN("[%s] Open calib data file failed: %s\n", "_fill_ll_on_get_property", prefix);
    return;
  }
  static_assert(sizeof(p->calib_tmp) >= sizeof(p->calib_name) + sizeof(kTmpSuffix) - 1,
                "room for the temporary name");
  std::snprintf(p->calib_tmp, sizeof(p->calib_tmp), "%s%s", p->calib_name, kTmpSuffix);
  const int fd = mkstemp(p->calib_tmp);
  if (fd >= 0) {
    // mkstemp creates the file for its owner only; the calibration file is an ordinary one.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    p->calib_file = fdopen(fd, "wb");
    if (p->calib_file == nullptr) {
      close(fd);
      std::remove(p->calib_tmp);
    }
  }
  if (p->calib_file == nullptr) {
    VV_LOG_WRN("[%s] Open calib data file failed: %s\n", "_fill_ll_on_get_property",
               p->calib_name);
  }
}

// ---- Property handler -------------------------------------------------------------------------

// What a recorded property does is logged at debug level when the property is read from the
// file, and at trace level when `quiet`: a setting re-applied after a move of the read position
// (settle), or a record that comes with every frame.
#define REP_LOG_DBG(quiet, ...) \
  do {                          \
    if (quiet) {                \
      VV_LOG_TRC(__VA_ARGS__);  \
    } else {                    \
      VV_LOG_DBG(__VA_ARGS__);  \
    }                           \
  } while (0)

// Reports a recorded setting to the capture engine, which applies it on the device's side; true
// when it was applied. Nothing before the first capture start (there is no callback yet, and a
// start settles every setting again). Under `lock`.
bool report_setting(Priv *p, tovix_dev_info_t *dev, uint32_t id, const void *val, uint8_t len) {
  if (p->on_cap == nullptr) return false;
  tovix_ll_param_item_t item{};
  item.id = uint8_t(id);
  item.len = len;
  std::memcpy(item.val, val, len);
  return p->on_cap(dev, TOVIX_LL_CAP_SETTING, reinterpret_cast<const uint8_t *>(&item),
                   uint32_t(sizeof(item)), p->on_cap_arg) == 1;
}

void apply_param(Priv *p, tovix_dev_info_t *dev, uint32_t id, const void *val, uint8_t len) {
  uint8_t value[18] = {};
  std::memcpy(value, val, len);
  const bool ok = report_setting(p, dev, id, value, len);
  if (id == PARAM_ROI) {
    if (ok) {
      REP_LOG_DBG(p->quiet, "[%s] REP: roi set ok\n", "_fill_ll_on_get_property");
    } else {
      VV_LOG_ERR("[%s] REP: roi set  failed\n", "_fill_ll_on_get_property");
    }
  } else if (id == PARAM_MOD_FREQ) {
    if (ok) {
      REP_LOG_DBG(p->quiet, "[%s] REP: mod_freq set to %u\n", "_fill_ll_on_get_property",
                  load_le32(value));
    } else {
      VV_LOG_ERR("[%s] REP: mod_freq set to %u failed\n", "_fill_ll_on_get_property",
                 load_le32(value));
    }
  } else if (id == PARAM_DUAL_MOD_FREQ) {
    if (ok) {
      REP_LOG_DBG(p->quiet, "[%s] REP: mod_freq set to %u %d\n", "_fill_ll_on_get_property",
                  load_le32(value), int(load_le32(value + 4)));
    } else {
      VV_LOG_ERR("[%s] REP: mod_freq set to %u %u failed\n", "_fill_ll_on_get_property",
                 load_le32(value), load_le32(value + 4));
    }
  }
}

// What a recorded property does to the frame information: "QZ_FRAME_INFO" replaces it, the
// image size and format set their fields.
void update_frame_info(tovix_frame_info_t *info, int type, const char *name, const uint8_t *v,
                       uint32_t len) {
  if (type == ONI_PROP_GENERAL && std::strcmp(name, "QZ_FRAME_INFO") == 0) {
    if (len >= sizeof(*info)) std::memcpy(info, v, sizeof(*info));
  } else if (type == ONI_PROP_INT) {
    uint64_t x = 0;
    if (len >= 8) std::memcpy(&x, v, 8);
    if (std::strcmp(name, "QZ_FRAME_IMGW") == 0) info->width = uint32_t(x);
    if (std::strcmp(name, "QZ_FRAME_IMGH") == 0) info->height = uint32_t(x);
    if (std::strcmp(name, "QZ_FRAME_FMT") == 0) info->frame_format = uint16_t(x);
  }
}

void on_general(Priv *p, tovix_dev_info_t *dev, const char *name, const uint8_t *v, uint32_t len) {
  // The frame information comes with every frame: while playing it is quiet, so that a replay at
  // the default levels writes no line per frame into the log, which every device shares.
  const bool per_frame = is_playing(p) && std::strcmp(name, "QZ_FRAME_INFO") == 0;
  REP_LOG_DBG(p->quiet || per_frame, "[%s] PROP-GEN  %s=%d bytes\n", "_fill_ll_on_get_property",
              name, int(len));
  if (std::strcmp(name, "QZ_FILEDATA_CALIB") == 0) {
    if (p->calib_file == nullptr) {
      VV_LOG_WRN("[%s] Wrong calib data in replay file: no calib file openned\n",
                 "_fill_ll_on_get_property");
    } else if (!p->calib_failed && len > 0 && std::fwrite(v, 1, len, p->calib_file) != len) {
      p->calib_failed = true;
    }
    return;
  }
  if (std::strcmp(name, wire::kLensPropKey) == 0) {
    tovix_lens_param_t lens;
    if (!wire::decode_lens_record(v, len, &lens)) {
      VV_LOG_WRN("[%s] Wrong lens data in replay file (%u bytes), ignored\n",
                 "_fill_ll_on_get_property", unsigned(len));
      return;
    }
    std::lock_guard<std::mutex> g(p->param_lock);
    p->lens = lens;
    p->has_lens = true;
    return;
  }
  bool apply_roi = false;
  {
    std::lock_guard<std::mutex> g(p->param_lock);
    if (std::strcmp(name, "QZ_DEV_VER") == 0) {
      if (len >= sizeof(p->dev_ver)) std::memcpy(p->dev_ver, v, sizeof(p->dev_ver));
    } else if (std::strcmp(name, "QZ_BINNING") == 0) {
      if (len >= 2) p->binning = load_le16(v);
    } else if (std::strcmp(name, "QZ_FRAME_ROI_INFO") == 0) {
      if (len >= sizeof(p->roi)) {
        std::memcpy(p->roi, v, sizeof(p->roi));
        apply_roi = is_playing(p);
      }
    }
  }
  if (apply_roi) apply_param(p, dev, PARAM_ROI, v, sizeof(p->roi));
}

void on_int(Priv *p, tovix_dev_info_t *dev, const char *name, uint64_t value) {
  REP_LOG_DBG(p->quiet, "[%s] PROP-INT  %s=%llu\n", "_fill_ll_on_get_property", name,
              static_cast<unsigned long long>(value));
  const uint32_t v32 = uint32_t(value);
  const bool playing = is_playing(p);
  if (std::strcmp(name, "QZ_FRAME_IMGW") == 0) {
    std::lock_guard<std::mutex> g(p->param_lock);
    p->width16 = uint16_t(v32);
  } else if (std::strcmp(name, "QZ_FRAME_IMGH") == 0) {
    std::lock_guard<std::mutex> g(p->param_lock);
    p->height16 = uint16_t(v32);
  } else if (std::strcmp(name, "QZ_FRAME_FMT") == 0) {
    {
      std::lock_guard<std::mutex> g(p->param_lock);
      p->dcs_cnt = v32 == 1 ? 2 : v32 == 4 ? 1 : 4;
    }
    REP_LOG_DBG(p->quiet, "[%s] REP: frame_format set to %u\n", "_fill_ll_on_get_property", v32);
  } else if (std::strcmp(name, "QZ_FRAME_FPS") == 0) {
    REP_LOG_DBG(p->quiet, "[%s] REP: fps change to %u (dummy)\n", "_fill_ll_on_get_property", v32);
  } else if (std::strcmp(name, "QZ_FRAME_MOD_FREQ") == 0) {
    // Written twice, the second time with the first dual-frequency setting, which a writer may
    // leave at 0 on a camera that runs one frequency: 0 is no frequency and keeps the last one.
    if (v32 == 0) return;
    {
      std::lock_guard<std::mutex> g(p->param_lock);
      p->mod_freq = p->mod_freq0 = v32;
    }
    if (playing) apply_param(p, dev, PARAM_MOD_FREQ, &v32, 4);
  } else if (std::strcmp(name, "QZ_FRAME_MOD_FREQ1") == 0) {
    uint8_t val[8];
    {
      std::lock_guard<std::mutex> g(p->param_lock);
      p->mod_freq1 = v32;
      store_le32(val, p->mod_freq0);
      store_le32(val + 4, p->mod_freq1);
    }
    if (playing) apply_param(p, dev, PARAM_DUAL_MOD_FREQ, val, 8);
  } else if (std::strcmp(name, "QZ_CONF_INTG1_US") == 0) {
    {
      std::lock_guard<std::mutex> g(p->param_lock);
      p->intg1_us = v32;
    }
    REP_LOG_DBG(p->quiet, "[%s] REP: intg1_us set to %u\n", "_fill_ll_on_get_property", v32);
  } else if (std::strcmp(name, "QZ_CONF_INTG2_US") == 0) {
    uint32_t intg1;
    {
      std::lock_guard<std::mutex> g(p->param_lock);
      p->intg2_us = v32;
      intg1 = p->intg1_us;
    }
    REP_LOG_DBG(p->quiet, "[%s] REP: intg2_us set to %u, hdr_en=%d (intg1=%u)\n",
                "_fill_ll_on_get_property", v32, v32 != 0 ? 1 : 0, intg1);
    if (playing) {
      // Both times go together: the device side turns the HDR merge on or off with them.
      uint8_t times[4];
      store_le16(times, uint16_t(intg1));
      store_le16(times + 2, uint16_t(v32));
      report_setting(p, dev, PARAM_HDR_INTG_TIME, times, sizeof(times));
    }
  } else if (std::strcmp(name, "QZ_DEV_ID") == 0) {
    std::lock_guard<std::mutex> g(p->param_lock);
    p->dev_id = value;
    p->product_id = uint16_t((value >> 24) & 0xFF);
    p->wafer_id = uint16_t((value >> 16) & 0xFF);
    p->chip_id = uint16_t(value & 0xFFFF);
    p->dev_id_hi = uint32_t(value >> 32);
    VV_LOG_TRC("[%s] pid/wid/cid/s = %x/%x/%x/%x\n", "_fill_ll_on_get_property",
               unsigned(p->product_id), unsigned(p->wafer_id), unsigned(p->chip_id),
               unsigned(p->dev_id_hi));
  }
}

void on_string(Priv *p, tovix_dev_info_t *dev, const char *name, const char *text, uint32_t len) {
  // The reader hands over the text with its terminator; never read past `len` all the same.
  char buf[ONI_MAX_STRING + 1] = {};
  if (len > 0) std::memcpy(buf, text, len < ONI_MAX_STRING ? len : ONI_MAX_STRING);
  REP_LOG_DBG(p->quiet, "[%s] PROP-STR  %s=%s\n", "_fill_ll_on_get_property", name, buf);
  if (std::strcmp(name, "QZ_PRODUCT") == 0 || std::strcmp(name, "QZ_VENDOR") == 0) {
    // The first 32 bytes, always terminated: the texts are printed and compared as strings.
    char *dst = std::strcmp(name, "QZ_PRODUCT") == 0 ? p->product : p->vendor;
    static_assert(sizeof(p->product) == 33 && sizeof(p->vendor) == 33, "32 bytes and the NUL");
    std::lock_guard<std::mutex> g(p->param_lock);
    std::memset(dst, 0, 33);
    std::memcpy(dst, buf, 32);
  } else if (std::strcmp(name, "QZ_FILENAME_CALIB") == 0) {
    // The recorded name is the writer's own path and is only reported: the file is extracted
    // under a local name made from the device id, never under a name taken from the file.
    calib_begin(p, dev, buf);
  }
}

void handle_property(Priv *p, tovix_dev_info_t *dev, int type, const char *name,
                     const uint8_t *v, uint32_t len) {
  {
    std::lock_guard<std::mutex> g(p->param_lock);
    update_frame_info(&p->frame_info, type, name, v, len);
  }
  switch (type) {
    case ONI_PROP_GENERAL:
      on_general(p, dev, name, v, len);
      break;
    case ONI_PROP_INT: {
      uint64_t x = 0;
      if (len >= 8) std::memcpy(&x, v, 8);
      on_int(p, dev, name, x);
      break;
    }
    case ONI_PROP_REAL: {
      double x = 0.0;
      if (len >= 8) std::memcpy(&x, v, 8);
      REP_LOG_DBG(p->quiet, "[%s] PROP-REAL %s=%f\n", "_fill_ll_on_get_property", name, x);
      if (std::strcmp(name, "QZ_REP_VER") == 0) p->rep_ver = x;
      break;
    }
    case ONI_PROP_STRING:
      on_string(p, dev, name, reinterpret_cast<const char *>(v), len);
      break;
    default:
      REP_LOG_DBG(p->quiet, "[%s] PROP-UNKNOWN: %s\n", "_fill_ll_on_get_property", name);
      break;
  }
}

// Appends a copy of a property to `list`; false when there is no memory for it.
bool keep_property(std::vector<file_ll_deferred_prop_t> *list, int type, const char *name,
                   const uint8_t *v, uint32_t len) {
  try {
    file_ll_deferred_prop_t prop;
    prop.type = type;
    prop.name = name;
    prop.value.assign(v, v + len);
    list->push_back(std::move(prop));
    return true;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// Keeps a setting met while the settings of the next frame are gathered (settle). The
// calibration file is extracted once, at open; a frequency of 0 is no setting (see on_int).
void gather_setting(Priv *p, int type, const char *name, const uint8_t *v, uint32_t len) {
  if (std::strcmp(name, "QZ_FILENAME_CALIB") == 0 || std::strcmp(name, "QZ_FILEDATA_CALIB") == 0) {
    return;
  }
  if (type == ONI_PROP_INT && std::strcmp(name, "QZ_FRAME_MOD_FREQ") == 0 && len >= 8) {
    uint64_t x = 0;
    std::memcpy(&x, v, 8);
    if (uint32_t(x) == 0) return;
  }
  if (!keep_property(&p->settle_props, type, name, v, len)) {
    VV_LOG_WRN("[%s] no memory for the recorded setting %s\n", "_fill_ll_on_get_property", name);
  }
}

void _fill_ll_on_get_property(oni_play_t *reader, int type, const char *name, const void *value,
                              uint32_t len, void *arg) {
  auto *dev = static_cast<tovix_dev_info_t *>(arg);
  Priv *p = priv_of(dev);
  oni_play_node_t *node = oni_play_cur_node(reader);
  if (node == nullptr || name == nullptr || (value == nullptr && len > 0)) return;
  if (std::strcmp(node->name, "QZ_REPLAY") == 0) {
    p->rep_node = node;
  } else if (std::strcmp(node->name, "Device") != 0) {
    return;
  }
  const auto *v = static_cast<const uint8_t *>(value);
  if (p->settling) {
    gather_setting(p, type, name, v, len);
    return;
  }
  handle_property(p, dev, type, name, v, len);
}

// After a move of the read position (capture start, loop, seek, reset): the settings recorded
// between the start of the replay stream and the frame read next take effect again, each once
// with the last value recorded before that frame, so the frame carries its own settings
// whichever frame was delivered before it. Under `lock`.
void settle(Priv *p, tovix_dev_info_t *dev) {
  p->settling = true;
  p->settle_props.clear();
  if (oni_play_node_props_to_here(p->rep_node) < 0) {
    VV_LOG_WRN("[%s] recorded settings before frame %u unreadable\n", "_ll_event_loop",
               p->rep_node->frames_read + 1);
  }
  p->settling = false;
  std::vector<file_ll_deferred_prop_t> props;
  props.swap(p->settle_props);
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < props.size(); ++i) last[props[i].name] = i;
  p->quiet = true;
  for (size_t i = 0; i < props.size(); ++i) {
    file_ll_deferred_prop_t &prop = props[i];
    if (last[prop.name] != i) continue;
    handle_property(p, dev, prop.type, prop.name.c_str(), prop.value.data(),
                    uint32_t(prop.value.size()));
  }
  p->quiet = false;
}

}  // namespace veriviri::file_ll
