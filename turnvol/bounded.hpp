// turnvol beyond its memory budget.
//
// The in-memory run holds the whole stack. A bounded run holds only what it
// needs at a time, in a "layout" of the stack that makes the input axis an
// output slice runs along (the dAxis) the slowest one, so that every output
// slice is one contiguous plane of samples:
//
//   slowest z: (x, y, z), planes of W x H  (the stack itself)
//   slowest y: (x, z, y), planes of W x D
//   slowest x: (y, z, x), planes of H x D
//
// An output slice is then cut out of its plane by the same extraction as in
// memory, over a geometry whose vectors are permuted to the layout; the
// samples copied are the same, so the files are the same bytes.
//
// - Single-slice mode reads every slice once and keeps only its part of the
//   one plane the output needs (a row, a column, or the slice itself); with
//   threads, as many slices at a time as there are threads and room.
// - Directory mode stages the stack once in a scratch file in the layout of
//   its dAxis (batches of slices as the budget allows, each batch decoded on
//   every thread, large writes), then
//   reads groups of planes in single reads and writes their output slices.
//   Every input slice is read before the first output is written, as in
//   memory: faults come in the same order and an output may replace an input.
// - Interactive mode stages all three layouts once, so that any request is
//   one read of one plane.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "axes.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/base/parallel.hpp"
#include "slicelib/run/progress.hpp"
#include "slicelib/base/read_context.hpp"
#include "slicelib/stack/numbering.hpp"

namespace slice::turnvol {

// Samples of every buffer a bounded run of each mode needs at the least
// (2 bytes each for integer stacks, 4 for floats).
struct BoundedNeeds {
  std::uint64_t single = 0;       // single-slice mode
  std::uint64_t directory = 0;    // directory mode, for the dAxis given
  std::uint64_t interactive = 0;  // interactive mode
};
// `slowest` is the axis index of the dAxis (0 x, 1 y, 2 z).
BoundedNeeds bounded_needs(std::int32_t W, std::int32_t H, std::int32_t D, int slowest);

// The axis (0 x, 1 y, 2 z) a geometry's output slices run along.
int slice_axis(const ResliceGeometry& geometry);

// The modes, with `budget` bytes for their buffers, showing their phases on
// the progress line as the in-memory modes do. Each fails with "no
// allocatable memory for cell." before any work when even its smallest form
// does not fit, and with the scratch fault when the scratch directory cannot
// hold the staged layouts.
void single_slice_bounded(const ImageList& list, const ResliceGeometry& geometry, std::int32_t sliceNo,
                          const std::string& path, std::uint64_t budget, const ReadContext& reading,
                          Progress& progress, WorkerPool& pool);
void directory_bounded(const ImageList& list, const ResliceGeometry& geometry, const NumberedNames& names,
                       std::uint64_t budget, const std::string& scratch_dir, const ReadContext& reading,
                       Progress& progress, WorkerPool& pool);

// Interactive mode: stages the stack, then serves every request line as
// check_request_line and the in-memory mode do.
void interactive_bounded(const ImageList& list, std::FILE* requests, std::uint64_t budget,
                         const std::string& scratch_dir, const ReadContext& reading, Progress& progress,
                         WorkerPool& pool);

}  // namespace slice::turnvol
