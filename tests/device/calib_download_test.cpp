// Calibration download from the emulated USB camera: at device open the EPC driver finds no
// parameter file, the package comes over as calibration frames and the camera's distances come
// out calibrated; packages the camera gets wrong and hostile archives are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/wire.h"
#include "usb_fixture.h"
#include "veriviri/calib.h"
#include "veriviri/capture.h"
#include "veriviri/frame.h"

namespace usbtest {
namespace {

namespace camsim = veriviri::camsim;
constexpr uint32_t kFrameBytes = 320 * 240 * 4 * 2;

class CalibDownload : public UsbTest {
 protected:
  void TearDown() override {
    if (dev_ != nullptr) tovix_dev_close(dev_);
    for (const char *f : {"calibration.bin", "tmp.zip", "ok.bin"}) {
      std::remove((data_dir_ + f).c_str());
    }
    std::remove(param_path().c_str());
    UsbTest::TearDown();
  }

  std::string param_path() const {
    return data_dir_ + "tovix_param_" + std::to_string(cam_.identity().param_id()) + ".bin";
  }
  bool exists(const std::string &path) const { return access(path.c_str(), F_OK) == 0; }

  tovix_dev_t *open() {
    tovix_dev_t list[2];
    if (tovix_dev_list(list, 2) != 1) return nullptr;
    handle_ = list[0];
    dev_ = tovix_dev_open(&handle_);
    return dev_;
  }

  // The distance at the image centre of one captured frame (mm), 0 on failure.
  int centre_distance() {
    std::vector<uint8_t> raw(kFrameBytes);
    tovix_frame_info_t info{};
    if (!tovix_cap_start(dev_)) return 0;
    // A few frames so that the filters of the decoder have settled.
    int32_t r = 0;
    for (int i = 0; i < 3; ++i) r = tovix_cap_get_frames(dev_, 1, raw.data(), kFrameBytes, &info);
    tovix_cap_stop(dev_);
    if (r != 1) return 0;
    std::vector<uint16_t> dist(320 * 240);
    if (tovix_frame_get_dist_u16(dev_, dist.data(), int(dist.size()), raw.data(), int(raw.size()),
                                 &info) != int(dist.size())) {
      return 0;
    }
    return dist[120 * 320 + 160];
  }

  bool mode_normal() { return cam_.param(camsim::kParamMode).val[0] == camsim::kModeNormal; }

  tovix_dev_t handle_{};
  tovix_dev_t *dev_ = nullptr;
};

TEST_F(CalibDownload, AtOpenTheDownloadedCalibrationIsMounted) {
  add();
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip archive" : "bare parameter file");
    cam_.set_calib_package(cam_.build_calib_package(zip));
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(veriviri::test::read_file(param_path()),
              [&] {
                const auto f = cam_.build_calib_file();
                return std::string(f.begin(), f.end());
              }());
    EXPECT_FALSE(exists(data_dir_ + "calibration.bin"));
    EXPECT_FALSE(exists(data_dir_ + "tmp.zip"));
    EXPECT_TRUE(mode_normal());
    // The camera measures 60 mm short; its calibration brings the wall back to 1500 mm.
    EXPECT_NEAR(centre_distance(), 1500, 8);
    tovix_dev_close(dev_);
    dev_ = nullptr;
    std::remove(param_path().c_str());
  }
  EXPECT_TRUE(logged("unzip"));
  EXPECT_TRUE(logged("Extracted: tovix_param_"));
}

TEST_F(CalibDownload, WithoutTheDownloadTheCameraMeasuresItsOffset) {
  // A camera whose software is too old to upload is never asked for frames.
  cam_.set_param(camsim::kParamVersion, reinterpret_cast<const uint8_t *>("\x02\x00\x84\x00"), 4);
  UsbDevice &d = add();
  ASSERT_NE(open(), nullptr);
  EXPECT_EQ(dev_->version[1], 132);
  EXPECT_EQ(d.in_urbs_reaped(), 0u);
  EXPECT_FALSE(tovix_param_load_from_dev(dev_));
  EXPECT_TRUE(mode_normal());
  EXPECT_FALSE(exists(param_path()));
  // Uncalibrated: off by the camera's offset and its temperature drift.
  EXPECT_GT(std::abs(centre_distance() - 1500), 50);
}

TEST_F(CalibDownload, StrayFramesBeforeThePackage) {
  struct Case {
    uint32_t stray;
    bool file;
  };
  const Case cases[] = {{1, true}, {2, false}};
  add();
  ASSERT_NE(open(), nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stray);
    std::remove(param_path().c_str());
    cam_.set_upload_stray_frames(c.stray);
    EXPECT_TRUE(tovix_param_load_from_dev(dev_));
    EXPECT_EQ(exists(param_path()), c.file);
    EXPECT_TRUE(mode_normal());
  }
  EXPECT_TRUE(logged("Get non-calib frames: fmt=2"));
}

TEST_F(CalibDownload, BadPackagesLeaveNoParameterFile) {
  add();
  ASSERT_NE(open(), nullptr);
  std::remove(param_path().c_str());  // downloaded at open
  struct Case {
    const char *name;
    std::vector<uint8_t> pkg;
    bool result;
    const char *message;
    std::vector<const char *> left;  // files the failure leaves behind
  };
  // A package one frame long whose size is not a whole number of frames.
  std::vector<uint8_t> partial = camsim::make_calib_package(std::vector<uint8_t>(1000, 1), 0, 7);
  veriviri::wire::store_le32(&partial[10], 153600 + 100);
  partial.resize(2 * 153600);
  std::vector<uint8_t> no_ts = camsim::make_calib_package(std::vector<uint8_t>(1000, 1), 0, 0);
  const Case cases[] = {
      {"not whole frames", partial, true, "header verify failed", {"calibration.bin"}},
      {"no time stamp", no_ts, false, nullptr, {}},
      {"not a zip archive", camsim::make_calib_package(std::vector<uint8_t>(5000, 7), 1, 9), true,
       "unzip", {"calibration.bin", "tmp.zip"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    cam_.set_calib_package(c.pkg);
    EXPECT_EQ(tovix_param_load_from_dev(dev_), c.result);
    EXPECT_FALSE(exists(param_path()));
    if (c.message != nullptr) {
      EXPECT_TRUE(logged(c.message));
    }
    for (const char *f : c.left) {
      EXPECT_TRUE(exists(data_dir_ + f)) << f;
      std::remove((data_dir_ + f).c_str());
    }
    EXPECT_TRUE(mode_normal());
  }
}

TEST_F(CalibDownload, HostileArchiveEntriesAreRefused) {
  const std::string outside = veriviri::test::temp_path("outside");
  mkdir(outside.c_str(), 0755);
  // A link already in the data folder that leads out of it.
  ASSERT_EQ(symlink(outside.c_str(), (data_dir_ + "link").c_str()), 0);
  const std::string abs_name = outside + "/absolute.bin";
  const auto file = cam_.build_calib_file();
  const std::string pname = "tovix_param_" + std::to_string(cam_.identity().param_id()) + ".bin";
  const std::vector<uint8_t> evil = {'e', 'v', 'i', 'l'};
  const auto archive = camsim::make_zip({
      {"../escaped.bin", evil},
      {"sub/../../escaped2.bin", evil},
      {abs_name, evil},
      {"link/through_link.bin", evil},
      {"dir/", {}},
      {"a_link", {'/', 'e', 't', 'c'}, 0120777},  // a symbolic link to /etc
      {"ok.bin", evil},
      {pname, file},
  });
  ASSERT_FALSE(archive.empty());
  cam_.set_calib_package(camsim::make_calib_package(archive, 1, 1700000000));
  add();
  ASSERT_NE(open(), nullptr);
  // The rest of the archive is extracted: the calibration is mounted.
  EXPECT_TRUE(exists(param_path()));
  EXPECT_TRUE(exists(data_dir_ + "ok.bin"));
  const std::string parent = data_dir_.substr(0, data_dir_.rfind('/', data_dir_.size() - 2) + 1);
  EXPECT_FALSE(exists(parent + "escaped.bin"));
  EXPECT_FALSE(exists(parent + "escaped2.bin"));
  EXPECT_FALSE(exists(abs_name));
  EXPECT_FALSE(exists(outside + "/through_link.bin"));
  EXPECT_FALSE(exists(data_dir_ + "dir"));
  EXPECT_FALSE(exists(data_dir_ + "a_link"));
  for (const char *why : {"../escaped.bin refused", "sub/../../escaped2.bin refused",
                          "link/through_link.bin refused: would land outside",
                          "dir/ refused: not a regular file",
                          "a_link refused: not a regular file"}) {
    EXPECT_TRUE(logged(why)) << why;
  }
  EXPECT_NEAR(centre_distance(), 1500, 8);
  std::remove((data_dir_ + "link").c_str());
  rmdir(outside.c_str());
}

}  // namespace
}  // namespace usbtest
