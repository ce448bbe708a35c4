// Same bytes, same faults, for every thread count. Each tool, in each of its
// modes, runs over the fuzz corpus's slices (every depth, byte order,
// compression and strip layout the reader takes) and over stacks with one
// hostile slice or one unwritable output in the middle, at 2, 3 and 8
// threads; its status, its message, its warnings and every file it leaves
// must equal the one-thread run's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "blurvol.hpp"
#include "fault_capture.hpp"
#include "shrinkvol.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/run/run_settings.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "files.hpp"
#include "tiff_builder.hpp"
#include "tool_runner.hpp"
#include "turnvol.hpp"

namespace {

namespace fs = std::filesystem;

using slicetest::Bytes;
using slicetest::read_bytes;

// Every regular file under dir, by relative path, with its bytes.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = read_bytes(e.path());
  }
  return files;
}

struct Outcome {
  int status = 0;
  std::string error;
  std::string warnings;
  std::map<std::string, Bytes> files;  // newDir afterwards
  bool operator==(const Outcome&) const = default;
};

using ToolRun = std::function<int(int, char**, const slice::RunSettings&, std::FILE* requests)>;

struct Tool {
  const char* name;
  ToolRun run;
  // Arguments after orgDir and nameFile; the outputs go to out/.
  std::vector<std::string> args;
  // The name in out/ of an output slice written after another one, for
  // stacks of three 9 x 7 slices; empty for a mode with one output.
  std::string second_output;
  // Standard input (turnvol's request lines).
  std::string requests;
  // A memory budget that makes turnvol work through a scratch file, from the
  // stack extents W, H, D; null for none.
  std::uint64_t (*budget)(std::uint64_t W, std::uint64_t H, std::uint64_t D) = nullptr;
};

// Just below what an in-memory run holds (the volume and the largest output
// slice, and a thirty-second more): the bounded run with the most room.
constexpr std::uint64_t below_in_memory(std::uint64_t volume, std::uint64_t output) {
  const std::uint64_t bytes = 2 * (volume + output);
  return bytes + bytes / 32 - 1;
}
std::uint64_t bounded_xy(std::uint64_t w, std::uint64_t h, std::uint64_t d) { return below_in_memory(w * h * d, w * h); }
std::uint64_t bounded_xz(std::uint64_t w, std::uint64_t h, std::uint64_t d) { return below_in_memory(w * h * d, w * d); }
std::uint64_t bounded_any(std::uint64_t w, std::uint64_t h, std::uint64_t d) {
  return below_in_memory(w * h * d, std::max({w * h, w * d, h * d}));
}

int blurvol(int c, char** v, const slice::RunSettings& s, std::FILE*) { return slice::blurvol::run(c, v, s); }
int turnvol(int c, char** v, const slice::RunSettings& s, std::FILE* in) { return slice::turnvol::run(c, v, in, s); }
int shrinkvol(int c, char** v, const slice::RunSettings& s, std::FILE*) { return slice::shrinkvol::run(c, v, s); }

// Three requests, each with its own triple, the second one's output written
// after the first's.
constexpr const char* kRequests = "+x +y +z 0 out/0.tif\n+z -x +y 1 out/1.tif\n-y +x +z 2 out/2.tif\n";

const Tool kTools[] = {
    {"blurvol", blurvol, {"1.5", "7", "out"}, "b.tif", "", nullptr},
    // Reversed transposes, slice by slice.
    {"turnvol", turnvol, {"+y", "-x", "-z", "out"}, "1.tif", "", nullptr},
    // Slices along x, built in groups.
    {"turnvol", turnvol, {"+z", "+y", "-x", "out"}, "1.tif", "", nullptr},
    {"turnvol", turnvol, {"-z", "+x", "+y", "1", "out/one.tif"}, "", "", nullptr},
    {"turnvol", turnvol, {}, "1.tif", kRequests, nullptr},
    {"turnvol", turnvol, {"+y", "-x", "-z", "out"}, "1.tif", "", bounded_xy},
    {"turnvol", turnvol, {}, "1.tif", kRequests, bounded_any},
    {"turnvol", turnvol, {"-z", "+x", "+y", "1", "out/one.tif"}, "", "", bounded_xz},
    {"shrinkvol", shrinkvol, {"2", "3", "1", "out"}, "1.tif", "", nullptr},
    // Slabs of two slices: a slice read ahead belongs to the slab being summed.
    {"shrinkvol", shrinkvol, {"1", "2", "2", "out"}, "", "", nullptr},
};

// The budget of a bounded tool for the stack in dir.
std::uint64_t bounded_budget(const Tool& tool, const std::string& dir) {
  try {
    slice::ReadContext quiet;
    quiet.warnings = [](slice::WarningKind, std::string_view) {};
    const slice::ImageList list = slice::build_image_list(dir + "/in", dir + "/names.txt", quiet);
    return tool.budget(static_cast<std::uint64_t>(list.width), static_cast<std::uint64_t>(list.height),
                       static_cast<std::uint64_t>(list.count()));
  } catch (const slice::Fault&) {
    return 1 << 20;  // the run fails while listing, whatever the budget
  }
}

constexpr unsigned kThreadCounts[] = {2, 3, 8};

class ThreadCounts : public ::testing::Test {
 protected:
  // The stack: in/<name> for each (name, bytes), listed in that order.
  void write_stack(const std::vector<std::pair<std::string, Bytes>>& slices) {
    fs::remove_all(dir / "in");
    fs::create_directory(dir / "in");
    std::ofstream list(dir / "names.txt");
    for (const auto& [name, bytes] : slices) {
      slicetest::write_file(dir / ("in/" + name), bytes);
      list << name << "\n";
    }
  }

  // Runs the tool into a fresh out/ in which `blocked` names (if any) are
  // links to a full device: they pass every check made before the work, and
  // writing them fails.
  Outcome run(const Tool& tool, unsigned threads, const std::vector<std::string>& blocked) {
    fs::remove_all(dir / "out");
    fs::remove(dir / "cmd-hst.log");
    fs::create_directory(dir / "out");
    for (const auto& b : blocked) fs::create_symlink("/dev/full", dir / ("out/" + b));
    std::vector<std::string> words = {tool.name, "in", "names.txt"};
    words.insert(words.end(), tool.args.begin(), tool.args.end());
    slice::RunSettings settings;
    settings.threads = threads;
    if (tool.budget != nullptr) settings.memory_budget = bounded_budget(tool, dir.path());
    std::FILE* requests = std::tmpfile();
    std::fwrite(tool.requests.data(), 1, tool.requests.size(), requests);
    std::rewind(requests);
    Outcome o;
    slicetest::StderrCapture warnings;
    const auto r = slicetest::run_tool([&](int c, char** v) { return tool.run(c, v, settings, requests); }, words,
                                       dir.path());
    std::fclose(requests);
    o.status = r.status;
    o.error = r.error;
    o.warnings = warnings.text();
    o.files = snapshot(dir / "out");
    return o;
  }

  void expect_same_for_every_thread_count(bool block_second_output = false) {
    for (const Tool& tool : kTools) {
      if (block_second_output && tool.second_output.empty()) continue;
      SCOPED_TRACE(testing::Message() << tool.name << " " << testing::PrintToString(tool.args)
                                      << (tool.requests.empty() ? "" : " with requests")
                                      << (tool.budget != nullptr ? " bounded" : ""));
      std::vector<std::string> blocked;
      if (block_second_output) blocked.push_back(tool.second_output);
      const Outcome one = run(tool, 1, blocked);
      faults += one.status != 0;
      warned += !one.warnings.empty();
      partial += one.status != 0 && !one.files.empty();
      for (unsigned threads : kThreadCounts) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        const Outcome many = run(tool, threads, blocked);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.error, one.error);
        EXPECT_EQ(many.warnings, one.warnings);
        EXPECT_TRUE(many.files == one.files) << many.files.size() << " files against " << one.files.size();
      }
    }
  }

  // The corpus slices narrower than 1000 samples: the stack extents are
  // those of the largest slice, blurvol pads them to powers of two, and
  // turnvol holds the stack whole.
  static std::vector<std::pair<std::string, Bytes>> corpus() {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& e : fs::directory_iterator(fs::path(SLICE_SOURCE_DIR) / "fuzz/corpus/tiff_reader")) {
      Bytes bytes = read_bytes(e.path());
      slice::TiffRequest probe;
      probe.size = true;
      if (slice::read_tiff_memory(bytes, "probe", probe).width >= 1000) continue;
      files.emplace_back(e.path().filename().string(), std::move(bytes));
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  slicetest::TempDir dir;
  // One-thread runs that faulted, that warned, that faulted after writing.
  int faults = 0, warned = 0, partial = 0;
};

TEST_F(ThreadCounts, CorpusStack) {
  write_stack(corpus());
  expect_same_for_every_thread_count();
}

// Each corpus slice, cut short or with a byte flipped in its data, as the
// middle slice of three: the reader's faults and warnings, met after the
// first slice was read, and what stays in newDir.
TEST_F(ThreadCounts, HostileMiddleSlice) {
  const auto files = corpus();
  const Bytes good = slicetest::make_tiff({9, 7, 16, false, 2, std::vector<std::uint16_t>(63, 1234)});
  for (const auto& [name, bytes] : files) {
    const std::pair<const char*, Bytes> variants[] = {
        {"cut to half", Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2))},
        {"cut by 3 bytes", Bytes(bytes.begin(), bytes.end() - 3)},
        {"byte flipped", [&] {
           Bytes b = bytes;
           b[b.size() * 2 / 3] ^= 0x5a;
           return b;
         }()},
    };
    for (const auto& [what, bad] : variants) {
      SCOPED_TRACE(name + ", " + what);
      write_stack({{"a.tif", good}, {"b.tif", bad}, {"c.tif", good}});
      expect_same_for_every_thread_count();
    }
  }
  // The table reaches both outcomes of a hostile slice.
  EXPECT_GT(faults, 20);
  EXPECT_GT(warned, 0);
}

// A slice whose strip holds more bytes than its rows need: read with a
// warning. Three of them must warn in stack order at every thread count,
// and the fault of a fourth, which claims to be RGB (a strip too short is
// refused when the list is built), must come after the warnings of the
// slices before it and without those of the slices after it.
TEST_F(ThreadCounts, WarningsInStackOrder) {
  // 9 x 7 samples of 8 bits in one strip of `count` bytes.
  auto strip_of = [](std::uint8_t value, std::uint32_t count, std::uint16_t photometric = 1) {
    slicetest::TiffBuilder b;
    const std::uint32_t data = b.blob(Bytes(count, value));
    b.long_entry(256, 9).long_entry(257, 7).short_entry(258, 8).short_entry(259, 1).short_entry(262, photometric);
    b.long_entry(273, data).long_entry(278, 7).long_entry(279, count);
    return b.build();
  };
  write_stack({{"w1.tif", strip_of(10, 68)}, {"w2.tif", strip_of(20, 68)}, {"w3.tif", strip_of(30, 68)}});
  expect_same_for_every_thread_count();
  write_stack({{"w1.tif", strip_of(10, 68)},
               {"w2.tif", strip_of(20, 68)},
               {"w3.tif", strip_of(30, 68)},
               {"rgb.tif", strip_of(40, 68, 2)}});
  expect_same_for_every_thread_count();
  // Slices after the faulty one may be read ahead; their warnings must not show.
  write_stack({{"w1.tif", strip_of(10, 68)},
               {"rgb.tif", strip_of(40, 68, 2)},
               {"w2.tif", strip_of(20, 68)},
               {"w3.tif", strip_of(30, 68)}});
  expect_same_for_every_thread_count();
  EXPECT_EQ(warned, 3 * static_cast<int>(std::size(kTools)));
  EXPECT_EQ(faults, 2 * static_cast<int>(std::size(kTools)));
}

// The second of several outputs cannot be written: the first stays, the
// later ones are never written, at every thread count.
TEST_F(ThreadCounts, FailedWriteOfAMiddleOutput) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::vector<std::uint16_t> ramp(63);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint16_t>(1000 * i + 7);
  const Bytes good = slicetest::make_tiff({9, 7, 16, false, 2, ramp});
  write_stack({{"a.tif", good}, {"b.tif", good}, {"c.tif", good}});
  expect_same_for_every_thread_count(true);
  const auto with_second = std::count_if(std::begin(kTools), std::end(kTools),
                                         [](const Tool& t) { return !t.second_output.empty(); });
  EXPECT_EQ(partial, static_cast<int>(with_second));
}

}  // namespace
