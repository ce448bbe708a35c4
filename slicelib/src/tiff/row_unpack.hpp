// The sample mask of a depth, and undoing horizontal differencing.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "slicelib/base/byte_swap.hpp"

namespace slice::detail {

inline std::uint16_t sample_mask(unsigned bits) { return static_cast<std::uint16_t>(0xFFFFu >> (16 - bits)); }

// Horizontal differencing: each sample was stored as its difference to the
// left neighbour, modulo 2^bits. This is the loop as the format states it,
// one dependent add per sample; `undo_differencing` must equal it.
inline void undo_differencing_stepwise(std::uint16_t* row, std::uint32_t width, unsigned bits) {
  const std::uint16_t mask = sample_mask(bits);
  for (std::uint32_t k = 1; k < width; ++k) row[k] = static_cast<std::uint16_t>((row[k - 1] + row[k]) & mask);
}

// The same running sum, computed modulo 2^16 and cut to the depth at the end:
// 2^bits divides 2^16, so the low bits are those of the stepwise sums (the
// stored samples are below 2^bits already). Modulo 2^16 it is a plain prefix
// sum of 16-bit lanes, which SSE2 forms eight samples at a time with three
// shifted adds and the carry of the previous eight.
inline void undo_differencing(std::uint16_t* row, std::uint32_t width, unsigned bits) {
#if defined(__SSE2__)
  std::uint32_t k = 0;
  __m128i carry = _mm_setzero_si128();
  for (; k + 8 <= width; k += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi16(x, carry);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + k), x);
    const __m128i last = _mm_shufflehi_epi16(x, 0xFF);  // lane 7 into lanes 4-7
    carry = _mm_unpackhi_epi64(last, last);
  }
  std::uint16_t sum = k == 0 ? 0 : row[k - 1];
  for (; k < width; ++k) {
    sum = static_cast<std::uint16_t>(sum + row[k]);
    row[k] = sum;
  }
  if (bits < 16) {
    const std::uint16_t mask = sample_mask(bits);
    for (k = 0; k < width; ++k) row[k] = static_cast<std::uint16_t>(row[k] & mask);
  }
#else
  undo_differencing_stepwise(row, width, bits);
#endif
}

}  // namespace slice::detail
