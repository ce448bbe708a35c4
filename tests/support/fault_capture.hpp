// Running library code that may fault, and collecting warnings, in-process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "slicelib/diagnostics.hpp"

namespace slicetest {

// The text the program would print for the fault ("" when none) and its status.
struct Outcome {
  std::string text;
  int status = 0;
};

inline Outcome capture(const std::function<void()>& body) {
  try {
    body();
  } catch (const slice::Fault& f) {
    return {f.text(), f.status()};
  }
  return {};
}

// Collects warning lines for its lifetime.
class WarningLog {
 public:
  WarningLog() {
    slice::set_warning_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~WarningLog() { slice::set_warning_sink({}); }
  std::vector<std::string> lines;
};

}  // namespace slicetest
