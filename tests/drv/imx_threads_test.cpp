// IMX decodes running while another thread switches features, changes the modulation
// frequency and the region: every decode sees one consistent state and succeeds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "imx_test_support.h"
#include "support/test_util.h"

namespace {

using imxtest::ImxDev;
using imxtest::kH;
using imxtest::kW;
using imxtest::Scene;

// Reuses the suite setup that starts the library once with an empty parameter directory of its own
// for this process, so the driver row in the test begins from defaults.
class ImxThreadsTest : public imxtest::ImxTest {};

TEST_F(ImxThreadsTest, DecodesWhileSettingsChange) {
  ImxDev d;
  d.set_freq(20000000);
  const Scene scene(kW, kH, 500, 6000);
  vs_frame_cfg_t cfg;
  vs_frame_cfg_init(&cfg, VS_LAYOUT_IMX_4DCS, 20000000);
  tovix_frame_info_t info{};
  // The raw frame is rendered once at 20 MHz and then only read by the decoder thread, while the
  // main thread keeps changing the settings the decodes depend on.
  const auto raw = d.render(cfg, scene.view(), &info);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  veriviri::test::logged([&] {
    std::thread decoder([&] {
      for (int i = 0; i < 40; ++i) {
        // Each decode works on its own copy of the frame info, so the frame index can differ per
        // call; the mode cycles 0, 1, 2.
        tovix_frame_info_t fi = info;
        fi.frame_idx = uint16_t(i);
        const uint32_t mode = uint32_t(i % 3);
        if (d.decode(mode, raw, fi).empty()) failures.fetch_add(1);
      }
      // Set only after all 40 decodes, so the settings loop keeps running for the decoder's whole
      // lifetime.
      stop = true;
    });
    int k = 0;
    // Each pass toggles the depth filter (on for even k), the minimum-amplitude filter (off when k
    // is a multiple of 3) and the frequency (24 MHz for even k, 20 MHz for odd k).
    while (!stop) {
      tovix_filter_param_t f{};
      f.depth.mode = 240;
      f.depth.level = uint8_t(k % 100);
      d.filter(TOVIX_FILTER_DEPTH, k % 2 == 0, &f);
      f.min_amp = uint16_t(k % 50);
      d.filter(TOVIX_FILTER_MIN_AMP, k % 3 != 0, &f);
      d.set_freq(k % 2 ? 20000000 : 24000000);
      ++k;
    }
    // Joined inside the logged call, so both threads have finished before it returns.
    decoder.join();
  });
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
