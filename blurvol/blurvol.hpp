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

#include "slicelib/run_settings.hpp"

namespace slice::blurvol {

inline constexpr std::string_view kUsage = "usage : blurvol orgDir nameFile radius {bias} newDir";

// The whole program: 0 after the command line was logged, -10 when the log
// cannot be opened; faults are thrown as slice::Fault (status 1). The
// settings give the thread count; the output does not depend on it.
int run(int argc, char** argv, const RunSettings& settings = {});

}  // namespace slice::blurvol
