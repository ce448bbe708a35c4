#include "block_sums.hpp"

#include <algorithm>
#include <cstring>

namespace shrinkvol {

Grid::Grid(std::int64_t w, std::int64_t h, std::int64_t bx_, std::int64_t by_)
    : width(w), height(h), bx(bx_), by(by_), out_w((w - 1) / bx_ + 1), out_h((h - 1) / by_ + 1),
      last_bx((w - 1) % bx_ + 1), last_by((h - 1) % by_ + 1) {}

BlockSums::BlockSums(const Grid& grid) : g_(grid), sums_(new double[static_cast<std::size_t>(grid.out_w * grid.out_h)]) {}

namespace {

// One input row into one row of block sums: whole blocks, then the last one.
// Each block's run of the row is summed in integers (exact) and added once.
// The common small block widths get loops the compiler can unroll.
template <int kBx, bool kAssign>
void add_row_fixed(const std::uint16_t* row, std::int64_t full_blocks, double* sums) {
  for (std::int64_t j = 0; j < full_blocks; ++j) {
    std::uint32_t s = 0;
    for (int k = 0; k < kBx; ++k) s += row[j * kBx + k];
    if constexpr (kAssign) {
      sums[j] = static_cast<double>(s);
    } else {
      sums[j] += static_cast<double>(s);
    }
  }
}

template <bool kAssign>
void add_row(const std::uint16_t* row, const Grid& g, double* sums) {
  const std::int64_t full = g.out_w - 1;  // every block but the last is Bx wide
  switch (g.bx) {
    case 1: add_row_fixed<1, kAssign>(row, full, sums); break;
    case 2: add_row_fixed<2, kAssign>(row, full, sums); break;
    case 3: add_row_fixed<3, kAssign>(row, full, sums); break;
    case 4: add_row_fixed<4, kAssign>(row, full, sums); break;
    case 8: add_row_fixed<8, kAssign>(row, full, sums); break;
    default:
      for (std::int64_t j = 0; j < full; ++j) {
        const std::uint16_t* p = row + j * g.bx;
        std::uint64_t s = 0;
        for (std::int64_t k = 0; k < g.bx; ++k) s += p[k];
        if constexpr (kAssign) {
          sums[j] = static_cast<double>(s);
        } else {
          sums[j] += static_cast<double>(s);
        }
      }
  }
  const std::uint16_t* p = row + full * g.bx;
  std::uint64_t s = 0;
  for (std::int64_t k = 0; k < g.last_bx; ++k) s += p[k];
  if constexpr (kAssign) {
    sums[full] = static_cast<double>(s);
  } else {
    sums[full] += static_cast<double>(s);
  }
}

// Sample of a mean: means lie in 0..65535, so adding 0.5 and truncating
// rounds halves up.
void round_row(const double* s, std::int64_t n, double voxels, std::uint16_t* out) {
  for (std::int64_t j = 0; j < n; ++j) out[j] = static_cast<std::uint16_t>(static_cast<std::int32_t>(s[j] / voxels + 0.5));
}

}  // namespace

void BlockSums::add(const std::uint16_t* slice, std::size_t stride, bool first_of_slab) {
  std::int64_t block_row = 0, in_block = 0;
  for (std::int64_t y = 0; y < g_.height; ++y) {
    const std::uint16_t* row = slice + static_cast<std::size_t>(y) * stride;
    double* sums = sums_.get() + block_row * g_.out_w;
    // Only a block row's first input row of the slab's first slice assigns.
    if (first_of_slab && in_block == 0) {
      add_row<true>(row, g_, sums);
    } else {
      add_row<false>(row, g_, sums);
    }
    if (++in_block == g_.by) {
      in_block = 0;
      ++block_row;
    }
  }
}

void BlockSums::means(std::int64_t nz, std::uint16_t* out, std::size_t stride) const {
  // Voxels of the four kinds of block: slices times the voxels per slice,
  // each product formed in double.
  const double depth = static_cast<double>(nz);
  const double interior = depth * static_cast<double>(g_.bx * g_.by);
  const double last_col = depth * static_cast<double>(g_.last_bx * g_.by);
  const double last_row = depth * static_cast<double>(g_.bx * g_.last_by);
  const double corner = depth * static_cast<double>(g_.last_bx * g_.last_by);
  for (std::int64_t i = 0; i < g_.out_h; ++i) {
    const bool bottom = i == g_.out_h - 1;
    const double* s = sums_.get() + i * g_.out_w;
    std::uint16_t* o = out + static_cast<std::size_t>(i) * stride;
    // The interior run has one divisor, so the loop vectorises; the last
    // column has its own.
    round_row(s, g_.out_w - 1, bottom ? last_row : interior, o);
    round_row(s + g_.out_w - 1, 1, bottom ? corner : last_col, o + g_.out_w - 1);
  }
}

void add_reference(const Grid& g, const std::uint16_t* slice, std::size_t stride, double* sums) {
  for (std::int64_t y = 0; y < g.height; ++y) {
    for (std::int64_t x = 0; x < g.width; ++x) {
      sums[(y / g.by) * g.out_w + x / g.bx] += slice[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    }
  }
}

}  // namespace shrinkvol
