// Block sums of one output slice, accumulated slice by slice.
//
// Sums are doubles, fed with exact integer partial sums of each block's run
// of a row, so a block adds up exactly (below 2^53) before its single
// division; the mean of a block is its sum divided by the voxels it really
// holds: edge blocks on the right, at the bottom and in the last slab are
// smaller.
//
// Signed samples are summed as the unsigned values s + 32768 (their cells
// with the top bit flipped): the mean moves by exactly 32768, an integer, so
// rounding it half up and flipping the bit back gives the signed mean
// rounded half up, through the same exact integer path. Float samples are
// summed in double as they come, and each mean is the nearest float to its
// sum divided by its voxels; a NaN or an infinity carries into its block's
// mean as IEEE arithmetic has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "slicelib/base/sample_format.hpp"

namespace slice::shrinkvol {

struct Grid {
  std::int64_t width, height;    // W, H: the stack extents
  std::int64_t bx, by;           // block size in x and y
  std::int64_t out_w, out_h;     // OW, OH
  std::int64_t last_bx, last_by; // size of the last block column and row
  Grid(std::int64_t w, std::int64_t h, std::int64_t bx_, std::int64_t by_);
};

class BlockSums {
 public:
  // Sums of samples of the kind `format`, in `storage` when given (room for
  // OW x OH doubles that outlives the object), else in a block of its own.
  // Throws std::bad_alloc.
  explicit BlockSums(const Grid& grid, slice::SampleFormat format = slice::SampleFormat::Unsigned,
                     double* storage = nullptr);
  // Adds one W x H slice of the kind's samples (16-bit cells or floats; row y
  // at slice + y * stride samples); the first slice of a slab replaces the
  // sums instead, which spares clearing them.
  void add(const void* slice, std::size_t stride, bool first_of_slab);
  // Means of a slab of nz slices (integers rounded half up) into rows of OW
  // samples of the kind (row i at out + i * stride samples); out may alias
  // the slice just added.
  void means(std::int64_t nz, void* out, std::size_t stride) const;
  const double* sums() const { return sums_; }

 private:
  template <bool kSigned>
  void add_cells(const std::uint16_t* slice, std::size_t stride, bool first_of_slab);
  void add_floats(const float* slice, std::size_t stride, bool first_of_slab);

  Grid g_;
  slice::SampleFormat format_;
  std::unique_ptr<double[]> own_sums_;
  double* sums_;
  // Column sums of the input rows of one block row, so each input sample
  // costs one widening add and the block sums are formed once per block row
  // (doubles for floats).
  std::unique_ptr<std::uint32_t[]> columns_;
  std::unique_ptr<double[]> float_columns_;
};

// The rounded mean of a block, the definition the fast path must match:
// sum / voxels + 0.5, truncated.
std::uint16_t round_mean(double sum, double voxels);
// round_mean of n sums with one divisor, into out.
void round_means(const double* sums, std::int64_t n, double voxels, std::uint16_t* out);

// The plain per-voxel walk with one division per voxel, kept as the oracle of
// the fast path: sum element (y / By, x / Bx) += sample(y, x).
void add_reference(const Grid& grid, const std::uint16_t* slice, std::size_t stride, double* sums);
// The same for floats, whose sums depend on the order of the additions: each
// block adds its columns left to right to a sum starting at 0, each column
// summed down the block's rows from its top sample.
void add_float_reference(const Grid& grid, const float* slice, std::size_t stride, double* sums);

}  // namespace slice::shrinkvol
