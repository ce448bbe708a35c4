// Cutting one output slice out of the volume under a reslice geometry, and writing it as a TIFF slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "axes.hpp"
#include "slicelib/base/parallel.hpp"
#include "slicelib/base/sample_format.hpp"
#include "slicelib/tiff/tiff_writer.hpp"

namespace slice::turnvol {

// The whole stack: depth planes of height rows of width samples, one block,
// sample (x, y, z) at x + width * (y + height * z). Samples are moved as
// they are, never looked at: 16-bit cells for integers (either kind), 32-bit
// words for floats (their bits kept, NaN payloads and signed zeros too).
template <class T>
struct VolumeOf {
  const T* samples = nullptr;
  std::int32_t width = 0, height = 0, depth = 0;
};
using Volume = VolumeOf<std::uint16_t>;

// Fills rows 0..vExtent-1, columns 0..hExtent-1 of `out` (row j at
// out + j * out_stride) with output slice s of `geometry`; nothing else of
// `out` is touched. Requires 0 <= s < dExtent of the same geometry.
template <class T>
void build_slice(const VolumeOf<T>& volume, const ResliceGeometry& geometry, std::int32_t s, T* out,
                 std::size_t out_stride);

// Output slices s0 .. s0 + count - 1 of `geometry`: slice s0 + k at
// out + k * slice_pitch, its rows out_stride apart. Built in one walk over the
// volume when the slices follow x; otherwise one after the other.
template <class T>
void build_slices(const VolumeOf<T>& volume, const ResliceGeometry& geometry, std::int32_t s0, std::int32_t count,
                  T* out, std::size_t out_stride, std::size_t slice_pitch);
// The same, the output rows shared out among the pool's threads. Every
// sample is a copy, so how the rows are shared changes no byte.
template <class T>
void build_slices(WorkerPool& pool, const VolumeOf<T>& volume, const ResliceGeometry& geometry, std::int32_t s0,
                  std::int32_t count, T* out, std::size_t out_stride, std::size_t slice_pitch);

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
SliceGroups plan_slice_groups(const ResliceGeometry& geometry, std::int32_t dExtent, std::size_t capacity,
                              std::size_t cell = 2);

// Output slice s of `geometry` as it lies in the volume, when its rows are
// runs of x read forward and follow one another at rising addresses: such a
// slice needs no building and is written straight from the volume.
template <class T>
std::optional<SampleRows> rows_in_volume(const VolumeOf<T>& volume, const ResliceGeometry& geometry, std::int32_t s,
                                         SampleFormat format);

// build_slice (or rows_in_volume), then write_tiff of the hExtent x vExtent slice at `bits`
// with samples of the kind `format`, without a description.
template <class T>
void extract_slice(const VolumeOf<T>& volume, const ResliceGeometry& geometry, std::int32_t s, T* out,
                   std::size_t out_stride, std::int32_t bits, const std::string& path,
                   SampleFormat format = SampleFormat::Unsigned);
// The same, built on the pool's threads.
template <class T>
void extract_slice(WorkerPool& pool, const VolumeOf<T>& volume, const ResliceGeometry& geometry, std::int32_t s,
                   T* out, std::size_t out_stride, std::int32_t bits, const std::string& path,
                   SampleFormat format = SampleFormat::Unsigned);

}  // namespace slice::turnvol
