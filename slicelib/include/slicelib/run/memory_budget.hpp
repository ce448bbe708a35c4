// How much memory a run may hold.
//
// SLICETOOLS_MEMORY sets it. Otherwise it is measured once at start: the
// smaller of the memory the machine has available, the room left under
// every memory limit of the control groups this process runs in (a batch
// job's or a container's) and under its address-space limit, less a margin
// for what a run holds besides its planned buffers (image list, allocator
// slack, the kernel's own): a thirty-second of that room, at least 8 MiB.
// A tool compares its in-memory model with the budget: within it the run is
// the documented in-memory run, beyond it the tool plans a bounded run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "slicelib/base/messages.hpp"
#include "slicelib/run/run_settings.hpp"

namespace slice {

// What was found on this machine; empty where nothing limits.
struct MemoryFacts {
  std::optional<std::uint64_t> available;     // the machine's available memory
  std::optional<std::uint64_t> cgroup_room;   // the least room under any control-group limit
  std::optional<std::uint64_t> address_room;  // room under the address-space limit
};

// The facts of this process, read from /proc and the control-group files.
MemoryFacts measure_memory();

// The least room under the memory limits of this process's control groups,
// its own and each one above it, in either version: the groups named in
// <root_dir>/proc/self/cgroup, their files under <root_dir>/sys/fs/cgroup
// (version 2) or its memory/ folder (version 1). root_dir is "/" on a
// machine; tests pass a made-up tree.
std::optional<std::uint64_t> cgroup_room(const std::string& root_dir);

// The budget the facts allow: the least room less the margin (at least 0).
// Nothing known at all gives the largest budget: the run then behaves as
// it always has.
std::uint64_t budget_from(const MemoryFacts& facts);

// The margin kept back from a room: max(8 MiB, room / 32).
std::uint64_t budget_margin(std::uint64_t room);

// The run's budget: the switch when set, else the measured one. Measured
// once the run's threads are started: under an address-space limit their
// stacks count.
std::uint64_t memory_budget(const RunSettings& settings);

// Ends a run whose smallest bounded form, `least` bytes, exceeds the budget,
// before any work. With SLICETOOLS_MEMORY set, the line says so and names a
// budget that would do: "SLICETOOLS_MEMORY : too small even for a bounded run,
// which needs 38M." Measured, the run fails as a failed allocation does, with
// the tool's own `message` ("memory allocation error.").
[[noreturn]] void fail_over_budget(const RunSettings& settings, std::uint64_t least, Message message);

// Under an address-space limit (ulimit -v, a scheduler's h_vmem), where
// every stack and malloc arena counts whole, touched or not: gives worker
// threads 1 MiB stacks and one arena for all, and returns how many of
// `threads` fit with their stacks in an eighth of the room; `threads`
// unchanged without such a limit. The tool frame calls it once at start, so
// a run falls back to fewer threads rather than fail for want of addresses.
unsigned fit_threads_to_address_space(unsigned threads);

// Parsers of the files read, exposed for tests.
// "MemAvailable:" of /proc/meminfo in bytes.
std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo);
// A limit file's content: bytes, or empty for "max" or a value so large
// that it means no limit.
std::optional<std::uint64_t> parse_limit(std::string_view text);
// The value of `key` in a "key value" per line file such as memory.stat.
std::optional<std::uint64_t> parse_keyed(std::string_view text, std::string_view key);

}  // namespace slice
