// The memory budget: the switch wins; otherwise the least room the machine,
// the control groups and the address-space limit leave, less the margin.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "files.hpp"
#include "slicelib/base/fault.hpp"
#include "slicelib/run/memory_budget.hpp"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

TEST(MemoryBudget, SwitchWinsOverTheMachine) {
  slice::RunSettings settings;
  settings.memory_budget = 12345;
  EXPECT_EQ(slice::memory_budget(settings), 12345u);
}

// Below the smallest bounded run: a budget that was set is named too small,
// with the least that would do in whole MiB; a measured one fails as a failed
// allocation would, with the tool's own message.
TEST(MemoryBudget, RefusalNamesTheLeastBudget) {
  auto refusal = [](std::optional<std::uint64_t> budget, std::uint64_t least) {
    slice::RunSettings settings;
    settings.memory_budget = budget;
    try {
      slice::fail_over_budget(settings, least, slice::Message::MemoryAllocationError);
    } catch (const slice::Fault& fault) {
      EXPECT_EQ(fault.status(), 1);
      return fault.text();
    }
    return std::string("no fault");
  };
  const std::string set = "SLICETOOLS_MEMORY : too small even for a bounded run, which needs ";
  EXPECT_EQ(refusal(kMiB, 38 * kMiB), set + "38M.\n");
  EXPECT_EQ(refusal(kMiB, 38 * kMiB + 1), set + "39M.\n");
  EXPECT_EQ(refusal(1, 1), set + "1M.\n");
  EXPECT_EQ(refusal(64 * kMiB, 20 * kGiB - 1), set + "20480M.\n");
  EXPECT_EQ(refusal(std::nullopt, 38 * kMiB), "memory allocation error.\n");
}

TEST(MemoryBudget, LeastRoomLessMargin) {
  const std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    slice::MemoryFacts facts;
    std::uint64_t budget;
  } cases[] = {
      {{}, none},
      {{16 * kGiB, {}, {}}, 16 * kGiB - 512 * kMiB},                 // a thirty-second
      {{16 * kGiB, 2 * kGiB, {}}, 2 * kGiB - 64 * kMiB},             // a job limit below the machine
      {{16 * kGiB, 32 * kGiB, 1 * kGiB}, kGiB - 32 * kMiB},          // the address-space limit
      {{{}, 1 * kGiB, {}}, kGiB - 32 * kMiB},
      {{16 * kGiB, 64 * kMiB, {}}, 56 * kMiB},                       // the 8 MiB floor
      {{16 * kGiB, 512 * kMiB, {}}, 496 * kMiB},                     // past 256 MiB the share is above the floor
      {{16 * kGiB, 6 * kMiB, {}}, 0},  // less than the margin: nothing to plan with
  };
  for (const Case& c : cases) EXPECT_EQ(slice::budget_from(c.facts), c.budget);
}

TEST(MemoryBudget, MeasuredBudgetIsBelowWhatTheMachineHas) {
  const slice::MemoryFacts facts = slice::measure_memory();
  ASSERT_TRUE(facts.available);  // every Linux has /proc/meminfo
  EXPECT_GT(*facts.available, 0u);
  EXPECT_LT(slice::memory_budget({}), *facts.available);
}

TEST(MemoryBudget, FileParsers) {
  EXPECT_EQ(slice::parse_meminfo_available("MemTotal:  100 kB\nMemFree: 5 kB\nMemAvailable:   2048 kB\n"),
            std::optional<std::uint64_t>(2048 * 1024));
  EXPECT_FALSE(slice::parse_meminfo_available("MemTotal: 100 kB\n"));
  EXPECT_EQ(slice::parse_limit("1073741824\n"), std::optional<std::uint64_t>(kGiB));
  EXPECT_FALSE(slice::parse_limit("max\n"));                  // cgroup v2: no limit
  EXPECT_FALSE(slice::parse_limit("9223372036854771712\n"));  // cgroup v1: no limit
  EXPECT_FALSE(slice::parse_limit(""));
  const char* stat = "cache 10\ninactive_file 4096\ntotal_inactive_file 8192\n";
  EXPECT_EQ(slice::parse_keyed(stat, "inactive_file"), std::optional<std::uint64_t>(4096));
  EXPECT_EQ(slice::parse_keyed(stat, "total_inactive_file"), std::optional<std::uint64_t>(8192));
  EXPECT_FALSE(slice::parse_keyed(stat, "active_file"));
}

// The control-group walk over made-up trees: the group this process is in
// and every group above it, in either version, the least room wins; a
// limit of "max" (or a number too large to mean one) limits nothing.
TEST(MemoryBudget, ControlGroupWalk) {
  using Tree = std::map<std::string, std::string>;  // path under the root -> content
  struct Case {
    const char* name;
    Tree tree;
    std::optional<std::uint64_t> room;
  };
  const Case cases[] = {
      {"version 2, the job's limit above an unlimited step",
       {{"proc/self/cgroup", "0::/job/step\n"},
        {"sys/fs/cgroup/job/step/memory.max", "max\n"},
        {"sys/fs/cgroup/job/step/memory.current", "100\n"},
        {"sys/fs/cgroup/job/memory.max", "1000\n"},
        {"sys/fs/cgroup/job/memory.current", "300\n"},
        {"sys/fs/cgroup/job/memory.stat", "anon 200\ninactive_file 50\n"}},
       700 + 50},
      {"version 2, the tighter of two nested limits",
       {{"proc/self/cgroup", "0::/a/b\n"},
        {"sys/fs/cgroup/a/b/memory.max", "400\n"},
        {"sys/fs/cgroup/a/b/memory.current", "100\n"},
        {"sys/fs/cgroup/a/memory.max", "1000\n"},
        {"sys/fs/cgroup/a/memory.current", "900\n"}},
       100},
      {"version 1, only the memory hierarchy counts",
       {{"proc/self/cgroup", "12:cpu,cpuacct:/x\n4:memory,hugetlb:/a/b\n"},
        {"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "10\n"},
        {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "2000\n"},
        {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "500\n"},
        {"sys/fs/cgroup/memory/a/memory.stat", "cache 5\ntotal_inactive_file 100\n"},
        {"sys/fs/cgroup/memory/x/memory.limit_in_bytes", "1\n"}},
       2000 - 400},
      {"a namespace shows a shorter path: the root's limit, used beyond it",
       {{"proc/self/cgroup", "0::/not/here\n"},
        {"sys/fs/cgroup/memory.max", "500\n"},
        {"sys/fs/cgroup/memory.current", "600\n"}},
       0},
      {"both versions: the least of all",
       {{"proc/self/cgroup", "4:memory:/v1\n0::/v2\n"},
        {"sys/fs/cgroup/memory/v1/memory.limit_in_bytes", "3000\n"},
        {"sys/fs/cgroup/v2/memory.max", "2500\n"}},
       2500},
      {"no limit anywhere", {{"proc/self/cgroup", "0::/a\n"}, {"sys/fs/cgroup/a/memory.max", "max\n"}}, std::nullopt},
      {"no control groups at all", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slicetest::TempDir root;
    for (const auto& [path, text] : c.tree) {
      std::filesystem::create_directories(std::filesystem::path(root / path).parent_path());
      slicetest::write_text(root / path, text);
    }
    EXPECT_EQ(slice::cgroup_room(root.path()), c.room);
  }
}

}  // namespace
