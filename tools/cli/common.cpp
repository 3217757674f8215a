/*
 * Shared plumbing for the command-line tool: output redirection, diagnostics, device opening, text
 * parsing and formatting, a terminal status line, run summaries and name suggestions. A Library
 * object must be built before any library call. While it lives, the command's own output goes
 * through out() to the real standard output, and whatever the library prints on standard output
 * goes to standard error or nowhere; its destructor puts standard output back. Device wraps one
 * open handle, opened either from a URI or from an entry of a device list, and closes any previous
 * handle first. error() and warning() flush out() before writing to standard error, so the two
 * streams keep their order on one terminal.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "cli.h"

namespace veriviri::cli {

// Set to 1 by the SIGINT and SIGTERM handler that the Library installs. volatile sig_atomic_t is
// the type a signal handler may write. Nothing in this file clears it.
volatile std::sig_atomic_t g_interrupted = 0;

namespace {

// The duplicate of the real standard output made by the Library constructor. It is null before
// that and after the destructor, and out() then falls back to stdout.
std::FILE *g_out = nullptr;

void on_signal(int) { g_interrupted = 1; }

// The directory for calibration and lens files when --data-dir is not given.
std::string default_data_dir() {
  // Only absolute values count. An empty or relative XDG_CACHE_HOME falls through to HOME, and
  // with neither the current directory is used. Every result ends in '/'.
  const char *xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/veriviri/";
  const char *home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/veriviri/";
  return "./";
}

// The scheme of "SCHEME://..." in lower case, "" without one.
std::string uri_scheme(const std::string &uri) {
  const size_t sep = uri.find("://");
  if (sep == std::string::npos) return "";
  std::string scheme = uri.substr(0, sep);
  for (char &c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

void vprint_line(const char *prefix, const char *fmt, va_list ap) {
  // Flushing the command's output first keeps it ahead of the message when both reach the same
  // terminal or file.
  std::fflush(out());
  std::fputs(prefix, stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}

}  // namespace

// Where commands print their results: the kept standard output while a Library lives, stdout
// otherwise.
std::FILE *out() { return g_out != nullptr ? g_out : stdout; }

void error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_line("veriviri: ", fmt, ap);
  va_end(ap);
}

void warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprint_line("veriviri: warning: ", fmt, ap);
  va_end(ap);
}

Library::Library(const GlobalOptions &opts) {
  // Keep the real standard output for the command and send what the library writes there to
  // standard error (verbose) or nowhere.
  std::fflush(stdout);
  // The duplicate keeps pointing at the real standard output after descriptor 1 is redirected
  // below. Close-on-exec keeps it out of child processes.
  const int keep = dup(STDOUT_FILENO);
  if (keep >= 0) {
    fcntl(keep, F_SETFD, FD_CLOEXEC);
    g_out = fdopen(keep, "w");
  }
  // A verbose level of 0 or less sends the library's standard output to /dev/null; any higher
  // level sends it to standard error.
  const int sink = opts.verbose > 0 ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY);
  // Descriptor 1 is redirected only when the kept copy exists, so a failed dup never leaves the
  // command without a way to print.
  if (g_out != nullptr && sink >= 0) {
    dup2(sink, STDOUT_FILENO);
  }
  // After dup2, descriptor 1 holds its own reference, so the sink descriptor is no longer needed.
  if (sink >= 0) ::close(sink);

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  tovix_init(opts.log_file.c_str());
  // Console: nothing by default; -v warnings, -vv information, -vvv debug, -vvvv trace.
  const uint32_t console = opts.verbose <= 0 ? 5u : uint32_t(std::max(0, 4 - opts.verbose));
  // Worked levels from the line above: verbose 0 gives console 5, 1 gives 3, 2 gives 2, 3 gives 1,
  // and 4 or more gives 0. The file level stays 1 until verbose reaches 4, then becomes 0.
  const uint32_t file = opts.verbose >= 4 ? 0u : 1u;
  // libusb's own tracing goes to the console too, so it follows the console's level.
  tovix_log_cfg(console, file, console);
  // A log file was asked for, but the default logger holds no open stream, so the library could
  // not open it. ok_ stays unset and the command stops.
  if (!opts.log_file.empty() && qz_log_default()->fp == nullptr) {
    error("cannot open log file '%s'", opts.log_file.c_str());
    return;
  }
  // The default always ends in '/'. A given --data-dir gets one appended, so "/tmp/d" becomes
  // "/tmp/d/".
  std::string dir = opts.data_dir.empty() ? default_data_dir() : opts.data_dir;
  if (dir.back() != '/') dir += '/';
  if (tovix_path_cfg(dir.c_str()) != 0) {
    error("cannot create data directory '%s'", dir.c_str());
    return;
  }
  // Reached only when logging and the data directory are both set up. Every early return above
  // leaves the Library not ok.
  ok_ = true;
}

Library::~Library() {
  // The library is shut down first, while its stray standard output still goes to the sink. Then
  // both streams are flushed, descriptor 1 is pointed back at the kept copy, and closing g_out
  // releases that copy.
  tovix_uninit();
  if (g_out != nullptr) {
    std::fflush(g_out);
    std::fflush(stdout);
    dup2(fileno(g_out), STDOUT_FILENO);
    std::fclose(g_out);
    g_out = nullptr;
  }
}

int Device::open(const std::string &uri) {
  // Any handle already open is closed first. text_ keeps the URI so that uri() can still show it
  // when the open fails.
  close();
  text_ = uri;
  if (uri.empty()) {
    error("empty URI");
    return kExitUsage;
  }
  const size_t sep = uri.find("://");
  if (sep != std::string::npos) {
    const std::string scheme = uri_scheme(uri);
    if (scheme == "usb" || scheme == "eth") {
      dev_ = tovix_dev_open_by_uri(uri.c_str());
      if (dev_ == nullptr) {
        error("cannot open camera '%s': no such camera, or it does not answer", uri.c_str());
        return kExitOpen;
      }
      return kExitOk;
    }
    if (scheme != "file") {
      error("unknown URI '%s': use usb://BUS:PORT, eth://ID@IP, file://PATH or a recording path",
            uri.c_str());
      return kExitOpen;
    }
  }
  // A recording: the library takes a plain path whole, so pass it without the scheme.
  const std::string target = recording_path(uri);
  struct stat st {};
  if (target.empty() || ::stat(target.c_str(), &st) != 0) {
    error("cannot open '%s': %s", target.c_str(),
          target.empty() ? "empty path" : std::strerror(errno));
    return kExitOpen;
  }
  if (S_ISDIR(st.st_mode)) {
    error("cannot open '%s': is a directory", target.c_str());
    return kExitOpen;
  }
  // This is checked after stat, so a missing file reports its own reason first. A path of 257
  // characters or more is refused before the library sees it.
  if (target.size() > 256) {
    error("cannot open '%s': path longer than 256 characters", target.c_str());
    return kExitOpen;
  }
  dev_ = tovix_dev_open_by_uri(target.c_str());
  if (dev_ == nullptr) {
    error("cannot open recording '%s': not a recording of this library, or damaged",
          target.c_str());
    return kExitOpen;
  }
  return kExitOk;
}

std::string Device::recording_path(const std::string &uri) {
  const size_t sep = uri.find("://");
  if (sep == std::string::npos) return uri;
  return uri_scheme(uri) == "file" ? uri.substr(sep + 3) : std::string();
}

// Opens an entry from tovix_dev_list in place, so dev_ then points into the caller's list, which
// must outlive this Device or its close(). On failure dev_ stays null after the close() above.
bool Device::open_listed(tovix_dev_t *listed) {
  close();
  if (tovix_dev_open(listed) == nullptr) return false;
  dev_ = listed;
  return true;
}

// Can be called repeatedly: the handle is closed at most once, and dev_ is reset.
void Device::close() {
  if (dev_ != nullptr) tovix_dev_close(dev_);
  dev_ = nullptr;
}

// Prefers the URI the open device reports, read whole through printed_text. Without a device, or
// when that read fails, it returns the text last given to open().
std::string Device::uri() const {
  std::string text;
  if (dev_ != nullptr &&
      printed_text([this](char *buf, uint32_t size) { return tovix_dev_get_uri(dev_, buf, size); },
                   &text)) {
    return text;
  }
  return text_;
}

// Zeroes the whole item first, so after a refused read the value reads as zeros; callers rely on
// this. Returns whatever tovix_param_batch_get reports for one item.
bool param_get(tovix_dev_t *dev, uint32_t id, tovix_param_item_t *item) {
  std::memset(item, 0, sizeof(*item));
  item->item_id = id;
  return tovix_param_batch_get(dev, item, 1);
}

const char *lens_source_name(int source) {
  switch (source) {
    case TOVIX_LENS_SOURCE_DEFAULT: return "driver default";
    case TOVIX_LENS_SOURCE_FILE: return "lens file";
    case TOVIX_LENS_SOURCE_RECORDING: return "recording";
    case TOVIX_LENS_SOURCE_NONE: return "none";
    default: return "unknown";
  }
}

// Width and height are the first two little-endian 16-bit words of the frame information, so bytes
// 40 01 F0 00 give 320 x 240. Both stay 0 if the read fails or returns fewer than 4 bytes.
void frame_size(tovix_dev_t *dev, uint32_t *width, uint32_t *height) {
  tovix_param_item_t it;
  *width = *height = 0;
  if (!param_get(dev, PARAM_INFO_FRAME, &it) || it.val_len < 4) return;
  *width = uint32_t(it.val[0] | it.val[1] << 8);
  *height = uint32_t(it.val[2] | it.val[3] << 8);
}

bool parse_int(const std::string &text, long long lo, long long hi, long long *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Same rules as parse_int but without a range. "inf" and "nan" are refused by the finiteness
// check.
bool parse_double(const std::string &text, double *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

// Always returns at least one part: "" gives {""}, "a,,b" gives {"a", "", "b"}, and "a," gives
// {"a", ""}.
std::vector<std::string> split(const std::string &text, char sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return parts;
}

// Formats twice. The first vsnprintf only measures, and it consumes the original argument list, so
// a copy is taken beforehand for the second pass. The extra byte holds the terminator that
// vsnprintf writes and is trimmed afterwards. A zero length or a format error returns "".
std::string fmt(const char *f, ...) {
  va_list ap, again;
  va_start(ap, f);
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, f, ap);
  va_end(ap);
  std::string s;
  if (n > 0) {
    s.resize(size_t(n) + 1);
    std::vsnprintf(&s[0], s.size(), f, again);
    s.resize(size_t(n));
  }
  va_end(again);
  return s;
}

bool printed_text(const std::function<char *(char *buf, uint32_t size)> &print,
                  std::string *text) {
  // A text that fills the buffer to its last byte may have been cut: try again with more room.
  for (size_t size = 512; size <= (size_t(1) << 20); size *= 2) {
    // Sizes run 512, 1024, and so on up to 1 MiB, which is twelve tries. A null from print ends
    // the loop at once with false, as does a text that still fills 1 MiB.
    std::string buf(size, '\0');
    if (print(&buf[0], uint32_t(size)) == nullptr) return false;
    const size_t len = std::strlen(buf.c_str());
    // A 511-character text in a 512-byte buffer has len + 1 == size, so it is tried again at 1024;
    // a 510-character text is accepted.
    if (len + 1 < size) {
      buf.resize(len);
      *text = std::move(buf);
      return true;
    }
  }
  return false;
}

std::string json_string(const std::string &s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof(esc), "\\u%04x", c);
          r += esc;
        } else {
          r += char(c);
        }
    }
  }
  return r + "\"";
}

std::string version_text(const uint16_t version[4]) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%u.%u.%u.%u", version[0], version[1], version[2], version[3]);
  return buf;
}

// Uses the monotonic clock, so differences are not disturbed by changes to the wall clock.
double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The line is drawn only when standard error is a terminal; otherwise every call returns without
// output.
StatusLine::StatusLine() : tty_(isatty(STDERR_FILENO) == 1) {}

void StatusLine::show(const std::string &text, bool force) {
  if (!tty_) return;
  const double t = now_seconds();
  // Redraws at most ten times a second; force, or nothing drawn yet, bypasses the limit.
  // "\r\033[K" returns to the start of the line and clears it before the new text.
  if (!force && drawn_ && t - last_ < 0.1) return;
  last_ = t;
  drawn_ = true;
  std::fprintf(stderr, "\r\033[K%s", text.c_str());
  std::fflush(stderr);
}

void StatusLine::progress(uint64_t done, uint64_t total, const std::string &text, bool force) {
  if (!tty_) return;
  // With no known total, just the text is shown.
  if (total == 0) {
    show(text, force);
    return;
  }
  // For done 45 of total 100, the bar gets 45 * 30 / 100 = 13 '#' and 17 spaces, and the
  // percentage is 45. A done beyond total is shown as full.
  const int width = 30;
  const uint64_t capped = done > total ? total : done;
  const int filled = int(capped * width / total);
  std::string bar = "[" + std::string(size_t(filled), '#') + std::string(size_t(width - filled), ' ') +
                    "]";
  char pct[16];
  std::snprintf(pct, sizeof(pct), " %3d%%  ", int(capped * 100 / total));
  show(bar + pct + text, force);
}

// Erases the drawn line so later output starts on a clean line, and clears drawn_ so the next
// show() draws at once.
void StatusLine::finish() {
  if (tty_ && drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  drawn_ = false;
}

// Frames per second to one decimal place; zero or negative seconds give "0.0".
std::string rate_text(double frames, double seconds) {
  return fmt("%.1f", seconds > 0.0 ? frames / seconds : 0.0);
}

namespace {

// "8 PNG, 8 PLY, stats.csv": the files grouped by extension, a file alone of its kind by name.
std::string files_text(const std::vector<std::string> &files) {
  // Kinds keep the order of first appearance, and only base names are shown. Upper-cased
  // extensions are the key, so "a.png" and "b.PNG" count as "2 PNG".
  std::vector<std::pair<std::string, std::vector<std::string>>> kinds;
  for (const std::string &f : files) {
    const size_t slash = f.rfind('/');
    const std::string base = slash == std::string::npos ? f : f.substr(slash + 1);
    const size_t dot = base.rfind('.');
    std::string ext = dot == std::string::npos ? std::string() : base.substr(dot + 1);
    for (char &c : ext) c = char(std::toupper(static_cast<unsigned char>(c)));
    auto kind =
        std::find_if(kinds.begin(), kinds.end(), [&ext](const auto &k) { return k.first == ext; });
    if (kind == kinds.end()) kind = kinds.insert(kinds.end(), {ext, {}});
    kind->second.push_back(base);
  }
  std::string text;
  for (const auto &k : kinds) {
    if (!text.empty()) text += ", ";
    text +=
        k.second.size() == 1 ? k.second.front() : std::to_string(k.second.size()) + " " + k.first;
  }
  return text;
}

void print_summary_json(const RunSummary &s) {
  std::FILE *o = out();
  const double fps = s.seconds > 0.0 ? double(s.frames) / s.seconds : 0.0;
  std::fprintf(o, "{\n  \"command\": %s,\n  \"frames\": %" PRIu64 ",\n",
               json_string(s.command).c_str(), s.frames);
  // exported and out_dir appear only for the export command, and error is JSON null when it is
  // empty.
  if (s.command == "export") std::fprintf(o, "  \"exported\": %" PRIu64 ",\n", s.exported);
  std::fprintf(o,
               "  \"width\": %u,\n  \"height\": %u,\n  \"dropped\": %u,\n  \"errors\": %u,\n"
               "  \"error\": %s,\n  \"interrupted\": %s,\n  \"seconds\": %.3f,\n  \"fps\": %.2f,\n",
               s.width, s.height, s.dropped, s.errors,
               s.error.empty() ? "null" : json_string(s.error).c_str(),
               s.interrupted ? "true" : "false", s.seconds, fps);
  if (s.command == "export")
    std::fprintf(o, "  \"out_dir\": %s,\n", json_string(s.out_dir).c_str());
  std::fputs("  \"files\": [", o);
  for (size_t i = 0; i < s.files.size(); ++i) {
    std::fprintf(o, "%s%s", i == 0 ? "" : ", ", json_string(s.files[i]).c_str());
  }
  std::fputs("]\n}\n", o);
}

}  // namespace

// In text form, export gets a multi-line report: the size when known, the file kinds, the notes,
// and a loss line only when something was dropped or failed. Every other command gets one capture
// line followed by its notes.
void print_summary(const RunSummary &s, bool json) {
  if (json) {
    print_summary_json(s);
    return;
  }
  std::FILE *o = out();
  if (s.command == "export") {
    std::fprintf(o, "exported %" PRIu64 " of %" PRIu64 " frames", s.exported, s.frames);
    if (s.width != 0) std::fprintf(o, " (%ux%u)", s.width, s.height);
    std::fprintf(o, " to %s in %.1f s\n", s.out_dir.c_str(), s.seconds);
    if (!s.files.empty()) std::fprintf(o, "  files: %s\n", files_text(s.files).c_str());
    for (const std::string &note : s.notes) std::fprintf(o, "  %s\n", note.c_str());
    if (s.dropped != 0 || s.errors != 0) {
      std::fprintf(o, "  %u frames dropped, %u transport errors\n", s.dropped, s.errors);
    }
    return;
  }
  std::fprintf(o, "captured %" PRIu64 " frames in %.1f s (%s fps), %u dropped, %u errors\n",
               s.frames, s.seconds, rate_text(double(s.frames), s.seconds).c_str(), s.dropped,
               s.errors);
  for (const std::string &note : s.notes) std::fprintf(o, "%s\n", note.c_str());
}

namespace {

// Edit distance of a and b where a swap of two neighbouring letters counts as one edit.
size_t edit_distance(const std::string &a, const std::string &b) {
  // d[i][j] is the distance between the first i letters of a and the first j letters of b. Row and
  // column 0 count pure insertions or deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap of the two letters just before i and j costs one edit, so "lsit" is 1 from "list"
      // instead of 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

// Ties keep the earliest name in the list, because only a strictly smaller distance replaces best.
// A one-letter word needs an exact match. A word too far from every name still gets a name if it
// is a prefix of exactly that one name. For example, "cal" with only "calibrate" starting so
// returns it, but with two such names returns "".
std::string nearest_name(const std::string &word, const std::vector<std::string> &names) {
  std::string best, prefixed;
  size_t best_d = std::string::npos;
  int prefix_count = 0;
  for (const std::string &n : names) {
    if (!word.empty() && n.rfind(word, 0) == 0) {
      prefixed = n;
      ++prefix_count;
    }
    const size_t d = edit_distance(word, n);
    if (d < best_d) {
      best_d = d;
      best = n;
    }
  }
  // Up to two edits, and fewer than the word has letters ("x" is near nothing).
  if (best_d <= 2 && best_d < word.size()) return best;
  return prefix_count == 1 ? prefixed : std::string();
}

}  // namespace veriviri::cli
