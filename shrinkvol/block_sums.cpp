#include "block_sums.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "slicelib/base/cpu_copies.hpp"

namespace slice::shrinkvol {

Grid::Grid(std::int64_t w, std::int64_t h, std::int64_t bx_, std::int64_t by_)
    : width(w), height(h), bx(bx_), by(by_), out_w((w - 1) / bx_ + 1), out_h((h - 1) / by_ + 1),
      last_bx((w - 1) % bx_ + 1), last_by((h - 1) % by_ + 1) {}

BlockSums::BlockSums(const Grid& grid, slice::SampleFormat format, double* storage)
    : g_(grid), format_(format),
      own_sums_(storage == nullptr ? new double[static_cast<std::size_t>(grid.out_w * grid.out_h)] : nullptr),
      sums_(storage == nullptr ? own_sums_.get() : storage) {
  if (format == slice::SampleFormat::Float) {
    float_columns_.reset(new double[static_cast<std::size_t>(grid.width)]);
  } else {
    columns_.reset(new std::uint32_t[static_cast<std::size_t>(grid.width)]);
  }
}

namespace {

// The per-sample loops, built for AVX2 as well where the machine has it;
// integer arithmetic and exact corrections give the same result on every
// path.
#define SHRINKVOL_CLONES SLICE_CPU_COPIES("avx2", "default")

// Column sums below 2^30 let a pair of them be added in 32-bit signed
// integers, whose conversion to double vectorises.
constexpr std::int64_t kRowsForSmallColumns = 16384;

template <bool kAssign>
SHRINKVOL_CLONES void fold_singles(const std::uint32_t* col, std::int64_t n, double* sums) {
  for (std::int64_t j = 0; j < n; ++j) {
    const double v = static_cast<double>(static_cast<std::int32_t>(col[j]));
    sums[j] = kAssign ? v : sums[j] + v;
  }
}

template <bool kAssign>
SHRINKVOL_CLONES void fold_pairs(const std::uint32_t* col, std::int64_t n, double* sums) {
  for (std::int64_t j = 0; j < n; ++j) {
    const double v = static_cast<double>(static_cast<std::int32_t>(col[2 * j] + col[2 * j + 1]));
    sums[j] = kAssign ? v : sums[j] + v;
  }
}

// A column sum holds at most this many rows of 16-bit samples in 32 bits.
constexpr std::int64_t kRowsPerColumnSum = 65536;

// Block sums of one block row from its column sums: each block's run of
// columns is added in integers (exact) and goes into the double sum once.
template <bool kAssign>
void fold_columns(const std::uint32_t* col, const Grid& g, std::int64_t rows, double* sums) {
  auto put = [&](std::int64_t j, std::uint64_t s) {
    if constexpr (kAssign) {
      sums[j] = static_cast<double>(s);
    } else {
      sums[j] += static_cast<double>(s);
    }
  };
  const std::int64_t full = g.out_w - 1;  // every block but the last is Bx wide
  const bool small = rows <= kRowsForSmallColumns;
  if (small && g.bx == 1) {
    fold_singles<kAssign>(col, full, sums);
  } else if (small && g.bx == 2) {
    fold_pairs<kAssign>(col, full, sums);
  } else if (g.bx == 1) {
    for (std::int64_t j = 0; j < full; ++j) put(j, col[j]);
  } else if (g.bx == 2) {
    for (std::int64_t j = 0; j < full; ++j) put(j, std::uint64_t{col[2 * j]} + col[2 * j + 1]);
  } else {
    for (std::int64_t j = 0; j < full; ++j) {
      const std::uint32_t* p = col + j * g.bx;
      std::uint64_t s = 0;
      for (std::int64_t k = 0; k < g.bx; ++k) s += p[k];
      put(j, s);
    }
  }
  const std::uint32_t* p = col + full * g.bx;
  std::uint64_t s = 0;
  for (std::int64_t k = 0; k < g.last_bx; ++k) s += p[k];
  put(full, s);
}

// Cells as unsigned values: signed ones with the top bit flipped (s + 32768).
template <bool kSigned>
SHRINKVOL_CLONES void widen_row(const std::uint16_t* row, std::size_t w, std::uint32_t* col) {
  for (std::size_t x = 0; x < w; ++x) col[x] = kSigned ? row[x] ^ 0x8000u : row[x];
}

template <bool kSigned>
SHRINKVOL_CLONES void add_row(const std::uint16_t* row, std::size_t w, std::uint32_t* col) {
  for (std::size_t x = 0; x < w; ++x) col[x] += kSigned ? row[x] ^ 0x8000u : row[x];
}

// Block sums of the full blocks (all but the last) of a block row of two
// input rows, one or two columns wide, straight from the rows: integer sums,
// exact in any order, each into its double once, as the folds of the column
// sums do.
template <bool kSigned, bool kAssign>
SHRINKVOL_CLONES void fold_two_rows_singles(const std::uint16_t* r0, const std::uint16_t* r1, std::int64_t n,
                                            double* sums) {
  constexpr std::uint32_t flip = kSigned ? 0x8000u : 0u;
  for (std::int64_t j = 0; j < n; ++j) {
    const double v = static_cast<double>(static_cast<std::int32_t>((r0[j] ^ flip) + (r1[j] ^ flip)));
    sums[j] = kAssign ? v : sums[j] + v;
  }
}

template <bool kSigned, bool kAssign>
SHRINKVOL_CLONES void fold_two_rows_pairs(const std::uint16_t* r0, const std::uint16_t* r1, std::int64_t n,
                                          double* sums) {
  constexpr std::uint32_t flip = kSigned ? 0x8000u : 0u;
  for (std::int64_t j = 0; j < n; ++j) {
    const std::uint32_t s = (r0[2 * j] ^ flip) + (r0[2 * j + 1] ^ flip) + (r1[2 * j] ^ flip) + (r1[2 * j + 1] ^ flip);
    const double v = static_cast<double>(static_cast<std::int32_t>(s));
    sums[j] = kAssign ? v : sums[j] + v;
  }
}

SHRINKVOL_CLONES void widen_float_row(const float* row, std::size_t w, double* col) {
  for (std::size_t x = 0; x < w; ++x) col[x] = row[x];
}

SHRINKVOL_CLONES void add_float_row(const float* row, std::size_t w, double* col) {
  for (std::size_t x = 0; x < w; ++x) col[x] += row[x];
}

// A block of floats sums its columns in order, starting from 0 (so a block
// of negative zeros sums to +0); the loops for blocks one and two columns wide
// add the same terms in the same order, with no inner loop to keep them from
// vectorising.
template <bool kAssign>
SHRINKVOL_CLONES void fold_float_singles(const double* col, std::int64_t n, double* sums) {
  for (std::int64_t j = 0; j < n; ++j) {
    const double s = 0.0 + col[j];
    sums[j] = kAssign ? s : sums[j] + s;
  }
}

template <bool kAssign>
SHRINKVOL_CLONES void fold_float_pairs(const double* col, std::int64_t n, double* sums) {
  for (std::int64_t j = 0; j < n; ++j) {
    const double s = 0.0 + col[2 * j] + col[2 * j + 1];
    sums[j] = kAssign ? s : sums[j] + s;
  }
}

template <bool kAssign>
void fold_float_blocks(const double* col, const Grid& g, double* sums, bool tail_only) {
  const std::int64_t full = g.out_w - 1;  // every block but the last is Bx wide
  std::int64_t j = 0;
  if (tail_only) {
    j = full;
  } else if (g.bx == 1) {
    fold_float_singles<kAssign>(col, full, sums);
    j = full;
  } else if (g.bx == 2) {
    fold_float_pairs<kAssign>(col, full, sums);
    j = full;
  }
  for (; j < g.out_w; ++j) {
    const double* p = col + j * g.bx;
    const std::int64_t n = j == full ? g.last_bx : g.bx;
    double s = 0;
    for (std::int64_t k = 0; k < n; ++k) s += p[k];
    sums[j] = kAssign ? s : sums[j] + s;
  }
}

// Block sums of the full blocks (all but the last) of a block row of two
// input rows, one or two columns wide, straight from the rows: the same
// terms added in the same order as the column sums and their folds.
template <bool kAssign>
SHRINKVOL_CLONES void fold_float_two_rows_singles(const float* r0, const float* r1, std::int64_t n, double* sums) {
  for (std::int64_t j = 0; j < n; ++j) {
    const double s = 0.0 + (static_cast<double>(r0[j]) + static_cast<double>(r1[j]));
    sums[j] = kAssign ? s : sums[j] + s;
  }
}

template <bool kAssign>
SHRINKVOL_CLONES void fold_float_two_rows_pairs(const float* r0, const float* r1, std::int64_t n, double* sums) {
  for (std::int64_t j = 0; j < n; ++j) {
    const double left = static_cast<double>(r0[2 * j]) + static_cast<double>(r1[2 * j]);
    const double right = static_cast<double>(r0[2 * j + 1]) + static_cast<double>(r1[2 * j + 1]);
    const double s = 0.0 + left + right;
    sums[j] = kAssign ? s : sums[j] + s;
  }
}

// Block sums of one block row of floats from its column sums.
void fold_float_columns(const double* col, const Grid& g, bool assign, double* sums, bool tail_only = false) {
  if (assign) {
    fold_float_blocks<true>(col, g, sums, tail_only);
  } else {
    fold_float_blocks<false>(col, g, sums, tail_only);
  }
}

// Means of a run of blocks of one size: a division each, or, where the
// voxel count is a power of two, a multiplication by its reciprocal, which
// is exact and so rounds the same real number to the same double.
SHRINKVOL_CLONES void float_means(const double* s, std::int64_t n, double voxels, float* out) {
  int exponent = 0;
  if (std::frexp(voxels, &exponent) == 0.5) {
    const double inverse = 1.0 / voxels;
    for (std::int64_t j = 0; j < n; ++j) out[j] = static_cast<float>(s[j] * inverse);
  } else {
    for (std::int64_t j = 0; j < n; ++j) out[j] = static_cast<float>(s[j] / voxels);
  }
}

}  // namespace

std::uint16_t round_mean(double sum, double voxels) {
  // Means lie in 0..65535, so adding 0.5 and truncating rounds halves up.
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(sum / voxels + 0.5));
}

namespace {

// Below this many voxels a block's mean sum / voxels lies at least
// 1 / (2 voxels) away from every rounding tie it does not sit on exactly,
// far more than the rounding error of the division, so the rounded mean is
// floor((2 sum + voxels) / (2 voxels)). That is computed here with a
// multiplication by the reciprocal and one exact correction step, which
// vectorises where a division per block would not.
constexpr double kExactVoxelLimit = 67108864.0;  // 2^26

// A power-of-two voxel count below the limit makes sum / voxels + 0.5 exact
// (a scaled integer with few fraction bits), so truncating it is the
// rounded mean itself, with no correction.
SHRINKVOL_CLONES void round_row_power_of_two(const double* s, std::int64_t n, double voxels, std::uint16_t* out) {
  const double inv = 1.0 / voxels;
  for (std::int64_t j = 0; j < n; ++j) out[j] = static_cast<std::uint16_t>(static_cast<std::int32_t>(s[j] * inv + 0.5));
}

SHRINKVOL_CLONES void round_row_fast(const double* s, std::int64_t n, double voxels, std::uint16_t* out) {
  const double inv = 1.0 / voxels;
  const double two_v = 2.0 * voxels;
  for (std::int64_t j = 0; j < n; ++j) {
    double r = static_cast<double>(static_cast<std::int32_t>(s[j] * inv + 0.5));
    // Exact: every term is an integer below 2^53.
    const double e = 2.0 * s[j] + voxels - two_v * r;
    r += (e >= two_v ? 1.0 : 0.0) - (e < 0.0 ? 1.0 : 0.0);
    out[j] = static_cast<std::uint16_t>(static_cast<std::int32_t>(r));
  }
}

}  // namespace

void round_means(const double* s, std::int64_t n, double voxels, std::uint16_t* out) {
  int exponent = 0;
  if (voxels < kExactVoxelLimit && std::frexp(voxels, &exponent) == 0.5) {
    round_row_power_of_two(s, n, voxels, out);
  } else if (voxels < kExactVoxelLimit) {
    round_row_fast(s, n, voxels, out);
  } else {
    for (std::int64_t j = 0; j < n; ++j) out[j] = round_mean(s[j], voxels);
  }
}


void BlockSums::add(const void* slice, std::size_t stride, bool first_of_slab) {
  switch (format_) {
    case slice::SampleFormat::Unsigned:
      add_cells<false>(static_cast<const std::uint16_t*>(slice), stride, first_of_slab);
      break;
    case slice::SampleFormat::Signed:
      add_cells<true>(static_cast<const std::uint16_t*>(slice), stride, first_of_slab);
      break;
    case slice::SampleFormat::Float: add_floats(static_cast<const float*>(slice), stride, first_of_slab); break;
  }
}

void BlockSums::add_floats(const float* slice, std::size_t stride, bool first_of_slab) {
  const auto w = static_cast<std::size_t>(g_.width);
  double* col = float_columns_.get();
  for (std::int64_t i = 0; i < g_.out_h; ++i) {
    const std::int64_t y0 = i * g_.by, y_end = std::min(g_.height, y0 + g_.by);
    if (y_end - y0 == 2 && (g_.bx == 1 || g_.bx == 2)) {
      // Two rows of narrow blocks, the most common shrink: the full blocks
      // straight from the rows, the last one through its column sums.
      const float* r0 = slice + static_cast<std::size_t>(y0) * stride;
      const float* r1 = r0 + stride;
      const std::int64_t full = g_.out_w - 1;
      double* sums = sums_ + i * g_.out_w;
      if (g_.bx == 1) {
        first_of_slab ? fold_float_two_rows_singles<true>(r0, r1, full, sums)
                      : fold_float_two_rows_singles<false>(r0, r1, full, sums);
      } else {
        first_of_slab ? fold_float_two_rows_pairs<true>(r0, r1, full, sums)
                      : fold_float_two_rows_pairs<false>(r0, r1, full, sums);
      }
      const auto x0 = static_cast<std::size_t>(full * g_.bx);
      widen_float_row(r0 + x0, w - x0, col + x0);
      add_float_row(r1 + x0, w - x0, col + x0);
      fold_float_columns(col, g_, first_of_slab, sums, true);
      continue;
    }
    widen_float_row(slice + static_cast<std::size_t>(y0) * stride, w, col);
    for (std::int64_t y = y0 + 1; y < y_end; ++y) add_float_row(slice + static_cast<std::size_t>(y) * stride, w, col);
    fold_float_columns(col, g_, first_of_slab, sums_ + i * g_.out_w);
  }
}

template <bool kSigned>
void BlockSums::add_cells(const std::uint16_t* slice, std::size_t stride, bool first_of_slab) {
  const auto w = static_cast<std::size_t>(g_.width);
  std::uint32_t* col = columns_.get();
  for (std::int64_t i = 0; i < g_.out_h; ++i) {
    const std::int64_t y_end = std::min(g_.height, (i + 1) * g_.by);
    double* sums = sums_ + i * g_.out_w;
    if (y_end - i * g_.by == 2 && (g_.bx == 1 || g_.bx == 2)) {
      // Two rows of narrow blocks, the most common shrink: the full blocks
      // straight from the rows, the last one on its own.
      const std::uint16_t* r0 = slice + static_cast<std::size_t>(i * g_.by) * stride;
      const std::uint16_t* r1 = r0 + stride;
      const std::int64_t full = g_.out_w - 1;
      if (g_.bx == 1) {
        first_of_slab ? fold_two_rows_singles<kSigned, true>(r0, r1, full, sums)
                      : fold_two_rows_singles<kSigned, false>(r0, r1, full, sums);
      } else {
        first_of_slab ? fold_two_rows_pairs<kSigned, true>(r0, r1, full, sums)
                      : fold_two_rows_pairs<kSigned, false>(r0, r1, full, sums);
      }
      constexpr std::uint32_t flip = kSigned ? 0x8000u : 0u;
      std::uint64_t last = 0;
      for (auto x = static_cast<std::size_t>(full * g_.bx); x < w; ++x) last += (r0[x] ^ flip) + (r1[x] ^ flip);
      sums[full] = first_of_slab ? static_cast<double>(last) : sums[full] + static_cast<double>(last);
      continue;
    }
    bool assign = first_of_slab;
    for (std::int64_t y0 = i * g_.by; y0 < y_end; y0 += kRowsPerColumnSum) {
      const std::int64_t y1 = std::min(y_end, y0 + kRowsPerColumnSum);
      const std::uint16_t* row = slice + static_cast<std::size_t>(y0) * stride;
      widen_row<kSigned>(row, w, col);
      for (std::int64_t y = y0 + 1; y < y1; ++y) add_row<kSigned>(slice + static_cast<std::size_t>(y) * stride, w, col);
      if (assign) {
        fold_columns<true>(col, g_, y1 - y0, sums);
      } else {
        fold_columns<false>(col, g_, y1 - y0, sums);
      }
      assign = false;
    }
  }
}

void BlockSums::means(std::int64_t nz, void* out_cells, std::size_t stride) const {
  // Voxels of the four kinds of block: slices times the voxels per slice,
  // each product formed in double.
  const double depth = static_cast<double>(nz);
  const double interior = depth * static_cast<double>(g_.bx * g_.by);
  const double last_col = depth * static_cast<double>(g_.last_bx * g_.by);
  const double last_row = depth * static_cast<double>(g_.bx * g_.last_by);
  const double corner = depth * static_cast<double>(g_.last_bx * g_.last_by);
  for (std::int64_t i = 0; i < g_.out_h; ++i) {
    const bool bottom = i == g_.out_h - 1;
    const double* s = sums_ + i * g_.out_w;
    const double inner = bottom ? last_row : interior, last = bottom ? corner : last_col;
    if (format_ == slice::SampleFormat::Float) {
      float* o = static_cast<float*>(out_cells) + static_cast<std::size_t>(i) * stride;
      float_means(s, g_.out_w - 1, inner, o);
      o[g_.out_w - 1] = static_cast<float>(s[g_.out_w - 1] / last);
      continue;
    }
    std::uint16_t* o = static_cast<std::uint16_t*>(out_cells) + static_cast<std::size_t>(i) * stride;
    // The interior run has one divisor, so the loop vectorises; the last
    // column has its own.
    round_means(s, g_.out_w - 1, inner, o);
    round_means(s + g_.out_w - 1, 1, last, o + g_.out_w - 1);
    if (format_ == slice::SampleFormat::Signed) {
      for (std::int64_t j = 0; j < g_.out_w; ++j) o[j] ^= 0x8000u;
    }
  }
}

void add_reference(const Grid& g, const std::uint16_t* slice, std::size_t stride, double* sums) {
  for (std::int64_t y = 0; y < g.height; ++y) {
    for (std::int64_t x = 0; x < g.width; ++x) {
      sums[(y / g.by) * g.out_w + x / g.bx] += slice[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    }
  }
}

void add_float_reference(const Grid& g, const float* slice, std::size_t stride, double* sums) {
  auto at = [&](std::int64_t y, std::int64_t x) {
    return slice[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
  };
  for (std::int64_t i = 0; i < g.out_h; ++i) {
    const std::int64_t y0 = i * g.by, y_end = std::min(g.height, y0 + g.by);
    for (std::int64_t j = 0; j < g.out_w; ++j) {
      const std::int64_t x0 = j * g.bx, x_end = std::min(g.width, x0 + g.bx);
      double block = 0;
      for (std::int64_t x = x0; x < x_end; ++x) {
        double column = at(y0, x);
        for (std::int64_t y = y0 + 1; y < y_end; ++y) column += at(y, x);
        block += column;
      }
      sums[i * g.out_w + j] += block;
    }
  }
}

}  // namespace slice::shrinkvol
