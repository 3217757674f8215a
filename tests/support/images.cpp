/*
 * Draws each pixel from a seeded Mersenne Twister; widening w and h to size_t keeps their product
 * from overflowing int.
 */
#include "support/images.h"

#include <cstddef>
#include <random>

namespace veriviri::test {

std::vector<uint16_t> random_u16_image(int w, int h, uint32_t seed, int max_value) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(0, max_value);
  std::vector<uint16_t> img(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (auto &v : img) v = static_cast<uint16_t>(dist(rng));
  return img;
}

}  // namespace veriviri::test
