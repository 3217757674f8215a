// Frame files: one text header line, then the samples of whole frames, read and written with
// unbuffered calls on plain file descriptors.
#include "core/numeric.h"
#include "api/frame_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/log_internal.h"
#include "veriviri/frame.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "frame files store little-endian samples; add byte swapping for this target"
#endif

namespace veriviri::frame_file {
namespace {

// Values converted per write; keeps the conversion buffer small whatever the frame count.
constexpr size_t kChunkValues = 8192;

enum class Kind { kRaw, kDist, kGray };

// The header a loader read last, one per kind (see frame.h). width/height/n 0 = none.
struct ReaderState {
  int width = 0;
  int height = 0;
  int n = 0;
  int format = -1;
  char name[kNameMax + 1] = {};
};

std::mutex g_reader_lock;
ReaderState g_reader[3];  // guarded by g_reader_lock, indexed by Kind

ReaderState &reader(Kind kind) { return g_reader[static_cast<int>(kind)]; }

int bytes_per_value(int format) {
  switch (format) {
    case TOVIX_FRAME_SAVE_FLOAT32:
    case TOVIX_FRAME_SAVE_UINT32:
      return 4;
    case TOVIX_FRAME_SAVE_UINT16:
      return 2;
    case TOVIX_FRAME_SAVE_UINT8:
      return 1;
    default:
      return 0;
  }
}

const char *format_tag(int format) {
  switch (format) {
    case TOVIX_FRAME_SAVE_FLOAT32:
      return "F32";
    case TOVIX_FRAME_SAVE_UINT32:
      return "U32";
    case TOVIX_FRAME_SAVE_UINT16:
      return "U16";
    default:
      return "U8";
  }
}

// Whether width x height x n frames of this format stay within the limits of frame_file.h.
bool frame_fits(int64_t w, int64_t h, int64_t n, int format) {
  if (w <= 0 || h <= 0 || n <= 0 || w > kMaxSide || h > kMaxSide || n > kMaxSubFrames) {
    return false;
  }
  return w * h * n * bytes_per_value(format) <= kMaxFrameBytes;
}

// Whether the `len` values at `data` hold at least one whole width x height image of a size the
// files allow. A distance or gray save of less writes nothing (not even the header): a partial
// frame would shift every later frame of the file, and a header alone would claim a frame that is
// not there.
bool holds_a_frame(const char *func, const float *data, int len, int width, int height,
                   int format) {
  if (data != nullptr && frame_fits(width, height, 1, format) &&
      int64_t{len} >= int64_t{width} * height) {
    return true;
  }
  VV_LOG_ERR("[%s] wrong param: len=%d, w=%d, h=%d\n", func, len, width, height);
  return false;
}

// ---- descriptor helpers ---------------------------------------------------------------

// Writes everything or reports how much went out.
size_t write_all(int fd, const void *buf, size_t len) {
  const auto *p = static_cast<const uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t r = ::write(fd, p + done, len - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

// Reads until `len` bytes, the end of the file or an error. Returns the bytes read, or -1
// when the first read failed.
ssize_t read_full(int fd, void *buf, size_t len) {
  auto *p = static_cast<uint8_t *>(buf);
  size_t done = 0;
  while (done < len) {
    const ssize_t r = ::read(fd, p + done, len - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Where the next write lands. Descriptors in append mode write at the end whatever their
// offset says, so the header decision uses the end for them.
bool save_position(const char *func, int fd, off_t *pos) {
  const int fl = ::fcntl(fd, F_GETFL);
  off_t p = -1;
  if (fl >= 0) p = ::lseek(fd, 0, (fl & O_APPEND) ? SEEK_END : SEEK_CUR);
  if (p < 0) {
    VV_LOG_ERR("[%s] bad file descriptor: %d\n", func, fd);
    return false;
  }
  *pos = p;
  return true;
}

// ---- saving ---------------------------------------------------------------------------

bool write_header(const char *func, int fd, const char *kind_tag, const char *line, size_t len) {
  if (write_all(fd, line, len) != len) {
    VV_LOG_ERR("[%s] faile to save %s header\n", func, kind_tag);
    return false;
  }
  return true;
}

// Converts `count` values with `conv(src_index, out_ptr)` in chunks and writes them.
template <typename Out, typename Conv>
bool write_converted(const char *func, int fd, const char *data_tag, size_t count, Conv conv) {
  Out buf[kChunkValues];
  for (size_t i = 0; i < count;) {
    const size_t m = std::min(kChunkValues, count - i);
    for (size_t k = 0; k < m; ++k) buf[k] = conv(i + k);
    if (write_all(fd, buf, m * sizeof(Out)) != m * sizeof(Out)) {
      VV_LOG_ERR("[%s] faile to save %s data: %d bytes\n", func, data_tag,
                 static_cast<int>(std::min<size_t>(count * sizeof(Out), INT32_MAX)));
      return false;
    }
    i += m;
  }
  return true;
}

bool write_plain(const char *func, int fd, const char *data_tag, const void *data, size_t bytes) {
  if (write_all(fd, data, bytes) != bytes) {
    VV_LOG_ERR("[%s] faile to save %s data: %d bytes\n", func, data_tag,
               static_cast<int>(std::min<size_t>(bytes, INT32_MAX)));
    return false;
  }
  return true;
}

// ---- loading --------------------------------------------------------------------------

// A minimal scanf for the header forms: literals, "%d" (leading blanks, a sign, digits) and
// "%32s" (leading blanks, then 1..32 non-blank characters). Integers saturate instead of
// overflowing; the range check rejects them afterwards.
class HeaderScanner {
 public:
  HeaderScanner(const char *text, size_t len) : p_(text), end_(text + len) {}

  bool literal(const char *s) {
    for (; *s; ++s, ++p_) {
      if (p_ == end_ || *p_ != *s) return false;
    }
    return true;
  }

  bool integer(int64_t *out) {
    skip_blanks();
    bool neg = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) neg = *p_++ == '-';
    if (p_ == end_ || !is_digit(*p_)) return false;
    int64_t v = 0;
    constexpr int64_t kCap = int64_t{INT32_MAX} + 1;
    for (; p_ != end_ && is_digit(*p_); ++p_) v = std::min<int64_t>(v * 10 + (*p_ - '0'), kCap);
    *out = neg ? -v : v;
    return true;
  }

  bool word(char *out, size_t max) {
    skip_blanks();
    size_t k = 0;
    for (; p_ != end_ && k < max && !is_blank(*p_); ++p_) out[k++] = *p_;
    out[k] = '\0';
    return k > 0;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
  void skip_blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }
  const char *p_;
  const char *end_;
};

struct ParsedHeader {
  int64_t w = 0, h = 0, n = 1;
  int format = -1;
  char name[kNameMax + 1] = {};
};

bool parse_header(Kind kind, const char *text, size_t len, ParsedHeader *out) {
  struct Form {
    const char *prefix;
    int format;
  };
  static const Form kRaw[] = {{"QZ_RAW,U32,", TOVIX_FRAME_SAVE_UINT32},
                              {"QZ_RAW,U16,", TOVIX_FRAME_SAVE_UINT16}};
  static const Form kDist[] = {{"QZ_DIST,F32,", TOVIX_FRAME_SAVE_FLOAT32},
                               {"QZ_DIST,U32,", TOVIX_FRAME_SAVE_UINT32},
                               {"QZ_DIST,U16,", TOVIX_FRAME_SAVE_UINT16}};
  static const Form kGray[] = {{"QZ_GRAY,U8,", TOVIX_FRAME_SAVE_UINT8},
                               {"QZ_GRAY,U16,", TOVIX_FRAME_SAVE_UINT16}};
  const Form *forms = kind == Kind::kRaw ? kRaw : kind == Kind::kDist ? kDist : kGray;
  const size_t count = kind == Kind::kRaw ? 2 : kind == Kind::kDist ? 3 : 2;
  for (size_t i = 0; i < count; ++i) {
    HeaderScanner s(text, len);
    ParsedHeader h;
    h.format = forms[i].format;
    if (!s.literal(forms[i].prefix) || !s.integer(&h.w) || !s.literal(",") || !s.integer(&h.h)) {
      continue;
    }
    if (kind == Kind::kRaw &&
        (!s.literal(",") || !s.integer(&h.n) || !s.literal(",") || !s.word(h.name, kNameMax))) {
      continue;
    }
    *out = h;
    return true;
  }
  return false;
}

// Sizes of 0 are accepted (such a file yields no frames); negative or oversized ones are not.
bool header_in_range(const ParsedHeader &h) {
  if (h.w < 0 || h.h < 0 || h.n < 0 || h.w > kMaxSide || h.h > kMaxSide || h.n > kMaxSubFrames) {
    return false;
  }
  return h.w * h.h * h.n * bytes_per_value(h.format) <= kMaxFrameBytes;
}

// Reads and checks the header at the start of the file and records it for `kind` (and in
// *out). On return true the descriptor stands at the first frame.
bool load_header(const char *func, Kind kind, int fd, ReaderState *out) {
  char buf[kHeaderBytes];
  const ssize_t got = read_full(fd, buf, sizeof buf);
  if (got <= 0) {
    VV_LOG_ERR("[%s] faile to load QZ file header\n", func);
    return false;
  }
  const auto *lf = static_cast<const char *>(std::memchr(buf, '\n', static_cast<size_t>(got)));
  ParsedHeader h;
  bool ok = false;
  if (lf == nullptr) {
    // Without a line feed there is no telling where the samples begin.
    VV_LOG_ERR("[%s] faile to load QZ file header\n", func);
  } else {
    const size_t line = static_cast<size_t>(lf - buf);
    const auto *nul = static_cast<const char *>(std::memchr(buf, '\0', line));
    const size_t text_len = nul ? static_cast<size_t>(nul - buf) : line;
    if (!parse_header(kind, buf, text_len, &h)) {
      VV_LOG_ERR("[%s] faile to load QZ file header\n", func);
    } else if (!header_in_range(h)) {
      VV_LOG_ERR("[%s] frame size out of range: w=%lld, h=%lld, n=%lld\n", func,
                 static_cast<long long>(h.w), static_cast<long long>(h.h),
                 static_cast<long long>(h.n));
    } else {
      ok = ::lseek(fd, static_cast<off_t>(line + 1), SEEK_SET) == static_cast<off_t>(line + 1);
      if (!ok) VV_LOG_ERR("[%s] faile to load QZ file header\n", func);
    }
  }
  if (!ok) {
    // Leave the file as it was found so that a retry sees the same header.
    ::lseek(fd, 0, SEEK_SET);
  }
  std::lock_guard<std::mutex> guard(g_reader_lock);
  ReaderState &st = reader(kind);
  if (!ok) {
    st.width = st.height = st.n = 0;
    st.name[0] = '\0';
    return false;
  }
  st.width = static_cast<int>(h.w);
  st.height = static_cast<int>(h.h);
  st.n = static_cast<int>(h.n);
  st.format = h.format;
  std::memcpy(st.name, h.name, sizeof st.name);
  *out = st;
  return true;
}

// Reads one frame of the remembered header of `kind` into a new buffer. Returns nullptr
// (after logging, or silently at the end of the file) when there is none.
std::unique_ptr<uint8_t[]> load_frame(const char *func, Kind kind, int fd, ReaderState *st,
                                      size_t *values) {
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) {
    VV_LOG_ERR("[%s] bad file descriptor: %d\n", func, fd);
    return nullptr;
  }
  if (pos == 0) {
    if (!load_header(func, kind, fd, st)) return nullptr;
  } else {
    std::lock_guard<std::mutex> guard(g_reader_lock);
    *st = reader(kind);
  }
  if (st->width == 0 || st->height == 0 || st->n == 0) return nullptr;
  const int64_t count = int64_t{st->width} * st->height * st->n;
  const int64_t bytes = count * bytes_per_value(st->format);

  // A regular file says how much is left: a header claiming more than the file holds
  // costs no allocation.
  struct stat sb;
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && here >= 0) {
    const int64_t left = static_cast<int64_t>(sb.st_size) - here;
    if (left <= 0) return nullptr;
    if (left < bytes) {
      ::lseek(fd, 0, SEEK_END);
      VV_LOG_ERR("[%s] read %d date failed: ret= %d\n", func, static_cast<int>(bytes),
                 static_cast<int>(left));
      return nullptr;
    }
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
  if (!buf) {
    VV_LOG_ERR("[%s] malloc failed!\n", func);
    return nullptr;
  }
  const ssize_t got = read_full(fd, buf.get(), static_cast<size_t>(bytes));
  if (got == 0) return nullptr;
  if (got != bytes) {
    VV_LOG_ERR("[%s] read %d date failed: ret= %d\n", func, static_cast<int>(bytes),
               static_cast<int>(got));
    return nullptr;
  }
  *values = static_cast<size_t>(count);
  return buf;
}

template <typename T>
T load_le(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

size_t stored_count(int dst_len, const void *dst, size_t values) {
  if (dst == nullptr || dst_len <= 0) return 0;
  return std::min(static_cast<size_t>(dst_len), values);
}

void store_sizes(const ReaderState &st, int *width_out, int *height_out) {
  if (width_out) *width_out = st.width;
  if (height_out) *height_out = st.height;
}

}  // namespace
}  // namespace veriviri::frame_file

using namespace veriviri::frame_file;

int tovix_file_open(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    VV_LOG_ERR("[%s] open file failed: %s\n", "tovix_file_open", path ? path : "(null)");
    return -1;
  }
  int access;
  int flags = 0;
  switch (mode[0]) {
    case 'r':
      access = O_RDONLY;
      break;
    case 'w':
      access = O_WRONLY;
      flags = O_CREAT | O_TRUNC;
      break;
    case 'a':
      access = O_WRONLY;
      flags = O_CREAT | O_APPEND;
      break;
    default:
      VV_LOG_ERR("[%s] open file failed: %s\n", "tovix_file_open", path);
      return -1;
  }
  for (const char *m = mode + 1; *m && *m != ','; ++m) {
    if (*m == '+') access = O_RDWR;
    if (*m == 'x') flags |= O_EXCL;
    if (*m == 'e') flags |= O_CLOEXEC;
  }
#ifdef O_BINARY
  flags |= O_BINARY;
#endif
  const int fd = ::open(path, access | flags, 0666);
  if (fd < 0) {
    VV_LOG_ERR("[%s] open file failed: %s\n", "tovix_file_open", path);
    return -1;
  }
  // Like a stream opened for appending, the descriptor starts at the end of the file.
  if (mode[0] == 'a') ::lseek(fd, 0, SEEK_END);
  return fd;
}

int tovix_file_close(int fd) { return ::close(fd); }

int tovix_frame_save_raw(int fd, int format, const uint16_t *data, int raw_len, int width,
                         int height, int n, const char *name) {
  static const char *const kFunc = "tovix_frame_save_raw";
  off_t pos;
  if (!save_position(kFunc, fd, &pos)) return 0;
  if (format != TOVIX_FRAME_SAVE_UINT32 && format != TOVIX_FRAME_SAVE_UINT16) {
    VV_LOG_ERR("[%s] wrong raw save format: %d\n", kFunc, format);
    return 0;
  }
  const int64_t frame = int64_t{width} * height * n;
  if (raw_len < 0 || (raw_len > 0 && data == nullptr) || !frame_fits(width, height, n, format) ||
      raw_len % frame != 0) {
    VV_LOG_ERR("[%s] wrong param: raw_len=%d, w=%d, h=%d\n", kFunc, raw_len, width, height);
    return 0;
  }
  if (pos == 0) {
    if (name == nullptr) name = "";
    if (std::strchr(name, '\n') != nullptr) {
      // A line feed would end the header inside the name.
      VV_LOG_ERR("[%s] wrong raw name: it holds a line feed\n", kFunc);
      return 0;
    }
    char line[kHeaderBytes];
    const int len = std::snprintf(line, sizeof line, "QZ_RAW,%s,%d,%d,%d,%s\n",
                                  format_tag(format), width, height, n, name);
    if (len < 0 || len >= kHeaderBytes) {
      VV_LOG_ERR("[%s] raw header too long: %d bytes\n", kFunc, len);
      return 0;
    }
    if (!write_header(kFunc, fd, "QZ_RAW", line, static_cast<size_t>(len))) return 0;
  }
  const auto count = static_cast<size_t>(raw_len);
  if (format == TOVIX_FRAME_SAVE_UINT16) {
    return write_plain(kFunc, fd, "QZ_RAW U16", data, count * sizeof(uint16_t)) ? 1 : 0;
  }
  return write_converted<uint32_t>(kFunc, fd, "QZ_RAW U32", count,
                                   [data](size_t i) { return uint32_t{data[i]}; })
             ? 1
             : 0;
}

int tovix_frame_save_distance(int fd, int format, const float *data, int len, int width,
                              int height) {
  static const char *const kFunc = "tovix_frame_save_distance";
  off_t pos;
  if (!save_position(kFunc, fd, &pos)) return 0;
  if (format != TOVIX_FRAME_SAVE_FLOAT32 && format != TOVIX_FRAME_SAVE_UINT32 &&
      format != TOVIX_FRAME_SAVE_UINT16) {
    VV_LOG_ERR("[%s] wrong distance save format: %d\n", kFunc, format);
    return 0;
  }
  if (!holds_a_frame(kFunc, data, len, width, height, format)) return 0;
  if (pos == 0) {
    char line[kHeaderBytes];
    const int hl = std::snprintf(line, sizeof line, "QZ_DIST,%s,%d,%d\n", format_tag(format),
                                 width, height);
    if (!write_header(kFunc, fd, "QZ_DIST", line, static_cast<size_t>(hl))) return 0;
  }
  // Whole frames only; the rest of `len` is ignored.
  const size_t frame = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t count = frame * (static_cast<size_t>(len) / frame);
  bool ok;
  if (format == TOVIX_FRAME_SAVE_FLOAT32) {
    ok = write_plain(kFunc, fd, "QZ_DIST F32", data, count * sizeof(float));
  } else if (format == TOVIX_FRAME_SAVE_UINT32) {
    ok = write_converted<uint32_t>(kFunc, fd, "QZ_DIST U32", count, [data](size_t i) {
      return static_cast<uint32_t>(veriviri::trunc_i64(data[i] * 1000.0f));
    });
  } else {
    ok = write_converted<uint16_t>(kFunc, fd, "QZ_DIST U16", count, [data](size_t i) {
      return static_cast<uint16_t>(veriviri::trunc_i64(data[i] * 1000.0f));
    });
  }
  return ok ? 1 : 0;
}

int tovix_frame_save_gray(int fd, int format, const float *data, int len, int width,
                          int height) {
  static const char *const kFunc = "tovix_frame_save_gray";
  off_t pos;
  if (!save_position(kFunc, fd, &pos)) return 0;
  if (format != TOVIX_FRAME_SAVE_UINT16 && format != TOVIX_FRAME_SAVE_UINT8) {
    VV_LOG_ERR("[%s] wrong gray save format: %d\n", kFunc, format);
    return 0;
  }
  if (!holds_a_frame(kFunc, data, len, width, height, format)) return 0;
  if (pos == 0) {
    char line[kHeaderBytes];
    const int hl = std::snprintf(line, sizeof line, "QZ_GRAY,%s,%d,%d\n", format_tag(format),
                                 width, height);
    if (!write_header(kFunc, fd, "QZ_GRAY", line, static_cast<size_t>(hl))) return 0;
  }
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  bool ok;
  if (format == TOVIX_FRAME_SAVE_UINT16) {
    ok = write_converted<uint16_t>(kFunc, fd, "QZ_GRAY U16", count, [data](size_t i) {
      return static_cast<uint16_t>(veriviri::trunc_i64(data[i]));
    });
  } else {
    ok = write_converted<uint8_t>(kFunc, fd, "QZ_GRAY U8", count, [data](size_t i) {
      return static_cast<uint8_t>(veriviri::trunc_i64(data[i]));
    });
  }
  return ok ? 1 : 0;
}

int tovix_frame_load_raw(int fd, uint16_t *dst, int dst_len, int *width_out, int *height_out,
                         int *n_out, char *name_out, int name_len) {
  ReaderState st;
  size_t values = 0;
  const auto buf = load_frame("tovix_frame_load_raw", Kind::kRaw, fd, &st, &values);
  if (!buf) return 0;
  const size_t count = stored_count(dst_len, dst, values);
  if (st.format == TOVIX_FRAME_SAVE_UINT16) {
    if (count > 0) std::memcpy(dst, buf.get(), count * sizeof(uint16_t));
  } else {
    for (size_t i = 0; i < count; ++i) {
      dst[i] = static_cast<uint16_t>(load_le<uint32_t>(buf.get() + 4 * i));
    }
  }
  store_sizes(st, width_out, height_out);
  if (n_out) *n_out = st.n;
  if (name_out && name_len > 0) std::strncpy(name_out, st.name, static_cast<size_t>(name_len));
  return static_cast<int>(count);
}

int tovix_frame_load_distance(int fd, float *dst, int dst_len, int *width_out,
                              int *height_out) {
  ReaderState st;
  size_t values = 0;
  const auto buf = load_frame("tovix_frame_load_distance", Kind::kDist, fd, &st, &values);
  if (!buf) return 0;
  const size_t count = stored_count(dst_len, dst, values);
  const uint8_t *p = buf.get();
  if (st.format == TOVIX_FRAME_SAVE_FLOAT32) {
    if (count > 0) std::memcpy(dst, p, count * sizeof(float));
  } else if (st.format == TOVIX_FRAME_SAVE_UINT32) {
    for (size_t i = 0; i < count; ++i) {
      dst[i] = static_cast<float>(load_le<uint32_t>(p + 4 * i)) / 1000.0f;
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      dst[i] = static_cast<float>(load_le<uint16_t>(p + 2 * i)) / 1000.0f;
    }
  }
  store_sizes(st, width_out, height_out);
  return static_cast<int>(count);
}

int tovix_frame_load_gray(int fd, float *dst, int dst_len, int *width_out, int *height_out) {
  ReaderState st;
  size_t values = 0;
  const auto buf = load_frame("tovix_frame_load_gray", Kind::kGray, fd, &st, &values);
  if (!buf) return 0;
  const size_t count = stored_count(dst_len, dst, values);
  const uint8_t *p = buf.get();
  if (st.format == TOVIX_FRAME_SAVE_UINT8) {
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(p[i]);
  } else {
    for (size_t i = 0; i < count; ++i) dst[i] = static_cast<float>(load_le<uint16_t>(p + 2 * i));
  }
  store_sizes(st, width_out, height_out);
  return static_cast<int>(count);
}
