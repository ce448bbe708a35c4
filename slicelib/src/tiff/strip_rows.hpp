// Turning one strip's decoded bytes into its rows of samples.
//
// A row takes ceil(width * bits / 8) decoded bytes; samples are read most
// significant bit first, and the unused low bits of a row's last byte are
// dropped, so every row starts on a new byte. 16- and 32-bit samples are put
// together in the file's byte order: decoded straight into the row (a strip
// whose rows lie back to back in one go), then swapped when the file's order
// is not the machine's. Other depths pass through a bounded scratch piece: a
// header may claim a row of gigabytes that the file cannot back, and the read
// then ends at the same byte without a buffer of the claimed size. Signed
// 8-bit samples are widened to their 16-bit cells last, once the differences
// (taken modulo 2^8 like any 8-bit sample's) are undone.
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
  // Row y at out + y * stride samples of cell_bytes each: 16-bit cells for
  // integers, 4 bytes for 32-bit floats.
  std::uint8_t* out = nullptr;
  std::size_t stride = 0;
  std::size_t cell_bytes = 2;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rows_per_strip = 0;
  unsigned bits = 0;
  bool swap = false;  // 16- or 32-bit samples stored in the other byte order
  bool differencing = false;
  bool sign_extend = false;  // signed 8-bit samples
  std::uint64_t row_bytes = 0;

  std::uint32_t first_row(std::uint32_t strip) const { return strip * rows_per_strip; }
  std::uint32_t rows(std::uint32_t strip) const { return std::min(rows_per_strip, height - first_row(strip)); }
  std::uint64_t strip_bytes(std::uint32_t strip) const { return row_bytes * rows(strip); }
  std::uint8_t* row_start(std::uint32_t y) const { return out + static_cast<std::size_t>(y) * stride * cell_bytes; }
  // Row y of 16-bit cells.
  std::uint16_t* row(std::uint32_t y) const { return reinterpret_cast<std::uint16_t*>(row_start(y)); }
  // Samples of whole bytes, as many as a cell holds: the decoded bytes of a
  // row are its cells, in the file's byte order.
  bool whole_cells() const { return bits == 8 * cell_bytes; }
  // Such rows back to back: the decoded bytes of a strip are its samples.
  bool packed() const { return whole_cells() && stride == width; }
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
  if (l.whole_cells()) {
    if (l.packed()) {
      if (!d.read(l.row_start(y0), l.strip_bytes(strip))) return {d.fault(), {}};
    } else {
      for (std::uint32_t y = y0; y < y0 + rows; ++y) {
        if (!d.read(l.row_start(y), l.row_bytes)) return {d.fault(), {}};
      }
    }
    if (l.swap) {
      for (std::uint32_t y = y0; y < y0 + rows; ++y) {
        if (l.bits == 16) {
          swap_bytes(l.row(y), l.width);
        } else {
          swap_bytes4(l.row_start(y), l.width);
        }
      }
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
    for (std::uint32_t y = y0; y < y0 + rows; ++y) {
      if (l.bits == 32) {
        undo_differencing32(l.row_start(y), l.width);
      } else {
        undo_differencing(l.row(y), l.width, l.bits);
      }
    }
  }
  if (l.sign_extend) {
    for (std::uint32_t y = y0; y < y0 + rows; ++y) sign_extend_8(l.row(y), l.width);
  }
  return d.finish();
}

}  // namespace slice::detail
