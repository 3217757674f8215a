// Recursive bilateral filter: first-order recursions left-to-right and right-to-left along every
// row, then top-to-bottom and bottom-to-top along every column, each step's feedback being the
// spatial decay times a range weight of the difference of the two neighbouring input pixels.
//
// The column recursions run on vectors of neighbouring columns; the row recursions run on
// vectors of neighbouring rows (a strip of rows copied transposed into a line buffer). Every
// line sees exactly the operations of the plain per-line recursion.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "algo/filters_simd.h"
#include "core/log_internal.h"
#include "veriviri/filters.h"

namespace veriviri {
namespace {

// Largest accepted image side.
constexpr uint32_t kMaxSide = 40960;
// Line buffers hold this many lines of max(width, height) floats: the row sweeps keep up to 16
// rows, the column sweeps up to 16 columns side by side.
constexpr size_t kLineLanes = 16;

// Range weight table index of two neighbouring pixels.
inline uint32_t range_index(const qz_bpf2d_iir_t *s, uint16_t p, uint16_t q) {
  const float d = static_cast<float>(p > q ? p - q : q - p);
  float c = d < s->range_max ? d : s->range_max;
  c = c > s->range_min ? c : s->range_min;
  return static_cast<uint16_t>(static_cast<int32_t>(c - s->range_min));
}

inline float step_coef(const qz_bpf2d_iir_t *s, uint16_t p, uint16_t q, float alpha) {
  return s->range_lut[range_index(s, p, q)] * alpha;
}

// Final ratio truncated to uint16. Weighted means of uint16 data lie inside 0 ... 65535; the
// clamp only keeps degenerate settings (NaN, infinite decay) from an undefined conversion.
inline uint16_t ratio_to_u16(float num, float den) {
  float v = num / den;
  v = v > 0.0f ? v : 0.0f;
  v = v < 65535.0f ? v : 65535.0f;
  return static_cast<uint16_t>(static_cast<int32_t>(v));
}

// ---- Horizontal passes --------------------------------------------------------------------

template <class V>
struct Gather {
  VV_INLINE V operator()(const float *lut, typename simd::Vec<sizeof(V)>::i32 idx) const {
    V r;
    for (size_t i = 0; i < simd::Lanes<V>::value; ++i) r[i] = lut[idx[i]];
    return r;
  }
};

template <class V>
VV_INLINE typename simd::Vec<sizeof(V)>::i32 trunc_i32(V v) {
  return __builtin_convertvector(v, typename simd::Vec<sizeof(V)>::i32);
}

// Step coefficient from two pixel values held as floats (exact for uint16), vectors of lanes or
// a single float; the same steps as step_coef.
template <class V>
VV_INLINE V coef_f(const qz_bpf2d_iir_t *s, V p, V q, V alpha) {
  V d = p - q;
  d = d < 0.0f ? -d : d;
  const V rmax = V{} + s->range_max, rmin = V{} + s->range_min;
  V c = d < rmax ? d : rmax;
  c = c > rmin ? c : rmin;
  return Gather<V>{}(s->range_lut, trunc_i32(c - rmin)) * alpha;
}

template <>
VV_INLINE float coef_f<float>(const qz_bpf2d_iir_t *s, float p, float q, float alpha) {
  return step_coef(s, static_cast<uint16_t>(p), static_cast<uint16_t>(q), alpha);
}

// Filters the NV * lanes rows from y0 on. The rows are copied transposed into a line buffer so
// that one vector holds one column position of all of them; both recursions then run along the
// buffer and the sums go back into the rows of the two planes.
template <class V, int NV>
VV_INLINE void rows_strip(qz_bpf2d_iir_t *s, const uint16_t *src, int y0) {
  constexpr int L = static_cast<int>(simd::Lanes<V>::value);
  constexpr int R = NV * L;
  const int w = static_cast<int>(s->width);
  float *sv = s->anti_num, *kv = s->weights, *yf = s->causal_num, *ff = s->causal_den;
  auto at = [](float *buf, int x) VV_LAMBDA_INLINE { return buf + static_cast<size_t>(x) * R; };
  simd::strip_in<V, R>(sv, src, s->width, y0);
  const V alpha = V{} + s->alpha_x;
  const V c1 = V{} + (1.0f - s->alpha_x);
  const V one = V{} + 1.0f;
  for (int x = 0; x + 1 < w; ++x)
    for (int j = 0; j < NV; ++j)
      simd::store(at(kv, x) + j * L, coef_f<V>(s, simd::load<V>(at(sv, x + 1) + j * L),
                                               simd::load<V>(at(sv, x) + j * L), alpha));
  V Y[NV], F[NV];
  for (int j = 0; j < NV; ++j) {
    Y[j] = simd::load<V>(sv + j * L);
    F[j] = one;
    simd::store(yf + j * L, Y[j]);
    simd::store(ff + j * L, F[j]);
  }
  for (int x = 1; x < w; ++x) {
    for (int j = 0; j < NV; ++j) {
      const V k = simd::load<V>(at(kv, x - 1) + j * L);
      Y[j] = k * Y[j] + c1 * simd::load<V>(at(sv, x) + j * L);
      F[j] = k * F[j] + c1;
      simd::store(at(yf, x) + j * L, Y[j]);
      simd::store(at(ff, x) + j * L, F[j]);
    }
  }
  for (int j = 0; j < NV; ++j) {
    Y[j] = simd::load<V>(at(sv, w - 1) + j * L);
    F[j] = one;
    simd::store(at(yf, w - 1) + j * L, Y[j] + simd::load<V>(at(yf, w - 1) + j * L));
    simd::store(at(ff, w - 1) + j * L, F[j] + simd::load<V>(at(ff, w - 1) + j * L));
  }
  for (int x = w - 2; x >= 0; --x) {
    for (int j = 0; j < NV; ++j) {
      const V k = simd::load<V>(at(kv, x) + j * L);
      Y[j] = k * Y[j] + c1 * simd::load<V>(at(sv, x) + j * L);
      F[j] = k * F[j] + c1;
      simd::store(at(yf, x) + j * L, Y[j] + simd::load<V>(at(yf, x) + j * L));
      simd::store(at(ff, x) + j * L, F[j] + simd::load<V>(at(ff, x) + j * L));
    }
  }
  simd::strip_out<V, R>(s->num_plane, yf, s->width, y0);
  simd::strip_out<V, R>(s->den_plane, ff, s->width, y0);
}

// ---- Vertical passes ----------------------------------------------------------------------


// Step coefficients of a run of columns between rows a and b (vector form of step_coef).
template <class V, class G>
VV_INLINE V step_coef_v(const qz_bpf2d_iir_t *s, const uint16_t *a, const uint16_t *b,
                        const G &gather, V alpha) {
  typedef typename simd::Vec<sizeof(V)>::i32 I;
  typedef typename simd::Vec<sizeof(V) / 2>::u16 H;
  const I pa = __builtin_convertvector(simd::load<H>(a), I);
  const I pb = __builtin_convertvector(simd::load<H>(b), I);
  I diff = pa - pb;
  diff = diff < 0 ? -diff : diff;
  const V d = __builtin_convertvector(diff, V);
  const V rmax = V{} + s->range_max, rmin = V{} + s->range_min;
  V c = d < rmax ? d : rmax;
  c = c > rmin ? c : rmin;
  const I idx = __builtin_convertvector(c - rmin, I);
  return gather(s->range_lut, idx) * alpha;
}

// Filters the NV * lanes columns starting at x0, writing dst.
template <class V, int NV, class G>
VV_INLINE void columns_block(qz_bpf2d_iir_t *s, const uint16_t *src, int x0, const G &gather) {
  constexpr int L = static_cast<int>(simd::Lanes<V>::value);
  constexpr int B = NV * L;
  typedef typename simd::Vec<sizeof(V)>::i32 I;
  const size_t w = s->width;
  const int h = static_cast<int>(s->height);
  const V alpha = V{} + s->alpha_y;
  const V r = V{} + 1.0f / (1.0f - s->alpha_y);
  float *nf = s->causal_num, *df = s->causal_den, *vk = s->weights;
  const float *np = s->num_plane + x0, *dp = s->den_plane + x0;
  V N[NV], D[NV];
  for (int j = 0; j < NV; ++j) {
    N[j] = simd::load<V>(np + j * L) * r;
    D[j] = simd::load<V>(dp + j * L) * r;
    simd::store(nf + j * L, N[j]);
    simd::store(df + j * L, D[j]);
  }
  for (int y = 1; y < h; ++y) {
    const size_t off = static_cast<size_t>(y) * w;
    const uint16_t *cur = src + off + x0, *prev = cur - w;
    for (int j = 0; j < NV; ++j) {
      const V v = step_coef_v<V>(s, cur + j * L, prev + j * L, gather, alpha);
      simd::store(vk + static_cast<size_t>(y - 1) * B + j * L, v);
      N[j] = v * N[j] + simd::load<V>(np + off + j * L);
      D[j] = v * D[j] + simd::load<V>(dp + off + j * L);
      simd::store(nf + static_cast<size_t>(y) * B + j * L, N[j]);
      simd::store(df + static_cast<size_t>(y) * B + j * L, D[j]);
    }
  }
  uint16_t *out = s->dst + x0;
  auto emit = [&](int y, int j, V num, V den) VV_LAMBDA_INLINE {
    V q = num / den;
    q = q > 0.0f ? q : V{};
    const V top = V{} + 65535.0f;
    q = q < top ? q : top;
    typedef typename simd::Vec<sizeof(V) / 2>::u16 H;
    simd::store(out + static_cast<size_t>(y) * w + j * L,
                __builtin_convertvector(__builtin_convertvector(q, I), H));
  };
  const size_t last = static_cast<size_t>(h - 1);
  for (int j = 0; j < NV; ++j) {
    N[j] = simd::load<V>(np + last * w + j * L) * r;
    D[j] = simd::load<V>(dp + last * w + j * L) * r;
    emit(h - 1, j, simd::load<V>(nf + last * B + j * L) + N[j],
         simd::load<V>(df + last * B + j * L) + D[j]);
  }
  for (int y = h - 2; y >= 0; --y) {
    const size_t off = static_cast<size_t>(y) * w;
    for (int j = 0; j < NV; ++j) {
      const V v = simd::load<V>(vk + static_cast<size_t>(y) * B + j * L);
      N[j] = v * N[j] + simd::load<V>(np + off + j * L);
      D[j] = v * D[j] + simd::load<V>(dp + off + j * L);
      emit(y, j, simd::load<V>(nf + static_cast<size_t>(y) * B + j * L) + N[j],
           simd::load<V>(df + static_cast<size_t>(y) * B + j * L) + D[j]);
    }
  }
}

// One column alone (the plain recursion).
void column_single(qz_bpf2d_iir_t *s, const uint16_t *src, int x) {
  const size_t w = s->width;
  const int h = static_cast<int>(s->height);
  const float alpha = s->alpha_y;
  const float r = 1.0f / (1.0f - alpha);
  const float *np = s->num_plane + x, *dp = s->den_plane + x;
  float *nf = s->causal_num, *df = s->causal_den, *vk = s->weights;
  float N = np[0] * r, D = dp[0] * r;
  nf[0] = N;
  df[0] = D;
  for (int y = 1; y < h; ++y) {
    const size_t off = static_cast<size_t>(y) * w;
    const float v = step_coef(s, src[off + x], src[off - w + x], alpha);
    vk[y - 1] = v;
    N = v * N + np[off];
    D = v * D + dp[off];
    nf[y] = N;
    df[y] = D;
  }
  uint16_t *out = s->dst + x;
  const size_t last = static_cast<size_t>(h - 1);
  N = np[last * w] * r;
  D = dp[last * w] * r;
  out[last * w] = ratio_to_u16(nf[last] + N, df[last] + D);
  for (int y = h - 2; y >= 0; --y) {
    const size_t off = static_cast<size_t>(y) * w;
    const float v = vk[y];
    N = v * N + np[off];
    D = v * D + dp[off];
    out[off] = ratio_to_u16(nf[y] + N, df[y] + D);
  }
}

template <class V, class G>
VV_INLINE void run(qz_bpf2d_iir_t *s, const uint16_t *src, const G &gather) {
  const int w = static_cast<int>(s->width);
  const int h = static_cast<int>(s->height);
  constexpr int L = static_cast<int>(simd::Lanes<V>::value);
  int y = 0;
  for (; y + 2 * L <= h; y += 2 * L) rows_strip<V, 2>(s, src, y);
  for (; y + L <= h; y += L) rows_strip<V, 1>(s, src, y);
  for (; y < h; ++y) rows_strip<float, 1>(s, src, y);

  int x = 0;
  for (; x + 2 * L <= w; x += 2 * L) columns_block<V, 2>(s, src, x, gather);
  for (; x + L <= w; x += L) columns_block<V, 1>(s, src, x, gather);
  for (; x < w; ++x) column_single(s, src, x);
}

void run_base(qz_bpf2d_iir_t *s, const uint16_t *src) {
  run<simd::Vec<16>::f32>(s, src, Gather<simd::Vec<16>::f32>{});
}

#if VV_HAVE_AVX2_DISPATCH
VV_TARGET_AVX2 void run_avx2(qz_bpf2d_iir_t *s, const uint16_t *src) {
  run<simd::Vec<32>::f32>(s, src, Gather<simd::Vec<32>::f32>{});
}
#endif

}  // namespace
}  // namespace veriviri

using namespace veriviri;

extern "C" {

bool qz_bpf2d_iir_init(qz_bpf2d_iir_t *state, uint32_t width, uint32_t height,
                       float sigma_spatial, float sigma_range, uint16_t range_min,
                       uint16_t range_max) {
  if (state == nullptr) return false;
  std::memset(state, 0, sizeof(*state));
  // A zero side would leave nothing to filter and the recursions' first pixel outside the image.
  if (width > kMaxSide || height > kMaxSide || width == 0 || height == 0) {
    VV_LOG_ERR("[%s] wrong image width or height: w=%u, h=%u\n", "qz_bpf2d_iir_init", width,
               height);
    return false;
  }
  state->width = width;
  state->height = height;
  state->sigma_spatial = sigma_spatial;
  state->sigma_range = sigma_range;
  const uint16_t lo = range_min < range_max ? range_min : range_max;
  const uint16_t hi = range_min < range_max ? range_max : range_min;
  state->range_min = lo;
  state->range_max = hi;

  const uint32_t n = static_cast<uint32_t>(hi) - lo + 1;
  state->range_lut_len = n;
  state->range_lut = static_cast<float *>(std::malloc(n * sizeof(float)));
  if (state->range_lut == nullptr) {
    VV_LOG_ERR("[%s] cannot malloc buffers for BPF\n", "qz_bpf2d_iir_init");
    return false;
  }
  const float m = 1.0f / (static_cast<float>(n) * sigma_range);
  // Entry 0 is exp(0) = 1 whatever m is (0 * m would be NaN for sigma_range 0).
  state->range_lut[0] = 1.0f;
  for (uint32_t i = 1; i + 1 < n; ++i)
    state->range_lut[i] = static_cast<float>(std::exp(-(static_cast<float>(i) * m)));
  state->range_lut[n - 1] = 0.0f;

  const double sqrt2 = 1.4142135623730951;
  state->alpha_x = static_cast<float>(
      std::exp(-sqrt2 / static_cast<double>(static_cast<float>(width) * sigma_spatial)));
  state->alpha_y = static_cast<float>(
      std::exp(-sqrt2 / static_cast<double>(static_cast<float>(height) * sigma_spatial)));

  const size_t plane = static_cast<size_t>(width) * height;
  const size_t line = kLineLanes * (width > height ? width : height);
  state->num_plane = static_cast<float *>(std::malloc(plane * sizeof(float)));
  state->den_plane = static_cast<float *>(std::malloc(plane * sizeof(float)));
  state->causal_num = static_cast<float *>(std::malloc(line * sizeof(float)));
  state->causal_den = static_cast<float *>(std::malloc(line * sizeof(float)));
  state->anti_num = static_cast<float *>(std::malloc(line * sizeof(float)));
  state->anti_den = static_cast<float *>(std::malloc(line * sizeof(float)));
  state->weights = static_cast<float *>(std::malloc(line * sizeof(float)));
  if (!state->num_plane || !state->den_plane || !state->causal_num || !state->causal_den ||
      !state->anti_num || !state->anti_den || !state->weights) {
    VV_LOG_ERR("[%s] cannot malloc buffers for BPF\n", "qz_bpf2d_iir_init");
    qz_bpf2d_iir_uninit(state);
    std::memset(state, 0, sizeof(*state));
    return false;
  }
  return true;
}

void qz_bpf2d_iir(qz_bpf2d_iir_t *state, uint16_t *dst, const uint16_t *src, int width,
                  int height) {
  const bool ready = state != nullptr && state->num_plane != nullptr;
  if (!ready || dst == nullptr || src == nullptr || width <= 0 || height <= 0 ||
      static_cast<uint32_t>(width) != state->width ||
      static_cast<uint32_t>(height) != state->height) {
    VV_LOG_ERR("[%s] wrong parameters: init=%ux%u, cur=%ux%u\n", "qz_bpf2d_iir",
               state ? state->width : 0u, state ? state->height : 0u,
               static_cast<unsigned>(width), static_cast<unsigned>(height));
    return;
  }
  state->dst = dst;
#if VV_HAVE_AVX2_DISPATCH
  if (simd::use_avx2()) return run_avx2(state, src);
#endif
  run_base(state, src);
}

void qz_bpf2d_iir_uninit(qz_bpf2d_iir_t *state) {
  if (state == nullptr) return;
  std::free(state->range_lut);
  std::free(state->num_plane);
  std::free(state->den_plane);
  std::free(state->causal_num);
  std::free(state->causal_den);
  std::free(state->anti_num);
  std::free(state->anti_den);
  std::free(state->weights);
}

}  // extern "C"
