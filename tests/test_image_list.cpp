// The three forms of nameFile, their messages and the order in which faults
// are met. Most cases stub the slice probe (the list parsing is the subject);
// a few use real files to show the probe runs and the extents.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fault_capture.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "tiff_builder.hpp"

using slicetest::capture;

namespace {

// Records probed paths; every slice reads as 1 x 1 x 8.
class ProbeLog {
 public:
  ProbeLog()
      : fn([this](const std::string& p) {
          paths.push_back(p);
          return slice::ProbedSlice{1, 1, 8};
        }) {}
  ProbeLog(const ProbeLog&) = delete;
  ProbeLog& operator=(const ProbeLog&) = delete;
  std::vector<std::string> paths;
  const slice::SliceProbe fn;
};

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names(const slice::ImageList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.paths.size(); ++i) out.emplace_back(list.file_name(i));
  return out;
}

}  // namespace

TEST(ImageList, NameFileLines) {
  slicetest::TempDir dir;
  ProbeLog probe;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;  // names, or empty when a fault is expected
    const char* fault;                  // message after "<file> : "
  };
  const std::string long_ok(1021, 'a');
  const std::string long_bad(1022, 'a');
  const std::vector<Case> cases = {
      {"three names then blanks", "a.tif\nb.tif\nc.tif\n\n  \n", {"a.tif", "b.tif", "c.tif"}, nullptr},
      {"first word only", "  a.tif extra words\n\tb.tif\n", {"a.tif", "b.tif"}, nullptr},
      {"duplicates kept, not sorted", "z.tif\na.tif\nz.tif\n", {"z.tif", "a.tif", "z.tif"}, nullptr},
      {"line starting with NUL is skipped", std::string("a.tif\n\0junk\nb.tif\n", 18), {"a.tif", "b.tif"}, nullptr},
      {"1021 characters accepted", long_ok + "\n", {long_ok}, nullptr},
      {"1022 characters refused", long_bad + "\n", {}, "too long line"},
      {"last line without newline", "a.tif\nb.tif", {}, "too long line"},
      {"NUL inside a line", std::string("a\0b\n", 4), {}, "too long line"},
      {"empty file", "", {}, "no image file name"},
      {"only blank lines", "\n  \n\t\n", {}, "no image file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    probe.paths.clear();
    const std::string file = dir / "names.txt";
    write_text(file, c.text);
    if (c.fault == nullptr) {
      const auto list = slice::build_image_list("data", file, probe.fn);
      EXPECT_EQ(names(list), c.expected);
      EXPECT_EQ(list.paths[0], "data/" + c.expected[0]);
    } else {
      EXPECT_EQ(capture([&] { slice::build_image_list("data", file, probe.fn); }).text, file + " : " + c.fault + ".\n");
      // A line fault is met before any slice is probed.
      EXPECT_TRUE(probe.paths.empty());
    }
  }
  EXPECT_EQ(capture([&] { slice::build_image_list("data", dir / "absent.txt", probe.fn); }).text,
            dir / "absent.txt" + " : name file not open.\n");
}

TEST(ImageList, InlineList) {
  ProbeLog probe;
  EXPECT_EQ(names(slice::build_image_list("d", "-a.tif b.tif", probe.fn)), (std::vector<std::string>{"a.tif", "b.tif"}));
  EXPECT_EQ(names(slice::build_image_list("d", "- -a.tif", probe.fn)), (std::vector<std::string>{"-a.tif"}));
  EXPECT_EQ(capture([&] { slice::build_image_list("d", "-   ", probe.fn); }).text, "    : no image file name.\n");
  // The path prefix is orgDir and a slash, whatever orgDir ends with.
  EXPECT_EQ(slice::build_image_list("data/", "-x.tif", probe.fn).paths[0], "data//x.tif");
}

TEST(ImageList, DirectoryOrders) {
  slicetest::TempDir dir;
  for (const char* n : {"s10.tif", "s2.tif", "s1.tif", "a.tif", "x-1.tif", "img1e2.tif", "img1.5.tif"}) {
    write_text(dir / n, "");
  }
  ProbeLog probe;
  struct Case {
    const char* option;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"-", {"a.tif", "img1.5.tif", "img1e2.tif", "s1.tif", "s10.tif", "s2.tif", "x-1.tif"}},
      {"--r", {"x-1.tif", "s2.tif", "s10.tif", "s1.tif", "img1e2.tif", "img1.5.tif", "a.tif"}},
      {"--n", {"a.tif", "x-1.tif", "s1.tif", "img1.5.tif", "s2.tif", "s10.tif", "img1e2.tif"}},
      {"--rn", {"img1e2.tif", "s10.tif", "s2.tif", "img1.5.tif", "s1.tif", "x-1.tif", "a.tif"}},
      {"--nr", {"img1e2.tif", "s10.tif", "s2.tif", "img1.5.tif", "s1.tif", "x-1.tif", "a.tif"}},
      {"--rnx", {"img1e2.tif", "s10.tif", "s2.tif", "img1.5.tif", "s1.tif", "x-1.tif", "a.tif"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(names(slice::build_image_list(dir.path(), c.option, probe.fn)), c.expected);
  }
  // A bad option is reported only after every entry was probed.
  for (const char* bad : {"--", "--x", "--rx", "--nn"}) {
    SCOPED_TRACE(bad);
    probe.paths.clear();
    EXPECT_EQ(capture([&] { slice::build_image_list(dir.path(), bad, probe.fn); }).text,
              std::string(bad + 1) + " : unknown sorting option.\n");
    EXPECT_EQ(probe.paths.size(), 7u);
  }
}

TEST(ImageList, NumericKeys) {
  slicetest::TempDir dir;
  // x-a1 has no number (its first candidate "-" does not start one); b3 does.
  for (const char* n : {"b3.tif", "x-a1.tif", "c-nan.tif", "d2.tif", "a-nan.tif"}) write_text(dir / n, "");
  ProbeLog probe;
  EXPECT_EQ(names(slice::build_image_list(dir.path(), "--n", probe.fn)),
            (std::vector<std::string>{"x-a1.tif", "d2.tif", "b3.tif", "a-nan.tif", "c-nan.tif"}));
  EXPECT_EQ(names(slice::build_image_list(dir.path(), "--rn", probe.fn)),
            (std::vector<std::string>{"c-nan.tif", "a-nan.tif", "b3.tif", "d2.tif", "x-a1.tif"}));
}

// "-" sorts as text; numbered names without zero padding then come out of
// the order of their numbers, which one warning says (and which option puts
// them right). Padded names, names without numbers, the other options and
// the explicit lists say nothing.
TEST(ImageList, TextOrderOfNumbersWarnsOnce) {
  const std::string plain = "names sort differently as numbers; --n orders them by number";
  const std::string minus = "names sort differently as numbers; --rn orders them, since the - before each number reads as a minus";
  struct Case {
    const char* what;
    std::vector<std::string> files;
    const char* option;
    std::string warning;  // after "<dir> : ", or "" for none
  };
  const std::vector<Case> cases = {
      {"unpadded", {"s1.tif", "s2.tif", "s3.tif", "s10.tif", "s11.tif"}, "-", plain},
      {"unpadded, --n", {"s1.tif", "s2.tif", "s10.tif"}, "--n", ""},
      {"unpadded, --rn", {"s1.tif", "s2.tif", "s10.tif"}, "--rn", ""},
      {"unpadded, --r (reversed text order, not asked for)", {"s1.tif", "s2.tif", "s10.tif"}, "--r", ""},
      {"padded", {"s001.tif", "s002.tif", "s010.tif", "s100.tif"}, "-", ""},
      {"single digits", {"s1.tif", "s2.tif", "s9.tif"}, "-", ""},
      {"padded width runs out", {"s998.tif", "s999.tif", "s1000.tif"}, "-", plain},
      {"padded after a dash (-1, -2, ...)", {"scan-001.tif", "scan-002.tif", "scan-010.tif"}, "-", ""},
      {"unpadded after a dash", {"scan-1.tif", "scan-2.tif", "scan-10.tif"}, "-", minus},
      {"no numbers, and names without one among them", {"dark.tif", "flat.tif", "s01.tif", "s02.tif"}, "-", ""},
      {"equal numbers (the first number of each)", {"run5_z1.tif", "run5_z2.tif", "run5_z10.tif"}, "-", ""},
      {"equal numbers after a dash", {"a-1_b.tif", "a-1_c.tif", "a-2_a.tif"}, "-", ""},
      {"two numbered series", {"s1.tif", "s10.tif", "t1.tif"}, "-", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    slicetest::TempDir dir;
    for (const auto& f : c.files) write_text(dir / f, "");
    ProbeLog probe;
    slicetest::WarningLog log;
    slice::build_image_list(dir.path(), c.option, probe.fn, log.context);
    const std::vector<std::string> expected =
        c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{dir.path() + " : " + c.warning + " (warning).\n"};
    EXPECT_EQ(log.lines, expected);
  }
  // A name file and an inline list give the order they were asked for.
  slicetest::TempDir dir;
  for (const char* f : {"s1.tif", "s2.tif", "s10.tif"}) write_text(dir / f, "");
  write_text(dir / "names.txt", "s1.tif\ns10.tif\ns2.tif\n");
  ProbeLog probe;
  slicetest::WarningLog log;
  slice::build_image_list(dir.path(), dir / "names.txt", probe.fn, log.context);
  slice::build_image_list(dir.path(), "-s1.tif s10.tif s2.tif", probe.fn, log.context);
  EXPECT_TRUE(log.lines.empty());
}

// Equal numbers are ordered by their names (plain order), descending orders
// reverse that too: the stack is the same whatever order the file system
// lists the entries in. Ascending and descending together cannot both come
// out right by the luck of the listing.
TEST(ImageList, EqualNumbersFollowTheNames) {
  slicetest::TempDir dir;
  std::vector<std::string> ascending = {"x.tif", "a4.tif", "b5.tif"};
  for (int i = 1; i <= 12; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "run5_%02d.tif", i);
    ascending.emplace_back(name);
  }
  ascending.emplace_back("b5.5.tif");
  for (std::size_t i = ascending.size(); i-- > 0;) write_text(dir / ascending[i], "");  // created in reverse
  ProbeLog probe;
  EXPECT_EQ(names(slice::build_image_list(dir.path(), "--n", probe.fn)), ascending);
  const std::vector<std::string> descending(ascending.rbegin(), ascending.rend());
  EXPECT_EQ(names(slice::build_image_list(dir.path(), "--rn", probe.fn)), descending);
}

// The tools' own history log is no slice: a listing leaves it out, so a run
// from inside the slice directory can be repeated. A name file may still
// name it (and then it is probed like any slice).
TEST(ImageList, ListingsLeaveOutTheHistoryLog) {
  slicetest::TempDir dir;
  for (const char* n : {"b.tif", "cmd-hst.log", "a.tif", "cmd-hst.log.tif"}) write_text(dir / n, "");
  ProbeLog probe;
  for (const char* option : {"-", "--r", "--n"}) {
    SCOPED_TRACE(option);
    const auto list = names(slice::build_image_list(dir.path(), option, probe.fn));
    EXPECT_EQ(std::count(list.begin(), list.end(), "cmd-hst.log"), 0);
    EXPECT_EQ(list.size(), 3u);
  }
  EXPECT_EQ(names(slice::build_image_list(dir.path(), "-cmd-hst.log", probe.fn)), std::vector<std::string>{"cmd-hst.log"});
  // Only the log: the directory holds no slice.
  slicetest::TempDir only_log;
  write_text(only_log / "cmd-hst.log", "");
  EXPECT_EQ(capture([&] { slice::build_image_list(only_log.path(), "-", probe.fn); }).text,
            only_log.path() + " : no image file name.\n");
}

TEST(ImageList, DirectoryFaults) {
  slicetest::TempDir dir;
  EXPECT_EQ(capture([&] { slice::build_image_list(dir.path(), "-"); }).text, dir.path() + " : no image file name.\n");
  EXPECT_EQ(capture([&] { slice::build_image_list(dir / "nope", "-"); }).text,
            dir / "nope" + " : directory not open.\n");
  // With the real probe, a subdirectory fails at its probe, named by its path.
  std::filesystem::create_directory(dir / "sub");
  const auto out = capture([&] { slice::build_image_list(dir.path(), "-"); });
  EXPECT_EQ(out.text, dir.path() + "/sub : unexpected end of file.\n");
}

TEST(ImageList, ExtentsFromRealSlices) {
  slicetest::TempDir dir;
  const std::vector<std::uint16_t> a(100 * 50, 1), b(80 * 60, 2);
  slice::write_tiff(dir / "a.tif", 100, 50, 8, {a.data(), 100}, std::nullopt);
  slice::write_tiff(dir / "b.tif", 80, 60, 12, {b.data(), 80}, std::nullopt);
  const auto list = slice::build_image_list(dir.path(), "-");
  EXPECT_EQ(list.width, 100);
  EXPECT_EQ(list.height, 60);
  EXPECT_EQ(list.bits, 12);
  EXPECT_EQ(list.count(), 2);
  // A slice that is not a TIFF ends the build with the reader's message.
  write_text(dir / "c.tif", "not a tiff");
  EXPECT_EQ(capture([&] { slice::build_image_list(dir.path(), "-"); }).text, dir / "c.tif" + " : bad magic number.\n");
}
