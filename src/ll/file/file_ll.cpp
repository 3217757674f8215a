// The replay transport: a recording file played back as a camera. The device identity, the
// image geometry, the frame format and the embedded calibration file come from the recorded
// properties; during capture an event thread reads the raw frames of the "QZ_REPLAY" node,
// puts a stream header in front of each and hands both to the capture callback as the USB
// transport hands over received bytes. Frames go out at a fixed rate (parameter 12) or, in pull
// mode (rate 0), one for each wait of a frame retrieval.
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

namespace veriviri {

namespace {

using Priv = file_ll_dev_priv_t;

// Slice of the pull-mode wait, after which the thread looks at its stop flags again.
constexpr auto kPullSlice = std::chrono::milliseconds(500);
// After staging a frame, the event thread looks every kTakenLook whether a pull took it (and
// reads the next one ahead), for kTakenWindow; then it sleeps until a pull wakes it. A pull
// that had to wake it would pay for that itself: on a virtual machine waking a halted
// processor costs the waker some 25 us, while the thread's own timed wake-ups cost the
// application nothing. The window covers an application that decodes each frame before it
// pulls the next, at 640 x 480 too.
constexpr auto kTakenLook = std::chrono::microseconds(100);
constexpr auto kTakenWindow = std::chrono::milliseconds(5);
// How long a stopped capture sleeps before it looks at its flags again (start and close wake
// it at once).
constexpr auto kIdleSlice = std::chrono::milliseconds(200);
// Template of the temporary calibration file beside its target: each extraction has its own.
constexpr const char kTmpSuffix[] = ".XXXXXX";

Priv *priv_of(tovix_dev_info_t *dev) { return static_cast<Priv *>(dev->priv); }

using wire::load_le16;
using wire::load_le32;
using wire::store_le16;
using wire::store_le32;

bool is_playing(const Priv *p) { return p->reader != nullptr; }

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
      VV_LOG_DBG("[%s] REP: roi set ok\n", "_fill_ll_on_get_property");
    } else {
      VV_LOG_ERR("[%s] REP: roi set  failed\n", "_fill_ll_on_get_property");
    }
  } else if (id == PARAM_MOD_FREQ) {
    if (ok) {
      VV_LOG_DBG("[%s] REP: mod_freq set to %u\n", "_fill_ll_on_get_property", load_le32(value));
    } else {
      VV_LOG_ERR("[%s] REP: mod_freq set to %u failed\n", "_fill_ll_on_get_property",
                 load_le32(value));
    }
  } else if (id == PARAM_DUAL_MOD_FREQ) {
    if (ok) {
      VV_LOG_DBG("[%s] REP: mod_freq set to %u %d\n", "_fill_ll_on_get_property", load_le32(value),
                 int(load_le32(value + 4)));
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
  VV_LOG_DBG("[%s] PROP-GEN  %s=%d bytes\n", "_fill_ll_on_get_property", name, int(len));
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
  VV_LOG_DBG("[%s] PROP-INT  %s=%llu\n", "_fill_ll_on_get_property", name,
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
    VV_LOG_DBG("[%s] REP: frame_format set to %u\n", "_fill_ll_on_get_property", v32);
  } else if (std::strcmp(name, "QZ_FRAME_FPS") == 0) {
    VV_LOG_DBG("[%s] REP: fps change to %u (dummy)\n", "_fill_ll_on_get_property", v32);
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
    VV_LOG_DBG("[%s] REP: intg1_us set to %u\n", "_fill_ll_on_get_property", v32);
  } else if (std::strcmp(name, "QZ_CONF_INTG2_US") == 0) {
    uint32_t intg1;
    {
      std::lock_guard<std::mutex> g(p->param_lock);
      p->intg2_us = v32;
      intg1 = p->intg1_us;
    }
    VV_LOG_DBG("[%s] REP: intg2_us set to %u, hdr_en=%d (intg1=%u)\n", "_fill_ll_on_get_property",
               v32, v32 != 0 ? 1 : 0, intg1);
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
  VV_LOG_DBG("[%s] PROP-STR  %s=%s\n", "_fill_ll_on_get_property", name, buf);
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
      VV_LOG_DBG("[%s] PROP-REAL %s=%f\n", "_fill_ll_on_get_property", name, x);
      if (std::strcmp(name, "QZ_REP_VER") == 0) p->rep_ver = x;
      break;
    }
    case ONI_PROP_STRING:
      on_string(p, dev, name, reinterpret_cast<const char *>(v), len);
      break;
    default:
      VV_LOG_DBG("[%s] PROP-UNKNOWN: %s\n", "_fill_ll_on_get_property", name);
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

// Keeps a property met while reading ahead for the delivery of its frame; false when there is
// no memory for it (it then takes effect at once).
bool defer_property(Priv *p, int type, const char *name, const uint8_t *v, uint32_t len) {
  return keep_property(&p->ahead.props, type, name, v, len);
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
  if (p->ahead.defer_props && defer_property(p, type, name, v, len)) return;
  handle_property(p, dev, type, name, v, len);
}

// Lets the properties met while reading the frame ahead take effect. Under `lock`.
void apply_deferred(Priv *p, tovix_dev_info_t *dev) {
  for (const file_ll_deferred_prop_t &prop : p->ahead.props) {
    handle_property(p, dev, prop.type, prop.name.c_str(), prop.value.data(),
                    uint32_t(prop.value.size()));
  }
  p->ahead.props.clear();
}

// After a move of the read position (capture start, loop, seek, reset): the settings recorded
// between the start of the replay stream and the frame read next take effect again, each once
// with the last value recorded before that frame, so the frame carries its own settings
// whichever frame was delivered before it. While a frame is read ahead they wait for it with
// the properties met on the way. Under `lock`.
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
  for (size_t i = 0; i < props.size(); ++i) {
    file_ll_deferred_prop_t &prop = props[i];
    if (last[prop.name] != i) continue;
    if (p->ahead.defer_props) {
      p->ahead.props.push_back(std::move(prop));
    } else {
      handle_property(p, dev, prop.type, prop.name.c_str(), prop.value.data(),
                      uint32_t(prop.value.size()));
    }
  }
}

// Forgets the frame read ahead and what came with it: the read position moved or the capture
// ended. Under `lock`.
void drop_ahead(Priv *p) {
  p->ahead.held = false;
  p->ahead.staged = false;
  p->ahead.props.clear();
}

// ---- Event thread -----------------------------------------------------------------------------

// Reads the next frame into `frame_buf`, which grows for a frame larger than the ones before;
// at the end of a looping recording, the first frame again. A frame larger than the replay
// delivers is passed over with an error, counted in `frames_dropped`. Result as
// oni_play_node_read_frame. Under `lock`.
int read_next(Priv *p, tovix_dev_info_t *dev, uint64_t *ts_ms, uint32_t *frame_no) {
  bool rewound = false;
  for (;;) {
    const int n = oni_play_node_read_frame_grow(p->rep_node, &p->frame_buf,
                                                uint32_t(kFileLlMaxFrame), ts_ms, frame_no);
    if (n == 0 && p->rewind && !rewound) {
      // Looping: the first frame again, delivered for this same turn (a pull must not be used
      // up by the rewind). A recording with no deliverable frame at all ends instead.
      rewound = true;
      if (oni_play_node_seek(p->rep_node, 0, 0) >= 0) {
        VV_LOG_DBG("[%s] rewind capture: file EOF met\n", "_ll_event_loop");
        settle(p, dev);
        continue;
      }
    }
    if (n != -2) return n;
    p->frames_dropped.fetch_add(1);
    VV_LOG_ERR("[%s] frame # %u dropped: larger than %u bytes\n", "_ll_event_loop", *frame_no,
               unsigned(kFileLlMaxFrame));
  }
}

// Feeds bytes [0, end) of a frame of `n` bytes to the capture callback, each chunk behind its
// stream header. A frame up to kFileLlMaxChunk bytes is one chunk; a larger one is cut into
// chunks of equal size but for the last (each far longer than kStageTail, so the tail a staged
// frame keeps back lies in its last chunk).
void feed_frame(tovix_dev_info_t *dev, tovix_ll_cap_cb_t cb, void *cb_arg,
                const tovix_frame_info_t &info, uint32_t frame_no, const uint8_t *buf, uint32_t n,
                uint32_t end) {
  const uint32_t chunks = uint32_t((uint64_t(n) + kFileLlMaxChunk - 1) / kFileLlMaxChunk);
  const uint32_t step = chunks > 1 ? uint32_t((uint64_t(n) + chunks - 1) / chunks) : n;
  uint32_t at = 0;
  for (uint32_t k = 0; at < end; ++k, at += step) {
    const uint32_t len = std::min(step, n - at);
    uint8_t hdr[QZ_STREAM_HDR_LEN];
    file_ll_make_chunk_hdr(info, frame_no, k, len, n, hdr);
    cb(dev, 0, hdr, QZ_STREAM_HDR_LEN, cb_arg);
    cb(dev, 0, buf + at, std::min(len, end - at), cb_arg);
  }
}

// Pull mode: reads the next frame (or meets the end of the recording) before its pull comes, so
// that a pull finds it ready and only the delivery remains. Nothing is delivered: properties met
// on the way wait for the frame, and the end of the recording is reported when a pull asks for
// the frame that is not there.
void read_ahead(Priv *p, tovix_dev_info_t *dev) {
  std::lock_guard<std::mutex> g(p->lock);
  file_ll_ahead_t &a = p->ahead;
  if (a.held || p->cap_stopped.load() != 0 || p->evt_stop.load() != 0 || p->fps.load() != 0) {
    return;
  }
  a.pos = p->rep_node->frames_read;
  a.gen = p->cap_gen.load();
  a.staged = false;
  a.ts_ms = 0;
  a.frame_no = 0;
  a.defer_props = true;
  a.n = read_next(p, dev, &a.ts_ms, &a.frame_no);
  a.defer_props = false;
  a.held = true;
  p->ahead_cond.notify_all();
}

// The frame information the settings deferred with the frame read ahead will give: what that
// frame's stream header carries. Under `lock`.
tovix_frame_info_t info_after_deferred(Priv *p) {
  tovix_frame_info_t info;
  {
    std::lock_guard<std::mutex> pg(p->param_lock);
    info = p->frame_info;
  }
  for (const file_ll_deferred_prop_t &prop : p->ahead.props) {
    update_frame_info(&info, prop.type, prop.name.c_str(), prop.value.data(),
                      uint32_t(prop.value.size()));
  }
  return info;
}

// Bytes of a staged frame kept back for its pull: any non-empty end keeps it incomplete.
constexpr uint32_t kStageTail = 64;

// Withdraws an incomplete frame the capture engine holds from us. Event thread, under cb_lock.
void withdraw_partial(Priv *p, tovix_dev_info_t *dev, tovix_ll_cap_cb_t cb, void *cb_arg) {
  if (!p->partial_fed) return;
  if (cb != nullptr) cb(dev, TOVIX_LL_CAP_WITHDRAW, nullptr, 0, cb_arg);
  p->partial_fed = false;
}

// Pull mode: feeds the frame read ahead to the capture engine but for its last bytes, so that
// the engine copies it into its ring while the application still works on the last frame and
// a pull only has to hand over the end. Incomplete, the frame is not delivered before its pull;
// its header already carries the frame information its deferred settings will give.
void stage_ahead(Priv *p, tovix_dev_info_t *dev) {
  uint32_t gen, frame_no, n;
  tovix_ll_cap_cb_t cb;
  void *cb_arg;
  tovix_frame_info_t info;
  {
    std::lock_guard<std::mutex> g(p->lock);
    const file_ll_ahead_t &a = p->ahead;
    if (!a.held || a.staged || a.n <= int(kStageTail) || p->on_cap == nullptr ||
        p->fps.load() != 0 || p->cap_stopped.load() != 0 || p->evt_stop.load() != 0 ||
        a.gen != p->cap_gen.load()) {
      return;
    }
    gen = a.gen;
    frame_no = a.frame_no;
    n = uint32_t(a.n);
    cb = p->on_cap;
    cb_arg = p->on_cap_arg;
    info = info_after_deferred(p);
  }
  std::lock_guard<std::mutex> cg(p->cb_lock);
  if (p->cap_stopped.load() != 0 || p->cap_gen.load() != gen) return;
  withdraw_partial(p, dev, cb, cb_arg);
  // Only this thread reads frames into the buffer, so it stays as it is while fed.
  feed_frame(dev, cb, cb_arg, info, frame_no, p->frame_buf.data(), n, n - kStageTail);
  p->partial_fed = true;
  // A seek or reset may have dropped the frame meanwhile: then the next delivery withdraws it.
  std::lock_guard<std::mutex> g(p->lock);
  if (p->ahead.held && p->ahead.gen == gen) {
    p->ahead.staged = true;
    p->ahead_cond.notify_all();
  }
}

// Delivers the staged frame by handing over its end; false when there is none. A pull calls it
// on its own thread: the frame is complete at once, without waking the event thread and waiting
// for it (tens of microseconds on a virtual machine whose idle processors are halted); the
// event thread calls it when signalled. The feeding still happens one thread at a time
// (cb_lock); when the event thread holds it (still staging), the pull signals it instead. The end
// is copied out under `lock`, before which the event thread cannot read the next frame into the
// buffer.
bool take_staged(Priv *p, tovix_dev_info_t *dev) {
  std::unique_lock<std::mutex> cg(p->cb_lock, std::try_to_lock);
  if (!cg.owns_lock() || !p->partial_fed) return false;
  uint8_t tail[kStageTail];
  tovix_ll_cap_cb_t cb;
  void *cb_arg;
  {
    std::lock_guard<std::mutex> g(p->lock);
    file_ll_ahead_t &a = p->ahead;
    if (!a.held || !a.staged || a.gen != p->cap_gen.load() || p->cap_stopped.load() != 0 ||
        p->evt_stop.load() != 0) {
      return false;
    }
    std::memcpy(tail, p->frame_buf.data() + (a.n - kStageTail), kStageTail);
    VV_LOG_TRC("[%s] Get frame # %u @ %u ( %d bytes )\n", "_ll_event_loop", a.frame_no,
               unsigned(a.ts_ms / 1000), a.n);
    apply_deferred(p, dev);
    a.held = false;
    a.staged = false;
    cb = p->on_cap;
    cb_arg = p->on_cap_arg;
  }
  p->frames_out.fetch_add(1);
  if (cb != nullptr) cb(dev, 0, tail, kStageTail, cb_arg);
  p->partial_fed = false;
  return true;
}

// Waits for the next frame's turn. False when the frame must not be read (capture stopped,
// thread ending, mode changed) or, in pull mode, when the pulling thread took the staged frame
// itself (the next one is then read ahead).
bool wait_turn(Priv *p) {
  const uint32_t fps = p->fps.load();
  std::unique_lock<std::mutex> lk(p->sig_mutex);
  if (fps > 0) {
    // Rate mode: a plain pause between frames; a close or stop cuts it short.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000 / fps);
    while (p->evt_stop.load() == 0 && p->cap_stopped.load() == 0) {
      if (p->sig_cond.wait_until(lk, until) == std::cv_status::timeout) break;
    }
    return p->evt_stop.load() == 0 && p->cap_stopped.load() == 0;
  }
  // Pull mode: one frame per signal. For a while the thread looks on its own whether a pull
  // took its staged frame, so that the pulling thread need not wake it.
  const auto start = std::chrono::steady_clock::now();
  while (!p->signaled) {
    if (p->evt_stop.load() != 0 || p->cap_stopped.load() != 0 || p->fps.load() != 0) break;
    if (p->staged_taken) {
      p->staged_taken = false;
      break;
    }
    const bool looking = std::chrono::steady_clock::now() - start < kTakenWindow;
    p->evt_asleep = !looking;
    p->sig_cond.wait_for(lk, looking ? kTakenLook : kPullSlice);
  }
  p->evt_asleep = false;
  if (!p->signaled) return false;
  VV_LOG_TRC("[%s] evt_loop get signal\n", "_ll_event_loop");
  p->signaled = false;
  return p->evt_stop.load() == 0;
}

void _ll_event_loop(tovix_dev_info_t *dev) {
  Priv *p = priv_of(dev);
  VV_LOG_DBG("[%s] Enter ll event loop...\n", "_ll_event_loop");
  while (p->evt_stop.load() == 0) {
    if (p->cap_stopped.load() != 0) {
      std::unique_lock<std::mutex> lk(p->sig_mutex);
      if (p->cap_stopped.load() != 0 && p->evt_stop.load() == 0) {
        p->sig_cond.wait_for(lk, kIdleSlice);
      }
      continue;
    }
    if (p->fps.load() == 0) {
      read_ahead(p, dev);
      stage_ahead(p, dev);
    }
    if (!wait_turn(p) || take_staged(p, dev)) continue;

    int n;
    uint64_t ts_ms = 0;
    uint32_t frame_no = 0;
    tovix_ll_cap_cb_t cb;
    void *cb_arg;
    uint32_t gen;
    tovix_frame_info_t info;
    {
      std::lock_guard<std::mutex> g(p->lock);
      if (p->cap_stopped.load() != 0 || p->evt_stop.load() != 0) continue;
      gen = p->cap_gen.load();
      file_ll_ahead_t &a = p->ahead;
      if (a.held && a.gen == gen) {
        // The frame read ahead: its settings take effect now, before it goes out. After a
        // switch to rate mode it is still the next frame of the recording.
        n = a.n;
        ts_ms = a.ts_ms;
        frame_no = a.frame_no;
        apply_deferred(p, dev);
      } else {
        a.props.clear();
        n = read_next(p, dev, &ts_ms, &frame_no);
      }
      a.held = false;
      a.staged = false;
      cb = p->on_cap;
      cb_arg = p->on_cap_arg;
      std::lock_guard<std::mutex> pg(p->param_lock);
      info = p->frame_info;
    }
    // Delivery happens under cb_lock and only while the capture that read the frame is still
    // running: after a stop or a new start has passed cb_lock, nothing of the old capture comes.
    std::unique_lock<std::mutex> cg(p->cb_lock);
    if (p->cap_stopped.load() != 0 || p->cap_gen.load() != gen) continue;
    // A frame staged and then dropped (the read position moved) is withdrawn first.
    withdraw_partial(p, dev, cb, cb_arg);
    if (n <= 0) {
      const int32_t status = n < 0 ? TOVIX_ERR_CAP_ERROR : TOVIX_ERR_CAP_EOF;
      if (n < 0) {
        VV_LOG_ERR("[%s] stop capture: file read error\n", "_ll_event_loop");
      } else {
        VV_LOG_DBG("[%s] stop capture: file EOF met\n", "_ll_event_loop");
      }
      if (cb != nullptr) cb(dev, status, p->frame_buf.data(), 0, cb_arg);
          cg.unlock();
      std::lock_guard<std::mutex> g(p->lock);
      if (p->cap_gen.load() == gen) p->cap_stopped.store(1);
      continue;
    }
    if (uint32_t(n) < p->frame_buf.size()) {
      VV_LOG_DBG("[%s] load frame with diff size: last size:%d cur_size=%d\n", "_ll_event_loop",
                 int(p->frame_buf.size()), n);
    }
    VV_LOG_TRC("[%s] Get frame # %u @ %u ( %d bytes )\n", "_ll_event_loop", frame_no,
               unsigned(ts_ms / 1000), n);
    if (cb != nullptr) {
      // Counted first: whoever the frame wakes sees it counted.
      p->frames_out.fetch_add(1);
      feed_frame(dev, cb, cb_arg, info, frame_no, p->frame_buf.data(), uint32_t(n), uint32_t(n));
        }
  }
  VV_LOG_DBG("[%s] Exit ll event loop...\n", "_ll_event_loop");
}

void _file_ll_evt_thread(tovix_dev_info_t *dev) {
  Priv *p = priv_of(dev);
  VV_LOG_DBG("[%s] enter\n", "_file_ll_evt_thread");
  p->evt_running.store(1);
  _ll_event_loop(dev);
  p->evt_running.store(0);
  VV_LOG_DBG("[%s] exit\n", "_file_ll_evt_thread");
}

// ---- Operations -------------------------------------------------------------------------------

bool file_ll_init() { return true; }

void file_ll_free_priv(tovix_dev_info_t *dev) {
  Priv *p = priv_of(dev);
  {
    std::lock_guard<std::mutex> g(p->sig_mutex);
    p->signaled = true;
  }
  delete p;
  dev->priv = nullptr;
}

// Undoes a failed open: the reader, the private state.
tovix_dev_info_t *open_fail(tovix_dev_info_t *dev, oni_play_t *reader) {
  if (reader != nullptr) oni_play_close(reader);
  file_ll_free_priv(dev);
  VV_LOG_DBG("[%s] device no need to closed!\n", "file_ll_dev_close");
  return nullptr;
}

tovix_dev_info_t *file_ll_dev_open(tovix_dev_info_t *dev) {
  if (dev == nullptr || dev->type != TOVIX_LL_TYPE_FILE) return nullptr;
  const char *path = dev->addr.file.path;
  if (path == nullptr || path[0] == '\0') {
    VV_LOG_ERR("[%s] no recording path\n", "file_ll_dev_open");
    return nullptr;
  }
  if (dev->priv == nullptr) {
    Priv *np = new (std::nothrow) Priv();
    if (np == nullptr) {
      VV_LOG_ERR("[%s] malloc failed\n", "_file_ll_dev_priv_alloc");
      std::exit(-2);
    }
    dev->priv = np;
  }
  Priv *p = priv_of(dev);
  p->dev = dev;
  p->frame_info.frame_format = 2;
  p->frame_info.width = 320;
  p->frame_info.height = 240;
  p->frame_info.temp_cb = 250;
  p->frame_info.temp_ib = 250;
  p->width16 = 320;
  p->height16 = 240;
  p->dcs_cnt = 4;
  p->cap_stopped.store(1);
  p->rewind = 0;

  oni_play_t *reader = oni_play_open(path, _fill_ll_on_get_property, dev);
  if (p->calib_file != nullptr) calib_finish(p, reader == nullptr);
  if (reader == nullptr) {
    VV_LOG_ERR("[%s] open replay file failed: %s\n", "_file_ll_dev_open", path);
    return open_fail(dev, nullptr);
  }
  // A replay node that carries no property of its own is found by its name.
  if (p->rep_node == nullptr) p->rep_node = oni_play_node_by_name(reader, "QZ_REPLAY");
  if (p->rep_node == nullptr) {
    VV_LOG_ERR("[%s] No replay stream found in %s\n", "_file_ll_dev_open", path);
    return open_fail(dev, reader);
  }
  const uint64_t size = p->frame_info.frame_size != 0
                            ? uint64_t(p->frame_info.frame_size)
                            : uint64_t(p->frame_info.width) * p->frame_info.height * 2 * p->dcs_cnt;
  if (size == 0 || size > kFileLlMaxFrame) {
    VV_LOG_ERR("[%s] wrong frame size in %s: %" PRIu64 "\n", "_file_ll_dev_open", path, size);
    return open_fail(dev, reader);
  }
  try {
    p->frame_buf.assign(size_t(size), 0);
  } catch (const std::bad_alloc &) {
    VV_LOG_ERR("[%s] malloc failed\n", "_file_ll_dev_open");
    return open_fail(dev, reader);
  }
  oni_play_rewind(reader);
  p->reader = reader;
  VV_LOG_INF("[%s] open file dev: prod = %s, WxHxN = %dx%dx%d, modfreq=%u\n", "_file_ll_dev_open",
             p->product, int(p->frame_info.width), int(p->frame_info.height), int(p->dcs_cnt),
             p->mod_freq);
  dev->type = TOVIX_LL_TYPE_FILE;
  p->evt_stop.store(0);
  p->evt_running.store(0);
  try {
    p->evt_thread = std::thread(_file_ll_evt_thread, dev);
  } catch (const std::system_error &) {
    VV_LOG_ERR("[%s]  create evt thread failed\n", "_file_ll_dev_open");
    p->reader = nullptr;
    return open_fail(dev, reader);
  }
  dev->ops = &file_ll_ops;
  return dev;
}

tovix_dev_info_t *file_ll_dev_open_by_fd(tovix_dev_info_t *, int) { return nullptr; }

void file_ll_dev_close(tovix_dev_info_t *dev) {
  if (dev == nullptr || dev->type != TOVIX_LL_TYPE_FILE) return;
  Priv *p = priv_of(dev);
  if (p == nullptr) {
    VV_LOG_DBG("[%s] device no need to closed!\n", "file_ll_dev_close");
    return;
  }
  {
    // The flag is set under the lock, the join happens outside it: the thread may be waiting
    // for the lock to read its next frame.
    std::lock_guard<std::mutex> g(p->lock);
    if (p->evt_stop.load() == 0) {
      VV_LOG_DBG("[%s] stop evt thread...\n", "file_ll_dev_close");
      p->evt_stop.store(1);
    }
  }
  {
    std::lock_guard<std::mutex> g(p->sig_mutex);
    p->sig_cond.notify_all();
  }
  if (p->evt_thread.joinable()) p->evt_thread.join();
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->reader != nullptr) oni_play_close(p->reader);
    p->reader = nullptr;
    p->rep_node = nullptr;
  }
  if (p->calib_file != nullptr) calib_finish(p, false);
  file_ll_free_priv(dev);
}

int file_ll_dev_list(tovix_dev_info_t *, int) { return 0; }

int file_ll_exe_cmd(tovix_dev_info_t *, uint8_t, uint8_t, uint16_t, uint8_t *, uint32_t,
                    uint32_t) {
  return 1;
}

int file_ll_tx_data(tovix_dev_info_t *, const uint8_t *, uint32_t) { return 0; }

void file_ll_cap_abort(tovix_dev_info_t *dev) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p != nullptr) p->cap_stopped.store(1);
}

void file_ll_cap_wait(tovix_dev_info_t *dev) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr || p->fps.load() != 0) return;
  const bool taken = take_staged(p, dev);
  std::lock_guard<std::mutex> g(p->sig_mutex);
  if (taken) {
    // The event thread reads the next frame ahead once it sees this (woken only when it has
    // stopped looking).
    p->staged_taken = true;
    if (p->evt_asleep) p->sig_cond.notify_all();
    return;
  }
  VV_LOG_TRC("[%s] signal evt_loop\n", "file_ll_cap_wait");
  p->signaled = true;
  p->sig_cond.notify_all();
  // The event thread delivers the frame, normally within tens of microseconds: worth a poll.
  if (p->cap_stopped.load() == 0 && p->pull_cb != nullptr) {
    p->pull_cb(dev, TOVIX_LL_CAP_PENDING, nullptr, 0, p->pull_cb_arg);
  }
}

bool file_ll_cap_start(tovix_dev_info_t *dev, uint32_t arg, tovix_ll_cap_cb_t callback,
                       void *cb_arg) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr) return false;
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->reader == nullptr || p->evt_stop.load() != 0) return false;
    p->on_cap = callback;
    p->on_cap_arg = cb_arg;
    oni_play_rewind(p->reader);
    drop_ahead(p);
    settle(p, dev);
    p->frames_out.store(0);
    p->rewind = arg == 1 ? 1 : 0;
    p->cap_gen.fetch_add(1);
    p->cap_stopped.store(0);
  }
  // A callback of the previous capture still running has finished once this is taken. The
  // capture engine reset its assembler before the start, so nothing staged is left there.
  {
    std::lock_guard<std::mutex> cg(p->cb_lock);
    p->partial_fed = false;
  }
  // A signal left from before the start would deliver a frame nobody asked for.
  std::lock_guard<std::mutex> g(p->sig_mutex);
  p->pull_cb = callback;
  p->pull_cb_arg = cb_arg;
  p->signaled = false;
  p->staged_taken = false;
  p->sig_cond.notify_all();
  return true;
}

bool file_ll_cap_stop(tovix_dev_info_t *dev) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr) return false;
  {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->evt_stop.load() != 0) return false;
    p->cap_stopped.store(1);
    drop_ahead(p);
  }
  // Returns only when no callback of this capture runs any more.
  { std::lock_guard<std::mutex> cg(p->cb_lock); }
  std::lock_guard<std::mutex> g(p->sig_mutex);
  p->sig_cond.notify_all();
  return true;
}

int file_ll_cap_seek(tovix_dev_info_t *dev, int32_t pos, int32_t whence) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr) return 0;
  std::lock_guard<std::mutex> g(p->lock);
  if (p->reader == nullptr || p->rep_node == nullptr || p->evt_stop.load() != 0) return 0;
  oni_play_node_t *node = p->rep_node;
  int64_t r;
  if (!p->ahead.held) {
    r = oni_play_node_seek(node, pos, whence);
    if (r >= 0) settle(p, dev);
  } else {
    // A frame read ahead has not been delivered: the application stands before it, and
    // positions count from there.
    const int64_t here = p->ahead.pos;
    int64_t target = here;
    if (whence == 0) {
      target = pos;
    } else if (whence == 1) {
      target = here + pos;
    } else if (whence == 2) {
      target = int64_t(node->num_frames) + pos;
    }
    if (!node->has_seek && target != 0) {
      // Read forward only: the recording can go back to its start or stay where it is, and
      // staying keeps the frame read ahead as the next one.
      r = whence != 0 && target == here ? here : -1;
    } else {
      drop_ahead(p);
      r = oni_play_node_seek(node, target, 0);
      if (r >= 0) settle(p, dev);
    }
  }
  return r > INT32_MAX ? INT32_MAX : int(r);
}

bool file_ll_dev_reset(tovix_dev_info_t *dev, uint8_t) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr) return true;
  std::lock_guard<std::mutex> g(p->lock);
  drop_ahead(p);
  if (p->reader != nullptr && oni_play_rewind(p->reader) == 0) settle(p, dev);
  return true;
}

bool file_ll_reg_write(tovix_dev_info_t *, uint8_t, uint32_t, const uint32_t *, uint16_t) {
  return true;
}

bool file_ll_reg_read(tovix_dev_info_t *, uint8_t, uint32_t, uint32_t *, uint16_t) {
  return true;
}

bool file_ll_param_set(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t count) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr || (items == nullptr && count > 0)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const tovix_ll_param_item_t &it = items[i];
    if (it.id == PARAM_FRAME_RATE) {
      const uint32_t fps = load_le32(it.val);
      p->fps.store(fps);
      VV_LOG_DBG("[%s] REP_SET: file replay set fps to %d\n", "file_ll_param_set", int(fps));
      // A thread waiting in the other mode picks the new rate up at once.
      std::lock_guard<std::mutex> g(p->sig_mutex);
      p->sig_cond.notify_all();
    } else if (it.id == PARAM_MOD_FREQ) {
      VV_LOG_DBG("[%s] REP_SET: mod freq to %u\n", "file_ll_param_set", load_le32(it.val));
    }
  }
  return true;
}

bool file_ll_param_get(tovix_dev_info_t *dev, tovix_ll_param_item_t *items, uint32_t count) {
  Priv *p = dev != nullptr ? priv_of(dev) : nullptr;
  if (p == nullptr || (items == nullptr && count > 0)) return false;
  std::lock_guard<std::mutex> g(p->param_lock);
  for (uint32_t i = 0; i < count; ++i) {
    tovix_ll_param_item_t &it = items[i];
    std::memset(it.val, 0, sizeof(it.val));
    switch (it.id) {
      case PARAM_MOD_FREQ:
        it.len = 4;
        store_le32(it.val, p->mod_freq);
        break;
      case PARAM_INFO_VENDOR:
      case PARAM_INFO_PRODUCT: {
        const char *text = it.id == PARAM_INFO_VENDOR ? p->vendor : p->product;
        size_t n = 0;
        while (n < sizeof(it.val) && text[n] != '\0') ++n;
        std::memcpy(it.val, text, n);
        it.len = uint8_t(n);
        break;
      }
      case PARAM_INFO_FRAME:
        it.len = 10;
        store_le16(it.val, p->width16);
        store_le16(it.val + 2, p->height16);
        store_le16(it.val + 4, 2);
        store_le16(it.val + 6, 60);
        store_le16(it.val + 8, 1500);
        break;
      case PARAM_INFO_SERIAL:
        it.len = 12;
        store_le32(it.val, p->dev_id_hi);
        break;
      case PARAM_INFO_VERSION:
        it.len = 8;
        std::memcpy(it.val, p->dev_ver, 8);
        break;
      case PARAM_INFO_SENSOR:
        it.len = 6;
        store_le16(it.val, p->product_id);
        store_le16(it.val + 2, p->chip_id);
        store_le16(it.val + 4, p->wafer_id);
        break;
      case PARAM_ROI:
        it.len = 13;
        std::memcpy(it.val, p->roi, 13);
        break;
      case PARAM_FRAME_FORMAT:
        it.len = 4;
        store_le32(it.val, p->frame_info.frame_format);
        break;
      case PARAM_FRAME_RATE:
        it.len = 4;
        store_le32(it.val, p->fps.load());
        break;
      case PARAM_INTG_TIME:
        it.len = 4;
        store_le16(it.val, uint16_t(p->intg1_us));
        break;
      case PARAM_HDR_INTG_TIME:
        it.len = 4;
        store_le16(it.val, uint16_t(p->intg2_us));
        break;
      case PARAM_DUAL_MOD_FREQ:
        // Two 32-bit values: the length says so.
        it.len = 8;
        store_le32(it.val, p->mod_freq0);
        store_le32(it.val + 4, p->mod_freq1);
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace

void file_ll_make_stream_hdr(const tovix_frame_info_t &info, uint32_t frame_no, uint32_t size,
                             uint8_t hdr[QZ_STREAM_HDR_LEN]) {
  file_ll_make_chunk_hdr(info, frame_no, 0, size, size, hdr);
}

void file_ll_make_chunk_hdr(const tovix_frame_info_t &info, uint32_t frame_no, uint32_t chunk,
                            uint32_t len, uint32_t size, uint8_t hdr[QZ_STREAM_HDR_LEN]) {
  wire::StreamHeader h;
  h.sidx = static_cast<uint16_t>(frame_no + chunk);
  h.len = len;
  const auto index = static_cast<uint16_t>(frame_no);
  const auto format = static_cast<uint16_t>(info.frame_format);
  if (format < wire::kFormatPassThrough) {
    wire::RawHeader raw;
    raw.size = size;
    raw.index = index;
    raw.format = format;
    raw.width = static_cast<uint16_t>(info.width);
    raw.height = static_cast<uint16_t>(info.height);
    raw.temp_cb = info.temp_cb;
    raw.temp_ib = info.temp_ib;
    std::tm utc{};
    if (platform::utc_from_epoch(int64_t(info.ts_sec), &utc)) {
      raw.time_word = wire::make_time_word(uint32_t(utc.tm_hour), uint32_t(utc.tm_min),
                                           uint32_t(utc.tm_sec), info.ts_usec);
    }
    wire::encode_raw_header(raw, h.frame_hdr);
  } else {
    uint8_t tail[4];
    tail[0] = info.pixel_bytes;
    tail[1] = info.reserved_b;
    wire::store_le16(tail + 2, info.reserved_w);
    wire::encode_raw_header_wide(size, index, format, info.width, info.height, tail, h.frame_hdr);
  }
  h.flags = chunk == 0 ? wire::kFlagFrameBound : 0;
  wire::encode_stream_header(h, hdr);
}

bool file_ll_recorded_lens(const tovix_dev_info_t *dev, tovix_lens_param_t *lens) {
  if (dev == nullptr || dev->ops != &file_ll_ops || dev->priv == nullptr || lens == nullptr) {
    return false;
  }
  Priv *p = static_cast<Priv *>(dev->priv);
  std::lock_guard<std::mutex> g(p->param_lock);
  if (!p->has_lens) return false;
  *lens = p->lens;
  return true;
}

const tovix_ll_ops_t file_ll_ops = {
    /* init */ file_ll_init,
    /* uninit */ nullptr,
    /* set_debug */ nullptr,
    /* dev_open */ file_ll_dev_open,
    /* dev_open_by_fd */ file_ll_dev_open_by_fd,
    /* dev_close */ file_ll_dev_close,
    /* dev_list */ file_ll_dev_list,
    /* exe_cmd */ file_ll_exe_cmd,
    /* tx_data */ file_ll_tx_data,
    /* cap_abort */ file_ll_cap_abort,
    /* cap_wait */ file_ll_cap_wait,
    /* cap_start */ file_ll_cap_start,
    /* cap_stop */ file_ll_cap_stop,
    /* cap_seek */ file_ll_cap_seek,
    /* dev_reset */ file_ll_dev_reset,
    /* reg_write */ file_ll_reg_write,
    /* reg_read */ file_ll_reg_read,
    /* param_set */ file_ll_param_set,
    /* param_get */ file_ll_param_get,
};

bool file_ll_state(tovix_dev_info_t *dev, FileLlState *out) {
  if (dev == nullptr || dev->ops != &file_ll_ops || dev->priv == nullptr || out == nullptr) {
    return false;
  }
  Priv *p = priv_of(dev);
  std::lock_guard<std::mutex> g(p->lock);
  out->frames_out = p->frames_out.load();
  {
    std::lock_guard<std::mutex> pg(p->param_lock);
    out->dcs_cnt = p->dcs_cnt;
  }
  out->frame_bytes = p->frame_buf.size();
  out->read_ahead = p->ahead.held;
  out->staged = p->ahead.staged;
  return true;
}

bool file_ll_wait_read_ahead(tovix_dev_info_t *dev, bool staged, uint32_t timeout_ms) {
  if (dev == nullptr || dev->ops != &file_ll_ops || dev->priv == nullptr) return false;
  Priv *p = priv_of(dev);
  std::unique_lock<std::mutex> g(p->lock);
  return p->ahead_cond.wait_for(g, std::chrono::milliseconds(timeout_ms), [p, staged] {
    return p->ahead.held && (!staged || p->ahead.staged);
  });
}

}  // namespace veriviri
