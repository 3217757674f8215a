// For fuzz targets whose parser reads a file: each input is written to one scratch file of this
// process (in /dev/shm when there is one, so the runs stay in memory).
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace veriviri::fuzz {

// The scratch file's path: /dev/shm (or /tmp) + "/<stem>_<pid><ext>".
inline std::string scratch_path(const char *stem, const char *ext) {
  const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(dir) + "/" + stem + "_" + std::to_string(static_cast<long>(getpid())) + ext;
}

// Replaces the file's contents by the input; false when the file cannot be written.
inline bool write_input(const std::string &path, const uint8_t *data, size_t size) {
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, fp) == size;
  return std::fclose(fp) == 0 && ok;
}

}  // namespace veriviri::fuzz
