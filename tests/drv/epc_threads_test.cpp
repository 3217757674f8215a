// Concurrent frame products on one EPC device: two application threads decode different frames,
// of different sizes, through the same device, and each gets what a lone thread gets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "epc_test_support.h"
#include "veriviri/filters.h"
#include "veriviri/frame.h"

namespace {

using epctest::EpcCamera;
using epctest::Scene;

class EpcThreadsTest : public epctest::EpcTest {
 protected:
  EpcThreadsTest() : EpcTest("epc_threads_test") {}
};

// One raw frame with the distance and gray images a single thread decodes from it.
struct Job {
  std::vector<uint8_t> raw;
  tovix_frame_info_t info{};
  std::vector<uint16_t> dist, gray;
};

std::vector<uint16_t> product(tovix_dev_t *dev, const Job &j, bool gray) {
  std::vector<uint16_t> out(size_t(j.info.width) * j.info.height);
  const int n = gray ? tovix_frame_get_gray_u16(dev, out.data(), int(out.size()), j.raw.data(),
                                                int(j.raw.size()), &j.info)
                     : tovix_frame_get_dist_u16(dev, out.data(), int(out.size()), j.raw.data(),
                                                int(j.raw.size()), &j.info);
  if (n != int(out.size())) out.clear();
  return out;
}

// Frames of 320 x 240 and 160 x 120 with the depth filters (median, bilateral, flying pixels)
// switched on, so the decode uses every piece of per-device scratch and filter state.
TEST_F(EpcThreadsTest, TwoThreadsDecodeDifferentFramesOnOneDevice) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(20000000));
  tovix_filter_param_t fp{};
  fp.depth.mode = TOVIX_FILTER_DEPTH_MODE_LEVEL;
  fp.depth.level = 80;
  ASSERT_EQ(tovix_filter_enable(cam.dev(), TOVIX_FILTER_DEPTH, &fp), 1);

  struct Shape {
    uint32_t w, h;
    uint16_t base;
  };
  const Shape shapes[] = {{320, 240, 1100}, {160, 120, 2400}, {320, 240, 3300}, {160, 120, 700}};
  std::vector<Job> jobs;
  for (size_t k = 0; k < 4; ++k) {
    Scene s(shapes[k].w, shapes[k].h, shapes[k].base, 600);
    for (uint32_t y = 0; y < s.h; ++y) {
      for (uint32_t x = 0; x < s.w; ++x) {
        s.d(x, y) = uint16_t(shapes[k].base + 3 * x + 2 * y + ((x / 16 + y / 16) % 2) * 150);
        s.a(x, y) = uint16_t(300 + (x * 7 + y * 3) % 500);
      }
    }
    vs_frame_cfg_t cfg;
    vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, 20000000);
    cfg.frame_index = uint16_t(k);
    Job j;
    j.raw = cam.render(cfg, s.view(), &j.info);
    jobs.push_back(std::move(j));
  }
  // The single-threaded results.
  for (Job &j : jobs) {
    j.dist = product(cam.dev(), j, false);
    j.gray = product(cam.dev(), j, true);
    ASSERT_FALSE(j.dist.empty());
    ASSERT_FALSE(j.gray.empty());
  }

  constexpr int kRounds = 12;
  std::atomic<int> mismatches{0};
  auto worker = [&](size_t first) {
    for (int r = 0; r < kRounds; ++r) {
      // Thread 0 takes jobs 0, 1; thread 1 jobs 2, 3: each alternates between the sizes.
      const Job &j = jobs[first + size_t(r % 2)];
      if (product(cam.dev(), j, false) != j.dist) ++mismatches;
      if (product(cam.dev(), j, true) != j.gray) ++mismatches;
    }
  };
  std::thread a(worker, 0), b(worker, 2);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Feature switches between decodes of another thread: disabling the amplitude mask frees its
// hysteresis state and the depth filter rebuilds the bilateral state, never under a decode.
TEST_F(EpcThreadsTest, FeatureSwitchesWhileAnotherThreadDecodes) {
  EpcCamera cam(1);
  ASSERT_TRUE(cam.set_freq(20000000));
  Scene s(320, 240, 1500, 600);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_4DCS, 20000000);
  Job j;
  j.raw = cam.render(cfg, s.view(), &j.info);
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::thread decoder([&] {
    for (int r = 0; r < 30; ++r) {
      const auto d = product(cam.dev(), j, false);
      if (d.empty() || std::abs(int(d[120 * 320 + 160]) - 1500) > 5) ++failed;
    }
    done = true;
  });
  tovix_filter_param_t amp{}, depth{};
  amp.min_amp = 40;
  depth.depth.mode = TOVIX_FILTER_DEPTH_MODE_LEVEL;
  for (int r = 0; !done; ++r) {
    depth.depth.level = uint8_t(20 + r % 60);
    tovix_filter_enable(cam.dev(), TOVIX_FILTER_MIN_AMP, &amp);
    tovix_filter_enable(cam.dev(), TOVIX_FILTER_DEPTH, &depth);
    tovix_filter_disable(cam.dev(), TOVIX_FILTER_MIN_AMP);
    tovix_filter_disable(cam.dev(), TOVIX_FILTER_DEPTH);
  }
  decoder.join();
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
