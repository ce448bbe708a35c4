// Reading slices on several threads as if they were read one after another.
//
// A slice read ahead of its turn may warn, and a slice after a faulty one
// may be read before the fault is known. The one-thread run shows the
// warnings of every slice up to the first faulty one, in slice order, then
// that fault, and nothing of the slices after it; these keep it so.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "slicelib/base/fault.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/base/parallel.hpp"
#include "slicelib/base/read_context.hpp"

namespace slice {

// The warnings of one read, kept until the run reaches that read.
class HeldWarnings {
 public:
  // A context that reads as `base` does but keeps its warnings here; it
  // refers to this object, which must stay where it is while it is in use.
  ReadContext holding(const ReadContext& base);
  // Hands the kept warnings, in the order they came, to `base`'s sink
  // (standard error when it has none), and forgets them.
  void release(const ReadContext& base);
  void clear() { lines_.clear(); }

 private:
  std::vector<std::pair<WarningKind, std::string>> lines_;
};

// load_slice_padded of slices first .. first + count - 1 of `list` (at the
// stack extents and of its kind, rows `stride` samples apart) into dest(z), the slices
// spread over the pool's threads: each slice lands where it would, its
// warnings reach `reading` in slice order, and the fault of the lowest
// faulty slice is thrown after the warnings of the slices before it. With
// one thread the slices are read in turn, exactly as a plain loop.
void load_slices_padded(const ImageList& list, std::int32_t first, std::int32_t count,
                        const std::function<void*(std::int32_t z)>& dest, std::size_t stride,
                        const ReadContext& reading, WorkerPool& pool);

// How many slices to hand load_slices_padded at a time between two steps of
// a progress line: one with one thread, as a plain loop steps, else a few
// per thread (so that a fault stops the reading soon).
inline std::int32_t slices_per_step(const WorkerPool& pool) {
  return pool.threads() == 1 ? 1 : static_cast<std::int32_t>(8 * std::min(pool.threads(), 128u));
}

}  // namespace slice
