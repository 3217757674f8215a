// veriviri-calib-pkg-seeds DIR: writes small calibration packages (made with the calibration
// generator) into DIR as seeds for the package fuzz target: a bare parameter file, the same in
// a zip archive, and archives with hostile and unusual entries. Packages end with their
// payload (no frame padding) to keep the seeds small.
#include <cstdio>
#include <string>
#include <vector>

#include "camsim.h"
#include "vsensor.h"

namespace camsim = veriviri::camsim;

namespace {

// A parameter file with one small opaque block: the container without the large images.
std::vector<uint8_t> small_calib_file() {
  vs_calib_block_t blk;
  vs_calib_block_init(&blk, 12000000);
  blk.type = 5;
  blk.opaque_bytes = 64;
  vs_calib_file_t f{};
  f.version = 150;
  f.timestamp = 1700000000;
  f.blocks = &blk;
  f.block_count = 1;
  const long n = vs_calib_build(&f, nullptr, 0);
  std::vector<uint8_t> out(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0 && vs_calib_build(&f, out.data(), out.size()) != n) out.clear();
  return out;
}

bool write(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: veriviri-calib-pkg-seeds DIR\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const std::vector<uint8_t> file = small_calib_file();
  const std::vector<uint8_t> evil = {'e', 'v', 'i', 'l'};
  const uint32_t ts = 1700000000;
  struct Seed {
    const char *name;
    std::vector<uint8_t> pkg;
  };
  const Seed seeds[] = {
      {"bare.pkg", camsim::make_calib_package(file, 0, ts, false)},
      {"zip.pkg", camsim::make_calib_package(camsim::make_zip({{"tovix_param_1.bin", file}}), 1,
                                             ts, false)},
      {"hostile.pkg",
       camsim::make_calib_package(camsim::make_zip({{"../up.bin", evil},
                                                    {"/abs.bin", evil},
                                                    {"a/../../b.bin", evil},
                                                    {"dir/", {}},
                                                    {"link", {'/', 'e', 't', 'c'}, 0120777},
                                                    {"ok.bin", file}}),
                                  1, ts, false)},
      {"nested.pkg",
       camsim::make_calib_package(camsim::make_zip({{"a/b/c.bin", evil},
                                                    {"./x.bin", evil},
                                                    {"a//y.bin", evil},
                                                    {"fifo", {}, 010644}}),
                                  1, ts, false)},
  };
  for (const Seed &s : seeds) {
    if (s.pkg.empty() || !write(dir + s.name, s.pkg)) {
      std::fprintf(stderr, "cannot write %s%s\n", dir.c_str(), s.name);
      return 1;
    }
  }
  return 0;
}
