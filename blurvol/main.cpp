/*
 * Hands the command line and `run` to tool_main, whose result becomes the exit status.
 */
#include "blurvol.hpp"
#include "slicelib/run/tool_main.hpp"

int main(int argc, char** argv) { return slice::tool_main(argc, argv, "blurvol", slice::blurvol::run); }
