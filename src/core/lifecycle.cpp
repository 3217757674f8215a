// Library start and stop, the path prefix of per-device files, and capture error names.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/lifecycle.h"
#include "core/log_internal.h"
#include "platform/platform.h"
#include "veriviri/core.h"
#include "veriviri/version.h"

namespace veriviri {

// The single process-wide instance that every lifecycle call and the path accessors read and
// write; the shown code guards it with no lock.
LibraryState g_lib;

}  // namespace veriviri

using veriviri::g_lib;

namespace {

// On this platform the current directory is "./" (the backslash form names it on Windows).
constexpr char kInitialPrefix[] = "./";

// Both separator forms count, so a prefix written with backslashes still gets each of its
// directories created.
bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

namespace veriviri {

bool lifecycle_begin(const char *log_fname) {
  // A second start is refused before the prefix or the logger is touched.
  if (g_lib.inited) return false;
  g_lib.inited = true;
  std::memset(g_lib.path_prefix, 0, sizeof(g_lib.path_prefix));
  // sizeof(kInitialPrefix) includes the terminator, so "./" is copied with its NUL, and the memset
  // has already cleared the rest of the buffer.
  std::memcpy(g_lib.path_prefix, kInitialPrefix, sizeof(kInitialPrefix));

  char default_name[64];
  const char *path = log_fname;
  // Null picks a default name "tovix_" plus four-digit year, two-digit month and day, ".log", in
  // the current directory. An empty name passes null on, which qz_log_init takes as no file and
  // console only.
  if (log_fname == nullptr) {
    const auto t = platform::local_time();
    std::snprintf(default_name, sizeof(default_name), "tovix_%04u%02u%02u.log", t.year, t.month,
                  t.day);
    path = default_name;
  } else if (log_fname[0] == '\0') {
    path = nullptr;
  }

  // The VV_LOG macros pass a null logger, which resolves to this same default logger, so the
  // library's own messages reach it.
  g_lib.logger = qz_log_default();
  if (qz_log_init(g_lib.logger, path, "QZ") == nullptr) return false;
  // Console threshold 3 without flushing, file threshold 1 with a flush after every write;
  // qz_log_cfg refuses the file level when no file is open.
  qz_log_cfg(g_lib.logger, QZ_LOG_TARGET_CONSOLE, 3, false);
  qz_log_cfg(g_lib.logger, QZ_LOG_TARGET_FILE, 1, true);
  qz_log_raw(g_lib.logger, 1, "\n---- %s %s(compile at %s %s) log start -----\n", "TOVIX",
             VERIVIRI_VERSION_STRING, VERIVIRI_BUILD_DATE, VERIVIRI_BUILD_TIME);
  return true;
}

bool lifecycle_end() {
  if (!g_lib.inited) return false;
  // The flag is cleared first, so a repeated end returns false; freeing a null telemetry context
  // does nothing.
  g_lib.inited = false;
  std::free(g_lib.telemetry_ctx);
  g_lib.telemetry_ctx = nullptr;
  return true;
}

void lifecycle_close_log() {
  // qz_log_uninit zeroes the logger but the pointer stays set, so a second close writes nothing
  // (the logger is no longer inited) and closes nothing.
  if (g_lib.logger != nullptr) {
    qz_log_raw(g_lib.logger, 1, "---- TOVIX log END ----\n\n");
    qz_log_uninit(g_lib.logger);
  }
}

void lifecycle_log_cfg(uint32_t console_level, uint32_t file_level) {
  qz_log_cfg(g_lib.logger, QZ_LOG_TARGET_CONSOLE, console_level, false);
  qz_log_cfg(g_lib.logger, QZ_LOG_TARGET_FILE, file_level, true);
}

qz_cmap_t *shared_cmap() { return &g_lib.cmap; }

}  // namespace veriviri

extern "C" {

const char *tovix_version(void) { return VERIVIRI_VERSION_STRING; }

int tovix_path_cfg(const char *prefix) {
  if (prefix == nullptr) prefix = "";
  // A cut prefix would put the device files somewhere else without a word.
  const size_t prefix_len = std::strlen(prefix);
  // The prefix must fit with its NUL. With the 4096-byte buffer, 4095 characters pass and 4096
  // fail, and the stored prefix then stays as it was.
  if (prefix_len >= sizeof(g_lib.path_prefix)) {
    VV_LOG_ERR("[%s] path prefix too long (%zu characters)\n", "tovix_path_cfg", prefix_len);
    return -1;
  }
  std::memcpy(g_lib.path_prefix, prefix, prefix_len + 1);
  VV_LOG_DBG("[%s] PATH_PREIFX: %s\n", "tovix_path_cfg", g_lib.path_prefix);

  // Directories are made from a copy, so the stored prefix keeps its own separators and any
  // trailing one.
  char dir[sizeof(g_lib.path_prefix)];
  std::memcpy(dir, g_lib.path_prefix, sizeof(dir));
  size_t len = std::strlen(dir);
  // Example: "out/run/" is trimmed once to "out/run" (len 7). The loop creates "out" at i = 3, and
  // the last step creates "out/run".
  if (len > 0 && is_separator(dir[len - 1])) dir[--len] = '\0';

  // Create every partial path at its separator; separators are written back as '/'.
  for (size_t i = 0; i < len; ++i) {
    if (!is_separator(dir[i])) continue;
    dir[i] = '\0';
    if (!veriviri::platform::path_exists(dir)) veriviri::platform::make_dir(dir);
    dir[i] = '/';
  }
  // An empty name ("" or "/") is the current or root directory, which exists.
  if (len == 0) return 0;
  // The result of making the full directory is the return value; a directory that exists already
  // gives 0.
  if (!veriviri::platform::path_exists(dir)) return veriviri::platform::make_dir(dir);
  return 0;
}

// The buffer is global, so the pointer stays valid; its text changes with the next tovix_path_cfg.
const char *tovix_path_get(void) { return g_lib.path_prefix; }

const char *tovix_error_name(int code) {
  static const char *const kNames[14] = {
      "TOVIX_ERR_CAP_UNKNOWN",      // -10
      "TOVIX_ERR_CAP_EOF",          // -9
      "TOVIX_ERR_CAP_ERROR",        // -8
      "TOVIX_ERR_CAP_STALL",        // -7
      "**UNKNOWN**",                // -6
      "TOVIX_ERR_CAP_TIMEOUT",      // -5
      "**UNKNOWN**",                // -4
      "TOVIX_ERR_CAP_CANCEL",       // -3
      "TOVIX_ERR_CAP_WRONG_STATE",  // -2
      "**UNKNOWN**",                // -1
      "OK",                         // 0
      "**UNKNOWN**",                // 1
      "**UNKNOWN**",                // 2
      "TOVIX_ERR_CAP_FRAME_DISCARD",  // 3
  };
  // Negative codes wrap in the unsigned cast: -10 maps to index 0 and 3 to 13, while -11 becomes a
  // huge value and 4 gives 14, and both of those answer "**UNKNOWN**".
  const unsigned index = static_cast<unsigned>(code) + 10u;
  return index > 13u ? "**UNKNOWN**" : kNames[index];
}

}  // extern "C"
