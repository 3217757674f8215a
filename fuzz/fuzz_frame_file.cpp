// Loads frame files of every kind from arbitrary bytes. The first byte picks the loader and
// the destination length; the rest is the file. The file lives in memory (memfd), so the
// loaders see a regular file with the usual seeks and sizes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "veriviri/frame.h"

namespace {

int memory_file() {
  static const int fd = [] {
    const int f = memfd_create("fuzz_frame_file", 0);
    if (f < 0) std::abort();
    return f;
  }();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const int fd = memory_file();
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) std::abort();
  size_t done = 0;
  while (done < size - 1) {
    const ssize_t w = write(fd, data + 1 + done, size - 1 - done);
    if (w <= 0) std::abort();
    done += static_cast<size_t>(w);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();

  // Destination lengths from none to more than one small frame; the buffer is exactly that
  // long so any overrun is caught.
  static const int kLens[] = {0, 1, 3, 64, 4096};
  const int dst_len = kLens[(sel >> 2) % 5];
  const int name_len = (sel >> 5) & 7;  // 0 .. 7 bytes, often shorter than the name
  std::vector<uint16_t> raw(static_cast<size_t>(dst_len));
  std::vector<float> img(static_cast<size_t>(dst_len));
  std::vector<char> name(static_cast<size_t>(name_len));
  int w = 0, h = 0, n = 0;
  for (int frame = 0; frame < 16; ++frame) {
    int got;
    switch (sel & 3) {
      case 0:
        got = tovix_frame_load_raw(fd, raw.data(), dst_len, &w, &h, &n, name.data(), name_len);
        break;
      case 1:
        got = tovix_frame_load_distance(fd, img.data(), dst_len, &w, &h);
        break;
      default:
        got = tovix_frame_load_gray(fd, img.data(), dst_len, &w, &h);
        break;
    }
    if (got < 0 || got > dst_len) std::abort();
    if (got == 0 && dst_len > 0) break;
  }
  return 0;
}
