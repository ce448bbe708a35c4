// A slice stack in a fresh directory, the current one during the test, for
// tests that run a tool on it and check what the run leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tiff_builder.hpp"

namespace slicetest {

// Every file of a directory by name, with its bytes.
using Files = std::map<std::string, std::string>;
Files files_in(const std::filesystem::path& dir);

struct SliceShape {
  std::uint32_t width, height;
  unsigned bits;
};

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // in/s0.tif, in/s1.tif, ... of the given shapes, samples from a fixed hash
  // of position and slice; names_ lists them inline ("-s0.tif s1.tif ..."),
  // the extents are the largest, inputs_ their bytes.
  void make_stack(const std::vector<SliceShape>& slices, std::uint32_t rows_per_strip = 0);

  // The inputs are as made, and the directory holds only `names` (a scratch
  // file must leave no trace).
  void expect_inputs_and_only(std::initializer_list<std::string_view> names) const;

  std::string names_;
  std::int32_t width_ = 0, height_ = 0, depth_ = 0;
  Files inputs_;

 private:
  TempDir dir_;
  std::optional<CurrentDirectory> in_dir_;
};

// While it lives, files this process writes may not grow past `bytes` (as on
// a full disk: the write fails, SIGXFSZ is ignored).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit old_ {};
  void (*old_handler_)(int) = SIG_DFL;
};

}  // namespace slicetest
