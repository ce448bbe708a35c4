// Prints every form of the message catalogue, each followed by a NUL byte,
// for the end-to-end checks to hold what the programs print against.
#include <cstdio>
#include <string>

#include "slicelib/base/messages.hpp"

int main() {
  for (const std::string& form : slice::catalogue_forms()) {
    std::fwrite(form.data(), 1, form.size(), stdout);
    std::fputc('\0', stdout);
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
