#include <csignal>
#include <cstdio>

#include "camsplit.hpp"
#include "slicelib/run/tool_main.hpp"

namespace {

constexpr slice::ToolDescription kTool{
    .name = "camsplit",
    .usage = slice::camsplit::kUsage,
    .about =
        "Splits an HIS image sequence (a camera's frames in one file) into one IMG\n"
        "file per frame, named <head><number>.img: head \"a\" when not given (it may\n"
        "start with an existing directory), numbers from 1 zero-filled to the digits\n"
        "of the frame count. An IMG file is a 64-byte header followed by 16-bit\n"
        "little-endian pixels; 8-bit and packed 12-bit frames are widened to 16 bits.\n"
        "\n"
        "Exit status: 0 when every frame is written; -1 (255 as seen by the shell)\n"
        "after a fault, told on standard output or standard error.\n",
    .environment = slice::kUsesProgress,
};

int run(int argc, char** argv, const slice::RunSettings& settings) {
  // A reader of standard output that goes away is a failed write, reported
  // and ended with -1, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return slice::camsplit::run(argc, argv, stdout, stderr, settings);
}

}  // namespace

int main(int argc, char** argv) { return slice::tool_main(argc, argv, kTool, run); }
