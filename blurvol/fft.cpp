// Iterative decimation-in-time radix-2 FFT. Factors come from the table only
// (no trigonometry per transform); within a stage the twiddle index is the
// outer loop, so a factor is loaded once and applied to all its blocks (the
// lane version: once per cache-sized piece). With -ffp-contract=off every
// product and sum is rounded on its own, which makes the lane version agree
// with the one-line version bit for bit.
#include "fft.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace slice::blurvol {
namespace {

constexpr double kPi = 3.141592653589793;

// Steps r from the bit reverse of i + 1 to that of i: a decrement done on the
// reversed bits, starting at the bit of value h (the reverse of bit 0).
inline std::int32_t reversed_decrement(std::int32_t r, std::int32_t h) {
  std::int32_t bit = h;
  r ^= bit;
  while ((r & bit) != 0) {
    bit >>= 1;
    r ^= bit;
  }
  return r;
}

}  // namespace

std::int32_t fft_length(std::int32_t length) {
  if (length > kMaxFftLength) return 0;
  std::int32_t n = 1;
  while (n < length) n *= 2;
  return n;
}

FftPlan::FftPlan(std::int32_t length) {
  const std::int32_t n = fft_length(length);
  if (n == 0) return;
  twiddles_.reset(new (std::nothrow) Twiddle[static_cast<std::size_t>(n)]);
  order_.reset(new (std::nothrow) std::int32_t[static_cast<std::size_t>(n)]);
  if (!twiddles_ || !order_) {
    twiddles_.reset();
    order_.reset();
    return;
  }
  for (std::int32_t i = 0; i < n; ++i) {
    const double theta = (static_cast<double>(i) * kPi) / static_cast<double>(n);
    twiddles_[static_cast<std::size_t>(i)] = Twiddle{std::cos(theta), std::sin(theta)};
  }
  bit_reverse_order(n, order_.get());
  n_ = n;
}

void fft(FftDirection direction, const FftPlan& plan, Complex* line) {
  const std::int32_t n = plan.length();
  const Twiddle* table = plan.twiddles();
  const std::int32_t h = n / 2;
  std::int32_t r = n - 1;
  for (std::int32_t i = n - 2; i >= 1; --i) {
    r = reversed_decrement(r, h);
    if (i < r) {
      const Complex t = line[i];
      line[i] = line[r];
      line[r] = t;
    }
  }
  const double dir = static_cast<double>(static_cast<int>(direction));
  for (std::int32_t m = 1; m < n; m *= 2) {
    const std::int32_t s = n / m;
    for (std::int32_t j = 0; j < m; ++j) {
      const double wr = table[j * s].cos_theta;
      const double wi = dir * table[j * s].sin_theta;
      for (std::int32_t p = j; p < n; p += 2 * m) {
        const Complex a = line[p];
        const Complex u = line[p + m];
        const double tr = u.re * wr - u.im * wi;
        const double ti = u.im * wr + u.re * wi;
        line[p + m] = Complex{a.re - tr, a.im - ti};
        line[p] = Complex{a.re + tr, a.im + ti};
      }
    }
  }
}

void bit_reverse_order(std::int32_t n, std::int32_t* order) {
  order[0] = 0;
  if (n < 2) return;
  const std::int32_t h = n / 2;
  std::int32_t r = n - 1;
  order[n - 1] = r;
  for (std::int32_t i = n - 2; i >= 1; --i) {
    r = reversed_decrement(r, h);
    order[i] = r;
  }
}

void permute_lanes(std::int32_t n, double* block) {
  const std::int32_t h = n / 2;
  std::int32_t r = n - 1;
  for (std::int32_t i = n - 2; i >= 1; --i) {
    r = reversed_decrement(r, h);
    if (i < r) {
      double* a = block + static_cast<std::size_t>(i) * kLaneStride;
      double* b = block + static_cast<std::size_t>(r) * kLaneStride;
      for (int l = 0; l < kLaneStride; ++l) {
        const double t = a[l];
        a[l] = b[l];
        b[l] = t;
      }
    }
  }
}

// Lane vectors (GCC/Clang vector extension) of 2, 4 and 8 doubles: one
// register each in the baseline (SSE2), AVX2 and AVX-512 variants below.
// Element-wise IEEE operations, so every lane computes exactly what the
// scalar code computes; with contraction off no variant fuses a product
// into a sum.
typedef double Pair __attribute__((vector_size(16)));
typedef double Quad __attribute__((vector_size(32)));
typedef double Oct __attribute__((vector_size(64)));
static_assert(kLanes % 8 == 0, "each variant covers the lanes in whole vectors");

namespace {

// Vectors travel by reference only: a wide vector passed or returned by
// value has a different calling convention with and without the extension.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// `fft`'s butterfly on a vector of lanes: a, u become a + t, a - t, t = u w.
template <class V>
[[gnu::always_inline]] inline void butterfly(V& ar, V& ai, V& ur, V& ui, double wr, double wi) {
  const V tr = ur * wr - ui * wi;
  const V ti = ui * wr + ur * wi;
  ur = ar - tr;
  ui = ai - ti;
  ar = ar + tr;
  ai = ai + ti;
}

struct Factor {
  double wr, wi;
};

inline Factor factor(const Twiddle* table, std::int32_t index, double dir) {
  return Factor{table[index].cos_theta, dir * table[index].sin_theta};
}

// Stages m_begin <= m < m_end of a transform of length n, on the `len`
// records at `base` (len a multiple of m_end, base at a multiple of it):
// every butterfly of those stages whose pair lies there. Twiddle indices are
// those of the full length n. Stages go in pairs: stage m pairs (p, p+m) and
// (p+2m, p+3m), stage 2m then pairs (p, p+2m) and (p+m, p+3m), so these four
// values form a closed group that stays in registers across both stages and
// the records are swept half as often. An odd last stage runs alone.
template <class V>
[[gnu::always_inline]] inline void run_stages(int direction, std::int32_t n, const Twiddle* table, double* base,
                                              std::int32_t len, std::int32_t m_begin, std::int32_t m_end) {
  constexpr int kWidth = static_cast<int>(sizeof(V) / sizeof(double));
  const double dir = static_cast<double>(direction);
  std::int32_t m = m_begin;
  for (; 2 * static_cast<std::int64_t>(m) < m_end; m *= 4) {
    const std::int32_t s1 = n / m;
    const std::int32_t s2 = n / (2 * m);
    const std::size_t span = static_cast<std::size_t>(m) * kLaneStride;
    for (std::int32_t j = 0; j < m; ++j) {
      const Factor w1 = factor(table, j * s1, dir);
      const Factor w2 = factor(table, j * s2, dir);
      const Factor w3 = factor(table, (j + m) * s2, dir);
      for (std::int32_t p = j; p < len; p += 4 * m) {
        double* r0 = base + static_cast<std::size_t>(p) * kLaneStride;
        double* r1 = r0 + span;
        double* r2 = r1 + span;
        double* r3 = r2 + span;
        for (int l = 0; l < kLanes; l += kWidth) {
          V re0, im0, re1, im1, re2, im2, re3, im3;
          load(re0, r0 + l);
          load(im0, r0 + kLanes + l);
          load(re1, r1 + l);
          load(im1, r1 + kLanes + l);
          load(re2, r2 + l);
          load(im2, r2 + kLanes + l);
          load(re3, r3 + l);
          load(im3, r3 + kLanes + l);
          butterfly(re0, im0, re1, im1, w1.wr, w1.wi);
          butterfly(re2, im2, re3, im3, w1.wr, w1.wi);
          butterfly(re0, im0, re2, im2, w2.wr, w2.wi);
          butterfly(re1, im1, re3, im3, w3.wr, w3.wi);
          store(r0 + l, re0);
          store(r0 + kLanes + l, im0);
          store(r1 + l, re1);
          store(r1 + kLanes + l, im1);
          store(r2 + l, re2);
          store(r2 + kLanes + l, im2);
          store(r3 + l, re3);
          store(r3 + kLanes + l, im3);
        }
      }
    }
  }
  if (m < m_end) {  // one stage left: m == m_end / 2
    const std::int32_t s = n / m;
    const std::size_t span = static_cast<std::size_t>(m) * kLaneStride;
    for (std::int32_t j = 0; j < m; ++j) {
      const Factor w = factor(table, j * s, dir);
      for (std::int32_t p = j; p < len; p += 2 * m) {
        double* r0 = base + static_cast<std::size_t>(p) * kLaneStride;
        double* r1 = r0 + span;
        for (int l = 0; l < kLanes; l += kWidth) {
          V re0, im0, re1, im1;
          load(re0, r0 + l);
          load(im0, r0 + kLanes + l);
          load(re1, r1 + l);
          load(im1, r1 + kLanes + l);
          butterfly(re0, im0, re1, im1, w.wr, w.wi);
          store(r0 + l, re0);
          store(r0 + kLanes + l, im0);
          store(r1 + l, re1);
          store(r1 + kLanes + l, im1);
        }
      }
    }
  }
}

// Records that fit the first-level data cache with room to spare.
constexpr std::int32_t kCachedRecords = 256;

// Each lane sees the butterflies of `fft`, each on the same operands and with
// the same operations; only their order differs, which no result depends on.
// The stages whose butterflies stay within kCachedRecords records run piece
// by piece while the piece is in cache; the later stages sweep the block.
template <class V>
[[gnu::always_inline]] inline void all_stages(int direction, std::int32_t n, const Twiddle* table, double* block) {
  const std::int32_t piece = std::min(n, kCachedRecords);
  for (std::int32_t o = 0; o < n; o += piece) {
    run_stages<V>(direction, n, table, block + static_cast<std::size_t>(o) * kLaneStride, piece, 1, piece);
  }
  run_stages<V>(direction, n, table, block, n, piece, n);
}

void stages_baseline(int direction, std::int32_t n, const Twiddle* table, double* block) {
  all_stages<Pair>(direction, n, table, block);
}

#if defined(__x86_64__) || defined(__i386__)
#define SLICE_LANES_AVX2 1
__attribute__((target("avx2"))) void stages_avx2(int direction, std::int32_t n, const Twiddle* table, double* block) {
  all_stages<Quad>(direction, n, table, block);
}
__attribute__((target("avx512f"))) void stages_avx512(int direction, std::int32_t n, const Twiddle* table,
                                                      double* block) {
  all_stages<Oct>(direction, n, table, block);
}
#endif

using StagesFn = void (*)(int, std::int32_t, const Twiddle*, double*);

StagesFn stages_for(LaneIsa isa) {
  switch (isa) {
    case LaneIsa::Avx2:
#ifdef SLICE_LANES_AVX2
      return stages_avx2;
#else
      break;
#endif
    case LaneIsa::Avx512:
#ifdef SLICE_LANES_AVX2
      return stages_avx512;
#else
      break;
#endif
    case LaneIsa::Baseline: break;
  }
  return stages_baseline;
}

LaneIsa best_isa() {
  if (lane_isa_supported(LaneIsa::Avx512)) return LaneIsa::Avx512;
  if (lane_isa_supported(LaneIsa::Avx2)) return LaneIsa::Avx2;
  return LaneIsa::Baseline;
}

}  // namespace

bool lane_isa_supported(LaneIsa isa) {
  switch (isa) {
    case LaneIsa::Avx2:
#ifdef SLICE_LANES_AVX2
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") != 0;
#else
      return false;
#endif
    case LaneIsa::Avx512:
#ifdef SLICE_LANES_AVX2
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") != 0;
#else
      return false;
#endif
    case LaneIsa::Baseline: break;
  }
  return true;
}

void fft_lanes_stages_with(LaneIsa isa, FftDirection direction, const FftPlan& plan, double* block) {
  stages_for(isa)(static_cast<int>(direction), plan.length(), plan.twiddles(), block);
}

void fft_lanes_stages(FftDirection direction, const FftPlan& plan, double* block) {
  static const StagesFn chosen = stages_for(best_isa());
  chosen(static_cast<int>(direction), plan.length(), plan.twiddles(), block);
}

void fft_lanes(FftDirection direction, const FftPlan& plan, double* block) {
  permute_lanes(plan.length(), block);
  fft_lanes_stages(direction, plan, block);
}

}  // namespace slice::blurvol
