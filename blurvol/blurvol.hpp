// blurvol: smooths a slice stack with a 3-D Gaussian in the frequency domain.
//
//   blurvol orgDir nameFile radius {bias} newDir
//
// The gain exp(-(pi r)^2 (fx^2 + fy^2 + fz^2)) belongs to the spatial kernel
// exp(-d^2 / r^2). Every axis is padded to a power of two with the bias level,
// so the smoothing is circular over the padded lengths. Each output slice
// keeps its input slice's file name and description and has the stack extents.
#pragma once

#include <string_view>

#include <cstddef>
#include <cstdint>

#include "slicelib/run/run_settings.hpp"

namespace slice::blurvol {

// The whole program: 0 after the command line was logged, -10 when the log
// cannot be opened; faults are thrown as slice::Fault (status 1). The
// settings give the thread count; the output does not depend on it.
int run(int argc, char** argv, const RunSettings& settings = {});

// Bytes a run of a width x height x count stack holds with `threads`
// threads: all of it in memory, or bounded (the volume in a scratch file of
// `scratch` bytes; `slots` slices in the forward and output passes, bands of
// row pairs of every slice in the filter pass, `pair_bytes` a pair).
struct MemoryNeeds {
  std::uint64_t fixed = 0;       // plans, work blocks, list, sample buffers
  std::uint64_t in_memory = 0;   // fixed and the whole volume
  std::uint64_t smallest = 0;    // fixed and one band of one row pair, or the slots if more
  std::uint64_t slots = 0;
  std::uint64_t pair_bytes = 0;
  std::uint64_t band_fixed = 0;  // a band's padding between slices
  std::uint64_t scratch = 0;
};
// `sample_bytes`: 2 for integer samples, 4 for floats.
MemoryNeeds memory_needs(std::int32_t width, std::int32_t height, std::int32_t count, unsigned threads,
                         std::size_t sample_bytes = 2);
// Row pairs a band holds within the budget (at least 1, at most Ny / 2 + 1).
std::int32_t band_pairs(const MemoryNeeds& needs, std::int32_t height, std::uint64_t budget);

}  // namespace slice::blurvol
