// Checks and failure paths shared by the image filters.
#include "algo/filters_internal.h"

#include <atomic>
#include <cstdlib>

#include "algo/filters_simd.h"
#include "core/log_internal.h"

namespace veriviri {
namespace filters {

// Both sides must be at least 2; anything smaller, including zero or negative sizes, is logged
// with the caller's name and rejected.
bool check_size(const char *func, int width, int height) {
  if (width >= 2 && height >= 2) return true;
  VV_LOG_ERR("[%s]  wrong parameter:w/h=%d/%d\n", func, width, height);
  return false;
}

// An overflowing count times elem exits instead of wrapping, and a zero-byte request still gets a
// one-byte block, so a null pointer never reaches the caller.
void *alloc_bytes_or_die(const char *func, size_t count, size_t elem) {
  size_t bytes = 0;
  if (__builtin_mul_overflow(count, elem, &bytes)) exit_out_of_memory(func);
  void *p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) exit_out_of_memory(func);
  return p;
}

}  // namespace filters
}  // namespace veriviri

namespace veriviri {
namespace simd {
namespace {

bool cpu_has_avx2() {
#if VV_HAVE_AVX2_DISPATCH
  // The static probes the processor once, on the first call, and reuses that answer afterwards.
  static const bool ok = __builtin_cpu_supports("avx2");
  return ok;
#else
  return false;
#endif
}

bool cpu_has_avx512() {
#if VV_HAVE_AVX2_DISPATCH
  static const bool ok =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return ok;
#else
  return false;
#endif
}

// Both switches start on; they can only narrow what the processor offers, never enable a missing
// feature.
std::atomic<bool> g_avx2_enabled{true};
std::atomic<bool> g_avx512_enabled{true};

}  // namespace

bool use_avx2() { return cpu_has_avx2() && g_avx2_enabled.load(std::memory_order_relaxed); }

void set_avx2_enabled(bool on) { g_avx2_enabled.store(on, std::memory_order_relaxed); }

// Switching AVX2 off also disables the AVX-512 forms, whatever their own switch says.
bool use_avx512() {
  return use_avx2() && cpu_has_avx512() && g_avx512_enabled.load(std::memory_order_relaxed);
}

void set_avx512_enabled(bool on) { g_avx512_enabled.store(on, std::memory_order_relaxed); }

}  // namespace simd
}  // namespace veriviri
