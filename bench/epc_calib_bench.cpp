// EPC calibration: the calibrated distance routine at 320 x 240 per layout (frames per second
// on one core, plain rules and the fast path) and the mount of a type 1 block with six
// reference images and of a type 3 block.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "drv/epc/epc_calib.h"
#include "drv/epc/epc_priv.h"
#include "veriviri/core.h"

namespace {

// The sensor size and modulation frequency used both for the file's header fields and for the
// device fields set in Dev.
constexpr uint32_t kW = 320, kH = 240, kN = kW * kH;
constexpr uint32_t kFreq = 20000000;

// Little-endian: v = 0x01020304 stores 04 03 02 01 from b[at]. b must have four bytes from at,
// since operator[] does not check.
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// memcpy copies the float's bit pattern without aliasing trouble; put32 then writes it
// little-endian.
void putf(std::vector<uint8_t> &b, size_t at, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  put32(b, at, v);
}

// A parameter file with one EPC block of `type` at 20 MHz. The mount reads the blocks on its
// own, so the container's checksums are left out.
std::string write_calib(uint8_t type) {
  // The name includes the process id and the block type, so concurrent runs and the two block
  // types each use their own file.
  const std::string path = "/tmp/epc_calib_bench_" + std::to_string(getpid()) + "_" +
                           std::to_string(type) + ".bin";
  const double range = 1.49896224e11 / kFreq;
  const uint32_t num = 6;
  // Type 3 holds 48 bytes plus two floats per pixel: 48 + 8 * 76800 = 614448. Other types hold six
  // images of a 20-byte header plus two bytes per pixel: 6 * (20 + 153600) = 921720.
  const size_t payload = type == 3 ? 48 + 8 * size_t(kN) : num * (20 + 2 * size_t(kN));
  // The vector is zero-filled, so every field not written below reads as 0; the block header
  // starts at 1202 and the driver fields at 1207.
  std::vector<uint8_t> b(1202 + 5 + 37 + payload, 0);
  b[0] = 150;
  put32(b, 1, 1700000000);
  put32(b, 1192, 1);
  b[1202] = type;
  put32(b, 1203, uint32_t(37 + payload));
  // The payload starts 37 bytes after the driver fields, at 1244, matching the 37 counted in the
  // block length above.
  const size_t drv = 1207, pay = drv + 37;
  put32(b, drv, kFreq);
  putf(b, drv + 8, 30.0f);
  b[drv + 16] = 0x5E;  // cal_cb 350
  b[drv + 17] = 0x01;
  b[drv + 18] = 0x2C;  // cal_ib 300
  b[drv + 19] = 0x01;
  b[drv + 20] = uint8_t(num);
  put32(b, drv + 25, kW);
  put32(b, drv + 29, kH);
  put32(b, drv + 33, 32768);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> ds(-0.005f, 0.005f), dof(-20.0f, 20.0f);
  if (type == 3) {
    put32(b, pay, 1000);
    putf(b, pay + 8, 15.0f);
    putf(b, pay + 12, float(25.132741228718345 / range));
    putf(b, pay + 16, 0.4f);
    // Per pixel i: a scale in 0.995 to 1.005 at pay + 48 + 4i, and an offset in -20 to 20 at pay +
    // 48 + 4(kN + i).
    for (uint32_t i = 0; i < kN; ++i) {
      putf(b, pay + 48 + 4 * size_t(i), 1.0f + ds(rng));
      putf(b, pay + 48 + 4 * (size_t(kN) + i), dof(rng));
    }
  } else {
    // One scale and offset per pixel, drawn once and shared by all six images.
    std::vector<float> sc(kN), of(kN);
    for (uint32_t i = 0; i < kN; ++i) {
      sc[i] = 1.0f + ds(rng);
      of[i] = dof(rng);
    }
    for (uint32_t j = 0; j < num; ++j) {
      const size_t img = pay + j * (20 + 2 * size_t(kN));
      // Byte 15 of each image header holds its index j.
      b[img + 15] = uint8_t(j);
      const double d = 300.0 + 1000.0 * j;
      for (uint32_t i = 0; i < kN; ++i) {
        // Inverts distance = raw * scale + offset for image j's distance d = 300 + 1000 j (300 to
        // 5300). The result is scaled to a phase in 32768 units per range, rounded, and stored low
        // byte first.
        const double raw = (d - of[i]) / sc[i];
        const uint16_t ph = uint16_t(std::lround(raw * 32768.0 / range));
        b[img + 20 + 2 * size_t(i)] = uint8_t(ph);
        b[img + 21 + 2 * size_t(i)] = uint8_t(ph >> 8);
      }
    }
  }
  // If the file cannot be opened, nothing is written and the path is still returned.
  FILE *fp = std::fopen(path.c_str(), "wb");
  if (fp != nullptr) {
    std::fwrite(b.data(), 1, b.size(), fp);
    std::fclose(fp);
  }
  return path;
}

struct Dev {
  veriviri::epc_priv_t p;
  std::string path;
  // The member initialiser writes the file before the body runs, so param_name below points at an
  // existing file.
  explicit Dev(uint8_t type) : path(write_calib(type)) {
    tovix_init("");
    tovix_log_cfg(5, 5, 0);
    p.calib = veriviri::epc_calib_create();
    p.width = kW;
    p.height = kH;
    p.param_file_found = 1;
    std::snprintf(p.param_name, sizeof(p.param_name), "%s", path.c_str());
    p.mod_freq = kFreq;
    p.range_mm = veriviri::epc_range_mm(kFreq);
    // Converts the two coefficients into phase units by the factor 32768 / range_mm.
    p.cb_coef_ph = p.cb_coef * 32768.0f / float(p.range_mm);
    p.ib_coef_ph = 32768.0f * p.ib_coef / float(p.range_mm);
    p.temps.temp_cb = 402;
    p.temps.temp_ib = 321;
  }
  ~Dev() {
    veriviri::epc_calib_destroy(p.calib);
    std::remove(path.c_str());
  }
  // Holds calib_lock and unmounts any earlier calibration first, so each call in a loop performs a
  // full mount. Callers treat a result of 1 as success.
  int mount() {
    std::lock_guard<std::mutex> lock(p.calib_lock);
    veriviri::epc_calc_unmount_clib(&p);
    return veriviri::epc_calc_mount_calib(&p);
  }
};

// 4 * kN samples from 200 to 3900, enough for the four-plane layouts; seed 9 fixes them.
std::vector<uint16_t> random_frame() {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> s(200, 3900);
  std::vector<uint16_t> src(4 * kN);
  for (auto &v : src) v = uint16_t(s(rng));
  return src;
}

// Argument 0: layout code; argument 1: 0 plain rules, 1 fast path.
void BM_CalibratedDistance(benchmark::State &state) {
  // Mounts a type 3 block once, before timing; only the distance routine is timed.
  Dev d(3);
  if (d.mount() != 1) {
    state.SkipWithError("mount failed");
    return;
  }
  const auto src = random_frame();
  std::vector<uint16_t> dist(kN);
  std::vector<uint32_t> amp(kN);
  const uint32_t code = uint32_t(state.range(0));
  const int path = int(state.range(1));
  for (auto _ : state) {
    // Argument 1 selects the path: 0 plain rules, 1 fast.
    veriviri::epc_calc_dist_calib_path(&d.p, code, src.data(), uint32_t(src.size()), kW, kH,
                                       dist.data(), amp.data(), path);
    benchmark::DoNotOptimize(dist.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());  // frames
}
// Four layout codes, each timed with the fast path and with the plain rules.
BENCHMARK(BM_CalibratedDistance)
    ->ArgNames({"code", "fast"})
    ->Args({0x004, 1})
    ->Args({0x004, 0})
    ->Args({0x102, 1})
    ->Args({0x102, 0})
    ->Args({0x101, 1})
    ->Args({0x101, 0})
    ->Args({0x002, 1})
    ->Args({0x002, 0});

void BM_MountType1SixImages(benchmark::State &state) {
  Dev d(1);
  for (auto _ : state) {
    // Each iteration unmounts and remounts the same six-image file, so the time per iteration is
    // one full mount.
    if (d.mount() != 1) state.SkipWithError("mount failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MountType1SixImages)->Unit(benchmark::kMillisecond);

void BM_MountType3(benchmark::State &state) {
  Dev d(3);
  for (auto _ : state) {
    if (d.mount() != 1) state.SkipWithError("mount failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MountType3)->Unit(benchmark::kMillisecond);

}  // namespace
