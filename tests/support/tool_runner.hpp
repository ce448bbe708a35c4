// Running a tool's whole program in-process, inside a directory of its own
// (the command history log lands in the current directory).
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_capture.hpp"
#include "files.hpp"
#include "slicelib/run/run_settings.hpp"

namespace slicetest {

struct RunResult {
  int status = 0;
  std::string error;  // what the program would print on standard error
};

// The settings the tests run the tools with: those of the environment, so
// that a whole test run can be repeated with SLICETOOLS_THREADS set (the
// ThreadSanitizer step of scripts/test does), else one thread.
inline const slice::RunSettings& environment_settings() {
  static const slice::RunSettings settings = slice::read_run_settings();
  return settings;
}

// Runs body(argc, argv) with the current directory set to cwd.
inline RunResult run_tool(const std::function<int(int, char**)>& body, std::vector<std::string> args,
                          const std::string& cwd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const CurrentDirectory in(cwd);
  RunResult r;
  try {
    r.status = body(static_cast<int>(args.size()), argv.data());
  } catch (const slice::Fault& f) {
    expect_catalogued(f.text());
    r.status = f.status();
    r.error = f.text();
  }
  return r;
}

// The same for a tool's run, with the given switches (by default those of
// the environment).
inline RunResult run_tool(int (*run)(int, char**, const slice::RunSettings&), std::vector<std::string> args,
                          const std::string& cwd, const slice::RunSettings& settings = environment_settings()) {
  return run_tool([&](int argc, char** argv) { return run(argc, argv, settings); }, std::move(args), cwd);
}

}  // namespace slicetest
