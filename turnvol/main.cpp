#include <cstdio>

#include "slicelib/run/tool_main.hpp"
#include "turnvol.hpp"

namespace {

constexpr slice::ToolDescription kTool{
    .name = "turnvol",
    .usage = slice::turnvol::kUsage,
    .about =
        "Reslices a stack of TIFF slices held in memory. The axis tokens +x -x +y -y\n"
        "+z -z say which input axis, in which direction, becomes the output's columns\n"
        "(hAxis), rows (vAxis) and slice order (dAxis): +x +z +y gives the XZ view.\n"
        "With newDir every output slice is written as newDir/0.tif, newDir/1.tif, ...;\n"
        "with sliceNo newTIFF only that slice; with orgDir nameFile alone, each line\n"
        "\"hAxis vAxis dAxis sliceNo newTIFF\" read from standard input writes one slice.\n",
    .stack_tool = true,
    .environment = slice::kUsesThreads | slice::kUsesMemory | slice::kUsesScratch | slice::kUsesProgress,
};

int run(int argc, char** argv, const slice::RunSettings& settings) {
  return slice::turnvol::run(argc, argv, stdin, settings);
}

}  // namespace

int main(int argc, char** argv) { return slice::tool_main(argc, argv, kTool, run); }
