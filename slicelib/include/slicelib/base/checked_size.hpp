// Sizes multiplied from extents that a file or a command line claims. A
// header may claim extents whose bytes do not fit 64 bits; such a size must
// read as "too large" (refused, or the largest number), never wrap into a
// small one that an allocation or a budget would accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace slice {

inline constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint64_t>::max();

// a x b, or none when it does not fit 64 bits.
constexpr std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a + b, or none when it does not fit 64 bits.
constexpr std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The same, kMaxSize when it does not fit: for sizes compared against a
// budget or a file's length, where too large is an answer.
constexpr std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return checked_mul(a, b).value_or(kMaxSize); }
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return checked_add(a, b).value_or(kMaxSize); }

// Bytes of `count` elements of `element_bytes` each when one allocation can
// hold them (at most PTRDIFF_MAX bytes), else none.
constexpr std::optional<std::size_t> allocation_bytes(std::uint64_t count, std::size_t element_bytes) {
  const auto bytes = checked_mul(count, element_bytes);
  if (!bytes || *bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) return std::nullopt;
  return static_cast<std::size_t>(*bytes);
}

}  // namespace slice
