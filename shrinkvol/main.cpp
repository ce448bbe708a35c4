#include "shrinkvol.hpp"
#include "slicelib/run/tool_main.hpp"

namespace {

constexpr slice::ToolDescription kTool{
    .name = "shrinkvol",
    .usage = shrinkvol::kUsage,
    .about =
        "Reduces a stack of TIFF slices by averaging blocks of Bx x By x Bz voxels\n"
        "(Bxyz: the same size on every axis); blocks at the edges average the voxels\n"
        "they hold. Holds one slice at a time. Output slices are newDir/0.tif,\n"
        "newDir/1.tif, ... zero-filled to the digits of the last index.\n",
    .stack_tool = true,
    .environment = slice::kUsesThreads | slice::kUsesProgress,
};

}  // namespace

int main(int argc, char** argv) { return slice::tool_main(argc, argv, kTool, shrinkvol::run); }
