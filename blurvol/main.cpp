#include "blurvol.hpp"
#include "slicelib/tool_main.hpp"

namespace {

constexpr slice::ToolDescription kTool{
    .name = "blurvol",
    .usage = slice::blurvol::kUsage,
    .about =
        "Smooths a stack of TIFF slices with a 3-D Gaussian, exp(-d^2/radius^2) with\n"
        "d in voxels (a standard deviation of radius/1.414), applied in the frequency\n"
        "domain. Every output slice goes into newDir under its input slice's name.\n"
        "\n"
        "  orgDir    the directory of the input slices\n"
        "  nameFile  which slices, in which order: a file of names (one per line, read\n"
        "            from the current directory), \"-a.tif b.tif\" (the names given),\n"
        "            - (every file of orgDir sorted as text, so s10 before s2),\n"
        "            --n (sorted by the number in the name), --r / --rn (reversed)\n"
        "  radius    the Gaussian radius in voxels (0 leaves the stack as it is)\n"
        "  bias      subtracted before and added back after smoothing (default 0);\n"
        "            a background level keeps the edges from darkening\n"
        "  newDir    an existing directory for the output slices\n",
    .footer = slice::kStackToolHelpFooter,
};

}  // namespace

int main(int argc, char** argv) { return slice::tool_main(argc, argv, kTool, slice::blurvol::run); }
