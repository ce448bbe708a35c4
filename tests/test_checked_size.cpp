// Sizes from claimed extents: at the edge of 64 bits and of one allocation a
// product is refused or saturated, never wrapped.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "slicelib/base/checked_size.hpp"

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLargestBlock = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max());

TEST(CheckedSize, RefusesOrSaturatesAtTheEdge) {
  struct Case {
    std::uint64_t a, b;
    std::optional<std::uint64_t> product;
  };
  const Case cases[] = {
      {0, kMax, 0},
      {65535, 65535, 4294836225u},
      {1u << 31, 1ull << 32, kMax / 2 + 1},
      {1ull << 32, 1ull << 32, std::nullopt},  // wraps to 0 unchecked
      {3, kMax / 3 + 1, std::nullopt},         // wraps to 2 unchecked
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slice::checked_mul(c.a, c.b), c.product) << c.a << " x " << c.b;
    EXPECT_EQ(slice::saturating_mul(c.a, c.b), c.product.value_or(kMax)) << c.a << " x " << c.b;
  }
  EXPECT_EQ(slice::checked_add(kMax - 1, 1), kMax);
  EXPECT_EQ(slice::checked_add(kMax, 1), std::nullopt);
  EXPECT_EQ(slice::saturating_add(kMax, kMax), kMax);
}

TEST(CheckedSize, AllocationBytesStopAtTheLargestBlock) {
  EXPECT_EQ(slice::allocation_bytes(0, 2), std::size_t{0});
  EXPECT_EQ(slice::allocation_bytes(kLargestBlock / 2, 2), std::size_t{kLargestBlock - 1});
  EXPECT_EQ(slice::allocation_bytes(kLargestBlock / 2 + 1, 2), std::nullopt);
  EXPECT_EQ(slice::allocation_bytes(kMax / 2 + 1, 2), std::nullopt);  // wraps to 0 unchecked
}

}  // namespace
