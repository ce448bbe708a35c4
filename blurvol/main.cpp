#include "blurvol.hpp"
#include "slicelib/diagnostics.hpp"

int main(int argc, char** argv) { return slice::run_main(argc, argv, slice::blurvol::run); }
