// Turning the decoded bytes of one row into samples. A row takes
// ceil(width * bits / 8) decoded bytes; samples are read most significant bit
// first, and the unused low bits of a row's last byte are dropped, so every
// row starts on a new byte. 16-bit samples are put together in the file's
// byte order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "slicelib/byte_swap.hpp"
#include "slicelib/strip_source.hpp"

namespace slice::detail {

inline std::uint16_t sample_mask(unsigned bits) { return static_cast<std::uint16_t>(0xFFFFu >> (16 - bits)); }

class RowUnpacker {
 public:
  RowUnpacker(std::uint32_t width, unsigned bits, bool big_endian)
      : width_(width), bits_(bits), swap_(needs_swap(big_endian)),
        row_bytes_((static_cast<std::uint64_t>(width) * bits + 7) / 8), mask_(sample_mask(bits)) {
    if (bits_ != 16) scratch_.resize(std::min<std::size_t>(row_bytes_, kChunkBytes));
  }

  void unpack(StripSource& source, std::uint16_t* row) {
    if (bits_ == 16) {
      source.read(reinterpret_cast<std::uint8_t*>(row), row_bytes_);
      if (swap_) swap_bytes(row, width_);
      return;
    }
    // The row's bytes arrive in bounded pieces: a header may claim a row of
    // two gigabytes that the file cannot back, and the strip source then ends
    // the read at the same byte as one whole-row read would, without a
    // buffer of the claimed size being cleared first.
    std::size_t left = row_bytes_;
    const std::uint8_t* p = scratch_.data();
    const std::uint8_t* end = p;
    auto next_piece = [&] {
      const std::size_t n = std::min(left, scratch_.size());
      source.read(scratch_.data(), n);
      left -= n;
      p = scratch_.data();
      end = p + n;
    };
    if (bits_ == 8) {
      for (std::uint32_t k = 0; k < width_;) {
        next_piece();
        for (; p != end; ++p) row[k++] = *p;
      }
      return;
    }
    std::uint32_t acc = 0;
    unsigned have = 0;
    for (std::uint32_t k = 0; k < width_; ++k) {
      while (have < bits_) {
        if (p == end) next_piece();
        acc = (acc << 8) | *p++;
        have += 8;
      }
      have -= bits_;
      row[k] = static_cast<std::uint16_t>((acc >> have) & mask_);
    }
    // Bytes of the row that no sample needs are still taken from the strip.
    if (left != 0) std::abort();
  }

 private:
  std::uint32_t width_;
  unsigned bits_;
  bool swap_;
  std::size_t row_bytes_;
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  std::uint16_t mask_;
  std::vector<std::uint8_t> scratch_;
};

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
