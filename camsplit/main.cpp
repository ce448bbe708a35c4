#include <csignal>
#include <cstdio>

#include "camsplit.hpp"
#include "slicelib/run/tool_main.hpp"

namespace {

int run(int argc, char** argv, const slice::RunSettings& settings) {
  // A reader of standard output that goes away is a failed write, reported
  // and ended with -1, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return slice::camsplit::run(argc, argv, stdout, stderr, settings);
}

}  // namespace

int main(int argc, char** argv) { return slice::tool_main(argc, argv, "camsplit", run); }
