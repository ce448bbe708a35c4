// Turning one strip's decoded bytes into its rows of samples.
//
// A row takes ceil(width * bits / 8) decoded bytes; samples are read most
// significant bit first, and the unused low bits of a row's last byte are
// dropped, so every row starts on a new byte. 16-bit samples are put together
// in the file's byte order: decoded straight into the row (a strip whose rows
// lie back to back in one go), then swapped when the file's order is not the
// machine's. Other depths pass through a bounded scratch piece: a header may
// claim a row of gigabytes that the file cannot back, and the read then ends
// at the same byte without a buffer of the claimed size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tiff/row_unpack.hpp"
#include "slicelib/base/byte_swap.hpp"
#include "tiff/strip_decoders.hpp"

namespace slice::detail {

// Where a slice's rows go and how its samples are stored.
struct SliceLayout {
  std::uint16_t* out = nullptr;  // row y at out + y * stride
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rows_per_strip = 0;
  unsigned bits = 0;
  bool swap = false;  // 16-bit samples stored in the other byte order
  bool differencing = false;
  std::uint64_t row_bytes = 0;

  std::uint32_t first_row(std::uint32_t strip) const { return strip * rows_per_strip; }
  std::uint32_t rows(std::uint32_t strip) const { return std::min(rows_per_strip, height - first_row(strip)); }
  std::uint64_t strip_bytes(std::uint32_t strip) const { return row_bytes * rows(strip); }
  std::uint16_t* row(std::uint32_t y) const { return out + static_cast<std::size_t>(y) * stride; }
  // Rows back to back with 16-bit samples: the decoded bytes are the samples.
  bool packed() const { return bits == 16 && stride == width; }
};

constexpr std::size_t kScratchBytes = 64 * 1024;

// What one thread keeps from strip to strip.
template <class Decoder>
struct StripWorker {
  Decoder decoder;
  std::vector<std::uint8_t> scratch;  // pieces of rows of depths other than 16
  std::vector<std::uint8_t> raw;      // a strip's raw bytes, when they are copied
};

// Decodes the rows of one strip from its raw bytes; the outcome says whether
// it ended in a fault or with a warning. Rows before a fault may be written.
template <class Decoder>
StripOutcome decode_strip_rows(StripWorker<Decoder>& worker, const RawStrip& raw, const SliceLayout& l,
                               std::uint32_t strip) {
  StripDecoding<Decoder> d(worker.decoder, raw);
  const std::uint32_t y0 = l.first_row(strip), rows = l.rows(strip);
  if (l.bits == 16) {
    if (l.packed()) {
      if (!d.read(reinterpret_cast<std::uint8_t*>(l.row(y0)), l.strip_bytes(strip))) return {d.fault(), {}};
    } else {
      for (std::uint32_t y = y0; y < y0 + rows; ++y) {
        if (!d.read(reinterpret_cast<std::uint8_t*>(l.row(y)), l.row_bytes)) return {d.fault(), {}};
      }
    }
    if (l.swap) {
      for (std::uint32_t y = y0; y < y0 + rows; ++y) swap_bytes(l.row(y), l.width);
    }
  } else {
    std::vector<std::uint8_t>& scratch = worker.scratch;
    if (scratch.empty()) scratch.resize(static_cast<std::size_t>(std::min<std::uint64_t>(l.row_bytes, kScratchBytes)));
    const std::uint16_t mask = sample_mask(l.bits);
    for (std::uint32_t y = y0; y < y0 + rows; ++y) {
      std::uint16_t* row = l.row(y);
      std::uint64_t left = l.row_bytes;
      const std::uint8_t* p = scratch.data();
      const std::uint8_t* end = p;
      auto next_piece = [&] {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
        if (!d.read(scratch.data(), n)) return false;
        left -= n;
        p = scratch.data();
        end = p + n;
        return true;
      };
      if (l.bits == 8) {
        for (std::uint32_t k = 0; k < l.width;) {
          if (!next_piece()) return {d.fault(), {}};
          for (; p != end; ++p) row[k++] = *p;
        }
        continue;
      }
      std::uint32_t acc = 0;
      unsigned have = 0;
      for (std::uint32_t k = 0; k < l.width; ++k) {
        while (have < l.bits) {
          if (p == end && !next_piece()) return {d.fault(), {}};
          acc = (acc << 8) | *p++;
          have += 8;
        }
        have -= l.bits;
        row[k] = static_cast<std::uint16_t>((acc >> have) & mask);
      }
    }
  }
  if (l.differencing) {
    for (std::uint32_t y = y0; y < y0 + rows; ++y) undo_differencing(l.row(y), l.width, l.bits);
  }
  return d.finish();
}

}  // namespace slice::detail
