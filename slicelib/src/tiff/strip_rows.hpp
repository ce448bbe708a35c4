// Turning one segment's decoded bytes (a strip's or a tile's) into its rows
// of samples.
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
#include <new>
#include <vector>

#include "tiff/row_unpack.hpp"
#include "slicelib/base/byte_swap.hpp"
#include "tiff/strip_decoders.hpp"

namespace slice::detail {

// Where a slice's rows go, how its samples are stored, and how its data are
// cut into segments: strips (full-width bands of rows) or tiles (rectangles
// in rows of tiles, left to right, top to bottom). A segment's decoded bytes
// are its coded rows, each of seg_width samples starting on a new byte. A
// strip codes only the rows the image has; a tile always codes its whole
// rectangle, and what lies past the image's right or bottom edge is decoded
// and dropped.
struct SliceLayout {
  // Row y at out + y * stride samples of cell_bytes each: 16-bit cells for
  // integers, 4 bytes for 32-bit floats.
  std::uint8_t* out = nullptr;
  std::size_t stride = 0;
  std::size_t cell_bytes = 2;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seg_width = 0;  // samples per coded row: the width, or TileWidth
  std::uint32_t seg_rows = 0;   // rows per segment: RowsPerStrip, or TileLength
  std::uint64_t across = 1;     // segments side by side
  bool tiles = false;
  unsigned bits = 0;
  bool swap = false;  // 16- or 32-bit samples stored in the other byte order
  bool differencing = false;
  bool float_predictor = false;  // Predictor 3, of 32-bit floats
  bool sign_extend = false;  // signed 8-bit samples
  std::uint64_t row_bytes = 0;  // bytes of one coded row

  std::uint32_t first_row(std::uint64_t s) const { return static_cast<std::uint32_t>(s / across * seg_rows); }
  std::uint32_t first_col(std::uint64_t s) const { return static_cast<std::uint32_t>(s % across * seg_width); }
  // Rows and columns of the image that a segment covers.
  std::uint32_t rows(std::uint64_t s) const { return std::min(seg_rows, height - first_row(s)); }
  std::uint32_t cols(std::uint64_t s) const { return std::min(seg_width, width - first_col(s)); }
  std::uint32_t coded_rows(std::uint64_t s) const { return tiles ? seg_rows : rows(s); }
  std::uint64_t strip_bytes(std::uint64_t s) const { return row_bytes * coded_rows(s); }
  std::uint8_t* row_start(std::uint32_t y) const { return out + static_cast<std::size_t>(y) * stride * cell_bytes; }
  // Row y of 16-bit cells.
  std::uint16_t* row(std::uint32_t y) const { return reinterpret_cast<std::uint16_t*>(row_start(y)); }
  // Samples of whole bytes, as many as a cell holds: the decoded bytes of a
  // row are its cells, in the file's byte order.
  bool whole_cells() const { return bits == 8 * cell_bytes; }
  // Strips of such rows back to back: the decoded bytes of a strip are its
  // samples.
  bool packed() const { return whole_cells() && stride == width && !tiles; }
};

constexpr std::size_t kScratchBytes = 64 * 1024;

// What one thread keeps from strip to strip.
template <class Decoder>
struct StripWorker {
  Decoder decoder;
  std::vector<std::uint8_t> scratch;  // pieces of rows of depths other than 16
  std::vector<std::uint8_t> raw;      // a strip's raw bytes, when they are copied
  std::vector<std::uint8_t> coded;    // one whole coded row (the floating-point predictor)
};

// Decodes the rows of one segment from its raw bytes; the outcome says
// whether it ended in a fault or with a warning. Rows before a fault may be
// written.
template <class Decoder>
StripOutcome decode_strip_rows(StripWorker<Decoder>& worker, const RawStrip& raw, const SliceLayout& l,
                               std::uint64_t strip) {
  StripDecoding<Decoder> d(worker.decoder, raw, l.strip_bytes(strip));
  const std::uint32_t y0 = l.first_row(strip), rows = l.rows(strip);
  const std::uint32_t x0 = l.first_col(strip), cols = l.cols(strip);
  std::vector<std::uint8_t>& scratch = worker.scratch;
  if (scratch.empty()) scratch.resize(static_cast<std::size_t>(std::min<std::uint64_t>(l.row_bytes, kScratchBytes)));
  // Decoded bytes that no sample takes: the columns and rows of a tile past
  // the image's edges.
  auto drop = [&](std::uint64_t n) {
    while (n > 0) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
      if (!d.read(scratch.data(), piece)) return false;
      n -= piece;
    }
    return true;
  };
  // Where the segment's columns start in row y.
  auto cells = [&](std::uint32_t y) { return l.row_start(y) + static_cast<std::size_t>(x0) * l.cell_bytes; };
  if (l.float_predictor) {
    // Each coded row is undone whole (its planes span all its samples, those
    // past a tile's right edge too), so it takes a row's bytes at once; the
    // cells of the slice hold as many.
    std::vector<std::uint8_t>& coded = worker.coded;
    try {
      coded.resize(static_cast<std::size_t>(l.row_bytes));
    } catch (const std::bad_alloc&) {
      return {FaultKind::NoMemoryForCell, {}};
    }
    for (std::uint32_t y = y0; y < y0 + rows; ++y) {
      if (!d.read(coded.data(), coded.size())) return {d.fault(), {}};
      undo_float_predictor(coded.data(), l.seg_width, cells(y), cols);
    }
    if (!drop(l.row_bytes * (l.coded_rows(strip) - rows))) return {d.fault(), {}};
    return d.finish();
  }
  if (l.whole_cells()) {
    const std::uint64_t kept = static_cast<std::uint64_t>(cols) * l.cell_bytes;
    if (l.packed()) {
      if (!d.read(l.row_start(y0), l.strip_bytes(strip))) return {d.fault(), {}};
    } else {
      for (std::uint32_t y = y0; y < y0 + rows; ++y) {
        if (!d.read(cells(y), kept) || !drop(l.row_bytes - kept)) return {d.fault(), {}};
      }
    }
    if (l.swap) {
      for (std::uint32_t y = y0; y < y0 + rows; ++y) {
        if (l.bits == 16) {
          swap_bytes(l.row(y) + x0, cols);
        } else {
          swap_bytes4(cells(y), cols);
        }
      }
    }
  } else {
    const std::uint16_t mask = sample_mask(l.bits);
    for (std::uint32_t y = y0; y < y0 + rows; ++y) {
      std::uint16_t* row = l.row(y) + x0;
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
        for (std::uint32_t k = 0; k < cols;) {
          if (!next_piece()) return {d.fault(), {}};
          const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - p, cols - k));
          for (const std::uint8_t* stop = p + take; p != stop; ++p) row[k++] = *p;
        }
      } else {
        std::uint32_t acc = 0;
        unsigned have = 0;
        for (std::uint32_t k = 0; k < cols; ++k) {
          while (have < l.bits) {
            if (p == end && !next_piece()) return {d.fault(), {}};
            acc = (acc << 8) | *p++;
            have += 8;
          }
          have -= l.bits;
          row[k] = static_cast<std::uint16_t>((acc >> have) & mask);
        }
      }
      if (!drop(left)) return {d.fault(), {}};
    }
  }
  if (!drop(l.row_bytes * (l.coded_rows(strip) - rows))) return {d.fault(), {}};
  if (l.differencing) {
    for (std::uint32_t y = y0; y < y0 + rows; ++y) {
      if (l.bits == 32) {
        undo_differencing32(cells(y), cols);
      } else {
        undo_differencing(l.row(y) + x0, cols, l.bits);
      }
    }
  }
  if (l.sign_extend) {
    for (std::uint32_t y = y0; y < y0 + rows; ++y) sign_extend_8(l.row(y) + x0, cols);
  }
  return d.finish();
}

}  // namespace slice::detail
