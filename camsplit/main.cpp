#include "camsplit.hpp"

int main(int argc, char** argv) { return slice::camsplit::run(argc, argv, stdout, stderr); }
