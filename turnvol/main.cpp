/*
 * Starts the turnvol driver through slice::tool_main, with stdin as its request stream.
 */
#include <cstdio>

#include "slicelib/run/tool_main.hpp"
#include "turnvol.hpp"

namespace {

// Supplies stdin here because the callback signature has no stream parameter.
int run(int argc, char** argv, const slice::RunSettings& settings) {
  return slice::turnvol::run(argc, argv, stdin, settings);
}

}  // namespace

int main(int argc, char** argv) { return slice::tool_main(argc, argv, "turnvol", run); }
