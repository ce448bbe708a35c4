// Running library code that may fault, and collecting warnings, in-process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/base/messages.hpp"
#include "slicelib/base/read_context.hpp"

namespace slicetest {

// The text the program would print for the fault ("" when none) and its status.
struct Outcome {
  std::string text;
  int status = 0;
};

// Every text a test sees printed must be a message of the catalogue.
inline void expect_catalogued(std::string_view text) {
  EXPECT_TRUE(slice::is_catalogued(text)) << "not in the message catalogue: " << text;
}

// Runs body; a fault it ends with is checked against the catalogue.
inline Outcome capture(const std::function<void()>& body) {
  try {
    body();
  } catch (const slice::Fault& f) {
    expect_catalogued(f.text());
    return {f.text(), f.status()};
  }
  return {};
}

// A read context that collects the warning lines (and their kinds) of the
// reads it is passed to.
class WarningLog {
 public:
  WarningLog() {
    context.warnings = [this](slice::WarningKind kind, std::string_view line) {
      expect_catalogued(line);
      kinds.push_back(kind);
      lines.emplace_back(line);
    };
  }
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;
  slice::ReadContext context;
  std::vector<slice::WarningKind> kinds;
  std::vector<std::string> lines;
};

}  // namespace slicetest
