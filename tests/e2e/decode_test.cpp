// From a recording to distance, gray and point clouds, end to end through the public interface:
// a generated recording of a known scene is opened by URI, every frame is captured and decoded,
// and the products are compared with the scene's ground truth (the pinhole cloud with its 3-D
// points). A capture of a replay that
// records the raw stream and the products is replayed again and must decode identically.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/frame_products.h"
#include "capture/fake_camera.h"
#include "rec/oni.h"
#include "samplegen.h"
#include "support/test_util.h"
#include "veriviri/capture.h"
#include "veriviri/core.h"
#include "veriviri/device.h"
#include "veriviri/frame.h"

using namespace veriviri;

namespace {

using veriviri::test::temp_path;

constexpr uint32_t kFrames = 6;
constexpr int kW = SAMPLEGEN_WIDTH, kH = SAMPLEGEN_HEIGHT, kPixels = kW * kH;
constexpr uint32_t kBytes = SAMPLEGEN_FRAME_BYTES;
// Distances of 32768 mm and more are the decoder's markers (rejected, unusable), not distances.
constexpr uint16_t kFirstMarker = 32768;

using Frame = std::vector<uint8_t>;
using Image = std::vector<uint16_t>;

samplegen_config_t sample_cfg() {
  samplegen_config_t cfg;
  samplegen_config_init(&cfg);
  cfg.frames = kFrames;
  cfg.seed = 5;
  return cfg;
}

// The scene's camera, as the generator renders it.
const tovix_lens_param_f32_t kSceneLens{float(SAMPLEGEN_CX), float(SAMPLEGEN_CY),
                                        float(SAMPLEGEN_FOCAL), float(SAMPLEGEN_FOCAL),
                                        {0, 0, 0, 0, 0}};

struct Stats {
  double sum = 0, worst = 0;
  uint64_t n = 0;
  void add(double e) {
    e = std::fabs(e);
    sum += e;
    worst = std::max(worst, e);
    ++n;
  }
  double mean() const { return n > 0 ? sum / double(n) : 0.0; }
};

struct Truth {
  Image dist, amp;
  std::vector<uint8_t> mixed;
};

Truth truth(uint32_t i) {
  const samplegen_config_t cfg = sample_cfg();
  Truth t{Image(kPixels), Image(kPixels), std::vector<uint8_t>(kPixels)};
  EXPECT_EQ(samplegen_truth(&cfg, i, t.dist.data(), t.amp.data(), t.mixed.data()), SAMPLEGEN_OK);
  return t;
}

class DecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = new std::string(temp_path("e2e_sample.oni"));
    const samplegen_config_t cfg = sample_cfg();
    ASSERT_EQ(samplegen_write(path_->c_str(), &cfg), SAMPLEGEN_OK);
  }
  static void TearDownTestSuite() {
    std::remove(path_->c_str());
    delete path_;
  }

  // The embedded calibration file is extracted under this test's own path prefix, so parallel
  // test processes do not share it.
  void SetUp() override { ASSERT_EQ(tovix_path_cfg(prefix_.c_str()), 0); }
  void TearDown() override {
    for (tovix_dev_t *d : opened_) tovix_dev_close(d);
    char calib[64];
    std::snprintf(calib, sizeof(calib), "tovix_param_%u.bin", samplegen_param_id());
    std::remove((prefix_ + calib).c_str());
    rmdir(prefix_.c_str());
    tovix_path_cfg("");
  }

  tovix_dev_t *open(const std::string &path) {
    tovix_dev_t *d = tovix_dev_open_by_uri(("file://" + path).c_str());
    if (d != nullptr) opened_.push_back(d);
    return d;
  }

  // Every frame of the recording, in pull mode: one frame per retrieval.
  static std::vector<Frame> capture_all(tovix_dev_t *d, std::vector<tovix_frame_info_t> *infos) {
    std::vector<Frame> frames;
    EXPECT_TRUE(tovix_cap_start(d));
    for (uint32_t i = 0; i < kFrames; ++i) {
      Frame f(kBytes);
      tovix_frame_info_t info{};
      const int32_t r = tovix_cap_get_frames(d, 1, f.data(), kBytes, &info);
      EXPECT_EQ(r, 1) << "frame " << i;
      if (r != 1) break;
      frames.push_back(std::move(f));
      infos->push_back(info);
    }
    return frames;
  }

  // Opens the sample and captures all its frames; null, with a failure, when that fails.
  tovix_dev_t *open_captured(std::vector<Frame> *frames, std::vector<tovix_frame_info_t> *infos) {
    tovix_dev_t *d = open(*path_);
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return nullptr;
    *frames = capture_all(d, infos);
    EXPECT_EQ(frames->size(), kFrames);
    return frames->size() == kFrames ? d : nullptr;
  }

  static Image distance_mm(tovix_dev_t *d, const Frame &f, const tovix_frame_info_t &info) {
    Image img(kPixels);
    EXPECT_EQ(tovix_frame_get_dist_u16(d, img.data(), kPixels, f.data(), int(f.size()), &info),
              kPixels);
    return img;
  }

  static Image gray(tovix_dev_t *d, const Frame &f, const tovix_frame_info_t &info) {
    Image img(kPixels);
    EXPECT_EQ(tovix_frame_get_gray_u16(d, img.data(), kPixels, f.data(), int(f.size()), &info),
              kPixels);
    return img;
  }

  static std::string *path_;
  fake::TestLog log_{"e2e_decode"};
  const std::string prefix_ = temp_path("e2e_prefix/");
  std::vector<tovix_dev_t *> opened_;
};

std::string *DecodeTest::path_ = nullptr;

// Distance against the truth, gray equal to the amplitude, float images equal to the 16-bit
// ones, and point clouds against the clouds of the true distances.
TEST_F(DecodeTest, DistanceGrayAndCloudsAgainstTheScene) {
  std::vector<Frame> frames;
  std::vector<tovix_frame_info_t> infos;
  tovix_dev_t *d = open_captured(&frames, &infos);
  ASSERT_NE(d, nullptr);

  Stats dist_err, gray_err, gray_rel, point_err;
  uint64_t mixed = 0, marked = 0, gray_exact = 0;
  std::vector<float> dist_m(kPixels), gray_f(kPixels), pcl(3 * kPixels), want(3 * kPixels);
  std::vector<float> truth_m(kPixels);
  const veriviri::products::LensD scene{SAMPLEGEN_CX, SAMPLEGEN_CY, SAMPLEGEN_FOCAL,
                                        SAMPLEGEN_FOCAL};
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(infos[i].width, uint32_t(kW));
    ASSERT_EQ(infos[i].height, uint32_t(kH));
    const Truth t = truth(i);
    const Image mm = distance_mm(d, frames[i], infos[i]);
    const Image g = gray(d, frames[i], infos[i]);
    ASSERT_EQ(tovix_frame_get_distance(d, dist_m.data(), kPixels, frames[i].data(), kBytes,
                                       &infos[i]),
              kPixels);
    ASSERT_EQ(tovix_frame_get_gray(d, gray_f.data(), kPixels, frames[i].data(), kBytes,
                                   &infos[i]),
              kPixels);
    ASSERT_EQ(tovix_frame_get_pcl(d, pcl.data(), 3 * kPixels, dist_m.data(), kPixels, kW, kH,
                                  &kSceneLens),
              kPixels);
    for (int p = 0; p < kPixels; ++p) truth_m[p] = float(t.dist[p]) * 0.001f;
    veriviri::products::pcl_xyz_ref(want.data(), 3 * kPixels, truth_m.data(), kW, kH, scene);

    for (int p = 0; p < kPixels; ++p) {
      ASSERT_EQ(dist_m[p], float(mm[p]) * 0.001f) << p;
      ASSERT_EQ(gray_f[p], float(g[p])) << p;
      if (t.mixed[p]) {
        ++mixed;
        continue;
      }
      gray_err.add(double(g[p]) - double(t.amp[p]));
      gray_rel.add((double(g[p]) - double(t.amp[p])) / double(std::max<uint16_t>(t.amp[p], 1)));
      gray_exact += g[p] == t.amp[p];
      if (mm[p] >= kFirstMarker) {
        ++marked;
        continue;
      }
      dist_err.add(double(mm[p]) - double(t.dist[p]));
      const double dx = pcl[3 * p] - want[3 * p], dy = pcl[3 * p + 1] - want[3 * p + 1],
                   dz = pcl[3 * p + 2] - want[3 * p + 2];
      point_err.add(1000.0 * std::sqrt(dx * dx + dy * dy + dz * dz));
    }
  }
  std::printf("distance vs truth: mean %.3f mm, worst %.0f mm over %llu pixels "
              "(%llu mixed-surface pixels left out, %llu marked)\n",
              dist_err.mean(), dist_err.worst, static_cast<unsigned long long>(dist_err.n),
              static_cast<unsigned long long>(mixed), static_cast<unsigned long long>(marked));
  std::printf("points vs truth:   mean %.3f mm, worst %.2f mm\n", point_err.mean(),
              point_err.worst);
  std::printf("gray vs amplitude: %llu of %llu equal, mean difference %.2f, worst %.0f (%.1f %%)\n",
              static_cast<unsigned long long>(gray_exact),
              static_cast<unsigned long long>(gray_err.n), gray_err.mean(), gray_err.worst,
              100.0 * gray_rel.worst);
  RecordProperty("distance_mean_mm", std::to_string(dist_err.mean()));
  RecordProperty("distance_worst_mm", std::to_string(dist_err.worst));
  RecordProperty("points_mean_mm", std::to_string(point_err.mean()));
  RecordProperty("points_worst_mm", std::to_string(point_err.worst));

  // Nearly every pixel that shows one surface has a distance.
  EXPECT_LT(marked, dist_err.n / 100);
  // The calibration is applied: the recording's raw frames carry per-pixel offsets of up to
  // 40 mm. What remains is the 12-bit samples' rounding, which at the far wall's amplitudes
  // (130 ... 200 counts) is worth a few millimetres of phase.
  EXPECT_LT(dist_err.mean(), 3.0);
  EXPECT_LE(dist_err.worst, 12.0);
  // A point moves by about as much as its distance.
  EXPECT_LE(point_err.worst, 12.5);
  // Gray follows the amplitude to a few per cent.
  EXPECT_LE(gray_rel.worst, 0.08);
}

// The four-value clouds and the driver's own lens parameters on decoded images.
TEST_F(DecodeTest, CloudsWithTheDriversLens) {
  std::vector<Frame> frames;
  std::vector<tovix_frame_info_t> infos;
  tovix_dev_t *d = open_captured(&frames, &infos);
  ASSERT_NE(d, nullptr);
  std::vector<float> dist(kPixels), gray_f(kPixels), pcl3(3 * kPixels), pcl4(4 * kPixels);
  ASSERT_EQ(tovix_frame_get_distance(d, dist.data(), kPixels, frames[0].data(), kBytes,
                                     &infos[0]),
            kPixels);
  ASSERT_EQ(tovix_frame_get_gray(d, gray_f.data(), kPixels, frames[0].data(), kBytes, &infos[0]),
            kPixels);
  EXPECT_EQ(tovix_frame_get_pcl(d, pcl3.data(), 3 * kPixels, dist.data(), kPixels, kW, kH,
                                nullptr),
            kPixels);
  EXPECT_EQ(tovix_frame_get_pcl_xyzd(d, pcl4.data(), 4 * kPixels, dist.data(), kPixels, kW, kH,
                                     true, nullptr),
            kPixels);
  // The wall 3.2 m away is painted: some colour is not black.
  bool coloured = false;
  for (int p = 0; p < kPixels; ++p) coloured = coloured || pcl4[4 * p + 3] != 0.0f;
  EXPECT_TRUE(coloured);
  EXPECT_EQ(tovix_frame_get_pcl_xyzi(d, pcl4.data(), 4 * kPixels, dist.data(), kPixels,
                                     gray_f.data(), kPixels, kW, kH, 640, nullptr),
            kPixels);
  bool lit = false;
  for (int p = 0; p < kPixels; ++p) lit = lit || pcl4[4 * p + 3] != 0.0f;
  EXPECT_TRUE(lit);
}

double distance(const float *p, const double *q) {
  const double dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// The scene's back wall, the plane z = 3.2 m. Rows above kWallRows see nothing else: no box
// rises more than 0.8 m above the floor (0.7 m below the camera) nor stands closer than 1.1 m,
// and the ramp meets the wall 20 mm above the camera's axis.
constexpr double kWallZ = 3.2;
constexpr int kWallRows = 90;

// The pinhole cloud against the scene in 3-D: from the true distances it lands on the true
// points, from decoded ones within the distance error, and the back wall comes out flat at
// z = 3.2 m across the image, its top corners included.
TEST_F(DecodeTest, PinholeCloudsKeepTheScenesGeometry) {
  std::vector<Frame> frames;
  std::vector<tovix_frame_info_t> infos;
  tovix_dev_t *d = open_captured(&frames, &infos);
  ASSERT_NE(d, nullptr);

  Stats from_truth, decoded, wall, truth_wall, corner;
  std::vector<float> dist_m(kPixels), truth_m(kPixels), pts(3 * kPixels), tpts(3 * kPixels);
  std::vector<float> legacy(3 * kPixels);
  double legacy_corner = 0.0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const Truth t = truth(i);
    ASSERT_EQ(tovix_frame_get_distance(d, dist_m.data(), kPixels, frames[i].data(), kBytes,
                                       &infos[i]),
              kPixels);
    for (int p = 0; p < kPixels; ++p) truth_m[p] = float(t.dist[p]) * 0.001f;
    ASSERT_EQ(tovix_frame_get_points(d, pts.data(), 3 * kPixels, dist_m.data(), kPixels, kW, kH,
                                     &kSceneLens),
              kPixels);
    ASSERT_EQ(tovix_frame_get_points(d, tpts.data(), 3 * kPixels, truth_m.data(), kPixels, kW,
                                     kH, &kSceneLens),
              kPixels);
    ASSERT_EQ(tovix_frame_get_pcl(d, legacy.data(), 3 * kPixels, dist_m.data(), kPixels, kW, kH,
                                  &kSceneLens),
              kPixels);
    legacy_corner += legacy[2] / kFrames;
    for (int p = 0; p < kPixels; ++p) {
      const int r = p / kW, c = p % kW;
      if (t.mixed[p]) continue;
      double exact[3];
      samplegen_point(c, r, t.dist[p], exact);
      from_truth.add(1000.0 * distance(&tpts[3 * p], exact));
      if (r < kWallRows) truth_wall.add(1000.0 * (tpts[3 * p + 2] - kWallZ));
      if (dist_m[p] >= 60.0f) continue;  // marked by the decoder
      decoded.add(1000.0 * distance(&pts[3 * p], exact));
      if (r < kWallRows) wall.add(1000.0 * (pts[3 * p + 2] - kWallZ));
      // The top corners, 4 x 4 pixels each.
      if (r < 4 && (c < 4 || c >= kW - 4)) corner.add(1000.0 * (pts[3 * p + 2] - kWallZ));
    }
  }
  std::printf("pinhole points vs truth: %.4f mm worst from true distances, %.3f mm mean and "
              "%.2f mm worst from decoded ones\n",
              from_truth.worst, decoded.mean(), decoded.worst);
  std::printf("back wall z - 3.2 m over rows 0-%d: mean %.3f mm, worst %.2f mm (true distances: "
              "worst %.2f mm); top corners: mean %.2f mm; the legacy cloud's corner z: %.3f m\n",
              kWallRows - 1, wall.mean(), wall.worst, truth_wall.worst, corner.mean(),
              legacy_corner);
  RecordProperty("pinhole_points_mean_mm", std::to_string(decoded.mean()));
  RecordProperty("wall_worst_mm", std::to_string(wall.worst));

  // The geometry itself adds only float rounding (the true distances are whole millimetres).
  EXPECT_LT(from_truth.worst, 0.01);
  // Each point is off by its distance error (see the distance bounds above).
  EXPECT_LE(decoded.worst, 12.5);
  // The wall is flat: within the true distances' millimetre rounding, and within the decoded
  // distances' error, in the corners as in the middle.
  EXPECT_LE(truth_wall.worst, 1.0);
  EXPECT_LT(wall.mean(), 3.0);
  EXPECT_LE(wall.worst, 12.0);
  EXPECT_EQ(corner.n, 32u * kFrames);
  EXPECT_LT(corner.mean(), 5.0);
}

// Several threads make pinhole clouds on one device at once, with two lenses and two image
// sizes, so the device's ray table is swapped while others compute with it; every cloud is
// the reference's.
TEST_F(DecodeTest, PinholeCloudsFromSeveralThreads) {
  std::vector<Frame> frames;
  std::vector<tovix_frame_info_t> infos;
  tovix_dev_t *d = open_captured(&frames, &infos);
  ASSERT_NE(d, nullptr);
  std::vector<float> dist(kPixels);
  ASSERT_EQ(tovix_frame_get_distance(d, dist.data(), kPixels, frames[0].data(), kBytes,
                                     &infos[0]),
            kPixels);
  tovix_lens_param_f32_t other = kSceneLens;
  other.fx += 1.0f;
  const tovix_lens_param_f32_t *lenses[2] = {&kSceneLens, &other};
  const int heights[2] = {kH, kH / 2};
  std::vector<float> want[2][2];
  for (int l = 0; l < 2; ++l) {
    for (int h = 0; h < 2; ++h) {
      want[l][h].resize(3 * size_t(kW) * heights[h]);
      veriviri::products::points_xyz_ref(
          want[l][h].data(), int64_t(want[l][h].size()), dist.data(), kW, heights[h],
          veriviri::products::LensD{lenses[l]->cx, lenses[l]->cy, lenses[l]->fx, lenses[l]->fy});
    }
  }
  constexpr int kThreads = 3, kRounds = 12;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      std::vector<float> got(3 * kPixels);
      for (int round = 0; round < kRounds; ++round) {
        const int l = (k + round) % 2, h = (round / 2 + k) % 2, n = kW * heights[h];
        const int r = tovix_frame_get_points(d, got.data(), 3 * n, dist.data(), kPixels, kW,
                                             heights[h], lenses[l]);
        if (r != n || std::memcmp(got.data(), want[l][h].data(), 12 * size_t(n)) != 0) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Frames of a node of a recording, in order.
std::vector<Image> node_images(const std::string &path, const char *name) {
  std::vector<Image> out;
  oni_play_t *p = oni_play_open(path.c_str(), nullptr, nullptr);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return out;
  oni_play_node_t *node = oni_play_node_by_name(p, name);
  EXPECT_NE(node, nullptr) << name;
  for (Image img(kPixels + 1); node != nullptr;) {
    const int n = oni_play_node_read_frame(node, img.data(), uint32_t(img.size() * 2), nullptr,
                                           nullptr);
    if (n <= 0) break;
    EXPECT_EQ(n, kPixels * 2);
    out.emplace_back(img.begin(), img.begin() + n / 2);
  }
  oni_play_close(p);
  return out;
}

// A capture of the replay records the raw stream and the distance and gray images the
// application produced; replaying that recording gives the same raw frames and distances.
TEST_F(DecodeTest, RecordingOfAReplayReplaysToIdenticalDistances) {
  const std::string copy = temp_path("e2e_copy.oni");
  std::vector<Frame> frames;
  std::vector<Image> dists, grays;
  {
    tovix_dev_t *d = open(*path_);
    ASSERT_NE(d, nullptr);
    tovix_cap_cfg_t cfg{};
    tovix_cap_config_get(d, &cfg);
    cfg.save_replay = cfg.save_dist = cfg.save_gray = 1;
    cfg.replay_file = copy.c_str();
    ASSERT_TRUE(tovix_cap_config_set(d, &cfg));
    std::vector<tovix_frame_info_t> infos;
    frames = capture_all(d, &infos);
    ASSERT_EQ(frames.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
      dists.push_back(distance_mm(d, frames[i], infos[i]));
      grays.push_back(gray(d, frames[i], infos[i]));
    }
    ASSERT_TRUE(tovix_cap_stop(d));  // closes the recording
  }
  EXPECT_EQ(node_images(copy, "QZ_DEPTH"), dists);
  EXPECT_EQ(node_images(copy, "QZ_IR"), grays);

  tovix_dev_t *again = open(copy);
  ASSERT_NE(again, nullptr);
  std::vector<tovix_frame_info_t> infos;
  const std::vector<Frame> replayed = capture_all(again, &infos);
  ASSERT_EQ(replayed.size(), kFrames);
  for (uint32_t i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(replayed[i] == frames[i]);
    EXPECT_EQ(distance_mm(again, replayed[i], infos[i]), dists[i]);
  }
  std::remove(copy.c_str());
}

}  // namespace
