// The memory budget: the switch wins; otherwise the least room the machine,
// the control groups and the address-space limit leave, less the margin.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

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

}  // namespace
