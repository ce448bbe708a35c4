/*
 * Builds a stack of generated images in the test's directory, remembers their bytes, and later
 * compares the directory with that record. SetUp must run first, because the paths here are
 * relative to the directory it enters. A separate scope lowers the process's file size limit and
 * puts it back.
 */
#include "stack_fixture.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace slicetest {

namespace fs = std::filesystem;

Files files_in(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // The map sorts by name, so comparing two results does not depend on iteration order.
    files[entry.path().filename().string()] = read_text(entry.path());
  }
  return files;
}

void StackTest::SetUp() {
  in_dir_.emplace(dir_.path());
  fs::create_directory("in");
}

void StackTest::TearDown() { in_dir_.reset(); }

// Call once per test: names_ and the extents build on earlier values, while depth_ is replaced.
void StackTest::make_stack(const std::vector<SliceShape>& slices, std::uint32_t rows_per_strip) {
  for (std::size_t z = 0; z < slices.size(); ++z) {
    SimpleImage image;
    image.width = slices[z].width;
    image.height = slices[z].height;
    image.bits = slices[z].bits;
    image.rows_per_strip = rows_per_strip;
    for (std::uint32_t k = 0; k < image.width * image.height; ++k) {
      // The modulo keeps the low bits: with 8 bits, k = 1 and z = 1 give 177 + 55 = 232.
      image.samples.push_back(static_cast<std::uint16_t>((k * 2654435761u + z * 40503u) % (1u << image.bits)));
    }
    std::string name = "s";
    name.append(std::to_string(z)).append(".tif");
    write_file("in/" + name, make_tiff(image));
    names_.append(names_.empty() ? "-" : " ").append(name);
    width_ = std::max<std::int32_t>(width_, static_cast<std::int32_t>(image.width));
    height_ = std::max<std::int32_t>(height_, static_cast<std::int32_t>(image.height));
  }
  depth_ = static_cast<std::int32_t>(slices.size());
  inputs_ = files_in("in");
}

void StackTest::expect_inputs_and_only(std::initializer_list<std::string_view> names) const {
  EXPECT_TRUE(files_in("in") == inputs_);
  // "in" is itself an entry here, so names must list it; a listed name that is absent passes.
  for (const auto& entry : fs::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old_), 0);
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_;
  // Only the soft limit drops, so the destructor may raise it again without privileges.
  small.rlim_cur = bytes;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &old_);
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace slicetest
