// Diagnostics of the stack tools.
//
// A fault is one line on standard error and an exit status. The library never
// exits: it throws `Fault`, and the program's main (see `run_main`) prints the
// text and returns the status. Tests and fuzzers catch `Fault` instead, so a
// fault is observable without ending the process.
#pragma once

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace slice {

// The exact bytes to print on standard error and the exit status to end with.
class Fault : public std::runtime_error {
 public:
  Fault(std::string text, int status) : std::runtime_error(text), text_(std::move(text)), status_(status) {}
  const std::string& text() const noexcept { return text_; }
  int status() const noexcept { return status_; }

 private:
  std::string text_;
  int status_;
};

// message + "\n", status 1.
[[noreturn]] void fail(std::string_view message);
// name + " : " + message + ".\n", status 1.
[[noreturn]] void fail_named(std::string_view name, std::string_view message);
// current_tiff_path + " : " + message + "\n", status 1.
[[noreturn]] void fail_file(std::string_view message);
// current_tiff_path + " : " + message + " (warning).\n", then returns.
void warn_file(std::string_view message);

// The path of the slice the reader is working on; kept after the read ends so
// a later message can still name the file.
const std::string& current_tiff_path();
void set_current_tiff_path(std::string_view path);

// Warnings go to standard error unless a sink is installed (tests, fuzzers).
using WarningSink = std::function<void(std::string_view line)>;
void set_warning_sink(WarningSink sink);  // empty sink: back to standard error

// Runs a tool body and turns a Fault into its message and status. Anything
// else that escapes is a broken invariant and is left to terminate loudly.
int run_main(int argc, char** argv, const std::function<int(int argc, char** argv)>& body);

}  // namespace slice
