// Logger: console and file targets, each with its own threshold and flush policy.
#include "veriviri/log.h"

#include "core/log_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/platform.h"

namespace {

// A zero-initialised static, so it is not inited until qz_log_init, and messages sent before that
// are dropped.
qz_log_t g_default_log;

// Every public call takes null as the default logger.
qz_log_t *resolve(qz_log_t *log) { return log ? log : &g_default_log; }

// The mutex is stored as an untyped pointer, allocated by qz_log_init and deleted by
// qz_log_uninit.
std::mutex *lock_of(qz_log_t *log) { return static_cast<std::mutex *>(log->lock); }

void set_defaults(qz_log_t *log) {
  std::memset(log, 0, sizeof(*log));
  // Thresholds by target index: 0 console 3, 1 file 1, 2 gets 5. Every flush flag starts false
  // through the memset.
  log->level[0] = 3;
  log->level[1] = 1;
  log->level[2] = 5;
}

// The whole line is formatted on the caller's stack first, so the lock covers only handing it
// to the file: threads that log at once (several devices, each on its own thread) do not wait
// for each other's formatting.
void write_message(qz_log_t *log, uint32_t level, bool raw, const char *tag, const char *fmt,
                   va_list args) {
  // A logger that was never started, or has been uninited, drops every message.
  if (!log->inited) return;
  // This unlocked look at fp only decides whether to format; the file write checks fp again under
  // the lock.
  const bool to_file = level >= log->level[1] && log->fp != nullptr;
  const bool to_console = level >= log->level[0];
  if (!to_file && !to_console) return;
  if (fmt == nullptr) fmt = "";

  char line[1024];
  int head = 0;
  if (!raw) {
    const uint32_t tid = veriviri::platform::thread_id();
    const veriviri::platform::LocalTime t = veriviri::platform::local_time();
    head = std::snprintf(line, 128, "%04u%02u%02u %02u:%02u:%02u.%03u[%u][%s][%s]", t.year,
                         t.month, t.day, t.hour, t.minute, t.second, t.millisecond, tid,
                         log->name, tag ? tag : "");
    // snprintf returns the length it wanted, so a header that did not fit 128 bytes is clamped to
    // 127. That is where its terminator sits, and the body starts there.
    head = head < 0 ? 0 : head > 127 ? 127 : head;
  }
  va_list copy;
  va_copy(copy, args);
  // body is the full length the message needs, even when only part of it fit the stack buffer.
  int body = std::vsnprintf(line + head, sizeof(line) - size_t(head), fmt, copy);
  va_end(copy);
  if (body < 0) body = 0;
  const char *text = line;
  size_t len = size_t(head) + size_t(body);
  // A longer message gets a buffer of its size; without one it is cut to the stack buffer.
  std::unique_ptr<char[]> big;
  // Example: a header of 60 and a body of 2000 give len 2060 and a heap buffer of 2061 bytes. The
  // header is copied, and the body is formatted again from a fresh va_list copy.
  if (len >= sizeof(line)) {
    big.reset(new (std::nothrow) char[len + 1]);
    if (big != nullptr) {
      std::memcpy(big.get(), line, size_t(head));
      va_copy(copy, args);
      std::vsnprintf(big.get() + head, size_t(body) + 1, fmt, copy);
      va_end(copy);
      text = big.get();
    } else {
      // Without memory the text is what fit the stack buffer: its first 1023 bytes.
      len = sizeof(line) - 1;
    }
  }

  if (to_console) {
    // stdout is written outside the logger's lock.
    std::fwrite(text, 1, len, stdout);
    if (log->flush[0]) std::fflush(stdout);
  }
  if (to_file) {
    // fp is checked again under the lock because qz_log_reload closes and reopens it under this
    // lock, and a failed reopen leaves it null.
    std::lock_guard<std::mutex> guard(*lock_of(log));
    if (log->fp != nullptr) {
      std::fwrite(text, 1, len, log->fp);
      if (log->flush[1]) std::fflush(log->fp);
    }
  }
}

}  // namespace

extern "C" {

qz_log_t *qz_log_default(void) { return &g_default_log; }

qz_log_t *qz_log_init(qz_log_t *log, const char *path, const char *name) {
  log = resolve(log);
  set_defaults(log);
  if (path != nullptr) {
    // Append mode keeps earlier runs' lines, and binary mode writes the bytes unchanged.
    log->fp = std::fopen(path, "ab");
    if (log->fp == nullptr) {
      std::fprintf(stderr, "cannot open file %s for write\n", path);
      // Zeroing leaves inited false, so later calls through this logger do nothing.
      std::memset(log, 0, sizeof(*log));
      return nullptr;
    }
    log->path = strdup(path);
    if (log->path == nullptr) {
      std::fprintf(stderr, "malloc failed\n");
      std::fclose(log->fp);
      std::memset(log, 0, sizeof(*log));
      return nullptr;
    }
  } else {
    // Without a file the file threshold becomes 5.
    log->level[1] = 5;
  }
  if (name != nullptr) {
    // A longer name is cut to fit with its NUL.
    std::strncpy(log->name, name, sizeof(log->name) - 1);
    log->name[sizeof(log->name) - 1] = '\0';
  } else {
    std::strcpy(log->name, "NONE");
  }
  // A failed allocation ends the process with -3, the same code exit_out_of_memory uses.
  auto *lock = new (std::nothrow) std::mutex();
  if (lock == nullptr) {
    std::fprintf(stderr, "malloc failed\n");
    std::exit(-3);
  }
  log->lock = lock;
  log->inited = true;
  return log;
}

int qz_log_uninit(qz_log_t *log) {
  log = resolve(log);
  if (log->fp != nullptr) std::fclose(log->fp);
  std::free(log->path);
  // Deleting a null mutex does nothing, so uninit of a logger that never started only zeroes it.
  delete lock_of(log);
  std::memset(log, 0, sizeof(*log));
  return 0;
}

bool qz_log_cfg(qz_log_t *log, int target, uint32_t level, bool flush) {
  log = resolve(log);
  switch (target) {
    case 0:
    case 2:
      // Targets 0 and 2 always accept.
      log->flush[target] = flush;
      log->level[target] = level;
      return true;
    case 1:
      log->flush[1] = flush;
      // The flush flag is stored even when the level is refused for lack of a file.
      if (log->fp == nullptr) return false;
      log->level[1] = level;
      return true;
    default:
      return false;
  }
}

void qz_log(qz_log_t *log, uint32_t level, const char *tag, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write_message(resolve(log), level, false, tag, fmt, args);
  va_end(args);
}

void qz_log_ex(qz_log_t *log, uint32_t level, bool raw, const char *tag, const char *fmt,
               va_list args) {
  write_message(resolve(log), level, raw, tag, fmt, args);
}

void qz_log_raw(qz_log_t *log, uint32_t level, const char *fmt, ...) {
  va_list args;
  va_start(args, fmt);
  write_message(resolve(log), level, true, nullptr, fmt, args);
  va_end(args);
}

void qz_log_reload(qz_log_t *log, bool truncate) {
  log = resolve(log);
  if (!log->inited || log->fp == nullptr) return;
  // This is logged before the lock is taken, because qz_log takes the same std::mutex for the file
  // write and that mutex is not recursive.
  qz_log(log, 1, "INTERNAL", "log reload ...\n");
  std::lock_guard<std::mutex> guard(*lock_of(log));
  std::fclose(log->fp);
  // truncate opens with "wb" and empties the file; otherwise new lines append.
  log->fp = std::fopen(log->path, truncate ? "wb" : "ab");
  if (log->fp == nullptr) std::fprintf(stderr, "cannot reopen file %s for write\n", log->path);
}

}  // extern "C"

namespace veriviri {

void exit_out_of_memory(const char *func) {
  // Logged through the default logger before exiting, so the message reaches the log file.
  VV_LOG_ERR("[%s] malloc failed\n", func);
  std::exit(-3);
}

}  // namespace veriviri
