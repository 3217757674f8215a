// Test images shared by the filter tests.
#pragma once

#include <cstdint>
#include <vector>

namespace veriviri::test {

// A w x h 16-bit image of values drawn uniformly from 0..max_value; the same seed gives the same
// image.
std::vector<uint16_t> random_u16_image(int w, int h, uint32_t seed, int max_value);

}  // namespace veriviri::test
