#include "slicelib/run/tool_main.hpp"

#include <string>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/version.hpp"

namespace slice {
namespace {

// The arguments of every stack tool, around the tool's own.
constexpr std::string_view kStackInputs =
    "\n"
    "  orgDir    the directory of the input slices\n"
    "  nameFile  which slices, in which order: a file of names (one per line, read\n"
    "            from the current directory), \"-a.tif b.tif\" (the names given),\n"
    "            - (every file of orgDir sorted as text, so s10 before s2),\n"
    "            --n (sorted by the number in the name), --r / --rn (reversed)\n";
constexpr std::string_view kStackOutputs = "  newDir    an existing directory for the output slices\n";

// What the stack tools read, one row each: a kind of input that becomes
// readable is a longer row or one more.
struct HelpRow {
  std::string_view label;
  std::string_view text;
};
constexpr HelpRow kInputRows[] = {
    {"files", "TIFF, one slice per file (of several images, the first)"},
    {"samples", "one channel, unsigned, 1 to 16 bits"},
    {"compression", "none, LZW or PackBits, with or without the predictor"},
    {"layout", "strips, either byte order, either fill order"},
};
constexpr std::string_view kInputEnd =
    "Other files are refused in one line; the README says how to convert them.\n";

// The switches, each with an example value, what it does and what unset means.
struct EnvironmentRow {
  EnvironmentUse use;
  std::string_view line;
};
constexpr EnvironmentRow kEnvironmentRows[] = {
    {kUsesThreads, "  SLICETOOLS_THREADS=4   threads; 0 or auto: every core (unset: 1)\n"},
    {kUsesMemory, "  SLICETOOLS_MEMORY=4G   memory budget, e.g. 4GiB or 512M (unset: measured)\n"},
    {kUsesScratch, "  SLICETOOLS_SCRATCH=dir directory of the scratch file (unset: newDir)\n"},
    {kUsesProgress, "  SLICETOOLS_PROGRESS=0  no progress line on a terminal\n"},
};

// The exit statuses of every stack tool.
constexpr std::string_view kStackStatuses =
    "\n"
    "Exit status: 0 when every output is written and the command line is\n"
    "appended to cmd-hst.log in the current directory; 1 after a fault, told in\n"
    "one line on standard error; -10 (246 as seen by the shell) when every\n"
    "output is written but cmd-hst.log cannot be opened.\n";

}  // namespace

std::optional<int> answer_help_or_version(int argc, char** argv, const ToolDescription& tool, std::FILE* out) {
  if (argc != 2) return std::nullopt;
  const std::string_view word = argv[1];
  std::string text;
  if (word == "--help" || word == "-h") {
    text.append(tool.usage).append("\n\n").append(tool.about);
    if (tool.stack_tool) {
      text.append(kStackInputs).append(tool.parameters).append(kStackOutputs);
      text.append("\nReads:\n");
      for (const HelpRow& row : kInputRows) {
        text.append("  ").append(row.label).append(std::string(13 - row.label.size(), ' ')).append(row.text).append("\n");
      }
      text.append(kInputEnd);
    }
    if (tool.environment != 0) {
      text.append("\nEnvironment:\n");
      for (const EnvironmentRow& row : kEnvironmentRows) {
        if (tool.environment & row.use) text.append(row.line);
      }
    }
    if (tool.stack_tool) text.append(kStackStatuses);
    text.append("\nSee ").append(tool.name).append("(1) and slicetools(7).\n");
  } else if (word == "--version") {
    text.append(tool.name).append(" (slicetools) ").append(kVersion).append("\n");
  } else {
    return std::nullopt;
  }
  std::fwrite(text.data(), 1, text.size(), out);
  return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
}

int tool_main(int argc, char** argv, const ToolDescription& tool, const ToolRun& run) {
  if (const auto status = answer_help_or_version(argc, argv, tool, stdout)) return *status;
  return run_main(argc, argv, [&run](int count, char** words) { return run(count, words, read_run_settings()); });
}

}  // namespace slice
