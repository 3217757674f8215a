// The export writers on small hand-made images: millimetre conversion at its limits, 16-bit PNGs
// read back with libpng's low-level reader (the values as stored, no conversion), PLY and PCD
// clouds organised and not with invalid and out-of-window pixels, and the intrinsics file.
#include <gtest/gtest.h>

#include <png.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "export_writers.h"
#include "support/test_util.h"

namespace {

using namespace veriviri;
using namespace veriviri::test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

class ExportWritersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(temp_path("export_writers"));
    mkdir(dir_->c_str(), 0777);
  }
  static void TearDownTestSuite() {
    const std::string cmd = "rm -rf '" + *dir_ + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    delete dir_;
  }
  static std::string path(const std::string &name) { return *dir_ + "/" + name; }
  static std::string *dir_;
};
std::string *ExportWritersTest::dir_ = nullptr;

// A 16-bit gray PNG as stored: bit depth, colour type, gamma tag and the samples, through the
// low-level reader that converts nothing (as image libraries without colour management read it).
struct Png16 {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = -1;
  std::vector<uint16_t> values;
};

// Reads the open file into `p`; false when libpng finds it damaged.
bool read_png16_from(std::FILE *fp, Png16 *p) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, fp);
  png_read_info(png, info);
  p->width = png_get_image_width(png, info);
  p->height = png_get_image_height(png, info);
  p->bit_depth = png_get_bit_depth(png, info);
  p->color_type = png_get_color_type(png, info);
  if (p->bit_depth == 16) png_set_swap(png);  // stored big-endian; the host is little-endian
  p->values.resize(size_t(p->width) * p->height);
  for (uint32_t r = 0; r < p->height; ++r) {
    png_read_row(png, reinterpret_cast<png_bytep>(p->values.data() + size_t(r) * p->width),
                 nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Png16 read_png16(const std::string &path) {
  Png16 p;
  std::FILE *fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return p;
  p.ok = read_png16_from(fp, &p);
  std::fclose(fp);
  return p;
}

TEST(ExportWriters, MetresToMillimetres) {
  struct Case {
    float metres;
    uint16_t mm;
  } cases[] = {
      {0.0f, 0},        {-1.0f, 0},         {kNaN, 0},           {kInf, 0},
      {-kInf, 0},       {0.0004f, 0},       {0.0006f, 1},        {1.2344f, 1234},
      {1.2346f, 1235},  {65.535f, 65535},   {65.5354f, 65535},   {65.5356f, 0},
      {70.0f, 0},       {1e30f, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(tool::metres_to_mm(c.metres), c.mm) << c.metres;
}

// Depth holds z of the points, distance the radial distance; every pixel whose distance is not
// valid (0, NaN, the decoders' codes at 60 m and above) is 0 in both, whatever its point says.
TEST_F(ExportWritersTest, DepthAndDistanceImagesRoundTrip) {
  const float dist[] = {2.0f, 1.5f, 0.0f, kNaN, 65.3f, 59.9f};
  const float xyz[] = {0.6f, 0.0f, 1.9079f,  0.0f, 0.0f, 1.5f,   0.0f, 0.0f, 0.0f,
                       0.0f, 0.0f, 0.0f,     1.0f, 1.0f, 65.3f,  0.0f, 0.0f, 59.9f};
  std::vector<uint16_t> depth, distance;
  tool::depth_mm(xyz, dist, 6, &depth);
  tool::distance_mm(dist, 6, &distance);
  EXPECT_EQ(depth, (std::vector<uint16_t>{1908, 1500, 0, 0, 0, 59900}));
  EXPECT_EQ(distance, (std::vector<uint16_t>{2000, 1500, 0, 0, 0, 59900}));

  std::string err;
  ASSERT_TRUE(tool::write_png_u16(path("depth.png"), depth.data(), 3, 2, &err)) << err;
  const Png16 png = read_png16(path("depth.png"));
  ASSERT_TRUE(png.ok);
  EXPECT_EQ(png.width, 3u);
  EXPECT_EQ(png.height, 2u);
  EXPECT_EQ(png.bit_depth, 16);
  EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(png.values, depth);
  EXPECT_FALSE(tool::write_png_u16(path("empty.png"), depth.data(), 0, 2, &err));
  EXPECT_NE(err.find("empty image"), std::string::npos) << err;
}

TEST(ExportWriters, GrayTo16Bits) {
  const float gray[] = {-5.0f, kNaN, 0.4f, 1000.6f, 65535.0f, 70000.0f, kInf};
  std::vector<uint16_t> out;
  tool::gray_to_u16(gray, 7, &out);
  EXPECT_EQ(out, (std::vector<uint16_t>{0, 0, 0, 1001, 65535, 65535, 65535}));
}

// A header line's words after `key`, or "" when the line is missing.
std::string header_value(const std::string &file, const std::string &key) {
  const size_t at = file.find("\n" + key + " ");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 2;
  return file.substr(from, file.find('\n', from) - from);
}

// 3 x 2 pixels: kept, out of the window, no distance, NaN, a decoder code, kept.
struct SmallCloud {
  float dist[6] = {1.0f, 4.0f, 0.0f, kNaN, 65.3f, 2.0f};
  float xyz[18] = {0.1f, 0.2f, 1.0f, 0.3f, 0.4f, 4.0f, 0, 0, 0,
                   0, 0, 0,          0, 0, 0,          -0.5f, 0.6f, 1.9f};
  uint8_t rgb[18] = {10, 20, 30, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 40, 50, 60};
  tool::Cloud cloud(bool organized) const {
    tool::Cloud c;
    c.width = 3;
    c.height = 2;
    c.xyz = xyz;
    c.rgb = rgb;
    c.dist = dist;
    c.range = tool::DistRange{0.5f, 3.0f};
    c.organized = organized;
    return c;
  }
};

// Organised clouds keep all 6 pixels (NaN and colour 0 where not kept) and say 3 x 2; the
// others hold the 2 kept points and name no image size.
TEST_F(ExportWritersTest, CloudsOrganisedOrNot) {
  const SmallCloud small;
  for (const bool organized : {false, true}) {
    SCOPED_TRACE(organized ? "organised" : "unorganised");
    const tool::Cloud cloud = small.cloud(organized);
    const std::vector<size_t> records =
        organized ? std::vector<size_t>{0, 1, 2, 3, 4, 5} : std::vector<size_t>{0, 5};
    std::string err;
    ASSERT_TRUE(tool::write_ply(path("c.ply"), cloud, &err)) << err;
    ASSERT_TRUE(tool::write_pcd(path("c.pcd"), cloud, &err)) << err;
    const std::string ply = read_file(path("c.ply"));
    const std::string pcd = read_file(path("c.pcd"));

    EXPECT_EQ(header_value(ply, "element"), "vertex " + std::to_string(records.size()));
    EXPECT_EQ(header_value(ply, "obj_info"), organized ? "width 3 height 2" : "");
    EXPECT_EQ(header_value(pcd, "WIDTH"), organized ? "3" : "2");
    EXPECT_EQ(header_value(pcd, "HEIGHT"), organized ? "2" : "1");
    EXPECT_EQ(header_value(pcd, "POINTS"), std::to_string(records.size()));

    const size_t ply_at = ply.find("end_header\n") + std::strlen("end_header\n");
    const size_t pcd_at = pcd.find("DATA binary\n") + std::strlen("DATA binary\n");
    ASSERT_EQ(ply.size() - ply_at, 15 * records.size());
    ASSERT_EQ(pcd.size() - pcd_at, 16 * records.size());
    for (size_t k = 0; k < records.size(); ++k) {
      const size_t i = records[k];
      const bool kept = i == 0 || i == 5;
      float p[3], q[3];
      uint8_t colour[3];
      uint32_t packed;
      std::memcpy(p, ply.data() + ply_at + 15 * k, 12);
      std::memcpy(colour, ply.data() + ply_at + 15 * k + 12, 3);
      std::memcpy(q, pcd.data() + pcd_at + 16 * k, 12);
      std::memcpy(&packed, pcd.data() + pcd_at + 16 * k + 12, 4);
      for (int a = 0; a < 3; ++a) {
        if (kept) {
          EXPECT_EQ(p[a], small.xyz[3 * i + a]) << "pixel " << i;
          EXPECT_EQ(q[a], small.xyz[3 * i + a]) << "pixel " << i;
        } else {
          EXPECT_TRUE(std::isnan(p[a]) && std::isnan(q[a])) << "pixel " << i;
        }
      }
      const uint8_t *c = kept ? small.rgb + 3 * i : nullptr;
      EXPECT_EQ(colour[0], c != nullptr ? c[0] : 0) << "pixel " << i;
      EXPECT_EQ(colour[2], c != nullptr ? c[2] : 0) << "pixel " << i;
      EXPECT_EQ(packed, c != nullptr ? uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2] : 0u)
          << "pixel " << i;
    }
  }
}

TEST_F(ExportWritersTest, IntrinsicsFile) {
  tool::Intrinsics in;
  in.width = 320;
  in.height = 240;
  in.fx = 260.0;
  in.fy = 261.25;
  in.cx = 159.5;
  in.cy = 119.75;
  in.lens_source = "lens file";
  std::string err;
  ASSERT_TRUE(tool::write_intrinsics(path("intrinsics.json"), in, &err)) << err;
  std::string text = read_file(path("intrinsics.json"));
  // Column-major, as point cloud tools read a pinhole camera.
  EXPECT_NE(text.find("\"intrinsic_matrix\": [260, 0, 0, 0, 261.25, 0, 159.5, 119.75, 1]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"distortion\": null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"depth_scale\": 1000,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"lens_source\": \"lens file\""), std::string::npos) << text;

  in.distortion_known = true;
  in.undistorted = true;
  in.k1 = -0.25;
  in.p2 = 1e-5;
  ASSERT_TRUE(tool::write_intrinsics(path("intrinsics.json"), in, &err)) << err;
  text = read_file(path("intrinsics.json"));
  EXPECT_NE(text.find("\"distortion\": {\"k1\": -0.25, \"k2\": 0, \"p1\": 0, \"p2\": 1e-05, "
                      "\"k3\": 0},"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"undistorted\": true"), std::string::npos) << text;
}

}  // namespace
