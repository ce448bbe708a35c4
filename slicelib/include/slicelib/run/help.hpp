// What --help prints for each program: the whole text of every program in
// one place, its usage taken from the message catalogue.
#pragma once

#include <string>
#include <string_view>

namespace slice {

// The help of the program `tool` (blurvol, turnvol, shrinkvol, camsplit),
// every line ending in a newline; empty for any other name.
std::string help_text(std::string_view tool);

}  // namespace slice
