/*
 * Thin wrappers over POSIX calls for wall-clock and local time, UTC calendar conversion, kernel
 * thread ids, sleeping, yielding, steady-clock deadlines and directory checks. Each function
 * stands alone, with no shared state.
 */
#include "platform/platform.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace veriviri::platform {

TimeOfDay time_of_day() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return {static_cast<int64_t>(tv.tv_sec), static_cast<int32_t>(tv.tv_usec)};
}

LocalTime local_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  // tm counts years from 1900 and months from 0, so 124 and 2 become 2024 and 3; 123456789 ns
  // gives 123 ms.
  return {static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
          static_cast<unsigned>(tm.tm_mday),        static_cast<unsigned>(tm.tm_hour),
          static_cast<unsigned>(tm.tm_min),         static_cast<unsigned>(tm.tm_sec),
          static_cast<unsigned>(ts.tv_nsec / 1000000)};
}

bool utc_from_epoch(int64_t epoch_sec, std::tm *out) {
  time_t t = static_cast<time_t>(epoch_sec);
  return gmtime_r(&t, out) != nullptr;
}

int64_t epoch_from_utc(const std::tm &utc) {
  // timegm may normalise its argument, so it works on a copy of the const record.
  std::tm copy = utc;
  return static_cast<int64_t>(timegm(&copy));
}

// SYS_gettid gives the kernel's thread id, not a pthread_t.
uint32_t thread_id() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void cpu_relax() { sched_yield(); }

std::chrono::steady_clock::time_point deadline_after_ms(uint32_t ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool path_exists(const char *path) {
  struct stat st{};
  return path != nullptr && stat(path, &st) == 0;
}

int make_dir(const char *path) {
  // An existing path also gives -1, since mkdir fails there; parents are not created.
  if (path == nullptr || mkdir(path, 0755) != 0) return -1;
  return 0;
}

}  // namespace veriviri::platform
