// Diagnostics of the stack tools.
//
// A fault is one line on standard error and an exit status. The library never
// exits: it throws `Fault`, and the program's main (see `run_main`) prints the
// text and returns the status. Tests and fuzzers catch `Fault` instead, so a
// fault is observable without ending the process.
#pragma once

#include <functional>
#include <string_view>

#include "slicelib/base/fault.hpp"
#include "slicelib/base/read_context.hpp"

namespace slice {

// message + "\n", status 1.
[[noreturn]] void fail(std::string_view message);
// name + " : " + message + ".\n", status 1.
[[noreturn]] void fail_named(std::string_view name, std::string_view message);
// The reader's two forms, fail_file and warn_file, name the file and take a
// kind of fault.hpp; they are declared in read_context.hpp.

// Runs a tool body and turns a Fault into its message and status. Anything
// else that escapes is a broken invariant and is left to terminate loudly.
int run_main(int argc, char** argv, const std::function<int(int argc, char** argv)>& body);

}  // namespace slice
