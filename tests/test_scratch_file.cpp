// Scratch files: nameless from the start, whole transfers at any offset, and
// one line naming the directory and the bytes when the room is not there.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <vector>

#include "fault_capture.hpp"
#include "files.hpp"
#include "slicelib/io/scratch_file.hpp"

namespace {

namespace fs = std::filesystem;

// Whether the directory holds nothing: a scratch file leaves no name.
bool empty(const slicetest::TempDir& dir) { return fs::is_empty(dir.path()); }

TEST(ScratchFile, RoundTripLeavesNoName) {
  slicetest::TempDir dir;
  std::vector<std::uint16_t> data(300000);
  std::iota(data.begin(), data.end(), std::uint16_t{7});
  {
    slice::ScratchFile scratch(dir.path(), 3 * data.size() * 2 + 10);
    EXPECT_TRUE(empty(dir));
    scratch.write(10, data.data(), data.size() * 2);
    scratch.write(10 + 2 * data.size() * 2, data.data(), data.size() * 2);
    std::vector<std::uint16_t> back(data.size());
    scratch.read(10, back.data(), back.size() * 2);
    EXPECT_EQ(back, data);
    scratch.read(10 + 2 * data.size() * 2, back.data(), back.size() * 2);
    EXPECT_EQ(back, data);
    // Never written: the reserved bytes read as zeros.
    scratch.read(10 + data.size() * 2, back.data(), back.size() * 2);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), static_cast<std::ptrdiff_t>(back.size()));
  }
  EXPECT_TRUE(empty(dir));
}

TEST(ScratchFile, ShortOrFailingRoomIsOneLine) {
  slicetest::TempDir dir;
  const std::string expected_huge = dir.path() + " : no room for 1152921504606846976 bytes of scratch data.\n";
  // More than any disk here.
  auto outcome = slicetest::capture([&] { slice::ScratchFile(dir.path(), std::uint64_t{1} << 60); });
  EXPECT_EQ(outcome.text, expected_huge);
  EXPECT_EQ(outcome.status, 1);
  // A directory that does not exist.
  outcome = slicetest::capture([&] { slice::ScratchFile(dir / "gone", 100); });
  EXPECT_EQ(outcome.text, dir / "gone" + " : no room for 100 bytes of scratch data.\n");
  // A transfer outside the file is refused, never a silent short read.
  slice::ScratchFile scratch(dir.path(), 64);
  char buffer[65] = {};
  outcome = slicetest::capture([&] { scratch.read(0, buffer, 65); });
  EXPECT_EQ(outcome.text, dir.path() + " : no room for 64 bytes of scratch data.\n");
  outcome = slicetest::capture([&] { scratch.write(60, buffer, 8); });
  EXPECT_EQ(outcome.status, 1);
  EXPECT_TRUE(empty(dir));
}

TEST(ScratchFile, FileSizeLimitIsMetBeforeAnyWork) {
  slicetest::TempDir dir;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto outcome = slicetest::capture([&] { slice::ScratchFile(dir.path(), 1 << 20); });
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(outcome.text, dir.path() + " : no room for 1048576 bytes of scratch data.\n");
  EXPECT_TRUE(empty(dir));
}

TEST(ScratchFile, Directories) {
  EXPECT_EQ(slice::scratch_directory("", "out"), "out");
  EXPECT_EQ(slice::scratch_directory("/big", "out"), "/big");
}

}  // namespace
