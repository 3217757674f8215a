// Median filters: fixed min/max networks for 3 x 3 and 5 x 5 windows, a running median over a
// sorted list for any other odd window.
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

// ---- Running median for any odd window ------------------------------------------------------

// One value of the window in the sorted list. Nodes live in a grid indexed by the padded
// image position (rows modulo the window height), so the value leaving the window is found
// directly and its node is reused by the value entering in the same grid row.
struct Node {
  int32_t prev;
  int32_t next;
  uint16_t value;
};

class RunningMedian {
 public:
  explicit RunningMedian(Node *nodes) : nodes_(nodes) {}

  uint16_t median() const { return nodes_[mid_].value; }

  // Values below the median count -1, values at or above +1; at +-2 the median moves one node.
  void insert(int32_t id, uint16_t value) {
    Node &n = nodes_[id];
    n.value = value;
    if (mid_ < 0) {
      n.prev = n.next = -1;
      mid_ = id;
      balance_ = 0;
      return;
    }
    if (value < nodes_[mid_].value) {
      int32_t p = mid_;
      while (nodes_[p].prev >= 0 && nodes_[nodes_[p].prev].value > value) p = nodes_[p].prev;
      link_before(id, p);
      --balance_;
    } else {
      int32_t p = mid_;
      while (nodes_[p].next >= 0 && nodes_[nodes_[p].next].value < value) p = nodes_[p].next;
      link_after(id, p);
      ++balance_;
    }
    rebalance();
  }

  void remove(int32_t id) {
    Node &n = nodes_[id];
    if (id == mid_) {
      // The median leaves: its successor (or predecessor) takes its place.
      if (n.next >= 0) {
        mid_ = n.next;
        --balance_;
      } else {
        mid_ = n.prev;
        ++balance_;
      }
    } else if (is_below_mid(id)) {
      ++balance_;
    } else {
      --balance_;
    }
    if (n.prev >= 0) nodes_[n.prev].next = n.next;
    if (n.next >= 0) nodes_[n.next].prev = n.prev;
    if (mid_ < 0) balance_ = 0;
    rebalance();
  }

 private:
  // Whether `id` sorts before the median node. Values below the median value always do; for
  // equal values the list order decides, found by walking the run of equal values.
  bool is_below_mid(int32_t id) const {
    const uint16_t v = nodes_[id].value;
    const uint16_t m = nodes_[mid_].value;
    if (v != m) return v < m;
    for (int32_t p = nodes_[mid_].prev; p >= 0 && nodes_[p].value == m; p = nodes_[p].prev)
      if (p == id) return true;
    return false;
  }

  void link_before(int32_t id, int32_t p) {
    Node &n = nodes_[id];
    n.next = p;
    n.prev = nodes_[p].prev;
    if (n.prev >= 0) nodes_[n.prev].next = id;
    nodes_[p].prev = id;
  }

  void link_after(int32_t id, int32_t p) {
    Node &n = nodes_[id];
    n.prev = p;
    n.next = nodes_[p].next;
    if (n.next >= 0) nodes_[n.next].prev = id;
    nodes_[p].next = id;
  }

  void rebalance() {
    while (balance_ >= 2) {
      mid_ = nodes_[mid_].next;
      balance_ -= 2;
    }
    while (balance_ <= -2) {
      mid_ = nodes_[mid_].prev;
      balance_ += 2;
    }
  }

  Node *nodes_;
  int32_t mid_ = -1;
  // (nodes after the median) - (nodes before it).
  int balance_ = 0;
};

void median_general(uint16_t *dst, const uint16_t *src, int width, int height, int ksize) {
  const int r = ksize / 2;
  const size_t pw = static_cast<size_t>(width) + static_cast<size_t>(ksize) - 1;
  size_t slots = 0;
  if (__builtin_mul_overflow(pw, static_cast<size_t>(ksize), &slots) || slots > INT32_MAX)
    filters::fatal_oom("qz_median2d_u16");
  Node *nodes = filters::alloc_or_die<Node>("qz_median2d_u16", slots);
  RunningMedian win(nodes);

  // Padded coordinates: (px, py) reads src[py - r][px - r] with clamping.
  auto value_at = [&](int px, int py) {
    const int sx = filters::clampi(px - r, 0, width - 1);
    const int sy = filters::clampi(py - r, 0, height - 1);
    return src[row_off(sy, width) + static_cast<size_t>(sx)];
  };
  auto slot = [&](int px, int py) {
    return static_cast<int32_t>(static_cast<size_t>(py % ksize) * pw + static_cast<size_t>(px));
  };
  auto add = [&](int px, int py) { win.insert(slot(px, py), value_at(px, py)); };
  auto drop = [&](int px, int py) { win.remove(slot(px, py)); };

  for (int py = 0; py < ksize; ++py)
    for (int px = 0; px < ksize; ++px) add(px, py);

  // Window of output (x, y) covers padded columns x ... x+k-1 and rows y ... y+k-1.
  int x = 0;
  for (int y = 0; y < height; ++y) {
    if (y > 0) {
      for (int px = x; px < x + ksize; ++px) drop(px, y - 1);
      for (int px = x; px < x + ksize; ++px) add(px, y + ksize - 1);
    }
    const bool rightward = (y % 2) == 0;
    for (int step = 0;; ++step) {
      dst[row_off(y, width) + static_cast<size_t>(x)] = win.median();
      if (step == width - 1) break;
      if (rightward) {
        for (int py = y; py < y + ksize; ++py) drop(x, py);
        for (int py = y; py < y + ksize; ++py) add(x + ksize, py);
        ++x;
      } else {
        for (int py = y; py < y + ksize; ++py) drop(x + ksize - 1, py);
        for (int py = y; py < y + ksize; ++py) add(x - 1, py);
        --x;
      }
    }
  }
  std::free(nodes);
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
