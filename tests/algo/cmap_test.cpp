// Colour map object: the palette bit for bit, the range rules and both lookups.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "veriviri/cmap.h"

namespace {

class CmapTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(qz_cmap_init(&cmap_, 30000)); }
  void TearDown() override { qz_cmap_uninit(&cmap_); }
  qz_cmap_t cmap_{};
};

TEST_F(CmapTest, PaletteIsBitExact) {
  struct Entry {
    int index;
    uint32_t color;
  };
  // Anchors of the palette and their neighbours (which show truncation, not rounding).
  const Entry entries[] = {
      {0, 0x7F0000},     {1, 0x7F0000},     {3749, 0xFE0000},  {3750, 0xFF0000},
      {7500, 0xFF7F00},  {11249, 0xFFFE00}, {11250, 0xFFFF00}, {12345, 0xD9FF25},
      {15000, 0x7FFF7F}, {18749, 0x00FFFE}, {18750, 0x00FFFF}, {20001, 0x00E2FF},
      {22500, 0x00AAFF}, {26250, 0x0055FF}, {29999, 0x0000BF},
  };
  for (const Entry &e : entries) {
    EXPECT_EQ(cmap_.palette[e.index], e.color) << "entry " << e.index;
  }
  // Digest of all 30000 entries, computed by an independent single-precision emulation of the
  // palette formulas: h = h * 1000003 + entry (mod 2^64).
  uint64_t h = 0;
  for (int i = 0; i < cmap_.count; ++i) h = h * 1000003u + cmap_.palette[i];
  EXPECT_EQ(h, 0xC9848C42BD43F9E7u);
}

TEST_F(CmapTest, InitialRangeAndColourLookup) {
  EXPECT_EQ(cmap_.range_min, 0);
  EXPECT_EQ(cmap_.range_max, 4000);
  EXPECT_EQ(cmap_.color_scale, 7.5f);
  EXPECT_EQ(cmap_.gray_scale, 0.06375f);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 0), 0u);  // the lower end is outside
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 1), cmap_.palette[29993]);  // 30000 - trunc(7.5)
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 2000), cmap_.palette[15000]);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 4000), cmap_.palette[0]);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 4001), 0u);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, -5), 0u);
}

TEST_F(CmapTest, DistanceCodesHaveFixedColoursWhateverTheRange) {
  for (int32_t top : {4000, 70000}) {
    qz_cmap_set_range(&cmap_, 0, top);
    SCOPED_TRACE(top);
    EXPECT_EQ(qz_cmap_get_color(&cmap_, 65300), 0x000000u);
    EXPECT_EQ(qz_cmap_get_color(&cmap_, 65400), 0x8000FFu);
    EXPECT_EQ(qz_cmap_get_color(&cmap_, 65500), 0xFF0EA9u);
    EXPECT_EQ(qz_cmap_get_gray(&cmap_, 65400), 0x8000FFu);
    EXPECT_EQ(qz_cmap_get_gray(&cmap_, 65500), 0xFF0EA9u);
  }
  // 65300 is a colour code only: as a gray it is an ordinary value.
  qz_cmap_set_range(&cmap_, 0, 4000);
  EXPECT_EQ(qz_cmap_get_gray(&cmap_, 65300), 0xFFFFFFu);
}

TEST_F(CmapTest, SetRange) {
  qz_cmap_set_range(&cmap_, 3000, 1000);  // either order
  EXPECT_EQ(cmap_.range_min, 1000);
  EXPECT_EQ(cmap_.range_max, 3000);
  EXPECT_EQ(cmap_.color_scale, 15.0f);
  EXPECT_EQ(cmap_.gray_scale, static_cast<float>(255.0 / 2000));
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 1000), 0u);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 1001), cmap_.palette[29985]);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 3000), cmap_.palette[0]);

  // Equal bounds keep the range; every value inside then takes palette[0].
  qz_cmap_set_range(&cmap_, 500, 500);
  EXPECT_EQ(cmap_.range_min, 1000);
  EXPECT_EQ(cmap_.range_max, 3000);
  EXPECT_EQ(cmap_.color_scale, 30000.0f);
  EXPECT_EQ(cmap_.gray_scale, 255.0f);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 1001), cmap_.palette[0]);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 2999), cmap_.palette[0]);

  // The widest range works without overflow anywhere.
  qz_cmap_set_range(&cmap_, INT32_MIN, INT32_MAX);
  EXPECT_EQ(cmap_.range_min, INT32_MIN);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, INT32_MAX), cmap_.palette[0]);
  EXPECT_EQ(qz_cmap_get_color(&cmap_, INT32_MIN + 1), cmap_.palette[29999]);
  EXPECT_EQ(qz_cmap_get_gray(&cmap_, INT32_MAX), 0xFFFFFFu);
  qz_cmap_set_range(&cmap_, 0, 0);  // equal bounds over the widest range
  EXPECT_EQ(qz_cmap_get_color(&cmap_, 5), cmap_.palette[0]);
  (void)qz_cmap_get_gray(&cmap_, INT32_MAX);
}

TEST_F(CmapTest, GrayLookup) {
  EXPECT_EQ(qz_cmap_get_gray(&cmap_, 4001), 0xFFFFFFu);
  EXPECT_EQ(qz_cmap_get_gray(&cmap_, -1), 0u);
  EXPECT_EQ(qz_cmap_get_gray(&cmap_, 0), 0u);
  EXPECT_EQ(qz_cmap_get_gray(&cmap_, 2000), 0x7F7F7Fu);  // trunc(127.5)
  EXPECT_EQ(qz_cmap_get_gray(&cmap_, 4000), 0xFFFFFFu);  // the upper end is full white
}

TEST(Cmap, UnusableMapsPaintBlack) {
  qz_cmap_t cmap{};
  EXPECT_FALSE(qz_cmap_init(&cmap, 0));
  EXPECT_EQ(cmap.palette, nullptr);
  EXPECT_EQ(qz_cmap_get_color(&cmap, 10), 0u);
  EXPECT_EQ(qz_cmap_get_color(nullptr, 10), 0u);
  EXPECT_EQ(qz_cmap_get_color(nullptr, 65400), 0x8000FFu);
  EXPECT_EQ(qz_cmap_get_gray(nullptr, 10), 0u);
  EXPECT_FALSE(qz_cmap_init(&cmap, -3));
  EXPECT_FALSE(qz_cmap_init(nullptr, 10));
  qz_cmap_uninit(&cmap);
  qz_cmap_uninit(&cmap);
  qz_cmap_uninit(nullptr);
}

}  // namespace
