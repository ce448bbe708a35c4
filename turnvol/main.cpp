#include "slicelib/diagnostics.hpp"
#include "turnvol.hpp"

int main(int argc, char** argv) {
  return slice::run_main(argc, argv, [](int count, char** words) { return slice::turnvol::run(count, words, stdin); });
}
