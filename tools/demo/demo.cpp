// The demo's two steps around `veriviri export` (scripts/demo.sh runs them):
//
// veriviri_demo lens DATA_DIR
//   writes the sample camera's lens file into the data directory. EPC cameras take their lens
//   from "lens_param.txt" there (not from the calibration file), so without it the point
//   clouds would use the family's default lens instead of the one the scene was rendered with.
// veriviri_demo summary RECORDING OUT_DIR DATA_DIR
//   replays the recording through the public API once more, times the distance decode and the
//   point cloud, compares every decoded distance and every point with the scene's ground truth
//   from the generator (the points in 3-D, and the flatness of the back wall), counts what the
//   export wrote into OUT_DIR and prints the one-page summary.
#include <dirent.h>
#include <veriviri/veriviri.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "samplegen.h"

namespace {

struct Counts {
  unsigned png = 0, ply = 0, pcd = 0;
  bool csv = false;
};

Counts count_exported(const std::string &dir) {
  Counts c;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return c;
  while (const dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    auto ends = [&](const char *s) {
      const size_t l = std::strlen(s);
      return n.size() >= l && n.compare(n.size() - l, l, s) == 0;
    };
    if (ends(".png")) ++c.png;
    if (ends(".ply")) ++c.ply;
    if (ends(".pcd")) ++c.pcd;
    if (n == "stats.csv") c.csv = true;
  }
  closedir(d);
  return c;
}

// The scene's back wall is the plane z = 3.2 m; the rows above kWallRows (of 240; in proportion
// for other heights) see only the wall.
constexpr double kWallZ = 3.2;
constexpr uint32_t kWallRows = 90;

// Mean, worst and 99th percentile of absolute errors (reorders them).
struct ErrorSummary {
  double mean = 0.0, worst = 0.0, p99 = 0.0;
};

ErrorSummary summarise(std::vector<float> &errors) {
  ErrorSummary s;
  if (errors.empty()) return s;
  for (float e : errors) s.mean += e;
  s.mean /= double(errors.size());
  s.worst = *std::max_element(errors.begin(), errors.end());
  const size_t at = errors.size() * 99 / 100;
  std::nth_element(errors.begin(), errors.begin() + long(at), errors.end());
  s.p99 = errors[at];
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int write_lens_file(std::string data_dir) {
  if (data_dir.back() != '/') data_dir += '/';
  tovix_init("");
  tovix_log_cfg(5, 5, 0);
  const int made = tovix_path_cfg(data_dir.c_str());
  tovix_uninit();
  const std::string path = data_dir + "lens_param.txt";
  FILE *fp = made == 0 ? std::fopen(path.c_str(), "w") : nullptr;
  if (fp == nullptr) {
    std::fprintf(stderr, "veriviri_demo: cannot write %s\n", path.c_str());
    return 1;
  }
  // cx cy fx fy k1 k2 p1 p2 k3 width height: the pinhole the scene is rendered with.
  std::fprintf(fp, "%.4f %.4f %.4f %.4f 0 0 0 0 0 %d %d\n", SAMPLEGEN_CX, SAMPLEGEN_CY,
               SAMPLEGEN_FOCAL, SAMPLEGEN_FOCAL, SAMPLEGEN_WIDTH, SAMPLEGEN_HEIGHT);
  return std::fclose(fp) == 0 ? 0 : 1;
}

int summary(const std::string &recording, const std::string &out_dir, std::string data_dir) {
  if (data_dir.back() != '/') data_dir += '/';

  tovix_init("");
  tovix_log_cfg(5, 5, 0);
  tovix_path_cfg(data_dir.c_str());
  tovix_dev_t *dev = tovix_dev_open_by_uri(recording.c_str());
  if (dev == nullptr) {
    std::fprintf(stderr, "veriviri_demo: cannot open %s\n", recording.c_str());
    tovix_uninit();
    return 1;
  }
  const std::string product = dev->product;
  tovix_cap_cfg_t cfg;
  std::memset(&cfg, 0, sizeof(cfg));
  cfg.frame_buffer = 4;
  tovix_cap_config_set(dev, &cfg);
  // The recording's length ends the loop at its last frame; the end-of-recording report would
  // reach the waiting retrieval only at its deadline.
  const int32_t in_file = tovix_cap_seek_frame(dev, 0, 2);
  tovix_cap_seek_frame(dev, 0, 0);
  tovix_cap_start(dev);

  // The generator's EPC or IMX camera, told apart by the product; the frame format of the
  // first frame tells a dual-frequency IMX recording.
  samplegen_config_t truth_cfg;
  samplegen_config_init(&truth_cfg);
  truth_cfg.imx = product == SAMPLEGEN_IMX_PRODUCT ? 1 : 0;
  samplegen_geometry_t geo;
  samplegen_geometry(&truth_cfg, &geo);
  const size_t n = size_t(geo.width) * geo.height;
  const uint32_t wall_rows = kWallRows * geo.height / SAMPLEGEN_HEIGHT;
  std::vector<uint8_t> raw(size_t(geo.frame_bytes) * 2);
  std::vector<float> dist(n), xyz(3 * n);
  std::vector<uint16_t> truth(n);
  std::vector<uint8_t> mixed(n);
  std::vector<float> errors;
  errors.reserve(n * 64);
  uint64_t frames = 0, compared = 0, missing = 0;
  uint32_t width = 0, height = 0;
  double decode_s = 0.0, points_s = 0.0;
  std::vector<float> point_errors, wall_errors;  // mm
  bool points_ok = true;
  int32_t end = 0;
  while (in_file <= 0 || frames < uint64_t(in_file)) {
    tovix_frame_info_t info;
    const int32_t r = tovix_cap_get_frames(dev, 1, raw.data(), uint32_t(raw.size()), &info);
    if (r != 1) {
      end = r;
      break;
    }
    width = info.width;
    height = info.height;
    const uint32_t fmt = info.frame_format & 0x7F;
    truth_cfg.dual = truth_cfg.imx != 0 && (fmt == 14 || fmt == 17) ? 1 : 0;
    const auto t0 = std::chrono::steady_clock::now();
    const int got =
        tovix_frame_get_distance(dev, dist.data(), int(n), raw.data(), int(info.frame_size), &info);
    decode_s += seconds_since(t0);
    // The driver's lens is the one the demo's lens file gave it: the scene's.
    const auto t1 = std::chrono::steady_clock::now();
    const int pts = tovix_frame_get_points(dev, xyz.data(), int(3 * n), dist.data(), int(n),
                                           int(info.width), int(info.height), nullptr);
    points_s += seconds_since(t1);
    points_ok = points_ok && pts == int(n);
    if (got != int(n) || samplegen_truth(&truth_cfg, uint32_t(frames), truth.data(), nullptr,
                                         mixed.data()) != SAMPLEGEN_OK) {
      std::fprintf(stderr, "veriviri_demo: frame %" PRIu64 " could not be decoded\n", frames);
      ++frames;
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      if (mixed[i] != 0 || truth[i] == 0) continue;  // edges mix two surfaces
      const float d = dist[i];
      if (!(d > 0.0f && d < 60.0f)) {
        ++missing;
        continue;
      }
      errors.push_back(std::fabs(d * 1000.0f - float(truth[i])));
      ++compared;
      if (!points_ok) continue;
      const uint32_t row = uint32_t(i / geo.width), col = uint32_t(i % geo.width);
      double p[3];
      samplegen_point_for(&truth_cfg, col, row, truth[i], p);
      const float *q = &xyz[3 * i];
      const double dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
      point_errors.push_back(float(1000.0 * std::sqrt(dx * dx + dy * dy + dz * dz)));
      if (row < wall_rows) wall_errors.push_back(float(1000.0 * std::fabs(q[2] - kWallZ)));
    }
    ++frames;
  }
  tovix_cap_stop(dev);
  tovix_dev_close(dev);
  tovix_uninit();

  const ErrorSummary dist_sum = summarise(errors), point_sum = summarise(point_errors),
                     wall_sum = summarise(wall_errors);
  const Counts files = count_exported(out_dir);

  std::printf("\n== veriviri %s demo ==\n", tovix_version());
  std::printf("  recording   %s  (%s, replayed through the library by URI)\n", recording.c_str(),
              product.c_str());
  std::printf("  frames      %" PRIu64 " of %u x %u%s\n", frames, width, height,
              end == TOVIX_ERR_CAP_EOF || end == 0 ? "" : "  (capture ended early)");
  std::printf("  decode      %.0f frames/s (raw frame to distance image, one core)\n",
              decode_s > 0.0 ? double(frames) / decode_s : 0.0);
  std::printf("  distance    mean error %.1f mm, worst %.0f mm, 99%% within %.0f mm of the truth\n",
              dist_sum.mean, dist_sum.worst, dist_sum.p99);
  std::printf(
      "              (%.1f million pixels compared; edge pixels mixing two surfaces left out",
      double(compared) / 1e6);
  if (missing != 0) std::printf("; %" PRIu64 " had no distance", missing);
  std::printf(")\n");
  if (points_ok) {
    std::printf("  points      %.0f clouds/s (distance image to pinhole point cloud, one core)\n",
                points_s > 0.0 ? double(frames) / points_s : 0.0);
    std::printf(
        "              mean error %.1f mm, worst %.0f mm from the scene's true 3-D points\n",
        point_sum.mean, point_sum.worst);
    std::printf(
        "              back wall flat at z = %.1f m: mean deviation %.1f mm, 99%% within "
        "%.0f mm\n",
        kWallZ, wall_sum.mean, wall_sum.p99);
  } else {
    std::printf("  points      not made: no lens parameters for the image size\n");
  }
  std::printf("  exported    %u PNG, %u PLY%s into %s\n", files.png, files.ply,
              files.csv ? ", stats.csv" : "", out_dir.c_str());
  std::printf("\nLook at %s/frame_000000_dist.png (colour-mapped distance) and _gray.png,\n",
              out_dir.c_str());
  std::printf("open %s/frame_000000.ply in a point-cloud viewer, and %s/stats.csv\n",
              out_dir.c_str(), out_dir.c_str());
  std::printf("for per-frame statistics. More: build/tools/cli/veriviri --help\n");
  return frames > 0 && compared > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "lens") == 0) return write_lens_file(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "summary") == 0) return summary(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: veriviri_demo lens DATA_DIR\n"
               "       veriviri_demo summary RECORDING OUT_DIR DATA_DIR\n");
  return 2;
}
