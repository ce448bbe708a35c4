// The radix-2 FFT: table sizes, hand-checkable transforms, agreement with a
// direct DFT, and the lane version agreeing bit for bit with the one-line one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fft.hpp"

namespace {

using slice::blurvol::Complex;
using slice::blurvol::fft;
using slice::blurvol::FftDirection;
using slice::blurvol::FftPlan;
using slice::blurvol::kLanes;
using slice::blurvol::kLaneStride;
using slice::blurvol::Twiddle;

// Checks the FFT against values known in advance, in three layers. Plans are checked first, for
// their lengths and tables, and then the one-line transform is compared with results worked by
// hand and with a slow direct sum. The one-line transform in turn serves as the reference for the
// many-lane version, so a fault in it can show up in the lane test too. Nearly every transform
// runs through one helper that builds a plan and works on a copy, and random inputs come from
// fixed seeds, so a failure repeats.
constexpr double kTwoPi = 6.283185307179586;

// Takes the line by value because the transform works in place, which leaves the caller's input
// usable for the next direction. The line's size must be a power of two: the plan rounds other
// sizes up, and a length of 5 would give a plan for 8 that runs past the five values.
std::vector<Complex> transformed(FftDirection direction, std::vector<Complex> line) {
  const FftPlan plan(static_cast<std::int32_t>(line.size()));
  EXPECT_EQ(static_cast<std::size_t>(plan.length()), line.size());
  fft(direction, plan, line.data());
  return line;
}

// The generator is passed by reference so that successive calls continue one sequence and give
// different lines. Braced initialisation evaluates left to right, so the real part is drawn first
// with every compiler.
std::vector<Complex> random_line(std::int32_t n, std::mt19937& rng) {
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<Complex> line(static_cast<std::size_t>(n));
  for (auto& v : line) v = Complex{dist(rng), dist(rng)};
  return line;
}

// The tolerance is absolute and applies to each part separately; 0 demands equal values, though +0
// and -0 still match. A size mismatch leaves only this helper, before any index could run past the
// shorter vector.
void expect_near(const std::vector<Complex>& got, const std::vector<Complex>& want, double tolerance) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_NEAR(got[k].re, want[k].re, tolerance) << "index " << k;
    EXPECT_NEAR(got[k].im, want[k].im, tolerance) << "index " << k;
  }
}

TEST(FftPlan, RoundsUpToPowerOfTwo) {
  const struct {
    std::int32_t length, n;
  } cases[] = {{0, 1}, {1, 1}, {2, 2}, {5, 8}, {8, 8}, {9, 16}, {1000, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const FftPlan plan(c.length);
    EXPECT_EQ(plan.length(), c.n);
    ASSERT_NE(plan.twiddles(), nullptr);
    ASSERT_NE(plan.order(), nullptr);
  }
  // With a single point the tables still hold one entry each: the factor 1 + 0i and the index 0.
  const FftPlan one(1);
  EXPECT_EQ(one.twiddles()[0].cos_theta, 1.0);
  EXPECT_EQ(one.twiddles()[0].sin_theta, 0.0);
  EXPECT_EQ(one.order()[0], 0);
}

TEST(FftPlan, RefusesLengthsBeyondTwoToThe30) {
  const FftPlan too_long(slice::blurvol::kMaxFftLength + 1);
  EXPECT_TRUE(too_long.empty());
  EXPECT_EQ(too_long.twiddles(), nullptr);
  // Rounding this length up would need 2^31, one more than a 32-bit signed integer holds.
  EXPECT_TRUE(FftPlan(INT32_MAX).empty());
}

TEST(Fft, LengthOneLeavesTheLine) {
  for (FftDirection direction : {FftDirection::Forward, FftDirection::Inverse}) {
    const auto out = transformed(direction, {{3.5, -2.25}});
    EXPECT_EQ(out[0].re, 3.5);
    EXPECT_EQ(out[0].im, -2.25);
  }
}

// The only factor besides 1 is exp(±pi i) = -1, the same for both signs, so both directions agree:
// (1+2i) + (4-8i) = 5-6i and (1+2i) - (4-8i) = -3+10i.
TEST(Fft, LengthTwoIsSumAndDifference) {
  for (FftDirection direction : {FftDirection::Forward, FftDirection::Inverse}) {
    const auto out = transformed(direction, {{1.0, 2.0}, {4.0, -8.0}});
    EXPECT_EQ(out[0].re, 5.0);
    EXPECT_EQ(out[0].im, -6.0);
    EXPECT_EQ(out[1].re, -3.0);
    EXPECT_EQ(out[1].im, 10.0);
  }
}

TEST(Fft, ImpulseConstantAndSingleFrequency) {
  for (std::int32_t n : {4, 8, 64, 256}) {
    SCOPED_TRACE(n);
    const auto nd = static_cast<double>(n);
    std::vector<Complex> impulse(static_cast<std::size_t>(n), Complex{0, 0});
    impulse[0] = Complex{1, 0};
    // Only index 0 is nonzero and its factor is 1 for every output, so no rounding enters and the
    // tolerance can be 0.
    expect_near(transformed(FftDirection::Forward, impulse), std::vector<Complex>(impulse.size(), Complex{1, 0}), 0);

    std::vector<Complex> spike(impulse.size(), Complex{0, 0});
    spike[0] = Complex{nd, 0};
    expect_near(transformed(FftDirection::Forward, std::vector<Complex>(impulse.size(), Complex{1, 0})), spike, 1e-12);

    // exp(+2 pi i t / n): the forward kernel has the negative sign, so all
    // of it lands on index 1 (and on index n - 1 for the inverse).
    std::vector<Complex> wave(impulse.size());
    for (std::int32_t t = 0; t < n; ++t) {
      wave[static_cast<std::size_t>(t)] = Complex{std::cos(kTwoPi * t / nd), std::sin(kTwoPi * t / nd)};
    }
    std::vector<Complex> at1(impulse.size(), Complex{0, 0});
    at1[1] = Complex{nd, 0};
    expect_near(transformed(FftDirection::Forward, wave), at1, 1e-9);
    std::vector<Complex> at_last(impulse.size(), Complex{0, 0});
    // The inverse kernel adds its angle to the wave's, giving exp(2 pi i t (k + 1) / n), which
    // stops turning only where k + 1 = n.
    at_last[static_cast<std::size_t>(n - 1)] = Complex{nd, 0};
    expect_near(transformed(FftDirection::Inverse, wave), at_last, 1e-9);
  }
}

TEST(Fft, MatchesDirectDftAndInvertsUnscaled) {
  std::mt19937 rng(7);
  for (std::int32_t n : {2, 4, 16, 128, 1024}) {
    SCOPED_TRACE(n);
    const auto input = random_line(n, rng);
    for (FftDirection direction : {FftDirection::Forward, FftDirection::Inverse}) {
      std::vector<Complex> direct(input.size());
      // The reference is the defining sum, in long double so that its own rounding stays small.
      // The direction's numeric value is used as the sign of the angle, so the enumerators must
      // keep the values -1 and +1.
      for (std::int32_t k = 0; k < n; ++k) {
        long double re = 0, im = 0;
        for (std::int32_t t = 0; t < n; ++t) {
          // Reduce t * k first so the angle stays small and accurate.
          const long double angle = static_cast<int>(direction) * 2.0L * 3.14159265358979323846L *
                                    static_cast<long double>((static_cast<std::int64_t>(t) * k) % n) / n;
          const Complex x = input[static_cast<std::size_t>(t)];
          re += x.re * std::cos(angle) - x.im * std::sin(angle);
          im += x.im * std::cos(angle) + x.re * std::sin(angle);
        }
        direct[static_cast<std::size_t>(k)] = Complex{static_cast<double>(re), static_cast<double>(im)};
      }
      // The allowance grows with the length, as the sums and their rounding do: 2e-12 for 2
      // points, about 1e-9 for 1024.
      expect_near(transformed(direction, input), direct, 1e-12 * n);
    }
    std::vector<Complex> scaled(input.size());
    // Neither direction divides by n, so a round trip returns n times the input; a caller that
    // wants the original back has to scale it.
    for (std::size_t i = 0; i < input.size(); ++i) scaled[i] = Complex{input[i].re * n, input[i].im * n};
    expect_near(transformed(FftDirection::Inverse, transformed(FftDirection::Forward, input)), scaled, 1e-12 * n);
  }
}

TEST(Fft, BitReverseOrderOfEight) {
  std::int32_t order[8];
  slice::blurvol::bit_reverse_order(8, order);
  // Each index has its three bits mirrored: 1 = 001 becomes 100 = 4, 3 = 011 becomes 110 = 6,
  // while 2 = 010 stays.
  const std::int32_t want[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(order[i], want[i]) << i;
}

// The program transforms kLanes lines at a time; each must come out exactly
// as the one-line transform leaves it, for every length and direction, with
// the in-place permutation and with values pre-placed in reversed order, in
// every vector variant this processor can run. Lengths above 256 take the
// cache-blocked path, 1024 with a pair of stages after the blocks.
TEST(FftLanes, BitIdenticalToOneLine) {
  using slice::blurvol::LaneIsa;
  std::mt19937 rng(11);
  for (std::int32_t n : {1, 2, 4, 8, 32, 512, 1024}) {
    const FftPlan plan(n);
    const std::int32_t* order = plan.order();
    for (FftDirection direction : {FftDirection::Forward, FftDirection::Inverse}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " direction " << static_cast<int>(direction));
      // Each index owns kLaneStride doubles: the real parts of all lanes, then their imaginary
      // parts kLanes further on.
      std::vector<double> block(static_cast<std::size_t>(n) * kLaneStride);
      std::vector<double> preplaced(block.size());
      std::vector<double> want(block.size());
      for (int l = 0; l < kLanes; ++l) {
        std::vector<Complex> line = random_line(n, rng);
        for (std::int32_t k = 0; k < n; ++k) {
          const auto at = static_cast<std::size_t>(k) * kLaneStride + static_cast<std::size_t>(l);
          // Mirroring bits twice restores the index, so writing value k to order[k] gives the same
          // arrangement as reading from order[k]. For n = 8, value 1 goes to place 4.
          const auto r = static_cast<std::size_t>(order[k]) * kLaneStride +
                         static_cast<std::size_t>(l);
          block[at] = line[static_cast<std::size_t>(k)].re;
          block[at + kLanes] = line[static_cast<std::size_t>(k)].im;
          preplaced[r] = block[at];
          preplaced[r + kLanes] = block[at + kLanes];
        }
        // Overwrites the line, so both input blocks must be filled before this call.
        fft(direction, plan, line.data());
        for (std::int32_t k = 0; k < n; ++k) {
          const auto at = static_cast<std::size_t>(k) * kLaneStride + static_cast<std::size_t>(l);
          want[at] = line[static_cast<std::size_t>(k)].re;
          want[at + kLanes] = line[static_cast<std::size_t>(k)].im;
        }
      }
      const std::size_t bytes = block.size() * sizeof(double);
      slice::blurvol::fft_lanes(direction, plan, block.data());
      // Comparing bytes is stricter than comparing doubles: even a zero of the other sign fails.
      EXPECT_EQ(std::memcmp(block.data(), want.data(), bytes), 0) << "fft_lanes";
      for (LaneIsa isa : {LaneIsa::Baseline, LaneIsa::Avx2, LaneIsa::Avx512}) {
        // Running instructions the processor lacks would end the whole test program, so such a
        // variant is skipped.
        if (!slice::blurvol::lane_isa_supported(isa)) continue;
        // The stages work in place, so each variant needs a fresh copy of the reordered input.
        std::vector<double> staged = preplaced;
        slice::blurvol::fft_lanes_stages_with(isa, direction, plan, staged.data());
        EXPECT_EQ(std::memcmp(staged.data(), want.data(), bytes), 0) << "variant " << static_cast<int>(isa);
      }
    }
  }
}

}  // namespace
