// Cutting one output slice out of the volume under a reslice geometry, and writing it as a TIFF slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "axes.hpp"
#include "slicelib/base/parallel.hpp"

namespace slice::turnvol {

// The whole stack: depth planes of height rows of width samples, one block,
// sample (x, y, z) at x + width * (y + height * z).
struct Volume {
  const std::uint16_t* samples = nullptr;
  std::int32_t width = 0, height = 0, depth = 0;
};

// Fills rows 0..vExtent-1, columns 0..hExtent-1 of `out` (row j at
// out + j * out_stride) with output slice s of `geometry`; nothing else of
// `out` is touched. Requires 0 <= s < dExtent of the same geometry.
void build_slice(const Volume& volume, const ResliceGeometry& geometry, std::int32_t s, std::uint16_t* out,
                 std::size_t out_stride);

// Output slices s0 .. s0 + count - 1 of `geometry`: slice s0 + k at
// out + k * slice_pitch, its rows out_stride apart. Built in one walk over the
// volume when the slices follow x; otherwise one after the other.
void build_slices(const Volume& volume, const ResliceGeometry& geometry, std::int32_t s0, std::int32_t count,
                  std::uint16_t* out, std::size_t out_stride, std::size_t slice_pitch);
// The same, the output rows shared out among the pool's threads. Every
// sample is a copy, so how the rows are shared changes no byte.
void build_slices(WorkerPool& pool, const Volume& volume, const ResliceGeometry& geometry, std::int32_t s0,
                  std::int32_t count, std::uint16_t* out, std::size_t out_stride, std::size_t slice_pitch);

// How to build every slice of `geometry` with `capacity` samples of output
// buffer: groups of `size` slices, `pitch` samples apart, rows of hExtent
// samples; the first group holds `first` slices (at most `size`), the last
// one whatever remains. Groups pay off only when the slices follow x; for the
// other triples, and when two slices do not fit, size and first are 1.
struct SliceGroups {
  std::int32_t size = 1;
  std::int32_t first = 1;
  std::size_t pitch = 0;
};
SliceGroups plan_slice_groups(const ResliceGeometry& geometry, std::int32_t dExtent, std::size_t capacity);

// build_slice, then write_tiff of the hExtent x vExtent slice at `bits`,
// without a description.
void extract_slice(const Volume& volume, const ResliceGeometry& geometry, std::int32_t s, std::uint16_t* out,
                   std::size_t out_stride, std::int32_t bits, const std::string& path);
// The same, built on the pool's threads.
void extract_slice(WorkerPool& pool, const Volume& volume, const ResliceGeometry& geometry, std::int32_t s,
                   std::uint16_t* out, std::size_t out_stride, std::int32_t bits, const std::string& path);

}  // namespace slice::turnvol
