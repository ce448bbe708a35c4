#include "slicelib/run/tool_main.hpp"

#include <string>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/run/help.hpp"
#include "slicelib/version.hpp"

namespace slice {

std::optional<int> answer_help_or_version(int argc, char** argv, std::string_view tool, std::FILE* out) {
  if (argc != 2) return std::nullopt;
  const std::string_view word = argv[1];
  std::string text;
  if (word == "--help" || word == "-h") {
    text = help_text(tool);
  } else if (word == "--version") {
    text.append(tool).append(" (slicetools) ").append(kVersion).append("\n");
  } else {
    return std::nullopt;
  }
  std::fwrite(text.data(), 1, text.size(), out);
  return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
}

int tool_main(int argc, char** argv, std::string_view tool, const ToolRun& run) {
  if (const auto status = answer_help_or_version(argc, argv, tool, stdout)) return *status;
  return run_main(argc, argv, [&run](int count, char** words) { return run(count, words, read_run_settings()); });
}

}  // namespace slice
