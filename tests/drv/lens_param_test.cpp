// Lens records: defaults, scaling to a frame size, and the lens parameter text file.
#include <gtest/gtest.h>

#include "support/test_util.h"
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <locale.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "core/device.h"
#include "drv/lens_param.h"
#include "veriviri/core.h"

namespace veriviri {
namespace {

using veriviri::test::logged;

// The C library keeps the folder list of LOCPATH once it has read it; the leak checker is
// told to ignore that one allocation.
struct LeakCheckOff {
#if defined(__SANITIZE_ADDRESS__)
  LeakCheckOff() { __lsan_disable(); }
  ~LeakCheckOff() { __lsan_enable(); }
#else
  LeakCheckOff() {}
  ~LeakCheckOff() {}
#endif
};

bool newlocale_ok(const char *name) {
  LeakCheckOff off;
  locale_t l = newlocale(LC_NUMERIC_MASK, name, nullptr);
  if (l == nullptr) return false;
  freelocale(l);
  return true;
}

void expect_lens_eq(const tovix_lens_param_t &got, const tovix_lens_param_t &want) {
  EXPECT_DOUBLE_EQ(got.cx, want.cx);
  EXPECT_DOUBLE_EQ(got.cy, want.cy);
  EXPECT_DOUBLE_EQ(got.fx, want.fx);
  EXPECT_DOUBLE_EQ(got.fy, want.fy);
  for (int i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(got.dcoeff[i], want.dcoeff[i]) << i;
  EXPECT_EQ(got.img_w, want.img_w);
  EXPECT_EQ(got.img_h, want.img_h);
}

class LensParamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tovix_init(""); }
  static void TearDownTestSuite() { tovix_uninit(); }

  void SetUp() override {
    char tmpl[] = "/tmp/vv_lens_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    drv_lens_record_reset(DrvFamily::kEpc);
    drv_lens_record_reset(DrvFamily::kImx);
  }
  void TearDown() override {
    drv_lens_record_reset(DrvFamily::kEpc);
    drv_lens_record_reset(DrvFamily::kImx);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string write(const std::string &name, const std::string &text) {
    const std::string path = dir_ + name;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  }

  std::string dir_;
};

TEST_F(LensParamTest, FamilyDefaults) {
  const tovix_lens_param_t epc = drv_lens_defaults(DrvFamily::kEpc);
  expect_lens_eq(epc, {157.262, 122.083, 210.783, 204.817,
                       {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954}, 320, 240});
  const tovix_lens_param_t imx = drv_lens_defaults(DrvFamily::kImx);
  expect_lens_eq(imx, {335.591, 256.24, 1378.12, 1377.11,
                       {0.079031, 3.44739, -0.000478177, -0.00588696, -33.6074}, 640, 480});
  expect_lens_eq(drv_lens_record(DrvFamily::kEpc), epc);
}

TEST_F(LensParamTest, ScaleToFrameSize) {
  const tovix_lens_param_t epc = drv_lens_defaults(DrvFamily::kEpc);
  tovix_lens_param_t out{};
  ASSERT_TRUE(drv_lens_scale(epc, &out, 320, 240, "epc_lens_param_get"));
  expect_lens_eq(out, epc);
  ASSERT_TRUE(drv_lens_scale(epc, &out, 160, 120, "epc_lens_param_get"));
  EXPECT_DOUBLE_EQ(out.cx, 78.631);
  EXPECT_DOUBLE_EQ(out.cy, 61.0415);
  EXPECT_DOUBLE_EQ(out.fx, 105.3915);
  EXPECT_DOUBLE_EQ(out.fy, 102.4085);
  EXPECT_DOUBLE_EQ(out.dcoeff[0], epc.dcoeff[0]);
  EXPECT_EQ(out.img_w, 160);
  EXPECT_EQ(out.img_h, 120);
  // Binned EPC frames scale the axes separately.
  ASSERT_TRUE(drv_lens_scale(epc, &out, 160, 60, "epc_lens_param_get"));
  EXPECT_DOUBLE_EQ(out.cy, 122.083 / 4);
  EXPECT_DOUBLE_EQ(out.fx, 210.783 / 2);

  struct Bad {
    int32_t w, h;
  } bad[] = {{0, 240}, {320, 0}, {-320, 240}, {300, 240}, {320, 250}, {640, 480}};
  for (const Bad &b : bad) {
    tovix_lens_param_t untouched{};
    untouched.cx = 42;
    EXPECT_FALSE(drv_lens_scale(epc, &untouched, b.w, b.h, "epc_lens_param_get"))
        << b.w << "x" << b.h;
    EXPECT_EQ(untouched.cx, 42);
  }
  const std::string log =
      logged([&] { EXPECT_FALSE(drv_lens_scale(epc, &out, 300, 240, "epc_lens_param_get")); });
  EXPECT_NE(log.find("[epc_lens_param_get] lens param not match the frame size: lens: 320x240, "
                     "frame: 300x240"),
            std::string::npos)
      << log;

  // A record left without a usable size by a bad file fits nothing (no division by zero).
  for (int32_t w : {0, -320}) {
    tovix_lens_param_t broken = epc;
    broken.img_w = w;
    EXPECT_FALSE(drv_lens_scale(broken, &out, 160, 120, "epc_lens_param_get")) << w;
  }
}

// A file is taken whole or not at all: a short file, a bad value or a focal length that is
// not positive leaves the record exactly as it was.
TEST_F(LensParamTest, FileIsTakenWholeOrRefused) {
  struct Case {
    const char *text;
    int tokens;
    bool complete;
    bool short_warning;
  };
  const tovix_lens_param_t d = drv_lens_defaults(DrvFamily::kEpc);
  const tovix_lens_param_t full = {1.5, 2.5, 3.5, 4.5, {0.1, 0.2, 0.3, 0.4, 0.5}, 64, 48};
  const Case cases[] = {
      {"1.5 2.5 3.5 4.5 0.1 0.2 0.3 0.4 0.5 64 48", 11, true, false},
      {"1.5\n2.5\n3.5\n4.5\n\n0.1\t0.2 0.3 0.4 0.5\r\n64\n48\n", 11, true, false},
      {"+1.5 2.5 3.5 4.5 0.1 0.2 0.3 0.4 0.5 +64 48", 11, true, false},
      {"1.5 2.5 3.5 4.5 0.1 0.2 0.3 0.4 0.5 64 48 99", 12, true, false},
      {"1.5 2.5 3.5 4.5 0.1 0.2 0.3 0.4 0.5 64", 10, false, true},
      {"1.5 2.5 3.5 4.5", 4, false, true},
      {"", 0, false, true},
      // One bad value among good ones: nothing of the file is taken.
      {"1.5 x 3.5 4.5 0.1 0.2 0.3 0.4 0.5 64 48", 11, false, false},
      {"1.5 2.5 3.5 4.5 0.1 0.2 0.3 0.4 0.5 64 4.8", 11, false, false},
      {"1,5 2,5 3,5 4,5 0,1 0,2 0,3 0,4 0,5 64 48", 11, false, false},
      // Focal lengths must be positive.
      {"1.5 2.5 0 4.5 0.1 0.2 0.3 0.4 0.5 64 48", 11, false, false},
      {"1.5 2.5 3.5 -4.5 0.1 0.2 0.3 0.4 0.5 64 48", 11, false, false},
  };
  for (const Case &c : cases) {
    tovix_lens_param_t rec = d;
    const std::string path = write("lens_param.txt", c.text);
    LensFileResult res;
    const std::string log = logged([&] { res = drv_lens_file_read(path.c_str(), &rec); });
    EXPECT_TRUE(res.opened);
    EXPECT_EQ(res.tokens, c.tokens) << c.text;
    EXPECT_EQ(res.complete(), c.complete) << c.text;
    EXPECT_EQ(log.find("len param file " + path + " load failed") != std::string::npos,
              c.short_warning)
        << log;
    EXPECT_EQ(log.find("len param file " + path + " refused") != std::string::npos,
              !c.complete)
        << log;
    expect_lens_eq(rec, c.complete ? full : d);
  }
}

// An application in a comma-decimal locale reads the same "." file. Uses an installed comma
// locale, or compiles one into the test's folder when the system has the locale sources.
TEST_F(LensParamTest, FileReadsTheSameInACommaLocale) {
  std::string name;
  for (const char *n : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
    if (newlocale_ok(n)) {
      name = n;
      break;
    }
  }
  if (name.empty() && std::system("command -v localedef > /dev/null 2>&1") == 0 &&
      access("/usr/share/i18n/locales/de_DE", R_OK) == 0) {
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + dir_ + "de_DE.UTF-8' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      setenv("LOCPATH", dir_.c_str(), 1);
      if (newlocale_ok("de_DE.UTF-8")) name = "de_DE.UTF-8";
    }
  }
  if (name.empty()) GTEST_SKIP() << "no comma-decimal locale is installed or can be built";

  const std::string path = write("lens_param.txt", "1.5 2.5 3.5 4.5 0.1 0.2 0.3 0.4 0.5 64 48");
  const std::string old = std::setlocale(LC_NUMERIC, nullptr);
  {
    LeakCheckOff off;
    ASSERT_NE(std::setlocale(LC_NUMERIC, name.c_str()), nullptr);
  }
  ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
  tovix_lens_param_t rec = drv_lens_defaults(DrvFamily::kEpc);
  LensFileResult res;
  logged([&] { res = drv_lens_file_read(path.c_str(), &rec); });
  {
    LeakCheckOff off;
    std::setlocale(LC_NUMERIC, old.c_str());
  }
  unsetenv("LOCPATH");
  EXPECT_TRUE(res.complete());
  expect_lens_eq(rec, {1.5, 2.5, 3.5, 4.5, {0.1, 0.2, 0.3, 0.4, 0.5}, 64, 48});
}

TEST_F(LensParamTest, FileValuesAreLogged) {
  const std::string path = write("l.txt", "1.5 2.5 3.5 4.5 0.1 0.2 0.3 0.4 0.5 64 48");
  tovix_lens_param_t rec{};
  const std::string log = logged([&] { drv_lens_file_read(path.c_str(), &rec); });
  for (const char *line :
       {"[_qz_update_len_param] Cx:1.50000", "[_qz_update_len_param] Fy:4.50000",
        "[_qz_update_len_param] dcoeff[4]:0.50000", "[_qz_update_len_param] img_w = 64",
        "[_qz_update_len_param] img_h = 48"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// Hostile files: values that are not numbers, out of range, endless tokens, binary data.
TEST_F(LensParamTest, HostileFilesNeverStoreGarbage) {
  const tovix_lens_param_t d = drv_lens_defaults(DrvFamily::kEpc);
  struct Case {
    std::string text;
    int tokens;
  } cases[] = {
      {"abc def ghi jkl x x x x x x x", 11},
      {"nan inf -inf 1e999 0x 1.0.0 - + . 1e 2147483648", 11},
      {"1 2 3 4 5 6 7 8 9 1.5 -2147483649", 11},
      // Image sides outside 1 ... 4096 would build an undistortion map of gigabytes.
      {"1 2 3 4 5 6 7 8 9 32767 32767", 11},
      {"1 2 3 4 5 6 7 8 9 0 -5", 11},
      {std::string(100000, '7') + " 2 3 4 5 6 7 8 9 10 11", 11},
      {std::string("\x01\xff\x00\x80", 4) + std::string(5000, '\xee'), 1},
  };
  for (const Case &c : cases) {
    tovix_lens_param_t rec = d;
    const std::string path = write("bad.txt", c.text);
    LensFileResult res;
    logged([&] { res = drv_lens_file_read(path.c_str(), &rec); });
    EXPECT_EQ(res.tokens, c.tokens) << c.text.substr(0, 40);
    EXPECT_FALSE(res.complete());
    expect_lens_eq(rec, d);
  }
}

TEST_F(LensParamTest, LargeFileIsReadToItsEnd) {
  std::string text = "1.5 2.5 3.5 4.5 0.1 0.2 0.3 0.4 0.5 64 48";
  for (int i = 0; i < 200000; ++i) text += " 9";
  const std::string path = write("big.txt", text);
  tovix_lens_param_t rec{};
  LensFileResult res;
  logged([&] { res = drv_lens_file_read(path.c_str(), &rec); });
  EXPECT_EQ(res.tokens, 200011);
  EXPECT_EQ(rec.img_h, 48);
}

TEST_F(LensParamTest, MissingFileKeepsRecordAndIsLogged) {
  tovix_lens_param_t rec = drv_lens_defaults(DrvFamily::kImx);
  const std::string path = dir_ + "none.txt";
  LensFileResult res;
  const std::string log = logged([&] { res = drv_lens_file_read(path.c_str(), &rec); });
  EXPECT_FALSE(res.opened);
  EXPECT_FALSE(res.complete());
  EXPECT_NE(log.find("[_qz_update_len_param] " + path + " Open failed, use default param"),
            std::string::npos)
      << log;
  expect_lens_eq(rec, drv_lens_defaults(DrvFamily::kImx));
}

// The init step: per-family file names under the path prefix, record update and map build.
TEST_F(LensParamTest, UpdateUsesFamilyFileNamesAndBuildsMap) {
  tovix_dev_t dev{};
  dev.path_prefix = nullptr;  // falls back to the library's prefix
  dev.ctx = dev_ctx_new();
  ASSERT_NE(dev.ctx, nullptr);
  dev.ctx->param_id = 4711;
  ASSERT_EQ(tovix_path_cfg(dir_.c_str()), 0);

  // No files: defaults stay, the map is built from them.
  qz_calib_len_map_t map{};
  EXPECT_FALSE(drv_update_len_param(DrvFamily::kEpc, &dev, &map));
  EXPECT_TRUE(map.built);
  EXPECT_EQ(map.width, 320);
  EXPECT_EQ(map.height, 240);
  expect_lens_eq(drv_lens_record(DrvFamily::kEpc), drv_lens_defaults(DrvFamily::kEpc));

  // EPC reads "lens_param.txt", IMX the per-device name.
  write("lens_param.txt", "80 60 100 100 0 0 0 0 0 160 120");
  write("lens_param_4711.txt", "160 120 500 500 0 0 0 0 0 320 240");
  EXPECT_TRUE(drv_update_len_param(DrvFamily::kEpc, &dev, &map));
  EXPECT_EQ(map.width, 160);
  EXPECT_EQ(drv_lens_record(DrvFamily::kEpc).fx, 100);
  qz_calib_len_map_t imx_map{};
  EXPECT_TRUE(drv_update_len_param(DrvFamily::kImx, &dev, &imx_map));
  EXPECT_EQ(imx_map.width, 320);
  EXPECT_EQ(drv_lens_record(DrvFamily::kImx).fx, 500);

  // A file the record refuses (no focal length, sides of 0) leaves the record and the map of
  // the last complete file.
  write("lens_param.txt", "1 1 0 0 0 0 0 0 0 0 0");
  EXPECT_FALSE(drv_update_len_param(DrvFamily::kEpc, &dev, &map));
  EXPECT_TRUE(map.built);
  EXPECT_EQ(map.width, 160);
  EXPECT_EQ(drv_lens_record(DrvFamily::kEpc).fx, 100);

  qz_calib_len_uninit_map(&map);
  qz_calib_len_uninit_map(&imx_map);
  dev_ctx_delete(dev.ctx);
  tovix_path_cfg("");
}

}  // namespace
}  // namespace veriviri
