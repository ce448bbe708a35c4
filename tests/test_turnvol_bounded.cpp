// turnvol in bounded memory: every mode, all 48 signed triples, at the
// smallest budget that can run and at a few larger ones, gives the bytes of
// the in-memory run; below the smallest, and with a scratch directory that
// cannot hold the staged stack, it stops before any output with one line,
// leaving the inputs as they were and no scratch file behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bounded.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/run/run_settings.hpp"
#include "stack_fixture.hpp"
#include "turnvol.hpp"

namespace {

namespace fs = std::filesystem;
using slicetest::Files;
using slicetest::files_in;

std::vector<std::array<std::string, 3>> all_triples() {
  std::vector<std::array<std::string, 3>> triples;
  const char* axes = "xyz";
  for (int h = 0; h < 3; ++h)
    for (int v = 0; v < 3; ++v)
      for (int d = 0; d < 3; ++d) {
        if (h == v || v == d || h == d) continue;
        for (int signs = 0; signs < 8; ++signs) {
          triples.push_back({std::string(signs & 1 ? "-" : "+") + axes[h], std::string(signs & 2 ? "-" : "+") + axes[v],
                             std::string(signs & 4 ? "-" : "+") + axes[d]});
        }
      }
  return triples;
}

class TurnvolBounded : public slicetest::StackTest {
 protected:
  void make_stack(const std::vector<slicetest::SliceShape>& slices) { StackTest::make_stack(slices, 2); }

  struct Outcome {
    int status = 0;
    std::string err;
  };

  Outcome run(std::vector<std::string> words, const slice::RunSettings& settings, const std::string& requests = "") {
    words.insert(words.begin(), "turnvol");
    words.insert(words.begin() + 1, {"in", names_});
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::FILE* in = std::tmpfile();
    std::fwrite(requests.data(), 1, requests.size(), in);
    std::rewind(in);
    Outcome o;
    try {
      o.status = slice::turnvol::run(static_cast<int>(words.size()), argv.data(), in, settings);
    } catch (const slice::Fault& f) {
      o.status = f.status();
      o.err = f.text();
    }
    std::fclose(in);
    return o;
  }

  static slice::RunSettings budget(std::uint64_t bytes) {
    slice::RunSettings settings;
    settings.memory_budget = bytes;
    return settings;
  }

  int axis(const std::string& token) const { return (token[1] | 0x20) - 'x'; }
  std::int32_t extent(const std::string& token) const {
    const std::int32_t extents[3] = {width_, height_, depth_};
    return extents[axis(token)];
  }
  std::uint64_t smallest(const std::array<std::string, 3>& t, std::uint64_t slice::turnvol::BoundedNeeds::*mode) const {
    return slice::turnvol::bounded_needs(width_, height_, depth_, axis(t[2])).*mode * 2;
  }

  // Every mode and triple at the smallest budget that can run and that plus
  // each of `extras` bytes, against the in-memory run.
  void expect_same_bytes_everywhere(const std::vector<std::uint64_t>& extras) {
    using Needs = slice::turnvol::BoundedNeeds;
    const auto triples = all_triples();
    ASSERT_EQ(triples.size(), 48u);
    const slice::RunSettings in_memory;
    std::vector<std::pair<std::string, std::string>> requests;  // the request without its path; the file name
    for (const auto& t : triples) {
      SCOPED_TRACE(t[0] + " " + t[1] + " " + t[2]);
      const std::int32_t last = extent(t[2]) - 1;
      fs::remove_all("mem");
      fs::create_directory("mem");
      ASSERT_EQ(run({t[0], t[1], t[2], "mem"}, in_memory).status, 0);
      ASSERT_EQ(run({t[0], t[1], t[2], std::to_string(last / 2), "mem/single.tif"}, in_memory).status, 0);
      const Files expected = files_in("mem");
      for (const std::uint64_t extra : extras) {
        SCOPED_TRACE("budget + " + std::to_string(extra));
        fs::remove_all("bnd");
        fs::create_directory("bnd");
        const Outcome dir = run({t[0], t[1], t[2], "bnd"}, budget(smallest(t, &Needs::directory) + extra));
        ASSERT_EQ(dir.status, 0) << dir.err;
        const Outcome one = run({t[0], t[1], t[2], std::to_string(last / 2), "bnd/single.tif"},
                                budget(smallest(t, &Needs::single) + extra));
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_TRUE(files_in("bnd") == expected);
      }
      for (const std::int32_t s : {std::int32_t{0}, last}) {
        requests.emplace_back(t[0] + " " + t[1] + " " + t[2] + " " + std::to_string(s),
                              t[0] + t[1] + t[2] + "_" + std::to_string(s) + ".tif");
      }
    }
    // Interactive mode: one run serves every triple.
    auto for_dir = [&](const std::string& dir) {
      std::string text;
      for (const auto& [request, name] : requests) text += request + " " + dir + "/" + name + "\n";
      return text;
    };
    fs::remove_all("mem");
    fs::create_directory("mem");
    ASSERT_EQ(run({}, in_memory, for_dir("mem")).status, 0);
    const Files expected = files_in("mem");
    std::map<std::string, int> named;
    for (const auto& request : requests) ++named[request.second];
    EXPECT_EQ(expected.size(), named.size());
    for (const std::uint64_t extra : extras) {
      SCOPED_TRACE("interactive budget + " + std::to_string(extra));
      fs::remove_all("bnd");
      fs::create_directory("bnd");
      const std::uint64_t bytes = slice::turnvol::bounded_needs(width_, height_, depth_, 2).interactive * 2 + extra;
      const Outcome o = run({}, budget(bytes), for_dir("bnd"));
      ASSERT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(files_in("bnd") == expected);
    }
    // The scratch files were nameless: only the log and the outputs are here.
    expect_inputs_and_only({"in", "mem", "bnd", "cmd-hst.log"});
  }
};

// Slices of different sizes and depths, zero-filled to the extents.
TEST_F(TurnvolBounded, MixedSlicesGiveTheInMemoryBytes) {
  make_stack({{5, 4, 8}, {3, 6, 12}, {5, 2, 16}, {1, 1, 1}});
  expect_same_bytes_everywhere({0, 24, 70});
}

// Wider than a block of gathered columns, several batches and groups.
TEST_F(TurnvolBounded, OddSizesGiveTheInMemoryBytes) {
  make_stack({{37, 23, 16}, {37, 23, 16}, {37, 23, 16}, {36, 23, 16}, {37, 21, 16}, {37, 23, 16}, {37, 23, 16}});
  expect_same_bytes_everywhere({0, 1000, 5000});
}

// One slice, wide enough that the in-memory run needs more than the bounded one.
TEST_F(TurnvolBounded, OneSliceGivesTheInMemoryBytes) {
  make_stack({{41, 3, 16}});
  expect_same_bytes_everywhere({0, 250});
}

// Below the smallest budget: one line naming the least budget (in whole MiB,
// rounded up) before any slice is read or written; the inputs stay as they were.
TEST_F(TurnvolBounded, BudgetBelowTheSmallestFailsBeforeAnyWork) {
  make_stack({{37, 23, 16}, {37, 23, 16}, {37, 23, 16}});
  using Needs = slice::turnvol::BoundedNeeds;
  fs::create_directory("out");
  const std::string line = "SLICETOOLS_MEMORY : too small even for a bounded run, which needs 1M.\n";
  for (const std::array<std::string, 3>& t : {std::array<std::string, 3>{"+x", "+y", "+z"}, {"+y", "+z", "-x"}, {"-z", "+x", "+y"}}) {
    SCOPED_TRACE(t[0] + t[1] + t[2]);
    Outcome o = run({t[0], t[1], t[2], "out"}, budget(smallest(t, &Needs::directory) - 1));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, line);
    o = run({t[0], t[1], t[2], "0", "out/one.tif"}, budget(smallest(t, &Needs::single) - 1));
    EXPECT_EQ(o.err, line);
  }
  const Outcome o = run({}, budget(slice::turnvol::bounded_needs(width_, height_, depth_, 2).interactive * 2 - 1),
                        "+x +y +z 0 out/r.tif\n");
  EXPECT_EQ(o.err, line);
  EXPECT_TRUE(fs::is_empty("out"));
  EXPECT_FALSE(fs::exists("cmd-hst.log"));
  EXPECT_TRUE(files_in("in") == inputs_);
}

// A scratch directory that cannot take the staged stack (a file-size limit
// here, as a full disk would): one line naming it and the bytes, before any
// output; SLICETOOLS_SCRATCH moves the scratch file elsewhere.
TEST_F(TurnvolBounded, ScratchThatCannotHoldTheStackFailsBeforeAnyOutput) {
  make_stack({{37, 23, 16}, {37, 23, 16}, {37, 23, 16}});
  fs::create_directory("out");
  const std::string staged = std::to_string(37 * 23 * 3 * 2);
  Outcome dir, interactive;
  {
    const slicetest::FileSizeLimit limit(1000);  // room for the outputs, not for the stack
    dir = run({"+y", "+z", "+x", "out"}, budget(4000));
    interactive = run({}, budget(4000), "+y +z +x 0 out/r.tif\n");
  }
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "out : no room for " + staged + " bytes of scratch data.\n");
  EXPECT_EQ(interactive.err, ". : no room for " + std::to_string(37 * 23 * 3 * 2 * 3) + " bytes of scratch data.\n");

  slice::RunSettings elsewhere = budget(4000);
  elsewhere.scratch_dir = "no-such-dir";
  const Outcome moved = run({"+y", "+z", "+x", "out"}, elsewhere);
  EXPECT_EQ(moved.err, "no-such-dir : no room for " + staged + " bytes of scratch data.\n");

  EXPECT_TRUE(fs::is_empty("out"));
  EXPECT_FALSE(fs::exists("cmd-hst.log"));
  expect_inputs_and_only({"in", "out"});
}

}  // namespace
