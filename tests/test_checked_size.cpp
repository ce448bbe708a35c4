// Sizes from claimed extents: at the edge of 64 bits and of one allocation a
// product is refused or saturated, never wrapped.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "slicelib/base/checked_size.hpp"
#include "slicelib/base/huge_pages.hpp"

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

// A shared block is whole huge pages from the start of one, and only where
// rounding up to them adds at most a quarter of a huge page.
TEST(HugeBlock, SharedOnlyWhereTheRoundingIsSmall) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const struct {
    std::size_t bytes;
    bool shared;
  } cases[] = {{0, false},           {kMiB, false},         {3 * kMiB / 2, true},  {2 * kMiB, true},
               {2 * kMiB + 1, false}, {7 * kMiB / 2, true}, {kLargestBlock, false}, {SIZE_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const slice::HugeBlock block = slice::shared_huge_block(c.bytes);
    EXPECT_EQ(block != nullptr, c.shared);
    if (block) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % slice::kHugePage, 0u);
    }
  }
}

}  // namespace
