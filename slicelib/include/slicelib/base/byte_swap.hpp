// 16-bit samples stored in the other byte order than this machine's.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace slice {

// Whether samples stored in the given order need their bytes swapped here.
constexpr bool needs_swap(bool big_endian) { return big_endian != (std::endian::native == std::endian::big); }

// Swaps the two bytes of each of n samples in place.
inline void swap_bytes(std::uint16_t* samples, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) samples[k] = static_cast<std::uint16_t>((samples[k] >> 8) | (samples[k] << 8));
}

}  // namespace slice
