// What every program does before its own work: answer --help, -h and
// --version, read the SLICETOOLS_* switches once, and turn a Fault into its
// line on standard error and its status.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

#include "slicelib/run/run_settings.hpp"

namespace slice {

// "--help" or "-h" as the only argument prints the program's help
// (help.hpp); "--version" prints "<tool> (slicetools) <version>". Both go to
// `out` and give status 0. Any other argument list gives nothing: the tool
// runs as documented (so "--help" among other words is just a word).
std::optional<int> answer_help_or_version(int argc, char** argv, std::string_view tool, std::FILE* out);

using ToolRun = std::function<int(int argc, char** argv, const RunSettings& settings)>;

// A program's main: help and version first, then the switches (a bad one is a
// fault before any work), then the run. A Fault leaves as its text on
// standard error and its status.
int tool_main(int argc, char** argv, std::string_view tool, const ToolRun& run);

}  // namespace slice
