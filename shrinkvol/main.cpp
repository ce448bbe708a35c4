#include "shrinkvol.hpp"
#include "slicelib/diagnostics.hpp"

int main(int argc, char** argv) { return slice::run_main(argc, argv, shrinkvol::run); }
