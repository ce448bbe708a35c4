/*
 * Checks how settings are read from SLICETOOLS_ variables, with a map standing in for the
 * environment. Each test passes its variables through read_with, then looks at the returned
 * settings or, for a refused value, at the text and status of the thrown Fault. The core-count
 * test also changes the calling thread's CPU mask, so it has to restore the mask before its final
 * check.
 */
#include <gtest/gtest.h>

#include <map>
#include <sched.h>
#include <string>
#include <vector>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/run/run_settings.hpp"

namespace {

slice::RunSettings read_with(const std::map<std::string, std::string>& env) {
  // A null pointer stands for an unset variable, while an empty string is a value that was set,
  // and the tests below expect it to be refused. The pointer refers into env, which outlives the
  // call.
  return slice::read_run_settings([&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(RunSettings, UnsetMeansDocumentedBehaviour) {
  slice::RunSettings s = read_with({});
  EXPECT_EQ(s.threads, 1u);
  EXPECT_FALSE(s.memory_budget);
  EXPECT_TRUE(s.scratch_dir.empty());
  EXPECT_FALSE(s.progress);
}

TEST(RunSettings, AcceptedValues) {
  EXPECT_EQ(read_with({{"SLICETOOLS_THREADS", "3"}}).threads, 3u);
  EXPECT_EQ(read_with({{"SLICETOOLS_SCRATCH", "/"}}).scratch_dir, "/");
  // Whole optionals are compared: an empty one does not equal one holding false, so "0" has to be
  // told apart from an unset variable.
  EXPECT_EQ(read_with({{"SLICETOOLS_PROGRESS", "0"}}).progress, std::optional<bool>(false));
  EXPECT_EQ(read_with({{"SLICETOOLS_PROGRESS", "1"}}).progress, std::optional<bool>(true));
}

// "auto" and 0 count the cores this process may run on, not the machine's:
// a job pinned to one core (taskset, a batch system's allocation) gets one
// thread. The CPUs come from the calling thread's own mask, narrowed here and
// put back.
TEST(RunSettings, AutoCountsTheCoresTheProcessMayUse) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) allowed.push_back(cpu);
  }
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    // On a machine or job with a single allowed core the two-core pass is skipped rather than
    // failed.
    if (count > allowed.size()) continue;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    // The CPUs are picked from the allowed list, as their numbers need not start at 0 or be
    // consecutive.
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &narrowed);
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    // Both readings are taken under the narrowed mask and compared once the full one is back, so
    // the next pass and the check after the loop start from the full mask.
    const unsigned by_auto = read_with({{"SLICETOOLS_THREADS", "auto"}}).threads;
    const unsigned by_zero = read_with({{"SLICETOOLS_THREADS", "0"}}).threads;
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(by_auto, count);
    EXPECT_EQ(by_zero, count);
  }
  EXPECT_EQ(read_with({{"SLICETOOLS_THREADS", "auto"}}).threads, allowed.size());
}

TEST(RunSettings, BadValuesAreOneLineAndStatusOne) {
  // The long number exceeds 64 bits, whose largest value is about 1.8e19. /dev/null exists but is
  // no directory. The leading blank in " 2" is refused here, though a memory size may have blanks
  // around it.
  const std::pair<const char*, const char*> cases[] = {
      {"SLICETOOLS_THREADS", ""},        {"SLICETOOLS_THREADS", "-1"},
      {"SLICETOOLS_THREADS", "2x"},      {"SLICETOOLS_THREADS", " 2"},
      {"SLICETOOLS_THREADS", "0x10"},    {"SLICETOOLS_THREADS", "99999999999999999999"},
      {"SLICETOOLS_SCRATCH", ""},        {"SLICETOOLS_SCRATCH", "/no/such/dir"},
      {"SLICETOOLS_SCRATCH", "/dev/null"}, {"SLICETOOLS_PROGRESS", "yes"},
      {"SLICETOOLS_PROGRESS", ""},
  };
  for (const auto& [name, value] : cases) {
    try {
      read_with({{name, value}});
      ADD_FAILURE() << name << "=" << value << " was accepted";
    } catch (const slice::Fault& fault) {
      EXPECT_EQ(fault.text(), std::string(name) + " : bad value.\n") << value;
      EXPECT_EQ(fault.status(), 1);
    }
  }
}

// The spellings of a size people type, every unit a power of 1024; a size
// that is not understood is refused with the form that is.
TEST(RunSettings, MemorySpellings) {
  // 1 << 30 still fits an int, but 1 << 40 would not, so terabytes are written as 2048 * G in
  // 64-bit arithmetic.
  constexpr std::uint64_t K = 1 << 10, M = 1 << 20, G = 1 << 30;
  const std::pair<const char*, std::uint64_t> accepted[] = {
      {"4096", 4096},      {"4096B", 4096},    {"64K", 64 * K},    {"64kb", 64 * K},   {"64KiB", 64 * K},
      {"64M", 64 * M},     {"64MB", 64 * M},   {"64MiB", 64 * M},  {"64m", 64 * M},    {"64mib", 64 * M},
      {"64 M", 64 * M},    {"64 MiB", 64 * M}, {" 64M ", 64 * M},  {"4g", 4 * G},      {"4G", 4 * G},
      {"4GB", 4 * G},      {"4GiB", 4 * G},    {"4 GiB", 4 * G},   {"4 gb", 4 * G},    {"2T", 2048 * G},
      {"2TiB", 2048 * G},
  };
  for (const auto& [text, bytes] : accepted) {
    SCOPED_TRACE(text);
    const auto settings = read_with({{"SLICETOOLS_MEMORY", text}});
    // An assertion that stops the test, because the next line dereferences the optional.
    ASSERT_TRUE(settings.memory_budget);
    EXPECT_EQ(*settings.memory_budget, bytes);
  }
  // In the last entry the digits alone fit 64 bits; only multiplying by 2^40, to about 1.1e23,
  // overflows. "4Gi" lacks the closing B, and zero is refused with or without a unit.
  const char* refused[] = {"",     "M",    "0",     "0G",   "1.5G", "4GiBs", "4 G B", "4Gi", "4iB",
                           "-4G",  "4P",   "4 4G",  "0x10", "4G4",  "64Mb!", "99999999999T"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    // Turns both outcomes into one pair, so a size wrongly taken shows up as "accepted" with
    // status 0 and fails both checks.
    const auto outcome = [&]() -> std::pair<std::string, int> {
      try {
        read_with({{"SLICETOOLS_MEMORY", text}});
      } catch (const slice::Fault& fault) {
        return {fault.text(), fault.status()};
      }
      return {"accepted", 0};
    }();
    EXPECT_EQ(outcome.first, "SLICETOOLS_MEMORY : bad value, not a size such as 512M, 64MiB or 4G.\n");
    EXPECT_EQ(outcome.second, 1);
  }
}

}  // namespace
