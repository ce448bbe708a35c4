// Raising the catalogue's messages as faults, and a program's last word.
#pragma once

#include <functional>
#include <initializer_list>
#include <string_view>

#include "slicelib/base/fault.hpp"
#include "slicelib/base/messages.hpp"

namespace slice {

// The message with its values, status 1.
[[noreturn]] void fail(Message message, std::initializer_list<std::string_view> values = {});
// The reader's two forms, fail_file and warn_file, name the file and take a
// kind; they are declared in read_context.hpp.

// Runs a tool body and turns a Fault into its text on standard error and its
// status. Anything else that escapes is a broken invariant and is left to
// terminate loudly.
int run_main(int argc, char** argv, const std::function<int(int argc, char** argv)>& body);

}  // namespace slice
