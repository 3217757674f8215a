// The library's small operating-system layer: time, thread ids, sleeps, directories, and
// lock helpers over the POSIX primitives that public records embed. Everything else uses the
// C++ standard library directly (std::thread, std::mutex, std::condition_variable).
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <ctime>

namespace veriviri::platform {

// Time of day since 1970 (UTC), as seconds and microseconds.
struct TimeOfDay {
  int64_t sec;
  int32_t usec;
};
TimeOfDay time_of_day();

// Local calendar time with milliseconds.
struct LocalTime {
  unsigned year, month, day;  // month 1-12
  unsigned hour, minute, second, millisecond;
};
LocalTime local_time();

// UTC calendar conversions both ways.
bool utc_from_epoch(int64_t epoch_sec, std::tm *out);
int64_t epoch_from_utc(const std::tm &utc);

// The operating system's numeric id of the calling thread.
uint32_t thread_id();

void sleep_ms(uint32_t ms);

// One step of a polling loop: gives the processor to another thread that is ready to run on
// it, and returns at once when there is none. With the thread it waits for on the same
// processor (another program holds the second), a polling thread would otherwise keep it from
// running until the end of its time slice, milliseconds. Deliberately not the processor's
// spin-wait hint (x86 `pause`): under a hypervisor, a run of those in quick succession makes it
// take the virtual processor away as if it spun on a lock held elsewhere (pause-loop exiting),
// which on our test machine turned a 5 us hand-off into 0.6 ms.
void cpu_relax();

// Absolute deadline `ms` milliseconds from now on the clock condition waits use.
std::chrono::steady_clock::time_point deadline_after_ms(uint32_t ms);

// Directory existence and creation (one level, mode 0755). make_dir returns 0 or -1.
bool path_exists(const char *path);
int make_dir(const char *path);

// Scoped holders of the reader/writer locks embedded in public C records.
class WriteLock {
 public:
  explicit WriteLock(pthread_rwlock_t *lock) : lock_(lock) { pthread_rwlock_wrlock(lock_); }
  ~WriteLock() { pthread_rwlock_unlock(lock_); }
  WriteLock(const WriteLock &) = delete;
  WriteLock &operator=(const WriteLock &) = delete;

 private:
  pthread_rwlock_t *lock_;
};

class ReadLock {
 public:
  explicit ReadLock(pthread_rwlock_t *lock) : lock_(lock) { pthread_rwlock_rdlock(lock_); }
  ~ReadLock() { pthread_rwlock_unlock(lock_); }
  ReadLock(const ReadLock &) = delete;
  ReadLock &operator=(const ReadLock &) = delete;

 private:
  pthread_rwlock_t *lock_;
};

}  // namespace veriviri::platform
