// shrinkvol: block-average reduction of a slice stack by Bx x By x Bz.
#pragma once

#include <string_view>

#include "slicelib/run/run_settings.hpp"

namespace slice::shrinkvol {

// The whole program; faults leave as Fault.
int run(int argc, char** argv, const RunSettings& settings = {});

}  // namespace slice::shrinkvol
