#include "blurvol.hpp"
#include "slicelib/run/tool_main.hpp"

namespace {

constexpr slice::ToolDescription kTool{
    .name = "blurvol",
    .usage = slice::blurvol::kUsage,
    .about =
        "Smooths a stack of TIFF slices with a 3-D Gaussian, exp(-d^2/radius^2) with\n"
        "d in voxels (a standard deviation of radius/1.414), applied in the frequency\n"
        "domain. Every output slice goes into newDir under its input slice's name.\n",
    .stack_tool = true,
    .parameters =
        "  radius    the Gaussian radius in voxels (0 leaves the stack as it is)\n"
        "  bias      subtracted before and added back after smoothing (default 0);\n"
        "            a background level keeps the edges from darkening\n",
    .environment = slice::kUsesThreads | slice::kUsesMemory | slice::kUsesScratch | slice::kUsesProgress,
};

}  // namespace

int main(int argc, char** argv) { return slice::tool_main(argc, argv, kTool, slice::blurvol::run); }
