// The SLICETOOLS_* switches of a run.
//
// Every switch is optional: unset, a tool behaves exactly as documented.
// They are read and checked once, before any work, and handed down as a value
// so that no later code reads the environment and a test can run two
// configurations in one process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace slice {

struct RunSettings {
  // Worker threads; 1 unless SLICETOOLS_THREADS asks for more.
  unsigned threads = 1;
  // Bytes a run may hold in memory; empty means "measure what this process can get".
  std::optional<std::uint64_t> memory_budget;
  // Directory for scratch files; empty means the file system of the outputs.
  std::string scratch_dir;
  // Progress line on standard error; empty means "only when it is a terminal".
  std::optional<bool> progress;
};

// Looks a variable up; null when unset. Tests pass their own table.
using EnvLookup = std::function<const char*(const char* name)>;

// Reads SLICETOOLS_THREADS, SLICETOOLS_MEMORY, SLICETOOLS_SCRATCH and
// SLICETOOLS_PROGRESS. A value that is set but not understood is a fault
// "<NAME> : bad value." with status 1.
RunSettings read_run_settings(const EnvLookup& lookup);
RunSettings read_run_settings();  // from the process environment

// The number of cores this process may run on (its CPU affinity mask), at least 1.
unsigned usable_cores();

}  // namespace slice
