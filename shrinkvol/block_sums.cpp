#include "block_sums.hpp"

#include <algorithm>
#include <cstring>

namespace shrinkvol {

Grid::Grid(std::int64_t w, std::int64_t h, std::int64_t bx_, std::int64_t by_)
    : width(w), height(h), bx(bx_), by(by_), out_w((w - 1) / bx_ + 1), out_h((h - 1) / by_ + 1),
      last_bx((w - 1) % bx_ + 1), last_by((h - 1) % by_ + 1) {}

BlockSums::BlockSums(const Grid& grid)
    : g_(grid), sums_(new std::uint64_t[static_cast<std::size_t>(grid.out_w * grid.out_h)]) {}

void BlockSums::clear() {
  std::memset(sums_.get(), 0, static_cast<std::size_t>(g_.out_w * g_.out_h) * sizeof(std::uint64_t));
}

namespace {

// One input row into one row of block sums: whole blocks, then the last one.
// The common small block widths get loops the compiler can unroll.
template <int kBx>
void add_row_fixed(const std::uint16_t* row, std::int64_t full_blocks, std::uint64_t* sums) {
  for (std::int64_t j = 0; j < full_blocks; ++j) {
    std::uint32_t s = 0;
    for (int k = 0; k < kBx; ++k) s += row[j * kBx + k];
    sums[j] += s;
  }
}

void add_row(const std::uint16_t* row, const Grid& g, std::uint64_t* sums) {
  const std::int64_t full = g.out_w - 1;  // every block but the last is Bx wide
  switch (g.bx) {
    case 1: add_row_fixed<1>(row, full, sums); break;
    case 2: add_row_fixed<2>(row, full, sums); break;
    case 3: add_row_fixed<3>(row, full, sums); break;
    case 4: add_row_fixed<4>(row, full, sums); break;
    case 8: add_row_fixed<8>(row, full, sums); break;
    default:
      for (std::int64_t j = 0; j < full; ++j) {
        const std::uint16_t* p = row + j * g.bx;
        std::uint64_t s = 0;
        for (std::int64_t k = 0; k < g.bx; ++k) s += p[k];
        sums[j] += s;
      }
  }
  const std::uint16_t* p = row + full * g.bx;
  std::uint64_t s = 0;
  for (std::int64_t k = 0; k < g.last_bx; ++k) s += p[k];
  sums[full] += s;
}

}  // namespace

void BlockSums::add(const std::uint16_t* slice, std::size_t stride) {
  std::int64_t block_row = 0, in_block = 0;
  for (std::int64_t y = 0; y < g_.height; ++y) {
    add_row(slice + static_cast<std::size_t>(y) * stride, g_, sums_.get() + block_row * g_.out_w);
    if (++in_block == g_.by) {
      in_block = 0;
      ++block_row;
    }
  }
}

void BlockSums::means(std::int64_t nz, std::uint16_t* out, std::size_t stride) const {
  // Voxels per slice of the four kinds of block, formed once in double.
  const double interior = static_cast<double>(g_.bx * g_.by);
  const double last_col = static_cast<double>(g_.last_bx * g_.by);
  const double last_row = static_cast<double>(g_.bx * g_.last_by);
  const double corner = static_cast<double>(g_.last_bx * g_.last_by);
  const double depth = static_cast<double>(nz);
  for (std::int64_t i = 0; i < g_.out_h; ++i) {
    const bool bottom = i == g_.out_h - 1;
    const double inner = depth * (bottom ? last_row : interior);
    const double edge = depth * (bottom ? corner : last_col);
    const std::uint64_t* s = sums_.get() + i * g_.out_w;
    std::uint16_t* o = out + static_cast<std::size_t>(i) * stride;
    for (std::int64_t j = 0; j < g_.out_w; ++j) {
      const double mean = static_cast<double>(s[j]) / (j == g_.out_w - 1 ? edge : inner);
      // Means lie in 0..65535; adding 0.5 and truncating rounds halves up.
      o[j] = static_cast<std::uint16_t>(mean + 0.5);
    }
  }
}

void add_reference(const Grid& g, const std::uint16_t* slice, std::size_t stride, std::uint64_t* sums) {
  for (std::int64_t y = 0; y < g.height; ++y) {
    for (std::int64_t x = 0; x < g.width; ++x) {
      sums[(y / g.by) * g.out_w + x / g.bx] += slice[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    }
  }
}

}  // namespace shrinkvol
