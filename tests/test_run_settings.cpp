#include <gtest/gtest.h>

#include <map>
#include <string>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/run/run_settings.hpp"

namespace {

slice::RunSettings read_with(const std::map<std::string, std::string>& env) {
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
  EXPECT_EQ(read_with({{"SLICETOOLS_THREADS", "auto"}}).threads, slice::usable_cores());
  EXPECT_EQ(read_with({{"SLICETOOLS_THREADS", "0"}}).threads, slice::usable_cores());
  EXPECT_EQ(*read_with({{"SLICETOOLS_MEMORY", "512M"}}).memory_budget, 512ull << 20);
  EXPECT_EQ(*read_with({{"SLICETOOLS_MEMORY", "16G"}}).memory_budget, 16ull << 30);
  EXPECT_EQ(*read_with({{"SLICETOOLS_MEMORY", "4096"}}).memory_budget, 4096u);
  EXPECT_EQ(read_with({{"SLICETOOLS_SCRATCH", "/"}}).scratch_dir, "/");
  EXPECT_EQ(read_with({{"SLICETOOLS_PROGRESS", "0"}}).progress, std::optional<bool>(false));
  EXPECT_EQ(read_with({{"SLICETOOLS_PROGRESS", "1"}}).progress, std::optional<bool>(true));
}

TEST(RunSettings, BadValuesAreOneLineAndStatusOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"SLICETOOLS_THREADS", ""},        {"SLICETOOLS_THREADS", "-1"},
      {"SLICETOOLS_THREADS", "2x"},      {"SLICETOOLS_THREADS", " 2"},
      {"SLICETOOLS_THREADS", "0x10"},    {"SLICETOOLS_THREADS", "99999999999999999999"},
      {"SLICETOOLS_MEMORY", ""},         {"SLICETOOLS_MEMORY", "M"},
      {"SLICETOOLS_MEMORY", "12m"},      {"SLICETOOLS_MEMORY", "1.5G"},
      {"SLICETOOLS_MEMORY", "0"},        {"SLICETOOLS_MEMORY", "99999999999T"},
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

}  // namespace
