// Radix-2 complex FFT of power-of-two length, double precision, in place and
// unscaled: X[k] = sum_t x[t] exp(d * 2 pi i t k / n), d -1 forward and +1
// inverse, so forward then inverse gives n times the input.
//
// `fft` is the one-line transform. `fft_lanes` runs the very same operations
// on kLanes lines at once, with the lines side by side so that the innermost
// loop runs across lines and vectorises; every line gets exactly the
// arithmetic `fft` would give it, bit for bit.
#pragma once

#include <cstdint>
#include <memory>

namespace slice::blurvol {

struct Complex {
  double re;
  double im;
};

// Entry i of the table for length N: angle pi * i / N (half a turn in N steps).
struct Twiddle {
  double cos_theta;
  double sin_theta;
};

// The sign of the exponent.
enum class FftDirection : int { Forward = -1, Inverse = 1 };

// Largest length a plan accepts: a longer one would overflow the doubling of
// a signed 32-bit length.
inline constexpr std::int32_t kMaxFftLength = std::int32_t{1} << 30;

// The length a plan for `length` has (see FftPlan), without building it;
// 0 beyond kMaxFftLength.
std::int32_t fft_length(std::int32_t length);

// order[i] = i with its log2(n) bits reversed, for i = 0 to n - 1: the
// permutation that starts every transform. Stepping a counter down by
// reversed decrements gives the same sequence as the in-place swap loop.
void bit_reverse_order(std::int32_t n, std::int32_t* order);

// What the transforms of one length share, made once: the length N (the
// requested length rounded up to a power of two, 1 for 0 or 1), the N
// twiddle factors and the bit-reversed order of 0 .. N - 1. Read-only once
// made, so any number of transforms may use one plan at the same time.
class FftPlan {
 public:
  FftPlan() = default;
  // An empty plan (length 0) when the tables cannot be allocated or N would
  // exceed kMaxFftLength.
  explicit FftPlan(std::int32_t length);

  std::int32_t length() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Twiddle* twiddles() const { return twiddles_.get(); }
  const std::int32_t* order() const { return order_.get(); }

 private:
  std::int32_t n_ = 0;
  std::unique_ptr<Twiddle[]> twiddles_;
  std::unique_ptr<std::int32_t[]> order_;
};

// Transforms `line` (plan.length() values) in place.
void fft(FftDirection direction, const FftPlan& plan, Complex* line);

// Lines side by side: value k of lane l has its real part at
// block[k * kLaneStride + l] and its imaginary part at
// block[k * kLaneStride + kLanes + l].
inline constexpr int kLanes = 8;
inline constexpr int kLaneStride = 2 * kLanes;

// `fft` on each of the kLanes lines of the block.
void fft_lanes(FftDirection direction, const FftPlan& plan, double* block);

// The butterfly stages of `fft_lanes` alone, for a block whose values were
// already put in bit-reversed order (a gather that places value k at
// plan.order()[k] saves the separate permutation pass).
void fft_lanes_stages(FftDirection direction, const FftPlan& plan, double* block);

// The lane transform is built for three vector widths; `fft_lanes_stages`
// uses the widest the processor has. All give the same bits.
enum class LaneIsa { Baseline, Avx2, Avx512 };
bool lane_isa_supported(LaneIsa isa);
void fft_lanes_stages_with(LaneIsa isa, FftDirection direction, const FftPlan& plan, double* block);

// The in-place bit-reversal permutation of `fft_lanes` alone.
void permute_lanes(std::int32_t n, double* block);

}  // namespace slice::blurvol
