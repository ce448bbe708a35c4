// Samples stored in the other byte order than this machine's.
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

// Reverses the four bytes of each of n samples in place.
inline void swap_bytes4(std::uint8_t* samples, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    std::uint8_t* p = samples + 4 * k;
    const std::uint8_t b0 = p[0], b1 = p[1];
    p[0] = p[3];
    p[1] = p[2];
    p[2] = b1;
    p[3] = b0;
  }
}

}  // namespace slice
