/*
 * Answers a lone help or version word; otherwise sets up signals and runs the tool under run_main,
 * turning exhausted memory into a fault worded for that tool.
 */
#include "slicelib/run/tool_main.hpp"

#include <csignal>
#include <new>
#include <string>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/base/signal_cleanup.hpp"
#include "slicelib/run/help.hpp"
#include "slicelib/run/memory_budget.hpp"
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
  // Buffered output can fail as late as the flush, so a full disk gives status 1 here.
  return std::fflush(out) == 0 && !std::ferror(out) ? 0 : 1;
}

int tool_main(int argc, char** argv, std::string_view tool, const ToolRun& run) {
  if (const auto status = answer_help_or_version(argc, argv, tool, stdout)) return *status;
  clean_up_on_signals();
  // With the signal ignored, a write past the file size limit fails with EFBIG instead of killing
  // the process.
  std::signal(SIGXFSZ, SIG_IGN);
  return run_main(argc, argv, [&](int count, char** words) {
    try {
      RunSettings settings = read_run_settings();
      // Must come before the tool starts threads: a default stack size set here applies only to
      // threads created later.
      settings.threads = fit_threads_to_address_space(settings.threads);
      return run(count, words, settings);
    } catch (const std::bad_alloc&) {
      // Unwound by now: every output file not complete is removed.
      if (tool == "camsplit") throw Fault(message_text(Message::NoMemoryForFrame), -1);
      fail(tool == "blurvol" ? Message::MemoryAllocationError : Message::NoMemoryForCell);
    }
  });
}

}  // namespace slice
