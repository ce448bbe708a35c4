/*
 * Passes run to tool_main, whose result becomes the process's exit status.
 */
#include "shrinkvol.hpp"
#include "slicelib/run/tool_main.hpp"

int main(int argc, char** argv) { return slice::tool_main(argc, argv, "shrinkvol", slice::shrinkvol::run); }
