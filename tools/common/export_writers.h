// Export writers of the veriviri command and the demo: colour-mapped distance and gray PNGs,
// 16-bit depth, distance and gray PNGs, point clouds as binary PLY and PCD with colour, the
// camera intrinsics as JSON and per-frame statistics as CSV. They work on
// images the application already has (float distance in metres, float gray, points from
// tovix_frame_get_points) and use only the library's public interface; the colours come from the
// library's own converters, so a started library (tovix_init) is needed for them.
//
// Every file is written under a temporary name beside its target and renamed when complete, so
// an interrupted export never leaves a truncated file under the final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <veriviri/capture.h>

namespace veriviri::tool {

// Distance window in metres: (min_m, max_m]. Used for the colour map and to select the points
// and statistics of a frame.
struct DistRange {
  float min_m = 0.0f;
  float max_m = 0.0f;
};

// Distances at or above 60 m are the decoders' codes for rejected or unusable pixels (65.3 m,
// 65.5 m), and 0 means no measurement.
inline bool dist_valid(float d) { return d > 0.0f && d < 60.0f; }
inline bool dist_in_range(float d, DistRange r) {
  return dist_valid(d) && d > r.min_m && d <= r.max_m;
}

// Parses "MIN:MAX" in metres (0 <= MIN < MAX < 60). False for anything else.
bool parse_range(const std::string &text, DistRange *out);
// A window around the valid distances of one image: its 1st to 99th percentile, widened a
// little and rounded outwards to 0.1 m. {0, 7.5} when the image has no valid distance.
DistRange auto_range(const float *dist, size_t count);

// PNG files through libpng: 8-bit RGB (3 bytes per pixel) or 8-bit gray, rows top to bottom.
bool write_png_rgb(const std::string &path, const uint8_t *rgb, int width, int height,
                   std::string *err);
bool write_png_gray(const std::string &path, const uint8_t *gray, int width, int height,
                    std::string *err);
// 16-bit gray PNG; the values are stored as they are (lossless).
bool write_png_u16(const std::string &path, const uint16_t *values, int width, int height,
                   std::string *err);

// Metres to the millimetres of a 16-bit image, rounded: 0 (invalid) for anything not above 0,
// not finite or beyond 65.535 m.
uint16_t metres_to_mm(float metres);
// The depth image of a point cloud: z of each point (xyz as tovix_frame_get_points writes
// it) in millimetres, 0 where the distance is not valid. Depth along the optical axis is what a
// pinhole back-projection with the same intrinsics turns into these very points.
void depth_mm(const float *xyz, const float *dist, size_t count, std::vector<uint16_t> *out);
// The radial distance in millimetres, 0 where it is not valid.
void distance_mm(const float *dist, size_t count, std::vector<uint16_t> *out);
// Gray values rounded and clamped to 0 ... 65535 (NaN gives 0).
void gray_to_u16(const float *gray, size_t count, std::vector<uint16_t> *out);

// Paints a distance image (metres) with the library's shared colour map over `range` into
// 3 bytes per pixel in R, G, B order. Pixels outside the range are black; the decoders' codes
// keep the map's fixed colours.
void colorize_distance(const float *dist, size_t count, DistRange range, std::vector<uint8_t> *rgb);
// Scales a gray image to 8 bits with the library's automatic brightness (640 neutral).
void gray_to_u8(const float *gray, size_t count, int brightness, std::vector<uint8_t> *out);

// One frame's point cloud: `xyz` holds 3 floats per pixel in row-major order (as
// tovix_frame_get_points writes them), `rgb` 3 bytes per pixel, `dist` the distance per pixel.
// A pixel becomes a point when its distance lies in `range`. An organised cloud keeps every
// pixel in row-major order, the pixels not kept as NaN points with colour 0 (as point cloud
// libraries store organised clouds); an unorganised one holds only the kept points.
struct Cloud {
  int width = 0;
  int height = 0;
  const float *xyz = nullptr;
  const uint8_t *rgb = nullptr;
  const float *dist = nullptr;
  DistRange range;
  bool organized = false;
};

// Number of points of the cloud that are kept.
size_t cloud_point_count(const Cloud &cloud);
// Binary little-endian PLY with x, y, z (float) and red, green, blue (uchar) per vertex. An
// organised cloud names its image size in an obj_info line ("obj_info width W height H");
// an unorganised one names none. Returns false with a message in `err` on failure.
bool write_ply(const std::string &path, const Cloud &cloud, std::string *err);
// Binary PCD (v0.7) with x y z rgb (rgb packed into a float as point cloud tools expect):
// WIDTH x HEIGHT the image size when organised, the point count x 1 when not.
bool write_pcd(const std::string &path, const Cloud &cloud, std::string *err);

// The pinhole intrinsics of an export's images. The distortion coefficients are those still
// present in the images (all 0 once the driver undistorted them); `distortion_known` is false
// when the library does not tell them.
struct Intrinsics {
  int width = 0;
  int height = 0;
  double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
  bool distortion_known = false;
  double k1 = 0.0, k2 = 0.0, p1 = 0.0, p2 = 0.0, k3 = 0.0;
  bool undistorted = false;
  std::string lens_source;  // a plain name: "recording", "lens file", ...
};
// intrinsics.json: flat width, height, fx, fy, cx, cy; the same as a column-major 3 x 3
// "intrinsic_matrix" (the layout point cloud tools read a pinhole camera from); the distortion
// coefficients by name in the order k1, k2, p1, p2, k3 (null when not known); depth_scale
// (1000 image units per metre) and the lens source.
bool write_intrinsics(const std::string &path, const Intrinsics &in, std::string *err);

// Statistics of one frame over its valid distances (and those in range), and the mean gray.
struct FrameStats {
  uint32_t pixels = 0;
  uint32_t valid = 0;     // 0 < d < 60 m
  uint32_t in_range = 0;  // valid and inside the range
  float min_m = 0.0f;     // of the valid distances; 0 when none
  float max_m = 0.0f;
  float mean_m = 0.0f;
  float median_m = 0.0f;
  float gray_mean = 0.0f;  // of all gray values below 32768; 0 without gray
};
FrameStats frame_stats(const float *dist, const float *gray, size_t count, DistRange range);

// A file written under "<path>.part" and renamed onto `path` by commit() when complete; removed
// instead when it is dropped unfinished or cannot be written.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".part") {}
  ~AtomicFile();
  AtomicFile(const AtomicFile &) = delete;
  AtomicFile &operator=(const AtomicFile &) = delete;

  std::FILE *open(std::string *err);  // NULL (and *err) when the file cannot be created
  bool write(const void *p, size_t n) { return n == 0 || std::fwrite(p, 1, n, fp_) == n; }
  bool commit(std::string *err);
  std::FILE *fp() const { return fp_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string tmp_;
  std::FILE *fp_ = nullptr;
};

// Per-frame statistics, one CSV row per frame, header first. Written to a temporary name and
// renamed by close().
class CsvWriter {
 public:
  CsvWriter() = default;
  CsvWriter(const CsvWriter &) = delete;
  CsvWriter &operator=(const CsvWriter &) = delete;

  bool open(const std::string &path, std::string *err);
  bool row(uint32_t seq, const tovix_frame_info_t &info, const FrameStats &stats);
  bool close(std::string *err);
  bool is_open() const { return file_ != nullptr; }

 private:
  std::unique_ptr<AtomicFile> file_;
};

// "<dir>/frame_000012<suffix>", the name of exported frame `seq`.
std::string frame_file_name(const std::string &dir, uint32_t seq, const char *suffix);

}  // namespace veriviri::tool
