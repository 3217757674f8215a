// Hole filling: invalid pixels (0 and every value of 32768 or more, i.e. <= 0 as int16) take a
// value from their neighbourhood. Values compare as int16, so the distance codes rank below
// every valid distance.
#include <cstdlib>
#include <cstring>

#include "algo/filters_internal.h"
#include "veriviri/filters.h"

namespace veriviri {
namespace {

using filters::clampi;
using filters::row_off;

inline bool valid(uint16_t v) { return static_cast<int16_t>(v) > 0; }

// Largest signed value of the (2r+1) x (2r+1) neighbours; `img` is read as it stands, which
// lets the in-place form see holes filled earlier in the pass.
template <int R>
void fill_max(uint16_t *dst, const uint16_t *img, int width, int height) {
  for (int y = 0; y < height; ++y) {
    uint16_t *d = dst + row_off(y, width);
    for (int x = 0; x < width; ++x) {
      const uint16_t centre = img[row_off(y, width) + static_cast<size_t>(x)];
      if (valid(centre)) {
        d[x] = centre;
        continue;
      }
      bool first = true;
      int16_t best = 0;
      for (int dy = -R; dy <= R; ++dy) {
        const uint16_t *row = img + row_off(clampi(y + dy, 0, height - 1), width);
        for (int dx = -R; dx <= R; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int16_t v = static_cast<int16_t>(row[clampi(x + dx, 0, width - 1)]);
          if (first || v > best) best = v;
          first = false;
        }
      }
      d[x] = static_cast<uint16_t>(best);
    }
  }
}

template <int R>
void fhole_max(const char *func, uint16_t *dst, const uint16_t *src, int width, int height,
               int in_place) {
  if (!filters::check_size(func, width, height)) return;
  if (in_place) {
    if (dst != src) std::memcpy(dst, src, row_off(height, width) * sizeof(uint16_t));
    fill_max<R>(dst, dst, width, height);
  } else {
    fill_max<R>(dst, src, width, height);
  }
}

constexpr int16_t kUnfilled = 999;

}  // namespace
}  // namespace veriviri

using namespace veriviri;

extern "C" {

void qz_fhole_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height, int in_place) {
  fhole_max<1>("qz_fhole_u16_k3", dst, src, width, height, in_place);
}

void qz_fhole_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height, int in_place) {
  fhole_max<2>("qz_fhole_u16_k5", dst, src, width, height, in_place);
}

void qz_fhole_u16_edt3(uint16_t *dst, const uint16_t *src, int width, int height) {
  if (!filters::check_size("qz_fhole_u16_edt3", width, height)) return;
  const size_t n = row_off(height, width);
  if (dst != src) std::memcpy(dst, src, n * sizeof(uint16_t));
  // Distance of each pixel to the valid pixel its value came from: 1 for valid pixels.
  int16_t *dist = filters::alloc_or_die<int16_t>("qz_fhole_u16_edt3", n);
  for (size_t i = 0; i < n; ++i) dist[i] = valid(dst[i]) ? 1 : kUnfilled;

  for (int y = 0; y < height; ++y) {
    const int ya = y > 0 ? y - 1 : 0;
    const int yb = y < height - 1 ? y + 1 : height - 1;
    for (int x = 0; x < width; ++x) {
      const size_t here = row_off(y, width) + static_cast<size_t>(x);
      if (dist[here] != kUnfilled) continue;
      const int xl = x > 0 ? x - 1 : 0;
      const int xr = x < width - 1 ? x + 1 : width - 1;
      // `step` is |dcolumn| + |drow| of the neighbour's direction (a replicated border pixel
      // still counts as one step away).
      struct Cand {
        int cx, cy, step;
        uint16_t d;
      };
      auto at = [&](int cx, int cy, int step) {
        return Cand{cx, cy, step,
                    static_cast<uint16_t>(dist[row_off(cy, width) + static_cast<size_t>(cx)])};
      };
      const Cand above = at(x, ya, 1), below = at(x, yb, 1);
      const Cand below_l = at(xl, yb, 2), below_r = at(xr, yb, 2);
      const Cand left = at(xl, y, 1), right = at(xr, y, 1);
      const Cand above_l = at(xl, ya, 2), above_r = at(xr, ya, 2);
      auto mn = [](uint16_t a, uint16_t b) { return a < b ? a : b; };
      const uint16_t min_a = mn(mn(above.d, below.d), mn(below_l.d, below_r.d));
      const uint16_t min_b = mn(mn(left.d, right.d), mn(above_l.d, above_r.d));
      const uint16_t m = mn(min_a, min_b);
      Cand pick;
      if (min_a < min_b) {
        if (mn(above.d, below.d) < mn(below_l.d, below_r.d))
          pick = above.d <= below.d ? above : below;
        else
          pick = below_r.d < below_l.d ? below_r : below_l;
      } else {
        if (mn(left.d, right.d) < mn(above_l.d, above_r.d))
          pick = right.d < left.d ? right : left;
        else
          pick = above_r.d < above_l.d ? above_r : above_l;
      }
      dst[here] = dst[row_off(pick.cy, width) + static_cast<size_t>(pick.cx)];
      dist[here] = static_cast<int16_t>(m + pick.step);
    }
  }
  std::free(dist);
}

}  // extern "C"
