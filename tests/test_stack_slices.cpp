// A stack's slices: one read into a larger cell of the volume, padded with
// zeros, and the numbered names of the slices a run writes.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_capture.hpp"
#include "slicelib/stack/slice_loader.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "tiff_builder.hpp"

using slicetest::capture;

TEST(StackSlices, LoadedPaddedWithZeros) {
  slicetest::TempDir dir;
  const std::vector<std::uint16_t> s = {1, 2, 3, 4, 5, 6};
  slice::write_tiff(dir / "s.tif", 3, 2, 8, {s.data(), 3}, std::nullopt);
  // Filling the cell with 0xFFFF first shows that the loader writes the zeros itself: the 3 x 2
  // slice lands at indices 0-2 and 5-7, and the other 14 samples must change to 0.
  std::vector<std::uint16_t> buf(5 * 4, 0xFFFF);
  slice::load_slice_padded(dir / "s.tif", 5, 4, buf.data(), 5);
  EXPECT_EQ(buf, (std::vector<std::uint16_t>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // With a cell of exactly the slice's size there is nothing to pad, and the samples come back
  // unchanged.
  std::vector<std::uint16_t> exact(6, 0xFFFF);
  slice::load_slice_padded(dir / "s.tif", 3, 2, exact.data(), 3);
  EXPECT_EQ(exact, s);
  // A cell 2 wide cannot hold rows of 3, so the load is refused rather than cropped.
  std::vector<std::uint16_t> small(4);
  EXPECT_EQ(capture([&] { slice::load_slice_padded(dir / "s.tif", 2, 2, small.data(), 2); }).text,
            dir / "s.tif" + " : bad image size.\n");
}

TEST(StackSlices, NumberedNames) {
  struct Case {
    std::int64_t largest;
    const char* first;
    const char* last;
  };
  // The largest number sets the digits for every name: 9 needs one, 10 needs two, so 0 becomes 00
  // and names sort in slice order.
  for (const Case& c : {Case{0, "out/0.tif", "out/0.tif"}, Case{9, "out/0.tif", "out/9.tif"},
                        Case{10, "out/00.tif", "out/10.tif"}, Case{120, "out/000.tif", "out/120.tif"}}) {
    const auto names = slice::numbered_slice_format("out", c.largest);
    EXPECT_EQ(names.name(0), c.first);
    EXPECT_EQ(names.name(c.largest), c.last);
  }
  // A "%" in the directory is an ordinary character.
  EXPECT_EQ(slice::numbered_slice_format("a%d%s%n", 3).name(2), "a%d%s%n/2.tif");
  // A very long directory must come through whole, not cut to some fixed length.
  const std::string long_dir(3000, 'd');
  EXPECT_EQ(slice::numbered_slice_format(long_dir, 5).name(5), long_dir + "/5.tif");
}
