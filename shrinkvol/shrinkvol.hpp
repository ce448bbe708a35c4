// shrinkvol: block-average reduction of a slice stack by Bx x By x Bz.
#pragma once

namespace shrinkvol {

// The whole program; faults leave as slice::Fault.
int run(int argc, char** argv);

}  // namespace shrinkvol
