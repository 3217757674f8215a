// Checks and failure paths shared by the image filters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veriviri {
namespace filters {

// Logs "[func]  wrong parameter:w/h=%d/%d" and returns false unless width and height are >= 2.
bool check_size(const char *func, int width, int height);

// Allocates count x elem bytes (uninitialised), or ends the process through exit_out_of_memory when the
// size overflows or memory is exhausted. Release with std::free.
void *alloc_bytes_or_die(const char *func, size_t count, size_t elem);

template <class T>
T *alloc_or_die(const char *func, size_t count) {
  return static_cast<T *>(alloc_bytes_or_die(func, count, sizeof(T)));
}

// Offset of pixel row y in an image `width` values wide.
inline size_t row_off(int y, int width) {
  return static_cast<size_t>(y) * static_cast<size_t>(width);
}

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace filters
}  // namespace veriviri
