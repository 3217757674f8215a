/*
 * Writes exported images, point clouds, intrinsics JSON and per-frame CSV statistics, and supplies
 * the distance helpers the exports and the viewer share (range parsing, automatic range,
 * millimetre and 8-bit conversion, colour mapping through the library). Every output file goes
 * through AtomicFile: open creates a temporary file, writers put data into it, and commit checks
 * for errors, closes it and renames it onto the target path. If commit never runs, the destructor
 * closes and deletes the temporary file, so an early return leaves no partial output. The PNG,
 * cloud and JSON writers all follow this open, write, commit order.
 */
#include "export_writers.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <veriviri/frame.h>

namespace veriviri::tool {

namespace {

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::string errno_text(const std::string &what, const std::string &path) {
  return what + " '" + path + "': " + std::strerror(errno);
}


// `pixels` holds rows of width x channels components (bytes, or 16-bit values for a linear
// format), top to bottom.
bool write_png(const std::string &path, const void *pixels, int width, int height,
               png_uint_32 format, int channels, std::string *err) {
  // Checked before any file is created, so an empty image leaves no temporary file behind.
  if (width <= 0 || height <= 0) {
    if (err != nullptr) *err = "cannot write '" + path + "': empty image";
    return false;
  }
  AtomicFile file(path);
  std::FILE *fp = file.open(err);
  if (fp == nullptr) return false;
  // The libpng simplified API needs a zeroed png_image with only version, size and format set.
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(width);
  image.height = png_uint_32(height);
  image.format = format;
#if defined(PNG_IMAGE_FLAG_FAST)
  // Whole recordings are exported frame by frame: speed matters more than the last few bytes.
  image.flags = PNG_IMAGE_FLAG_FAST;
#endif
  // The row stride is counted in components, not bytes, so a 16-bit format still passes width
  // times channels. On failure the image is freed here and the AtomicFile destructor removes the
  // temporary file.
  const int ok = png_image_write_to_stdio(&image, fp, 0, pixels, width * channels, nullptr);
  if (ok == 0) {
    if (err != nullptr) *err = "cannot write '" + path + "': " + image.message;
    png_image_free(&image);
    return false;
  }
  return file.commit(err);
}

}  // namespace

// A non-null fp_ means commit never ran, so the incomplete temporary file is closed and deleted.
AtomicFile::~AtomicFile() {
  if (fp_ != nullptr) {
    std::fclose(fp_);
    std::remove(tmp_.c_str());
  }
}

std::FILE *AtomicFile::open(std::string *err) {
  fp_ = std::fopen(tmp_.c_str(), "wb");
  if (fp_ == nullptr && err != nullptr) *err = errno_text("cannot create", tmp_);
  return fp_;
}

// ferror catches write errors from earlier calls, and fclose can fail while flushing buffered
// data. fp_ is cleared before any return so the destructor does not close it twice. The rename
// replaces the target in one step, so a reader sees either the old file or the complete new one.
bool AtomicFile::commit(std::string *err) {
  const bool flushed = std::ferror(fp_) == 0;
  const bool closed = std::fclose(fp_) == 0;
  fp_ = nullptr;
  if (!flushed || !closed) {
    if (err != nullptr) *err = errno_text("cannot write", path_);
    std::remove(tmp_.c_str());
    return false;
  }
  if (std::rename(tmp_.c_str(), path_.c_str()) != 0) {
    if (err != nullptr) *err = errno_text("cannot rename onto", path_);
    std::remove(tmp_.c_str());
    return false;
  }
  return true;
}


// Accepts "lo:hi" in metres, e.g. "0.5:4" gives 0.5 to 4. It rejects a missing side (":4",
// "0.5:"), trailing text ("1m:2" or "1:2:3"), NaN through the negated comparisons, hi not above
// lo, and hi of 60 or more.
bool parse_range(const std::string &text, DistRange *out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  const std::string a = text.substr(0, colon);
  const std::string b = text.substr(colon + 1);
  char *end = nullptr;
  errno = 0;
  const double lo = std::strtod(a.c_str(), &end);
  if (errno != 0 || end == a.c_str() || *end != '\0') return false;
  const double hi = std::strtod(b.c_str(), &end);
  if (errno != 0 || end == b.c_str() || *end != '\0') return false;
  if (!(lo >= 0.0) || !(hi > lo) || !(hi < 60.0)) return false;
  out->min_m = float(lo);
  out->max_m = float(hi);
  return true;
}

// Uses valid distances only and trims about 1% at each end. With 1000 values, lo_at is 10 and
// hi_at is 989. The margin is 5% of the span but at least 5 cm, and the edges are rounded outward
// to 0.1 m. For example, lo 1.23 and hi 3.47 give a margin of 0.112 and a window of 1.1 to 3.6.
// With no valid pixel the window is 0 to 7.5 m.
DistRange auto_range(const float *dist, size_t count) {
  std::vector<float> v;
  v.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (dist_valid(dist[i])) v.push_back(dist[i]);
  }
  if (v.empty()) return DistRange{0.0f, 7.5f};
  const size_t lo_at = v.size() / 100;
  const size_t hi_at = v.size() - 1 - v.size() / 100;
  std::nth_element(v.begin(), v.begin() + long(lo_at), v.end());
  const float lo = v[lo_at];
  std::nth_element(v.begin(), v.begin() + long(hi_at), v.end());
  const float hi = v[hi_at];
  const float margin = std::max(0.05f * (hi - lo), 0.05f);
  DistRange r;
  r.min_m = std::max(0.0f, std::floor((lo - margin) * 10.0f) / 10.0f);
  r.max_m = std::min(59.9f, std::ceil((hi + margin) * 10.0f) / 10.0f);
  // Keeps the window non-empty when rounding and clamping make both edges meet.
  if (r.max_m <= r.min_m) r.max_m = r.min_m + 0.1f;
  return r;
}

bool write_png_rgb(const std::string &path, const uint8_t *rgb, int width, int height,
                   std::string *err) {
  return write_png(path, rgb, width, height, PNG_FORMAT_RGB, 3, err);
}

bool write_png_gray(const std::string &path, const uint8_t *gray, int width, int height,
                    std::string *err) {
  return write_png(path, gray, width, height, PNG_FORMAT_GRAY, 1, err);
}

bool write_png_u16(const std::string &path, const uint16_t *values, int width, int height,
                   std::string *err) {
  // The linear 16-bit format is written without any conversion (and tagged gamma 1.0).
  return write_png(path, values, width, height, PNG_FORMAT_LINEAR_Y, 1, err);
}

// Rounds to the nearest millimetre, e.g. 1.2344 m becomes 1234. A result of 0 means no depth, so
// out-of-range input cannot be mistaken for a real value.
uint16_t metres_to_mm(float metres) {
  const double mm = double(metres) * 1000.0;
  // Not above 0 and NaN fail the first test; infinity and 65.535 m and more the second.
  if (!(mm > 0.0) || !(mm < 65535.5)) return 0;
  return uint16_t(mm + 0.5);
}

// Depth is the point's z (every third float from index 2, so xyz holds 3 x count values). Validity
// is still decided by the distance.
void depth_mm(const float *xyz, const float *dist, size_t count, std::vector<uint16_t> *out) {
  out->resize(count);
  for (size_t i = 0; i < count; ++i) {
    (*out)[i] = dist_valid(dist[i]) ? metres_to_mm(xyz[3 * i + 2]) : 0;
  }
}

void distance_mm(const float *dist, size_t count, std::vector<uint16_t> *out) {
  out->resize(count);
  for (size_t i = 0; i < count; ++i) (*out)[i] = dist_valid(dist[i]) ? metres_to_mm(dist[i]) : 0;
}

// Negative values and NaN fail both tests and become 0; values of 65535 or more are capped.
void gray_to_u16(const float *gray, size_t count, std::vector<uint16_t> *out) {
  out->resize(count);
  for (size_t i = 0; i < count; ++i) {
    const float g = gray[i];
    (*out)[i] = g >= 65535.0f ? 65535 : g > 0.0f ? uint16_t(g + 0.5f) : 0;
  }
}

// The library takes int lengths, so the map is applied in chunks of at most INT_MAX/3 pixels,
// which keeps 3 x n within int.
void colorize_distance(const float *dist, size_t count, DistRange range,
                       std::vector<uint8_t> *rgb) {
  rgb->assign(count * 3, 0);
  // Layout 2 writes the colour's high byte first; the map's high byte is red.
  const size_t chunk = size_t(std::numeric_limits<int>::max() / 3);
  for (size_t at = 0; at < count; at += chunk) {
    const size_t n = std::min(chunk, count - at);
    tovix_cmap_dist_f32_to_RGB(rgb->data() + 3 * at, int(3 * n), dist + at, int(n), 2,
                               range.min_m, range.max_m);
  }
}

// A count that does not fit in int leaves the output all zero.
void gray_to_u8(const float *gray, size_t count, int brightness, std::vector<uint8_t> *out) {
  out->assign(count, 0);
  if (count == 0 || count > size_t(std::numeric_limits<int>::max())) return;
  tovix_cmap_gray_f32_to_IR(out->data(), int(count), gray, int(count), brightness);
}

// Must count exactly the pixels write_cloud keeps for an unorganised cloud, since the header's
// point count depends on it.
size_t cloud_point_count(const Cloud &cloud) {
  const size_t n = size_t(cloud.width) * size_t(cloud.height);
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) kept += dist_in_range(cloud.dist[i], cloud.range) ? 1 : 0;
  return kept;
}

namespace {

// Writes the points of `cloud` after the header: for an organised cloud one record per pixel,
// else one per kept point. `encode(i, kept, record)` fills the kBytes of pixel i's record.
template <size_t kBytes, typename Encode>
bool write_cloud(const std::string &path, const char *header, const Cloud &cloud,
                 Encode encode, std::string *err) {
  // Any early return lets the AtomicFile destructor remove the temporary file.
  AtomicFile file(path);
  if (file.open(err) == nullptr) return false;
  bool ok = file.write(header, std::strlen(header));
  const size_t n = size_t(cloud.width) * size_t(cloud.height);
  // Written in blocks to keep the calls few.
  constexpr size_t kBlock = kBytes * 4096;
  std::vector<uint8_t> block;
  block.reserve(kBlock);
  // The loop stops at the first failed write. The final write sends the remaining partial block,
  // which may be empty.
  for (size_t i = 0; i < n && ok; ++i) {
    const bool kept = dist_in_range(cloud.dist[i], cloud.range);
    // An organised cloud writes a record for every pixel, so record i stays at pixel i.
    if (!kept && !cloud.organized) continue;
    uint8_t record[kBytes];
    encode(i, kept, record);
    block.insert(block.end(), record, record + kBytes);
    if (block.size() >= kBlock) {
      ok = file.write(block.data(), block.size());
      block.clear();
    }
  }
  if (ok) ok = file.write(block.data(), block.size());
  if (!ok) {
    if (err != nullptr) *err = errno_text("cannot write", path);
    return false;
  }
  return file.commit(err);
}

// x, y, z of pixel i when kept, NaN otherwise. Host order is little-endian on our targets.
void put_xyz(const Cloud &cloud, size_t i, bool kept, uint8_t *to) {
  // Copies 12 bytes, the three floats x, y and z.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float none[3] = {nan, nan, nan};
  std::memcpy(to, kept ? cloud.xyz + 3 * i : none, 12);
}

}  // namespace

// Each PLY vertex is 15 bytes: 12 of float xyz and 3 of colour. The vertex count must equal the
// number of records written_cloud emits.
bool write_ply(const std::string &path, const Cloud &cloud, std::string *err) {
  const size_t points = cloud.organized ? size_t(cloud.width) * size_t(cloud.height)
                                        : cloud_point_count(cloud);
  // Only an organised cloud has an image size; its invalid pixels are NaN points.
  const std::string layout =
      cloud.organized ? "comment organized: one vertex per pixel, row-major, NaN where invalid\n"
                        "obj_info width " + std::to_string(cloud.width) + " height " +
                            std::to_string(cloud.height) + "\n"
                      : std::string();
  char header[640];
  std::snprintf(header, sizeof(header),
                "ply\n"
                "format binary_little_endian 1.0\n"
                "comment veriviri point cloud, metres, camera frame\n"
                "%s"
                "element vertex %zu\n"
                "property float x\n"
                "property float y\n"
                "property float z\n"
                "property uchar red\n"
                "property uchar green\n"
                "property uchar blue\n"
                "end_header\n",
                layout.c_str(), points);
  // Pixels that are not kept get NaN coordinates and black colour.
  return write_cloud<15>(path, header, cloud,
                         [&cloud](size_t i, bool kept, uint8_t *v) {
                           put_xyz(cloud, i, kept, v);
                           static const uint8_t black[3] = {0, 0, 0};
                           std::memcpy(v + 12, kept ? cloud.rgb + 3 * i : black, 3);
                         },
                         err);
}

// An unorganised cloud is stored as a single row: WIDTH is the point count and HEIGHT is 1.
bool write_pcd(const std::string &path, const Cloud &cloud, std::string *err) {
  const size_t points = cloud.organized ? size_t(cloud.width) * size_t(cloud.height)
                                        : cloud_point_count(cloud);
  const size_t width = cloud.organized ? size_t(cloud.width) : points;
  const size_t height = cloud.organized ? size_t(cloud.height) : 1;
  char header[512];
  std::snprintf(header, sizeof(header),
                "# .PCD v0.7 - Point Cloud Data file format\n"
                "VERSION 0.7\n"
                "FIELDS x y z rgb\n"
                "SIZE 4 4 4 4\n"
                "TYPE F F F F\n"
                "COUNT 1 1 1 1\n"
                "WIDTH %zu\n"
                "HEIGHT %zu\n"
                "VIEWPOINT 0 0 0 1 0 0 0\n"
                "POINTS %zu\n"
                "DATA binary\n",
                width, height, points);
  return write_cloud<16>(path, header, cloud,
                         [&cloud](size_t i, bool kept, uint8_t *p) {
                           put_xyz(cloud, i, kept, p);
                           // The colour is packed as 0x00RRGGBB and stored in the bits of the
                           // float rgb field, in host byte order.
                           uint32_t packed = 0;
                           if (kept) {
                             const uint8_t *c = cloud.rgb + 3 * i;
                             packed = uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | uint32_t(c[2]);
                           }
                           std::memcpy(p + 12, &packed, 4);
                         },
                         err);
}

namespace {

// A number for JSON: shortest text that reads back as the same double.
std::string json_number(double v) {
  // Tries 6 to 16 significant digits and stops at the first that reads back equal; 0.1 stops at 6
  // and prints "0.1". Seventeen digits always reproduce a double.
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", v);
  for (int digits = 6; digits < 17; ++digits) {
    char shorter[32];
    std::snprintf(shorter, sizeof(shorter), "%.*g", digits, v);
    if (std::strtod(shorter, nullptr) == v) return shorter;
  }
  return text;
}

}  // namespace

// intrinsic_matrix lists K = [fx 0 cx; 0 fy cy; 0 0 1] column by column. depth_scale 1000 matches
// the millimetre values from metres_to_mm.
bool write_intrinsics(const std::string &path, const Intrinsics &in, std::string *err) {
  const std::string fx = json_number(in.fx), fy = json_number(in.fy), cx = json_number(in.cx),
                    cy = json_number(in.cy);
  std::string distortion = "null";
  if (in.distortion_known) {
    distortion = "{\"k1\": " + json_number(in.k1) + ", \"k2\": " + json_number(in.k2) +
                 ", \"p1\": " + json_number(in.p1) + ", \"p2\": " + json_number(in.p2) +
                 ", \"k3\": " + json_number(in.k3) + "}";
  }
  const std::string text =
      "{\n"
      "  \"width\": " + std::to_string(in.width) + ",\n"
      "  \"height\": " + std::to_string(in.height) + ",\n"
      "  \"fx\": " + fx + ",\n"
      "  \"fy\": " + fy + ",\n"
      "  \"cx\": " + cx + ",\n"
      "  \"cy\": " + cy + ",\n"
      "  \"intrinsic_matrix\": [" + fx + ", 0, 0, 0, " + fy + ", 0, " + cx + ", " + cy + ", 1],\n"
      "  \"distortion\": " + distortion + ",\n"
      "  \"undistorted\": " + (in.undistorted ? "true" : "false") + ",\n"
      "  \"depth_scale\": 1000,\n"
      "  \"lens_source\": \"" + in.lens_source + "\"\n"
      "}\n";
  AtomicFile file(path);
  if (file.open(err) == nullptr) return false;
  if (!file.write(text.data(), text.size())) {
    if (err != nullptr) *err = errno_text("cannot write", path);
    return false;
  }
  return file.commit(err);
}

// Min, max, mean and median use valid distances only. gray_mean averages gray values in [0, 32768)
// and stays at the FrameStats default when gray is null or no value qualifies.
FrameStats frame_stats(const float *dist, const float *gray, size_t count, DistRange range) {
  FrameStats s;
  s.pixels = uint32_t(count);
  std::vector<float> valid;
  valid.reserve(count);
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) {
    const float d = dist[i];
    if (!dist_valid(d)) continue;
    valid.push_back(d);
    sum += d;
    // The range excludes its minimum and includes its maximum.
    if (d > range.min_m && d <= range.max_m) ++s.in_range;
  }
  s.valid = uint32_t(valid.size());
  if (!valid.empty()) {
    const auto [lo, hi] = std::minmax_element(valid.begin(), valid.end());
    s.min_m = *lo;
    s.max_m = *hi;
    s.mean_m = float(sum / double(valid.size()));
    // For an even count this takes the upper of the two middle values, e.g. index 2 of 4.
    const size_t mid = valid.size() / 2;
    std::nth_element(valid.begin(), valid.begin() + long(mid), valid.end());
    s.median_m = valid[mid];
  }
  if (gray != nullptr) {
    double gsum = 0.0;
    size_t gn = 0;
    for (size_t i = 0; i < count; ++i) {
      if (gray[i] >= 0.0f && gray[i] < 32768.0f) {
        gsum += gray[i];
        ++gn;
      }
    }
    if (gn != 0) s.gray_mean = float(gsum / double(gn));
  }
  return s;
}

// The column header is written on open. On failure file_ is reset, so later row calls return
// false.
bool CsvWriter::open(const std::string &path, std::string *err) {
  file_ = std::make_unique<AtomicFile>(path);
  if (file_->open(err) == nullptr) {
    file_.reset();
    return false;
  }
  std::fputs("frame,frame_idx,time_s,width,height,pixels,valid,in_range,valid_pct,min_m,max_m,"
             "mean_m,median_m,gray_mean,temp_cb_c,temp_ib_c\n",
             file_->fp());
  return true;
}

// The time is printed as seconds.microseconds. Temperatures come in tenths of a degree and are
// divided by 10. A true result only means something was printed; buffered write errors surface at
// close through commit.
bool CsvWriter::row(uint32_t seq, const tovix_frame_info_t &info, const FrameStats &s) {
  if (!file_) return false;
  const double pct = s.pixels != 0 ? 100.0 * s.valid / s.pixels : 0.0;
  return std::fprintf(file_->fp(),
                      "%" PRIu32 ",%u,%" PRIu32 ".%06" PRIu32 ",%" PRIu32 ",%" PRIu32 ",%" PRIu32
                      ",%" PRIu32 ",%" PRIu32 ",%.2f,%.4f,%.4f,%.4f,%.4f,%.1f,%.1f,%.1f\n",
                      seq, unsigned(info.frame_idx), info.ts_sec, info.ts_usec % 1000000u,
                      info.width, info.height, s.pixels, s.valid, s.in_range, pct, s.min_m,
                      s.max_m, s.mean_m, s.median_m, s.gray_mean, info.temp_cb / 10.0,
                      info.temp_ib / 10.0) > 0;
}

// Closing a writer that was never opened succeeds with nothing to commit.
bool CsvWriter::close(std::string *err) {
  if (!file_) return true;
  const bool ok = file_->commit(err);
  file_.reset();
  return ok;
}

// Example: dir "out", seq 7 and ".png" give "out/frame_000007.png". An empty dir gives the bare
// name, and a trailing slash is not doubled.
std::string frame_file_name(const std::string &dir, uint32_t seq, const char *suffix) {
  char name[64];
  std::snprintf(name, sizeof(name), "frame_%06" PRIu32 "%s", seq, suffix);
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace veriviri::tool
