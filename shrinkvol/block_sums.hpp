// Block sums of one output slice, accumulated slice by slice.
//
// Sums are doubles, fed with exact integer partial sums of each block's run
// of a row, so a block adds up exactly (below 2^53) before its single
// division; the mean of a block is its sum divided by the voxels it really
// holds: edge blocks on the right, at the bottom and in the last slab are
// smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace shrinkvol {

struct Grid {
  std::int64_t width, height;    // W, H: the stack extents
  std::int64_t bx, by;           // block size in x and y
  std::int64_t out_w, out_h;     // OW, OH
  std::int64_t last_bx, last_by; // size of the last block column and row
  Grid(std::int64_t w, std::int64_t h, std::int64_t bx_, std::int64_t by_);
};

class BlockSums {
 public:
  explicit BlockSums(const Grid& grid);  // throws std::bad_alloc
  // Adds one W x H slice (row y at slice + y * stride); the first slice of a
  // slab replaces the sums instead, which spares clearing them.
  void add(const std::uint16_t* slice, std::size_t stride, bool first_of_slab);
  // Means of a slab of nz slices, rounded half up, into rows of OW samples
  // (row i at out + i * stride); out may alias the slice just added.
  void means(std::int64_t nz, std::uint16_t* out, std::size_t stride) const;
  const double* sums() const { return sums_.get(); }

 private:
  Grid g_;
  std::unique_ptr<double[]> sums_;
  // Column sums of the input rows of one block row, so each input sample
  // costs one widening add and the block sums are formed once per block row.
  std::unique_ptr<std::uint32_t[]> columns_;
};

// The rounded mean of a block, the definition the fast path must match:
// sum / voxels + 0.5, truncated.
std::uint16_t round_mean(double sum, double voxels);
// round_mean of n sums with one divisor, into out.
void round_means(const double* sums, std::int64_t n, double voxels, std::uint16_t* out);

// The plain per-voxel walk with one division per voxel, kept as the oracle of
// the fast path: sum element (y / By, x / Bx) += sample(y, x).
void add_reference(const Grid& grid, const std::uint16_t* slice, std::size_t stride, double* sums);

}  // namespace shrinkvol
