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
// standard error and its status, and so does memory that ran out on any
// thread (as the tool's allocation message: blurvol's "memory allocation
// error.", camsplit's frame buffer line with -1, "no allocatable memory for
// cell." for the others). Before the run: SIGTERM, SIGINT and SIGHUP remove
// the run's own temporary names (signal_cleanup.hpp), SIGXFSZ is ignored so
// that a file-size limit fails a write (an output's, the scratch file's)
// with its documented message instead of killing the run, and threads are
// fitted to an address-space limit (memory_budget.hpp).
int tool_main(int argc, char** argv, std::string_view tool, const ToolRun& run);

}  // namespace slice
