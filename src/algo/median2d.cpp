// Median filters: fixed min/max networks for 3 x 3 and 5 x 5 windows, a sliding two-level
// histogram for any other odd window.
#include <cstdlib>
#include <cstring>

#include "algo/filters_internal.h"
#include "algo/filters_rows.h"
#include "algo/filters_simd.h"
#include "core/log_internal.h"
#include "veriviri/filters.h"

namespace veriviri {
namespace {

using filters::row_off;
using simd::cmpx;
using simd::vmax;
using simd::vmin;

template <class T>
VV_INLINE T med3(T a, T b, T c) {
  return vmax(vmin(a, b), vmin(vmax(a, b), c));
}

// 3 x 3: sort each column, then the median is the median of the largest column minimum, the
// median of the column medians and the smallest column maximum.
struct Median3 {
  template <class T>
  VV_INLINE T operator()(T a, T b, T c, T d, T e, T f, T g, T h, T i) const {
    cmpx(a, d);
    cmpx(d, g);
    cmpx(a, d);
    cmpx(b, e);
    cmpx(e, h);
    cmpx(b, e);
    cmpx(c, f);
    cmpx(f, i);
    cmpx(c, f);
    const T lo = vmax(vmax(a, b), c);
    const T hi = vmin(vmin(g, h), i);
    return med3(lo, med3(d, e, f), hi);
  }
};

// Five values into ascending order (9 compare-exchanges).
template <class T>
VV_INLINE void sort5(T &v0, T &v1, T &v2, T &v3, T &v4) {
  cmpx(v0, v1);
  cmpx(v3, v4);
  cmpx(v2, v4);
  cmpx(v2, v3);
  cmpx(v0, v3);
  cmpx(v0, v2);
  cmpx(v1, v4);
  cmpx(v1, v3);
  cmpx(v1, v2);
}

// Median of 25 values given as five ascending columns: v[5 * c + r] is rank r of column c.
// The network is Batcher's odd-even merge sort of 32 inputs (7 of them +infinity), with every
// comparator removed that never exchanges on inputs with sorted columns or that the middle
// output does not depend on; checked exhaustively on all 0/1 inputs with sorted columns.
// Comparators whose other output is unused reduce to a single min or max.
template <class T>
VV_INLINE T median25_sorted_columns(T (&v)[25]) {
  cmpx(v[4], v[5]); cmpx(v[14], v[15]); cmpx(v[5], v[7]); cmpx(v[8], v[10]); cmpx(v[9], v[11]);
  cmpx(v[12], v[14]); cmpx(v[5], v[6]); cmpx(v[9], v[10]); cmpx(v[13], v[14]); cmpx(v[0], v[4]);
  cmpx(v[1], v[5]); cmpx(v[2], v[6]); cmpx(v[8], v[12]); cmpx(v[10], v[14]); cmpx(v[11], v[15]);
  cmpx(v[16], v[20]); cmpx(v[17], v[21]); cmpx(v[18], v[22]); cmpx(v[19], v[23]);
  cmpx(v[2], v[4]); cmpx(v[3], v[5]); cmpx(v[10], v[12]); cmpx(v[11], v[13]); cmpx(v[18], v[20]);
  cmpx(v[19], v[21]); cmpx(v[1], v[2]); cmpx(v[3], v[4]); cmpx(v[5], v[6]); cmpx(v[9], v[10]);
  cmpx(v[11], v[12]); cmpx(v[13], v[14]); cmpx(v[17], v[18]); cmpx(v[19], v[20]);
  cmpx(v[21], v[22]); cmpx(v[0], v[8]); cmpx(v[1], v[9]); cmpx(v[2], v[10]); cmpx(v[3], v[11]);
  cmpx(v[4], v[12]); cmpx(v[5], v[13]); cmpx(v[6], v[14]); cmpx(v[7], v[15]); cmpx(v[4], v[8]);
  cmpx(v[5], v[9]); cmpx(v[6], v[10]); cmpx(v[7], v[11]); cmpx(v[20], v[24]); cmpx(v[2], v[4]);
  cmpx(v[3], v[5]); cmpx(v[6], v[8]); cmpx(v[7], v[9]); cmpx(v[10], v[12]); cmpx(v[11], v[13]);
  cmpx(v[22], v[24]); cmpx(v[1], v[2]); cmpx(v[3], v[4]); cmpx(v[5], v[6]); cmpx(v[7], v[8]);
  cmpx(v[9], v[10]); cmpx(v[11], v[12]); cmpx(v[13], v[14]); cmpx(v[21], v[22]);
  cmpx(v[23], v[24]); cmpx(v[0], v[16]); cmpx(v[1], v[17]); cmpx(v[2], v[18]); cmpx(v[3], v[19]);
  cmpx(v[4], v[20]); cmpx(v[5], v[21]); cmpx(v[6], v[22]); cmpx(v[7], v[23]); cmpx(v[8], v[24]);
  cmpx(v[8], v[16]); cmpx(v[9], v[17]); cmpx(v[10], v[18]); cmpx(v[11], v[19]);
  cmpx(v[12], v[20]); cmpx(v[13], v[21]); cmpx(v[6], v[10]); cmpx(v[7], v[11]);
  cmpx(v[12], v[16]); cmpx(v[13], v[17]); cmpx(v[10], v[12]); cmpx(v[11], v[13]);
  cmpx(v[11], v[12]);
  return v[12];
}

// Output columns per strip of the 5 x 5 median: the sorted columns of a strip live on the stack.
constexpr int kStrip5 = 256;

template <class T>
VV_INLINE void median5_rows(uint16_t *dst, const uint16_t *src, int width, int height) {
  constexpr int L = static_cast<int>(simd::Lanes<T>::value);
  // sorted[r][j]: rank r of the column at x0 - 2 + j, borders replicated.
  uint16_t sorted[5][kStrip5 + 4];
  for (int y = 0; y < height; ++y) {
    const uint16_t *rows[5];
    for (int i = 0; i < 5; ++i) rows[i] = src + row_off(filters::clampi(y - 2 + i, 0, height - 1), width);
    uint16_t *d = dst + row_off(y, width);
    for (int x0 = 0; x0 < width; x0 += kStrip5) {
      const int x1 = x0 + kStrip5 < width ? x0 + kStrip5 : width;
      const int base = x0 - 2;
      const int c_lo = base > 0 ? base : 0;
      const int c_hi = x1 + 2 < width ? x1 + 2 : width;
      int cx = c_lo;
      for (; L > 1 && cx + L <= c_hi; cx += L) {
        T a = simd::load<T>(rows[0] + cx), b = simd::load<T>(rows[1] + cx),
          c = simd::load<T>(rows[2] + cx), e = simd::load<T>(rows[3] + cx),
          f = simd::load<T>(rows[4] + cx);
        sort5(a, b, c, e, f);
        const int j = cx - base;
        simd::store(&sorted[0][j], a);
        simd::store(&sorted[1][j], b);
        simd::store(&sorted[2][j], c);
        simd::store(&sorted[3][j], e);
        simd::store(&sorted[4][j], f);
      }
      for (; cx < c_hi; ++cx) {
        uint16_t a = rows[0][cx], b = rows[1][cx], c = rows[2][cx], e = rows[3][cx], f = rows[4][cx];
        sort5(a, b, c, e, f);
        const int j = cx - base;
        sorted[0][j] = a;
        sorted[1][j] = b;
        sorted[2][j] = c;
        sorted[3][j] = e;
        sorted[4][j] = f;
      }
      for (int r = 0; r < 5; ++r) {
        for (int j = 0; j < c_lo - base; ++j) sorted[r][j] = sorted[r][c_lo - base];
        for (int j = c_hi - base; j < x1 + 2 - base; ++j) sorted[r][j] = sorted[r][c_hi - 1 - base];
      }
      const int n = x1 - x0;
      auto merge = [&](int i) VV_LAMBDA_INLINE {
        T v[25];
        for (int c = 0; c < 5; ++c)
          for (int r = 0; r < 5; ++r) v[5 * c + r] = simd::load<T>(&sorted[r][i + c]);
        simd::store(d + x0 + i, median25_sorted_columns(v));
      };
      auto single = [&](int i) VV_LAMBDA_INLINE {
        uint16_t v[25];
        for (int c = 0; c < 5; ++c)
          for (int r = 0; r < 5; ++r) v[5 * c + r] = sorted[r][i + c];
        d[x0 + i] = median25_sorted_columns(v);
      };
      if (L > 1 && n >= L) {
        int i = 0;
        for (; i + L <= n; i += L) merge(i);
        if (i < n) merge(n - L);
      } else {
        for (int i = 0; i < n; ++i) single(i);
      }
    }
  }
}

void median3_base(uint16_t *dst, const uint16_t *src, int width, int height) {
  filters::rows3x3<simd::Vec<16>::u16>(dst, src, width, height, Median3{});
}
void median5_base(uint16_t *dst, const uint16_t *src, int width, int height) {
  median5_rows<simd::Vec<16>::u16>(dst, src, width, height);
}
#if VV_HAVE_AVX2_DISPATCH
VV_TARGET_AVX2 void median3_avx2(uint16_t *dst, const uint16_t *src, int width, int height) {
  filters::rows3x3<simd::Vec<32>::u16>(dst, src, width, height, Median3{});
}
VV_TARGET_AVX2 void median5_avx2(uint16_t *dst, const uint16_t *src, int width, int height) {
  median5_rows<simd::Vec<32>::u16>(dst, src, width, height);
}
#endif

// ---- Sliding-histogram median for any odd window -----------------------------------------------

// Histogram of the window's values in two levels: 65536 fine bins and 256 coarse bins (the
// high byte). The median m is kept with the count of window values below it; after each move
// of the window it walks to its new place, one fine bin at a time inside a coarse bin and a
// whole coarse bin at a time across them, so a step costs at most about 3 x 256 bins and
// usually a few. Moving the window one pixel exchanges one column or row of k values, so a
// pixel costs O(k) updates plus that walk, whatever the window's area.
class HistMedian {
 public:
  HistMedian(uint32_t *fine, uint32_t *coarse, uint32_t rank)
      : fine_(fine), coarse_(coarse), rank_(rank) {}

  VV_INLINE void add(uint16_t v) {
    ++fine_[v];
    ++coarse_[v >> 8];
    lt_ += v < m_;
  }
  VV_INLINE void remove(uint16_t v) {
    --fine_[v];
    --coarse_[v >> 8];
    lt_ -= v < m_;
  }

  // The value of rank `rank` (from 0) in the window: the m with lt <= rank < lt + fine[m].
  uint16_t median() {
    while (lt_ > rank_) {
      if ((m_ & 255) == 0 && lt_ - coarse_[(m_ >> 8) - 1] > rank_) {
        m_ -= 256;
        lt_ -= coarse_[m_ >> 8];
      } else {
        --m_;
        lt_ -= fine_[m_];
      }
    }
    while (lt_ + fine_[m_] <= rank_) {
      if ((m_ & 255) == 0 && lt_ + coarse_[m_ >> 8] <= rank_) {
        lt_ += coarse_[m_ >> 8];
        m_ += 256;
      } else {
        lt_ += fine_[m_];
        ++m_;
      }
    }
    return static_cast<uint16_t>(m_);
  }

 private:
  uint32_t *fine_;
  uint32_t *coarse_;
  uint32_t rank_;
  uint32_t m_ = 0;   // the median after the last search
  uint32_t lt_ = 0;  // window values below m_
};

// Median over the k x k window centred on each pixel, borders replicated. The window snakes
// through the image (right along even rows, left along odd ones, one row down in between), so
// every move exchanges k values.
void median_general(uint16_t *dst, const uint16_t *src, int width, int height, int ksize) {
  const int r = ksize / 2;
  constexpr size_t kFine = 65536, kCoarse = 256;
  uint32_t *hist = filters::alloc_or_die<uint32_t>("qz_median2d_u16", kFine + kCoarse);
  std::memset(hist, 0, (kFine + kCoarse) * sizeof(uint32_t));
  // k < 2 x min(width, height) bounds k * k below 2^32.
  const uint64_t count = static_cast<uint64_t>(ksize) * static_cast<uint64_t>(ksize);
  HistMedian win(hist, hist + kFine, static_cast<uint32_t>(count / 2));

  auto col = [&](int x) { return static_cast<size_t>(filters::clampi(x, 0, width - 1)); };
  auto row = [&](int y) { return src + row_off(filters::clampi(y, 0, height - 1), width); };
  // Adds (sign +1) or removes (-1) column x of the window rows y - r ... y + r.
  auto column = [&](int x, int y, int sign) {
    const size_t cx = col(x);
    for (int yy = y - r; yy <= y + r; ++yy) {
      const uint16_t v = row(yy)[cx];
      if (sign > 0) {
        win.add(v);
      } else {
        win.remove(v);
      }
    }
  };
  // Adds or removes row y of the window columns x - r ... x + r.
  auto line = [&](int x, int y, int sign) {
    const uint16_t *p = row(y);
    for (int xx = x - r; xx <= x + r; ++xx) {
      const uint16_t v = p[col(xx)];
      if (sign > 0) {
        win.add(v);
      } else {
        win.remove(v);
      }
    }
  };

  for (int yy = -r; yy <= r; ++yy) line(0, yy, +1);
  int x = 0;
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      line(x, y - 1 - r, -1);
      line(x, y + r, +1);
    }
    const bool rightward = (y % 2) == 0;
    for (int step = 0;; ++step) {
      dst[row_off(y, width) + static_cast<size_t>(x)] = win.median();
      if (step == width - 1) break;
      if (rightward) {
        column(x - r, y, -1);
        column(x + r + 1, y, +1);
        ++x;
      } else {
        column(x + r, y, -1);
        column(x - r - 1, y, +1);
        --x;
      }
    }
  }
  std::free(hist);
}

}  // namespace
}  // namespace veriviri

using namespace veriviri;

extern "C" {

void qz_median2d_u16_k3(uint16_t *dst, const uint16_t *src, int width, int height) {
  if (!filters::check_size("qz_median2d_u16_k3", width, height)) return;
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2()) return median3_avx2(dst, src, width, height);
#endif
  median3_base(dst, src, width, height);
}

void qz_median2d_u16_k5(uint16_t *dst, const uint16_t *src, int width, int height) {
  if (!filters::check_size("qz_median2d_u16_k5", width, height)) return;
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2()) return median5_avx2(dst, src, width, height);
#endif
  median5_base(dst, src, width, height);
}

void qz_median2d_u16(uint16_t *dst, const uint16_t *src, int width, int height, int ksize) {
  if (ksize == 3) return qz_median2d_u16_k3(dst, src, width, height);
  if (ksize == 5) return qz_median2d_u16_k5(dst, src, width, height);
  const int64_t k = ksize;
  if (k % 2 == 0 || k <= 2 || k >= 2 * static_cast<int64_t>(width) ||
      k >= 2 * static_cast<int64_t>(height)) {
    VV_LOG_ERR("[%s]  wrong parameter:w/h/kernel=%d/%d/%d\n", "qz_median2d_u16", width, height,
               ksize);
    return;
  }
  median_general(dst, src, width, height, ksize);
}

}  // extern "C"
