// The sample mask of a depth, undoing horizontal differencing, and signed
// 8-bit samples into their cells.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <cstring>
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

// The same for 32-bit samples (floats among them: the differences are taken
// of their bit patterns as integers), modulo 2^32, in the machine's order.
inline void undo_differencing32(std::uint8_t* row, std::uint32_t width) {
  std::uint32_t sum = 0;
  for (std::uint32_t k = 0; k < width; ++k) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * static_cast<std::size_t>(k), 4);
    sum += v;
    std::memcpy(row + 4 * static_cast<std::size_t>(k), &sum, 4);
  }
}

// The floating-point predictor (3) of 32-bit samples: a coded row of `width`
// samples holds the samples' most significant bytes first, then the next
// ones, and so on (four planes of `width` bytes, whatever the file's byte
// order), stored as the differences of each byte to the one before it across
// the whole row. Undone in place, then the first `count` samples put
// together into `cells` in the machine's order.
inline void undo_float_predictor(std::uint8_t* coded, std::uint32_t width, std::uint8_t* cells, std::uint32_t count) {
  const std::size_t plane = width;
  for (std::size_t i = 1; i < 4 * plane; ++i) coded[i] = static_cast<std::uint8_t>(coded[i] + coded[i - 1]);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint32_t v = (std::uint32_t{coded[k]} << 24) | (std::uint32_t{coded[plane + k]} << 16) |
                            (std::uint32_t{coded[2 * plane + k]} << 8) | coded[3 * plane + k];
    std::memcpy(cells + 4 * static_cast<std::size_t>(k), &v, 4);
  }
}

// Signed 8-bit samples, read as bytes, into their 16-bit two's complement
// cells: 0xFF is -1, 0xFFFF.
inline void sign_extend_8(std::uint16_t* row, std::uint32_t width) {
  for (std::uint32_t k = 0; k < width; ++k) {
    row[k] = static_cast<std::uint16_t>(static_cast<std::int16_t>(static_cast<std::int8_t>(row[k] & 0xFF)));
  }
}

}  // namespace slice::detail
