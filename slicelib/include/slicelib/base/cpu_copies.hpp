// Hot loops built in several copies, one per processor feature set, the copy
// for this processor picked when the program loads (GCC on x86-64; elsewhere
// one plain copy). Only for loops whose every copy gives the same bits:
// integer arithmetic, or IEEE operations done one by one (contraction is off
// in every build). Not under ThreadSanitizer: the load-time chooser runs
// before its runtime is up and crashes.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SLICE_CPU_COPIES(...) __attribute__((target_clones(__VA_ARGS__)))
#else
#define SLICE_CPU_COPIES(...)
#endif
