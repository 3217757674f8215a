// Commands on one device or the device list: list, info, param, filter, calib download,
// firmware.
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstring>
#include <ctime>
#include <memory>

#include "cli.h"

namespace veriviri::cli {

namespace {

// The two dual-frequency frame formats. gather_image labels them, and gather_exposure reads the
// second frequency pair only for them.
bool dual_frequency(uint32_t format) {
  return format == TOVIX_FRAME_FORMAT_DUAL_FREQ || format == TOVIX_FRAME_FORMAT_DUAL_FREQ_PACKED;
}

// Little-endian readers, independent of the host's byte order, so bytes 34 12 read as 0x1234.
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Copies the bits of the little-endian word into a float without numeric conversion.
float lef32(const uint8_t *p) {
  const uint32_t u = le32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// Store only the low 16 or 32 bits, lowest byte first; callers have already range-checked the
// value.
void put16(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Seconds since the epoch, shown in UTC, so 86400 gives "1970-01-02 00:00:00 UTC". 0 means no time
// and gives "none".
std::string utc_text(uint32_t ts) {
  if (ts == 0) return "none";
  const time_t t = time_t(ts);
  tm tmv{};
  gmtime_r(&t, &tmv);
  char buf[48];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S UTC", &tmv);
  return buf;
}

// The value bytes as text up to the first NUL, or the whole buffer when it holds none.
std::string text_value(const tovix_param_item_t &it) {
  const size_t n = strnlen(reinterpret_cast<const char *>(it.val), sizeof(it.val));
  return std::string(reinterpret_cast<const char *>(it.val), n);
}

// ---- Parameters --------------------------------------------------------------------------

enum class Kind { U8, U16, U32, Text, Serial, Roi, CalibInfo, SysCalib, F32, Raw };

// One row of the parameter table: a name and numeric id to look it up by, how its value bytes are
// laid out (kind and count), whether it may be set, and help and unit text.
struct ParamDef {
  const char *name;
  uint32_t id;
  Kind kind;
  int count;  // values of the kind
  bool writable;
  const char *what;
  const char *unit;  // of every value, "" for none
};

// Lookup by name and by id, the help list and the error hint all walk this table in order, and the
// first match wins.
const ParamDef kParams[] = {
    {"dev-mode", PARAM_DEV_MODE, Kind::U8, 1, true, "device mode: 0 normal, 9 calibration upload",
     ""},
    {"mod-freq", PARAM_MOD_FREQ, Kind::U32, 1, true, "modulation frequency, Hz", "Hz"},
    {"vendor", PARAM_INFO_VENDOR, Kind::Text, 1, false, "vendor", ""},
    {"product", PARAM_INFO_PRODUCT, Kind::Text, 1, false, "product", ""},
    {"frame", PARAM_INFO_FRAME, Kind::U16, 5, false, "frame width, height and three values", ""},
    {"serial", PARAM_INFO_SERIAL, Kind::Serial, 1, false, "serial number", ""},
    {"version", PARAM_INFO_VERSION, Kind::U16, 4, false, "version words", ""},
    {"sensor", PARAM_INFO_SENSOR, Kind::U16, 3, false, "sensor product, chip and wafer id", ""},
    {"calib-info", PARAM_INFO_CALIB, Kind::CalibInfo, 1, false,
     "calibration held by the camera: valid, time, size", ""},
    {"roi", PARAM_ROI, Kind::Roi, 1, true, "region of interest ROW0,ROW1,COL0,COL1[,BINNING]", ""},
    {"frame-format", PARAM_FRAME_FORMAT, Kind::U32, 1, true, "raw frame format", ""},
    {"fps", PARAM_FRAME_RATE, Kind::U32, 1, true, "frame rate, frames per second", "fps"},
    {"intg", PARAM_INTG_TIME, Kind::U16, 1, true, "integration time, us", "us"},
    {"hdr-intg", PARAM_HDR_INTG_TIME, Kind::U16, 1, true, "second integration time, us (0 off)",
     "us"},
    {"frame-check", PARAM_FRAME_CHECK, Kind::U16, 1, true, "frame-check value", ""},
    {"sys-calib", PARAM_SYS_CALIB, Kind::SysCalib, 1, true,
     "system calibration OFFSET,GAIN[,VALID]", ""},
    {"dev-time", PARAM_DEV_TIME, Kind::U32, 2, true, "camera time SECONDS,MICROSECONDS", ""},
    {"ir-div", PARAM_IR_DIV, Kind::U16, 1, true, "IR divisor", ""},
    {"dual-mod-freq", PARAM_DUAL_MOD_FREQ, Kind::U32, 2, true,
     "two modulation frequencies F0,F1, Hz", "Hz"},
    {"lens", PARAM_LENS, Kind::F32, 4, false, "lens cx, cy, fx, fy for the frame size", "px"},
};

// A known name wins. Otherwise a number 0..255, decimal or 0x hexadecimal, picks the table entry
// with that id, and any other id gets a raw definition. That raw entry and its name buffer are
// function statics rewritten on every such call, so the returned pointer is meaningful only until
// the next call; cmd_param copies the entry at once.
const ParamDef *find_param(const std::string &key) {
  for (const ParamDef &d : kParams) {
    if (key == d.name) return &d;
  }
  long long id = 0;
  if (!parse_int(key, 0, 255, &id)) return nullptr;
  for (const ParamDef &d : kParams) {
    if (d.id == uint32_t(id)) return &d;
  }
  static ParamDef raw;
  static char raw_name[8];
  std::snprintf(raw_name, sizeof(raw_name), "%u", unsigned(id));
  raw = ParamDef{raw_name, uint32_t(id), Kind::Raw, 1, true, "raw bytes", ""};
  return &raw;
}

// Reads value bytes at the offsets each kind uses. A U16 count of 5 gives five space-separated
// numbers from bytes 0..9, and a serial gives three words as 24 upper-case hex digits. A region
// gives four words, then the binning byte at 8. Calibration info gives the valid byte, then the
// words at 6 and 10. System calibration gives the floats at 4 and 8 and the byte at 16. Raw values
// become lower-case hex pairs, at most val_len of them.
std::string format_param(const ParamDef &d, const tovix_param_item_t &it) {
  std::string s;
  const uint8_t *v = it.val;
  switch (d.kind) {
    case Kind::U8:
      return fmt("%u", v[0]);
    case Kind::U16:
    case Kind::U32:
      for (int i = 0; i < d.count; ++i) {
        if (!s.empty()) s += ' ';
        s += d.kind == Kind::U16 ? fmt("%u", le16(v + 2 * i)) : fmt("%" PRIu32, le32(v + 4 * i));
      }
      return s;
    case Kind::F32:
      for (int i = 0; i < d.count; ++i) {
        if (!s.empty()) s += ' ';
        s += fmt("%.4f", double(lef32(v + 4 * i)));
      }
      return s;
    case Kind::Text:
      return text_value(it);
    case Kind::Serial:
      return fmt("%08" PRIX32 "%08" PRIX32 "%08" PRIX32, le32(v), le32(v + 4), le32(v + 8));
    case Kind::Roi:
      return fmt("%u %u %u %u %u", le16(v), le16(v + 2), le16(v + 4), le16(v + 6), v[8]);
    case Kind::CalibInfo:
      return fmt("%u %" PRIu32 " %" PRIu32, v[0], le32(v + 6), le32(v + 10));
    case Kind::SysCalib:
      return fmt("%g %g %u", double(lef32(v + 4)), double(lef32(v + 8)), v[16]);
    case Kind::Raw:
      for (int i = 0; i < it.val_len && i < int(sizeof(it.val)); ++i) s += fmt("%02x", v[i]);
      return s;
  }
  return s;
}

// Fills item value and length from the text; false with a message for a bad value.
bool encode_param(const ParamDef &d, const std::string &text, tovix_param_item_t *it) {
  // Unwritten bytes stay zero, which the padded layouts below depend on.
  std::memset(it->val, 0, sizeof(it->val));
  const std::vector<std::string> parts = split(text, ',');
  auto bad = [&](const char *what) {
    error("bad value '%s' for parameter %s: expected %s", text.c_str(), d.name, what);
    return false;
  };
  switch (d.kind) {
    case Kind::U8:
    case Kind::U16:
    case Kind::U32: {
      const int size = d.kind == Kind::U8 ? 1 : d.kind == Kind::U16 ? 2 : 4;
      const long long hi = d.kind == Kind::U8 ? 255 : d.kind == Kind::U16 ? 65535 : 4294967295LL;
      // The value list must match the count exactly. For dev-time, "5,250" is two U32 values
      // stored in bytes 0..7, while "5" alone is refused.
      if (int(parts.size()) != d.count) return bad(d.what);
      for (int i = 0; i < d.count; ++i) {
        long long v = 0;
        // Each value is checked against its width, so 256 is refused for U8 and 65536 for U16.
        if (!parse_int(parts[size_t(i)], 0, hi, &v)) return bad(d.what);
        if (size == 1) it->val[i] = uint8_t(v);
        if (size == 2) put16(it->val + 2 * i, uint32_t(v));
        if (size == 4) put32(it->val + 4 * i, uint32_t(v));
      }
      // Size times count, so a single U16 such as intg takes 2 bytes and dev-time takes 4 * 2 = 8.
      it->val_len = uint8_t(size * d.count);
      return true;
    }
    case Kind::Roi: {
      // Four bounds and an optional binning byte that defaults to 1. The bounds fill bytes 0..7
      // and binning goes in byte 8; the length counts 13 bytes, with the last four left zero.
      if (parts.size() != 4 && parts.size() != 5) return bad(d.what);
      for (size_t i = 0; i < 4; ++i) {
        long long v = 0;
        if (!parse_int(parts[i], 0, 65535, &v)) return bad(d.what);
        put16(it->val + 2 * i, uint32_t(v));
      }
      long long bin = 1;
      if (parts.size() == 5 && !parse_int(parts[4], 0, 255, &bin)) return bad(d.what);
      it->val[8] = uint8_t(bin);
      it->val_len = 13;
      return true;
    }
    case Kind::SysCalib: {
      // Offset and gain are stored as floats at bytes 4 and 8, with the valid byte at 16,
      // defaulting to 1. Bytes 0..3 and 12..15 stay zero, and the length is 17.
      if (parts.size() != 2 && parts.size() != 3) return bad(d.what);
      double off = 0, gain = 0;
      long long valid = 1;
      if (!parse_double(parts[0], &off) || !parse_double(parts[1], &gain)) return bad(d.what);
      if (parts.size() == 3 && !parse_int(parts[2], 0, 255, &valid)) return bad(d.what);
      const float fo = float(off), fg = float(gain);
      std::memcpy(it->val + 4, &fo, 4);
      std::memcpy(it->val + 8, &fg, 4);
      it->val[16] = uint8_t(valid);
      it->val_len = 17;
      return true;
    }
    case Kind::Raw: {
      // Hex digits in pairs with an optional "0x" prefix, so "0x0a10" gives bytes 0a 10 and length
      // 2. An odd digit count, no digits, or more bytes than the value holds are refused.
      std::string hex = text;
      if (hex.rfind("0x", 0) == 0) hex = hex.substr(2);
      if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > sizeof(it->val)) {
        return bad("1 to 18 bytes in hexadecimal");
      }
      for (size_t i = 0; i < hex.size(); i += 2) {
        long long b = 0;
        // Each pair is parsed with a "0x" prefix so parse_int reads it as hexadecimal.
        if (!parse_int("0x" + hex.substr(i, 2), 0, 255, &b)) return bad("hexadecimal bytes");
        it->val[i / 2] = uint8_t(b);
      }
      it->val_len = uint8_t(hex.size() / 2);
      return true;
    }
    // Text, serial, calibration info and float kinds have no encoding. All of them are read-only
    // in the table, and cmd_param rejects read-only parameters before calling this.
    default:
      error("parameter %s is read only", d.name);
      return false;
  }
}

// ---- Filters -----------------------------------------------------------------------------

enum class FParam { None, Optional16, Required16, Depth, Hdr, Offset, Sport };

// A filter the command accepts: its name, its library id, which parameter rule parse_filter
// applies, and help text.
struct FilterDef {
  const char *name;
  uint32_t id;
  FParam param;
  const char *what;
};

// parse_filter and filter_names walk this table; the unknown-filter message lists the same names
// in its own text.
const FilterDef kFilters[] = {
    {"undistort", TOVIX_FILTER_UNDISTORT, FParam::None, "lens undistortion"},
    {"pixel-calib", TOVIX_FILTER_PIXEL_CALIB, FParam::None, "per-pixel calibration"},
    {"depth", TOVIX_FILTER_DEPTH, FParam::Depth, "depth filters; PARAM = strength 0..100"},
    {"min-amp", TOVIX_FILTER_MIN_AMP, FParam::Required16, "minimum amplitude; PARAM = amplitude"},
    {"auto-intg", TOVIX_FILTER_AUTO_INTG, FParam::Required16,
     "automatic integration time; PARAM = saturation per mille"},
    {"frame-check", TOVIX_FILTER_FRAME_CHECK, FParam::Required16, "frame check; PARAM = value"},
    {"temp-monitor", TOVIX_FILTER_TEMP_MONITOR, FParam::Optional16, "temperature log"},
    {"hdr", TOVIX_FILTER_HDR, FParam::Hdr, "two exposures; PARAM = INTG1,INTG2 in us"},
    {"offset", TOVIX_FILTER_OFFSET, FParam::Offset, "distance offset; PARAM = mm"},
    {"sport-mode", TOVIX_FILTER_SPORT_MODE, FParam::Sport, "sport mode; PARAM = 0, 1 or 2"},
    {"sys-calib", TOVIX_FILTER_SYS_CALIB, FParam::None, "system calibration"},
    {"ir", TOVIX_FILTER_IR, FParam::Required16, "IR frames; PARAM = divisor"},
};

}  // namespace

// One help line per parameter: the name padded to 14, the id, the description, and a read-only
// mark for parameters that cannot be set.
std::string param_names() {
  std::string s;
  for (const ParamDef &d : kParams) {
    s += fmt("  %-14s %2u  %s%s\n", d.name, unsigned(d.id), d.what, d.writable ? "" : " (read only)");
  }
  s += "  or any id 0..255 (values as hexadecimal bytes)\n";
  return s;
}

std::string filter_names() {
  std::string s;
  for (const FilterDef &f : kFilters) s += fmt("  %-13s %s\n", f.name, f.what);
  return s;
}

// The request is reset first, so fields a rule does not set stay zero. For a disable only the name
// is checked; a parameter given with it is left to the caller, and cmd_filter refuses it
// beforehand. For an enable the filter's rule decides: some filters take no PARAM, some require
// one and some accept one optionally, each with its own range.
bool parse_filter(const std::string &name, const std::string *param, FilterRequest *out,
                  bool for_enable) {
  const FilterDef *def = nullptr;
  for (const FilterDef &f : kFilters) {
    if (name == f.name) def = &f;
  }
  if (def == nullptr) {
    error("unknown filter '%s' (known: undistort, pixel-calib, depth, min-amp, auto-intg, "
          "frame-check, temp-monitor, hdr, offset, sport-mode, sys-calib, ir)",
          name.c_str());
    return false;
  }
  *out = FilterRequest{};
  out->id = def->id;
  out->name = def->name;
  out->has_param = param != nullptr;
  if (!for_enable) return true;
  auto bad = [&]() {
    error("bad parameter '%s' for filter %s: %s", param != nullptr ? param->c_str() : "",
          def->name, def->what);
    return false;
  };
  long long v = 0;
  switch (def->param) {
    case FParam::None:
      if (param != nullptr) return bad();
      return true;
    case FParam::Optional16:
      if (param == nullptr) return true;
      if (!parse_int(*param, 0, 65535, &v)) return bad();
      out->param.temp_monitor = uint16_t(v);
      return true;
    case FParam::Required16:
      if (param == nullptr || !parse_int(*param, 0, 65535, &v)) return bad();
      out->param.min_amp = uint16_t(v);  // every 16-bit member starts the union
      return true;
    case FParam::Depth:
      if (param == nullptr) return true;  // switches the filters on with their settings
      if (!parse_int(*param, 0, 100, &v)) return bad();
      out->param.depth.mode = TOVIX_FILTER_DEPTH_MODE_LEVEL;
      out->param.depth.level = uint8_t(v);
      return true;
    case FParam::Hdr: {
      if (param == nullptr) return bad();
      const std::vector<std::string> p = split(*param, ',');
      long long a = 0, b = 0;
      // Exactly two comma-separated times: "500,2000" sets intg1 to 500 and intg2 to 2000, while
      // "500" or "500,2000,1" are refused.
      if (p.size() != 2 || !parse_int(p[0], 0, 65535, &a) || !parse_int(p[1], 0, 65535, &b)) {
        return bad();
      }
      out->param.hdr.intg1 = uint16_t(a);
      out->param.hdr.intg2 = uint16_t(b);
      return true;
    }
    case FParam::Offset:
      // The offset is signed and may be negative, such as "-25".
      if (param == nullptr || !parse_int(*param, INT32_MIN, INT32_MAX, &v)) return bad();
      out->param.offset_mm = int32_t(v);
      return true;
    case FParam::Sport:
      if (param == nullptr || !parse_int(*param, 0, 2, &v)) return bad();
      out->param.sport_mode = uint8_t(v);
      return true;
  }
  // Reached only for a param value outside the enumeration.
  return false;
}

// tovix_filter_enable answers 1 for success. A negative answer means the camera has no chip
// driver, and any other value is a refusal; each is reported before returning false.
bool apply_filter(tovix_dev_t *dev, const FilterRequest &req) {
  const int r = tovix_filter_enable(dev, req.id, &req.param);
  if (r == 1) return true;
  error(r < 0 ? "filter %s: the camera has no chip driver" : "filter %s: refused by the camera's driver",
        req.name.c_str());
  return false;
}

// ---- list ----------------------------------------------------------------------------------

int cmd_list(const GlobalOptions &g, const ListOptions &o) {
  // The Library comes first so output redirection and logging are in place before the device list
  // is read.
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  const int kMax = 64;
  // Room for 64 entries; the loop uses the return of tovix_dev_list as the count of entries.
  std::unique_ptr<tovix_dev_t[]> list(new tovix_dev_t[kMax]);
  const int n = tovix_dev_list(list.get(), kMax);
  if (o.json) std::fputs("[", out());
  for (int i = 0; i < n; ++i) {
    tovix_dev_t *h = &list[size_t(i)];
    std::string uri;
    // A URI that cannot be printed whole is shown as "?".
    if (!printed_text([h](char *buf, uint32_t size) { return tovix_dev_get_uri(h, buf, size); },
                      &uri)) {
      uri = "?";
    }
    Device dev;
    // Each camera is opened only to read its identity and is closed again. A camera in use
    // elsewhere therefore shows as not opened rather than failing the command.
    const bool opened = dev.open_listed(h);
    const std::string product = opened ? h->product : "";
    const std::string serial = opened ? h->serial : "";
    const std::string firmware = opened ? version_text(h->version) : "";
    dev.close();
    // JSON entries are written one by one, with a comma before all but the first, so the output
    // stays one array; zero cameras give "[]".
    if (o.json) {
      std::fprintf(out(), "%s\n  {\"uri\": %s, \"opened\": %s, \"product\": %s, \"vendor\": %s, "
                          "\"serial\": %s, \"firmware\": %s}",
                   i == 0 ? "" : ",", json_string(uri).c_str(), opened ? "true" : "false",
                   json_string(product).c_str(), json_string(opened ? h->vendor : "").c_str(),
                   json_string(serial).c_str(), json_string(firmware).c_str());
    } else if (opened) {
      std::fprintf(out(), "%-28s %-20s serial %s  firmware %s\n", uri.c_str(), product.c_str(),
                   serial.c_str(), firmware.c_str());
    } else {
      std::fprintf(out(), "%-28s (cannot be opened: in use or not answering)\n", uri.c_str());
    }
  }
  if (o.json) std::fputs(n > 0 ? "\n]\n" : "]\n", out());
  // Finding no cameras is not an error, so the exit status stays ok. In text mode the note goes to
  // standard error, so standard output stays empty.
  if (n == 0 && !o.json) std::fputs("no camera found\n", stderr);
  return kExitOk;
}

// ---- info ----------------------------------------------------------------------------------

namespace {

// Name shown for the device's transport type; any other type is "unknown".
const char *transport_name(uint32_t type) {
  switch (type) {
    case TOVIX_LL_TYPE_USB: return "usb";
    case TOVIX_LL_TYPE_ETH: return "ethernet";
    case TOVIX_LL_TYPE_FILE: return "recording";
    default: return "unknown";
  }
}

// What `info` shows, one row a fact: a label and text for the table, a key and value for JSON.
class InfoRows {
 public:
  struct Row {
    std::string key;    // JSON key
    std::string label;  // table label
    std::string text;   // table value
    std::string json;   // JSON value
  };

  // Rows print in the order they are added, so the gather calls in cmd_info set the order of both
  // outputs. json must already be valid JSON text, because it is written as is.
  void add(const std::string &key, const std::string &label, const std::string &text,
           const std::string &json) {
    rows_.push_back({key, label, text, json});
  }
  // A row whose JSON value is the text as a string.
  void add_str(const std::string &key, const std::string &label, const std::string &text) {
    add(key, label, text, json_string(text));
  }

  // Labels are padded to 16 columns.
  void print_text() const {
    for (const Row &r : rows_) std::fprintf(out(), "%-16s %s\n", r.label.c_str(), r.text.c_str());
  }
  // Keys are escaped; values go out untouched.
  void print_json() const {
    std::fputs("{", out());
    for (size_t i = 0; i < rows_.size(); ++i) {
      std::fprintf(out(), "%s\n  %s: %s", i == 0 ? "" : ",", json_string(rows_[i].key).c_str(),
                   rows_[i].json.c_str());
    }
    std::fputs("\n}\n", out());
  }

 private:
  std::vector<Row> rows_;
};

// Name of one of the device's files, printed by `print` (tovix_get_*_absolute_name) whole; false
// after a message when it cannot be had.
bool device_file_name(const tovix_dev_t *d, char *(*print)(const tovix_dev_t *, char *, uint32_t),
                      const char *what, std::string *name) {
  // printed_text fails only when print returns null or the name would still fill a 1 MiB buffer.
  // Both cases are reported as an over-long data directory path.
  if (printed_text([&](char *buf, uint32_t size) { return print(d, buf, size); }, name)) {
    return true;
  }
  error("cannot name the %s file: the data directory's path is too long", what);
  return false;
}

// URI, names, serial, firmware, chip driver and transport.
void gather_identity(Device &dev, InfoRows *rows) {
  // The chip driver row is added only when tovix_drv_find returns a driver that has a name.
  tovix_dev_t *d = dev.get();
  rows->add_str("uri", "URI", dev.uri());
  rows->add_str("product", "Product", d->product);
  rows->add_str("vendor", "Vendor", d->vendor);
  rows->add_str("serial", "Serial", d->serial);
  rows->add_str("device_id", "Device id", fmt("0x%016" PRIX64, d->dev_id));
  rows->add_str("firmware", "Firmware", version_text(d->version));
  if (const tovix_drv_t *drv = tovix_drv_find(d); drv != nullptr && drv->name != nullptr) {
    rows->add_str("chip_driver", "Chip driver", drv->name);
  }
  rows->add_str("transport", "Transport", transport_name(d->type));
}

// Image size, sensor, frame format and frame rate; returns the frame format (0 when unknown).
uint32_t gather_image(Device &dev, InfoRows *rows) {
  // Rows are added only for reads that succeed, except the image size, which shows 0 x 0 when the
  // frame information cannot be read. A rate of 0 on a recording means frames come as fast as they
  // are read, and the text says so.
  tovix_dev_t *d = dev.get();
  tovix_param_item_t it;
  uint32_t w = 0, h = 0;
  frame_size(d, &w, &h);
  rows->add("image", "Image", fmt("%u x %u", w, h), fmt("{\"width\": %u, \"height\": %u}", w, h));
  if (param_get(d, PARAM_INFO_SENSOR, &it)) {
    const unsigned product = le16(it.val), chip = le16(it.val + 2), wafer = le16(it.val + 4);
    rows->add("sensor", "Sensor",
              fmt("product 0x%04x, chip 0x%04x, wafer 0x%04x", product, chip, wafer),
              fmt("{\"product\": %u, \"chip\": %u, \"wafer\": %u}", product, chip, wafer));
  }
  uint32_t format = 0;
  if (param_get(d, PARAM_FRAME_FORMAT, &it)) {
    format = le32(it.val);
    rows->add("frame_format", "Frame format",
              fmt("%u%s", format, dual_frequency(format) ? " (dual frequency)" : ""),
              fmt("%u", format));
  }
  if (param_get(d, PARAM_FRAME_RATE, &it)) {
    const uint32_t fps = le32(it.val);
    const bool pull = fps == 0 && dev.is_replay();
    rows->add("fps", "Frame rate",
              pull ? "0 (recording: frames as fast as they are read)" : fmt("%u fps", fps),
              fmt("%u", fps));
  }
  return format;
}

// A recording's frames, duration and the rate it was recorded at: the frame rate property, or
// the frames' time stamps when the property says 0 (pull mode).
void gather_recording(Device &dev, InfoRows *rows) {
  // Only recordings whose span can be read get these rows. Worked case: with property 0 and 101
  // frames stamped 0.0 to 10.0 s, the time stamps give (101 - 1) / 10 = 10 fps and a duration of
  // 101 / 10 = 10.1 s. With one frame, or stamps that do not increase, the rate and duration stay
  // unknown.
  RecordingSpan span;
  if (!dev.is_replay() || !recording_span(dev, &span)) return;
  tovix_param_item_t it;
  const uint32_t property = param_get(dev.get(), PARAM_FRAME_RATE, &it) ? le32(it.val) : 0;
  double fps = property;
  const char *source = "property";
  if (fps == 0.0 && span.frames > 1 && span.last > span.first) {
    fps = double(span.frames - 1) / (span.last - span.first);
    source = "frame time stamps";
  }
  const double duration = fps > 0.0 ? double(span.frames) / fps : 0.0;
  rows->add("frames", "Frames", fmt("%" PRIu64, span.frames), fmt("%" PRIu64, span.frames));
  rows->add("duration_s", "Duration", fps > 0.0 ? fmt("%.2f s", duration) : "unknown",
            fmt("%.3f", duration));
  rows->add("recorded_fps", "Recorded rate",
            fps > 0.0 ? fmt("%.2f fps (from the %s)", fps, source) : "unknown",
            fmt("{\"fps\": %.3f, \"source\": %s}", fps,
                json_string(fps > 0.0 ? source : "unknown").c_str()));
}

// Modulation frequencies, integration times and the region of interest.
void gather_exposure(tovix_dev_t *d, uint32_t format, InfoRows *rows) {
  tovix_param_item_t it;
  // Frequencies are read in Hz and shown in MHz, so 20000000 gives "20.000 MHz"; the JSON keeps
  // the Hz value.
  if (param_get(d, PARAM_MOD_FREQ, &it)) {
    const uint32_t f = le32(it.val);
    rows->add("mod_freq_hz", "Modulation", fmt("%.3f MHz", f / 1e6), fmt("%u", f));
  }
  // The second frequency pair is read only for dual-frequency formats.
  if (dual_frequency(format) && param_get(d, PARAM_DUAL_MOD_FREQ, &it)) {
    const uint32_t f0 = le32(it.val), f1 = le32(it.val + 4);
    rows->add("dual_mod_freq_hz", "Dual modulation", fmt("%.3f / %.3f MHz", f0 / 1e6, f1 / 1e6),
              fmt("[%u, %u]", f0, f1));
  }
  // A refused read leaves the value zeroed.
  const bool have1 = param_get(d, PARAM_INTG_TIME, &it);
  const uint32_t intg1 = le16(it.val);
  const bool have2 = param_get(d, PARAM_HDR_INTG_TIME, &it);
  const uint32_t intg2 = le16(it.val);
  // The row needs the first integration time. The second is shown as HDR only when it was read and
  // is non-zero, and it counts as 0 in JSON when unread.
  if (have1) {
    rows->add("integration_us", "Integration",
              have2 && intg2 != 0 ? fmt("%u us, second %u us (HDR)", intg1, intg2)
                                  : fmt("%u us", intg1),
              fmt("[%u, %u]", intg1, have2 ? intg2 : 0));
  }
  // Needs at least the 9 bytes of the four bounds and the binning byte.
  if (param_get(d, PARAM_ROI, &it) && it.val_len >= 9) {
    const unsigned r0 = le16(it.val), r1 = le16(it.val + 2), c0 = le16(it.val + 4),
                   c1 = le16(it.val + 6), bin = it.val[8];
    rows->add("roi", "Region",
              fmt("rows %u-%u, columns %u-%u, binning %u", r0, r1, c0, c1, bin),
              fmt("{\"rows\": [%u, %u], \"columns\": [%u, %u], \"binning\": %u}", r0, r1, c0, c1,
                  bin));
  }
}

// Calibration: what the camera holds, and the local parameter file the driver uses. False after
// a message when the file cannot be named.
bool gather_calibration(tovix_dev_t *d, InfoRows *rows) {
  // The loop reads as many frequencies as tovix_dev_get_calib_freq returns. Two mounted at 60 and
  // 40 MHz give "mounted for 60.000 MHz and 40.000 MHz" and freq_hz [60000000, 40000000]. None
  // keeps the uncalibrated text and an empty array.
  uint32_t freq[2] = {0, 0};
  const int mounted = tovix_dev_get_calib_freq(d, freq);
  std::string text = "none (distances are not calibrated)", hz;
  for (int i = 0; i < mounted; ++i) {
    text = (i == 0 ? "mounted for " : text + " and ") + fmt("%.3f MHz", freq[i] / 1e6);
    hz += (i == 0 ? "" : ", ") + fmt("%u", freq[i]);
  }
  rows->add(
      "calibration", "Calibration", text,
      fmt("{\"mounted\": %s, \"freq_hz\": [%s]}", mounted > 0 ? "true" : "false", hz.c_str()));
  tovix_param_item_t it;
  // The camera's own record: the valid byte at 0, the time stamp at 6 and the size at 10.
  if (param_get(d, PARAM_INFO_CALIB, &it)) {
    const bool valid = it.val[0] != 0;
    const uint32_t ts = le32(it.val + 6), size = le32(it.val + 10);
    rows->add("camera_calibration", "Camera calib",
              valid ? fmt("valid, %s, %u bytes", utc_text(ts).c_str(), size) : std::string("none"),
              fmt("{\"valid\": %s, \"time\": %u, \"size\": %u}", valid ? "true" : "false", ts,
                  size));
  }
  std::string name;
  if (!device_file_name(d, tovix_get_param_absolute_name, "calibration", &name)) return false;
  tovix_param_handle_t ph;
  std::memset(&ph, 0, sizeof(ph));
  struct stat st {};
  // A file that does not exist is "missing", and one that exists but that the library cannot open
  // is "damaged". Neither fails the command.
  const bool present = !name.empty() && ::stat(name.c_str(), &st) == 0;
  if (!present || !tovix_param_open_file(&ph, name.c_str())) {
    const char *state = present ? "damaged" : "missing";
    rows->add("calibration_file", "Calib file",
              fmt("%s (%s: the camera runs uncalibrated)", name.c_str(), state),
              fmt("{\"path\": %s, \"state\": \"%s\"}", json_string(name).c_str(), state));
    return true;
  }
  // Header fields are copied before the handle is closed. The set name may fill its field without
  // a terminator, hence strnlen.
  const std::string set_name(ph.header.name, strnlen(ph.header.name, sizeof(ph.header.name)));
  const uint32_t ts = ph.header.timestamp;
  const uint32_t blocks = ph.header.blk_cnt;
  tovix_param_close(&ph);
  // A count of one block is written without an s, and the set name is appended only when present.
  rows->add("calibration_file", "Calib file",
            fmt("%s (found, %s, %u block%s%s%s)", name.c_str(), utc_text(ts).c_str(), blocks,
                blocks == 1 ? "" : "s", set_name.empty() ? "" : ", ", set_name.c_str()),
            fmt("{\"path\": %s, \"state\": \"found\", \"time\": %u, \"blocks\": %u, \"name\": %s}",
                json_string(name).c_str(), ts, blocks, json_string(set_name).c_str()));
  return true;
}

// The lens in use, the lens file and where the lens came from. False after a message when the
// lens file cannot be named.
bool gather_lens(tovix_dev_t *d, InfoRows *rows) {
  tovix_param_item_t it;
  // Four floats, cx, cy, fx and fy, from bytes 0, 4, 8 and 12.
  if (param_get(d, PARAM_LENS, &it)) {
    const double cx = lef32(it.val), cy = lef32(it.val + 4), fx = lef32(it.val + 8),
                 fy = lef32(it.val + 12);
    rows->add("lens", "Lens", fmt("cx %.2f, cy %.2f, fx %.2f, fy %.2f", cx, cy, fx, fy),
              fmt("{\"cx\": %.4f, \"cy\": %.4f, \"fx\": %.4f, \"fy\": %.4f}", cx, cy, fx, fy));
  }
  // EPC cameras share one lens file in the data directory; the other families have one per
  // device.
  std::string name;
  const tovix_drv_t *drv = tovix_drv_find(d);
  // A chip code starting with 'E' selects the shared name in the data directory. Any other driver,
  // or no driver, asks the library for the per-device name.
  if (drv != nullptr && drv->chip_code != nullptr && drv->chip_code[0] == 'E') {
    name = std::string(tovix_path_get()) + "lens_param.txt";
  } else if (!device_file_name(d, tovix_get_lens_param_absolute_name, "lens", &name)) {
    return false;
  }
  struct stat st {};
  // This checks presence only; the file is not read here.
  const bool found = !name.empty() && ::stat(name.c_str(), &st) == 0;
  rows->add("lens_file", "Lens file",
            fmt("%s (%s)", name.c_str(), found ? "found" : "not present: driver defaults"),
            fmt("{\"path\": %s, \"found\": %s}", json_string(name).c_str(),
                found ? "true" : "false"));
  // Where the lens in use came from: a recording's own lens wins over the lens file.
  const char *source = lens_source_name(tovix_dev_get_lens_source(d));
  rows->add_str("lens_source", "Lens source", source);
  return true;
}

}  // namespace

// Rows are gathered in display order. A failure to name the calibration or lens file ends the
// command before anything is printed, so no partial table or JSON appears. The Library is declared
// before the Device and so is destroyed after it.
int cmd_info(const GlobalOptions &g, const InfoOptions &o) {
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;
  InfoRows rows;
  gather_identity(dev, &rows);
  const uint32_t format = gather_image(dev, &rows);
  gather_recording(dev, &rows);
  gather_exposure(dev.get(), format, &rows);
  if (!gather_calibration(dev.get(), &rows) || !gather_lens(dev.get(), &rows)) return kExitFailed;
  if (o.json) {
    rows.print_json();
  } else {
    rows.print_text();
  }
  return kExitOk;
}

// ---- param -----------------------------------------------------------------------------------

namespace {

// "dev-mode, mod-freq, ..., or an id 0..255": the names a parameter may be given by.
std::string param_list() {
  // Builds the hint in the unknown-parameter message.
  std::string s;
  for (const ParamDef &d : kParams) s += std::string(d.name) + ", ";
  return s + "or an id 0..255";
}

// The value of a read parameter as JSON: a number, an array of numbers or a string.
std::string param_json_value(const ParamDef &d, const std::string &text) {
  // Text, serial and raw values stay strings.
  if (d.kind == Kind::Text || d.kind == Kind::Serial || d.kind == Kind::Raw) {
    return json_string(text);
  }
  // format_param joins numbers with spaces, so splitting on spaces recovers them. "320 240 0 0 0"
  // becomes [320, 240, 0, 0, 0], and a lone "30" stays a bare 30.
  std::vector<std::string> values = split(text, ' ');
  for (std::string &v : values) {
    double x = 0.0;
    if (!parse_double(v, &x)) v = "null";  // a float that is not finite
  }
  if (values.size() == 1) return values.front();
  std::string arr;
  for (const std::string &v : values) arr += (arr.empty() ? "" : ", ") + v;
  return "[" + arr + "]";
}

}  // namespace

int cmd_param(const GlobalOptions &g, const ParamOptions &o) {
  // Name lookup and value encoding come before the Library, so usage errors exit without touching
  // the camera or the logging setup.
  const ParamDef *def = find_param(o.id);
  if (def == nullptr) {
    error("unknown parameter '%s' (known: %s)", o.id.c_str(), param_list().c_str());
    return kExitUsage;
  }
  // Copied at once, because an unknown id comes back as a shared static entry.
  const ParamDef d = *def;
  tovix_param_item_t item;
  std::memset(&item, 0, sizeof(item));
  item.item_id = d.id;
  if (o.set) {
    if (!d.writable) {
      error("parameter %s is read only", d.name);
      return kExitUsage;
    }
    // On failure, encode_param has already printed the reason.
    if (!encode_param(d, o.value, &item)) return kExitUsage;
  }
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;
  if (o.set) {
    // The encoded item is sent as is, and the value is not read back afterwards.
    if (!tovix_param_batch_set(dev.get(), &item, 1)) {
      error("the camera refused parameter %s = %s", d.name, o.value.c_str());
      return kExitFailed;
    }
    std::fprintf(out(), "set %s to %s\n", d.name, o.value.c_str());
    return kExitOk;
  }
  // For a read, the same item goes out with its id set and a zero value.
  if (!tovix_param_batch_get(dev.get(), &item, 1)) {
    error("the camera did not answer parameter %s", d.name);
    return kExitFailed;
  }
  const std::string value = format_param(d, item);
  if (o.json) {
    std::fprintf(out(), "{\"name\": %s, \"id\": %u, \"value\": %s, \"unit\": %s}\n",
                 json_string(d.name).c_str(), unsigned(d.id), param_json_value(d, value).c_str(),
                 json_string(d.unit).c_str());
  } else {
    // The unit follows after a space when there is one, as in "fps = 30 fps"; parameters without a
    // unit end at the value.
    std::fprintf(out(), "%s = %s%s%s\n", d.name, value.c_str(), d.unit[0] != '\0' ? " " : "",
                 d.unit);
  }
  return kExitOk;
}

// ---- filter ----------------------------------------------------------------------------------

int cmd_filter(const GlobalOptions &g, const FilterOptions &o) {
  FilterRequest req;
  // Any action other than "enable" is treated as a disable.
  const bool enable = o.action == "enable";
  if (!enable && o.has_param) {
    error("filter disable takes no parameter");
    return kExitUsage;
  }
  // The filter name and, for an enable, its parameter are checked before the Library is built, so
  // mistakes exit with the usage status without opening the camera.
  if (!parse_filter(o.name, o.has_param ? &o.param : nullptr, &req, enable)) return kExitUsage;
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;
  if (enable) {
    if (!apply_filter(dev.get(), req)) return kExitFailed;
    // The message repeats the parameter as typed, such as "enabled min-amp (100)".
    std::fprintf(out(), "enabled %s%s\n", req.name.c_str(),
                 o.has_param ? (" (" + o.param + ")").c_str() : "");
    return kExitOk;
  }
  // Same return convention as tovix_filter_enable in apply_filter: 1 is success, a negative value
  // means no chip driver, and anything else is a refusal.
  const int r = tovix_filter_disable(dev.get(), req.id);
  if (r == 1) {
    std::fprintf(out(), "disabled %s\n", req.name.c_str());
    return kExitOk;
  }
  error(r < 0 ? "filter %s: the camera has no chip driver"
              : "filter %s: refused by the camera's driver",
        req.name.c_str());
  return kExitFailed;
}

// ---- calib download ----------------------------------------------------------------------

int cmd_calib_download(const GlobalOptions &g, const CalibOptions &o) {
#if defined(VERIVIRI_HAS_CALIB_DOWNLOAD)
  // Compiled in only when the library build offers calibration download; otherwise the branch
  // below reports it unsupported.
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;
  // Recordings are refused before any transfer.
  if (dev.is_replay()) {
    error("calib download: a recording carries its calibration file; nothing to download");
    return kExitUnsupported;
  }
  // After the download, the file named for this device is opened as a check. A file the library
  // cannot open counts as a failed download, with details in the log.
  if (!tovix_param_load_from_dev(dev.get())) {
    error("calib download: the camera offers no calibration package");
    return kExitFailed;
  }
  std::string name;
  if (!device_file_name(dev.get(), tovix_get_param_absolute_name, "calibration", &name)) {
    return kExitFailed;
  }
  tovix_param_handle_t ph;
  std::memset(&ph, 0, sizeof(ph));
  if (!tovix_param_open_file(&ph, name.c_str())) {
    error("calib download: the downloaded calibration is not usable (see --log)");
    return kExitFailed;
  }
  const uint32_t ts = ph.header.timestamp;
  tovix_param_close(&ph);
  // Prints the file name and its header time in UTC.
  std::fprintf(out(), "%s (%s)\n", name.c_str(), utc_text(ts).c_str());
  return kExitOk;
#else
  (void)g;
  (void)o;
  error("calib download: not supported by this build of the library (no calibration download)");
  return kExitUnsupported;
#endif
}

// ---- firmware ------------------------------------------------------------------------------

int cmd_firmware(const GlobalOptions &g, const FirmwareOptions &o) {
  // Arguments and the image file are checked before the Library exists, so these errors appear
  // even in builds without firmware transfer.
  long long type = 0, version = 0;
  if (!parse_int(o.type, 0, 255, &type)) {
    error("bad data type '%s': expected 0..255", o.type.c_str());
    return kExitUsage;
  }
  if (!parse_int(o.version, 0, 65535, &version)) {
    error("bad version '%s': expected 0..65535", o.version.c_str());
    return kExitUsage;
  }
  struct stat st {};
  if (::stat(o.file.c_str(), &st) != 0) {
    error("cannot open '%s': %s", o.file.c_str(), std::strerror(errno));
    return kExitOpen;
  }
  // The image must be a regular file of 1 to 6291456 bytes (6 * 1048576). Directories, empty files
  // and larger images are usage errors.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > 6291456) {
    error("'%s': an image must be a file of 1 byte to 6 MiB", o.file.c_str());
    return kExitUsage;
  }
#if defined(VERIVIRI_HAS_FIRMWARE_TRANSFER)
  Library lib(g);
  if (!lib.ok()) return kExitFailed;
  Device dev;
  if (const int rc = dev.open(o.uri); rc != kExitOk) return rc;
  if (dev.is_replay()) {
    error("firmware: a recording cannot take a firmware image");
    return kExitUnsupported;
  }
  // Unless o.yes is set, the prompt goes to standard error and the answer is read from standard
  // input. Only an answer starting with y or Y continues, and end of input counts as no.
  if (!o.yes) {
    std::fprintf(stderr,
                 "Write '%s' (%lld bytes) to %s as data type %lld, version %lld?\n"
                 "Do not disconnect or power off the camera until this finishes. [y/N] ",
                 o.file.c_str(), static_cast<long long>(st.st_size), dev.uri().c_str(), type,
                 version);
    std::fflush(stderr);
    char answer[16] = "";
    if (std::fgets(answer, sizeof(answer), stdin) == nullptr ||
        (answer[0] != 'y' && answer[0] != 'Y')) {
      error("firmware: not written");
      return kExitFailed;
    }
  }
  // The bar follows the packets the camera acknowledges; a refusal comes with its reason.
  struct Progress {
    StatusLine status;
    std::string refusal;
    // Called with the Progress object as arg, and a non-null note is kept as the refusal reason.
    // The last packet forces a draw, so the bar ends at 100% despite the throttle.
    static void on(uint32_t done, uint32_t total, const char *note, void *arg) {
      auto *p = static_cast<Progress *>(arg);
      if (note != nullptr) p->refusal = note;
      p->status.progress(done, total, "writing", done == total);
    }
  } progress;
  const int r = tovix_firmware_upgrade_progress(dev.get(), uint8_t(type), uint16_t(version),
                                                o.file.c_str(), Progress::on, &progress);
  // The status line is cleared before any message, so the message starts on a clean line.
  progress.status.finish();
  // A refusal reports the note the callback last stored. 1 means success, and any other value is a
  // transfer failure shown with its code.
  if (r == TOVIX_XFER_REFUSED) {
    error("firmware: refused by the camera: %s", progress.refusal.c_str());
    return kExitFailed;
  }
  if (r != 1) {
    error("firmware: transfer failed (%d); see --log for the camera's answers", r);
    return kExitFailed;
  }
  std::fprintf(out(), "transfer finished; check the camera's version with veriviri info\n");
  return kExitOk;
#else
  (void)g;
  (void)type;
  (void)version;
  error("firmware: not supported by this build of the library (no firmware transfer)");
  return kExitUnsupported;
#endif
}

}  // namespace veriviri::cli
