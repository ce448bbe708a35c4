#include "shrinkvol.hpp"
#include "slicelib/tool_main.hpp"

namespace {

constexpr slice::ToolDescription kTool{
    .name = "shrinkvol",
    .usage = shrinkvol::kUsage,
    .about =
        "Reduces a stack of TIFF slices by averaging blocks of Bx x By x Bz voxels\n"
        "(Bxyz: the same size on every axis); blocks at the edges average the voxels\n"
        "they hold. Holds one slice at a time. Output slices are newDir/0.tif,\n"
        "newDir/1.tif, ... zero-filled to the digits of the last index.\n"
        "\n"
        "  orgDir    the directory of the input slices\n"
        "  nameFile  which slices, in which order: a file of names (one per line, read\n"
        "            from the current directory), \"-a.tif b.tif\" (the names given),\n"
        "            - (every file of orgDir sorted as text, so s10 before s2),\n"
        "            --n (sorted by the number in the name), --r / --rn (reversed)\n"
        "  newDir    an existing directory for the output slices\n",
    .footer = slice::kStackToolHelpFooter,
};

}  // namespace

int main(int argc, char** argv) { return slice::tool_main(argc, argv, kTool, shrinkvol::run); }
