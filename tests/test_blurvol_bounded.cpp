// blurvol in bounded memory: at the smallest budget that can run (one band
// of one row pair), at a few larger ones, and with several threads, the
// output files are the in-memory run's bytes; below the smallest, and with a
// scratch directory that cannot hold the volume, it stops before any output
// with one line, leaving the inputs as they were and no scratch file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "blurvol.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/run/run_settings.hpp"
#include "stack_fixture.hpp"

namespace {

namespace fs = std::filesystem;
// The thread counts each case runs with.
constexpr unsigned kThreadCounts[] = {1, 3};
using slicetest::Files;
using slicetest::files_in;

class BlurvolBounded : public slicetest::StackTest {
 protected:
  struct Outcome {
    int status = 0;
    std::string err;
  };

  Outcome run(const std::string& out, const slice::RunSettings& settings) {
    fs::remove_all(out);
    fs::create_directory(out);
    std::vector<std::string> words = {"blurvol", "in", names_, "1.7", "9", out};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Outcome o;
    try {
      o.status = slice::blurvol::run(static_cast<int>(words.size()), argv.data(), settings);
    } catch (const slice::Fault& f) {
      o.status = f.status();
      o.err = f.text();
    }
    return o;
  }

  // The refusal of a budget below the smallest bounded run: the least budget
  // in whole MiB, rounded up.
  static std::string least_line(std::uint64_t bytes) {
    return "SLICETOOLS_MEMORY : too small even for a bounded run, which needs " + std::to_string((bytes + (1 << 20) - 1) >> 20) + "M.\n";
  }
  static slice::RunSettings with(unsigned threads, std::optional<std::uint64_t> budget) {
    slice::RunSettings settings;
    settings.threads = threads;
    settings.memory_budget = budget;
    return settings;
  }

  // The in-memory run against bounded ones at the smallest budget, at that
  // plus `extra_pairs` row pairs a band, and just below the in-memory need.
  void expect_same_bytes(const std::vector<std::uint64_t>& extra_pairs) {
    for (const unsigned threads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ASSERT_EQ(run("mem", with(threads, std::nullopt)).status, 0);
      const Files expected = files_in("mem");
      ASSERT_EQ(expected.size(), static_cast<std::size_t>(depth_));
      const slice::blurvol::MemoryNeeds needs = slice::blurvol::memory_needs(width_, height_, depth_, threads);
      ASSERT_LT(needs.smallest, needs.in_memory);
      std::vector<std::uint64_t> budgets = {needs.smallest, needs.in_memory - 1};
      for (const std::uint64_t extra : extra_pairs) {
        // Only budgets below the in-memory needs make a bounded run.
        if (needs.smallest + extra * needs.pair_bytes < needs.in_memory) {
          budgets.push_back(needs.smallest + extra * needs.pair_bytes);
        }
      }
      for (const std::uint64_t budget : budgets) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        const Outcome o = run("bnd", with(threads, budget));
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(files_in("bnd") == expected);
      }
    }
    expect_inputs_and_only({"in", "mem", "bnd", "cmd-hst.log"});
  }
};

// Slices of different sizes and depths; odd extents padded on every axis.
TEST_F(BlurvolBounded, MixedSlicesGiveTheInMemoryBytes) {
  make_stack({{5, 3, 8}, {7, 6, 16}, {3, 2, 12}, {7, 5, 16}, {6, 6, 1}});
  expect_same_bytes({1, 2, 3});
}

// Several bands of several rows, and rows long enough to carry padding.
TEST_F(BlurvolBounded, OddSizesGiveTheInMemoryBytes) {
  std::vector<slicetest::SliceShape> slices(11, {517, 23, 16});
  slices[4] = {300, 19, 12};
  make_stack(slices);
  expect_same_bytes({2, 5});
}

// One slice: the forward pass holds a whole slice anyway, so no bounded run
// is smaller than the in-memory one; any budget below it is refused before
// the slice is read.
TEST_F(BlurvolBounded, OneSliceRunsInMemoryOrNotAtAll) {
  make_stack({{41, 30, 16}});
  const auto alone = slice::blurvol::memory_needs(width_, height_, depth_, 1);
  for (const unsigned threads : kThreadCounts) {
    const auto needs = slice::blurvol::memory_needs(width_, height_, depth_, threads);
    EXPECT_GE(needs.smallest, needs.in_memory);
    EXPECT_EQ(run("out", with(threads, needs.in_memory)).status, 0);
    // Short of the threads' needs, the run takes one thread.
    if (threads > 1) {
      EXPECT_EQ(run("out", with(threads, needs.in_memory - 1)).status, 0);
    }
    fs::remove_all("out");
    fs::create_directory("out");
    const Outcome o = run("out", with(threads, alone.in_memory - 1));
    EXPECT_EQ(o.err, least_line(alone.smallest));
    EXPECT_TRUE(fs::is_empty("out"));
  }
}

// Three slices (with threads two are in work at a time): the smallest
// bounded run holds one band of one row pair of every slice.
TEST_F(BlurvolBounded, ThreeSlicesGiveTheInMemoryBytes) {
  make_stack({{41, 30, 16}, {40, 29, 8}, {41, 30, 16}});
  expect_same_bytes({4});
}

// Below the smallest bounded run (of one thread: threads that do not fit
// give way to one): one line naming the least budget, before any slice is
// read or written.
TEST_F(BlurvolBounded, BudgetBelowTheSmallestFailsBeforeAnyWork) {
  make_stack({{37, 23, 16}, {37, 23, 16}, {37, 23, 16}});
  const auto alone = slice::blurvol::memory_needs(width_, height_, depth_, 1);
  for (const unsigned threads : kThreadCounts) {
    const Outcome o = run("out", with(threads, alone.smallest - 1));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, least_line(alone.smallest));
    EXPECT_TRUE(fs::is_empty("out"));
  }
  EXPECT_FALSE(fs::exists("cmd-hst.log"));
  EXPECT_TRUE(files_in("in") == inputs_);
}

// A scratch directory that cannot take the volume (a file-size limit here,
// as a full disk would): one line naming it and the bytes, before any output.
TEST_F(BlurvolBounded, ScratchThatCannotHoldTheVolumeFailsBeforeAnyOutput) {
  make_stack({{37, 23, 16}, {37, 23, 16}, {37, 23, 16}});
  const auto needs = slice::blurvol::memory_needs(width_, height_, depth_, 1);
  Outcome o;
  {
    const slicetest::FileSizeLimit limit(20000);  // room for an output slice, not for the volume
    o = run("out", with(1, needs.smallest));
  }
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "out : no room for " + std::to_string(needs.scratch) + " bytes of scratch data.\n");
  EXPECT_TRUE(fs::is_empty("out"));
  EXPECT_FALSE(fs::exists("cmd-hst.log"));
  expect_inputs_and_only({"in", "out"});
}

// Extents whose bytes pass 64 bits must read as too large for any budget,
// so the run stops before a transform table is built; a wrapped size would
// look small and let the tables cost gigabytes first.
TEST(BlurvolNeeds, ClaimsBeyondSixtyFourBitsSaturate) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  const slice::blurvol::MemoryNeeds needs = slice::blurvol::memory_needs(1 << 26, 1 << 26, 4096, 2);
  EXPECT_EQ(needs.in_memory, most);
  EXPECT_GT(needs.smallest, std::uint64_t{1} << 56);  // two slices of 2^52 complex values
  EXPECT_EQ(needs.scratch, most);
  const slice::blurvol::MemoryNeeds small = slice::blurvol::memory_needs(100, 80, 24, 1);
  EXPECT_LT(small.in_memory, std::uint64_t{1} << 30);
}

}  // namespace
