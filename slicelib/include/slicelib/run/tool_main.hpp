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

struct ToolDescription {
  std::string_view name;   // the program's name, as in the usage text
  std::string_view usage;  // the documented usage text, without its newline
  std::string_view about;  // a few lines on what the tool does, each ending in a newline
  // A stack tool's help goes on with the arguments every stack tool takes
  // (orgDir, nameFile, then `parameters`, its own, then newDir) and the
  // exit statuses they share.
  bool stack_tool = false;
  std::string_view parameters = {};  // lines like "  radius    the ...\n"
  // The SLICETOOLS_* variables the tool acts on, one line each in its help.
  unsigned environment = 0;  // EnvironmentUse bits
};

enum EnvironmentUse : unsigned {
  kUsesThreads = 1u << 0,
  kUsesMemory = 1u << 1,
  kUsesScratch = 1u << 2,
  kUsesProgress = 1u << 3,
};

// "--help" or "-h" as the only argument prints the usage and the about text;
// "--version" prints "<name> (slicetools) <version>". Both go to `out` and give
// status 0. Any other argument list gives nothing: the tool runs as
// documented (so "--help" among other words is just a word).
std::optional<int> answer_help_or_version(int argc, char** argv, const ToolDescription& tool, std::FILE* out);

using ToolRun = std::function<int(int argc, char** argv, const RunSettings& settings)>;

// A program's main: help and version first, then the switches (a bad one is a
// fault before any work), then the run. A Fault leaves as its text on
// standard error and its status.
int tool_main(int argc, char** argv, const ToolDescription& tool, const ToolRun& run);

}  // namespace slice
