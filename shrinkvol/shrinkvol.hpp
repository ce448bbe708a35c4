// shrinkvol: block-average reduction of a slice stack by Bx x By x Bz.
#pragma once

#include <string_view>

#include "slicelib/run/run_settings.hpp"

namespace shrinkvol {

inline constexpr std::string_view kUsage =
    "usage : shrinkvol orgDir nameFile Bxyz newDir\n"
    "        shrinkvol orgDir nameFile Bx By Bz newDir";

// The whole program; faults leave as slice::Fault.
int run(int argc, char** argv, const slice::RunSettings& settings = {});

}  // namespace shrinkvol
