// blurvol in bounded memory: at the smallest budget that can run (one band
// of one row pair), at a few larger ones, and with several threads, the
// output files are the in-memory run's bytes; below the smallest, and with a
// scratch directory that cannot hold the volume, it stops before any output
// with one line, leaving the inputs as they were and no scratch file behind.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "blurvol.hpp"
#include "slicelib/diagnostics.hpp"
#include "slicelib/run_settings.hpp"
#include "tiff_builder.hpp"

namespace {

namespace fs = std::filesystem;
// The thread counts each case runs with.
constexpr unsigned kThreadCounts[] = {1, 3};
using Files = std::map<std::string, std::string>;

Files files_in(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

struct Slice {
  std::uint32_t width, height;
  unsigned bits;
};

class BlurvolBounded : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("in");
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  void make_stack(const std::vector<Slice>& slices) {
    for (std::size_t z = 0; z < slices.size(); ++z) {
      slicetest::SimpleImage image;
      image.width = slices[z].width;
      image.height = slices[z].height;
      image.bits = slices[z].bits;
      for (std::uint32_t k = 0; k < image.width * image.height; ++k) {
        image.samples.push_back(static_cast<std::uint16_t>((k * 2654435761u + z * 40503u) % (1u << image.bits)));
      }
      std::string name = "s";
      name += std::to_string(z);
      name += ".tif";
      slicetest::write_file("in/" + name, slicetest::make_tiff(image));
      names_ += (names_.empty() ? "-" : " ") + name;
      width_ = std::max<std::int32_t>(width_, static_cast<std::int32_t>(image.width));
      height_ = std::max<std::int32_t>(height_, static_cast<std::int32_t>(image.height));
    }
    count_ = static_cast<std::int32_t>(slices.size());
    inputs_ = files_in("in");
  }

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
      ASSERT_EQ(expected.size(), static_cast<std::size_t>(count_));
      const slice::blurvol::MemoryNeeds needs = slice::blurvol::memory_needs(width_, height_, count_, threads);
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
    EXPECT_TRUE(files_in("in") == inputs_);
    for (const auto& entry : fs::directory_iterator(".")) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "in" || name == "mem" || name == "bnd" || name == "cmd-hst.log") << name;
    }
  }

  std::string names_;
  std::int32_t width_ = 0, height_ = 0, count_ = 0;
  Files inputs_;

 private:
  slicetest::TempDir dir_;
  fs::path old_cwd_;
};

// Slices of different sizes and depths; odd extents padded on every axis.
TEST_F(BlurvolBounded, MixedSlicesGiveTheInMemoryBytes) {
  make_stack({{5, 3, 8}, {7, 6, 16}, {3, 2, 12}, {7, 5, 16}, {6, 6, 1}});
  expect_same_bytes({1, 2, 3});
}

// Several bands of several rows, and rows long enough to carry padding.
TEST_F(BlurvolBounded, OddSizesGiveTheInMemoryBytes) {
  std::vector<Slice> slices(11, Slice{517, 23, 16});
  slices[4] = {300, 19, 12};
  make_stack(slices);
  expect_same_bytes({2, 5});
}

// One slice: the forward pass holds a whole slice anyway, so no bounded run
// is smaller than the in-memory one; any budget below it is refused before
// the slice is read.
TEST_F(BlurvolBounded, OneSliceRunsInMemoryOrNotAtAll) {
  make_stack({{41, 30, 16}});
  for (const unsigned threads : kThreadCounts) {
    const auto needs = slice::blurvol::memory_needs(width_, height_, count_, threads);
    EXPECT_GE(needs.smallest, needs.in_memory);
    EXPECT_EQ(run("out", with(threads, needs.in_memory)).status, 0);
    const Outcome o = run("out", with(threads, needs.in_memory - 1));
    EXPECT_EQ(o.err, "memory allocation error.\n");
    EXPECT_TRUE(fs::is_empty("out"));
  }
}

// Three slices (with threads two are in work at a time): the smallest
// bounded run holds one band of one row pair of every slice.
TEST_F(BlurvolBounded, ThreeSlicesGiveTheInMemoryBytes) {
  make_stack({{41, 30, 16}, {40, 29, 8}, {41, 30, 16}});
  expect_same_bytes({4});
}

// Below the smallest bounded run: the allocation message before any slice is
// read or written.
TEST_F(BlurvolBounded, BudgetBelowTheSmallestFailsBeforeAnyWork) {
  make_stack({{37, 23, 16}, {37, 23, 16}, {37, 23, 16}});
  for (const unsigned threads : kThreadCounts) {
    const auto needs = slice::blurvol::memory_needs(width_, height_, count_, threads);
    const Outcome o = run("out", with(threads, needs.smallest - 1));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "memory allocation error.\n");
    EXPECT_TRUE(fs::is_empty("out"));
  }
  EXPECT_FALSE(fs::exists("cmd-hst.log"));
  EXPECT_TRUE(files_in("in") == inputs_);
}

// A scratch directory that cannot take the volume (a file-size limit here,
// as a full disk would): one line naming it and the bytes, before any output.
TEST_F(BlurvolBounded, ScratchThatCannotHoldTheVolumeFailsBeforeAnyOutput) {
  make_stack({{37, 23, 16}, {37, 23, 16}, {37, 23, 16}});
  const auto needs = slice::blurvol::memory_needs(width_, height_, count_, 1);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 20000;  // room for an output slice, not for the volume
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Outcome o = run("out", with(1, needs.smallest));
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "out : no room for " + std::to_string(needs.scratch) + " bytes of scratch data.\n");
  EXPECT_TRUE(fs::is_empty("out"));
  EXPECT_FALSE(fs::exists("cmd-hst.log"));
  EXPECT_TRUE(files_in("in") == inputs_);
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "in" || name == "out") << name;
  }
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
