// The padded loader, numbered names and lenient numbers.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fault_capture.hpp"
#include "slicelib/stack/slice_loader.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/stack/text_scan.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "tiff_builder.hpp"

using slicetest::capture;

// Checks three helpers through their results alone: a loader that copies a TIFF slice into a
// larger buffer, a namer that numbers output files, and parsers that read the number a text starts
// with. The loader test writes its own small file into a temporary directory and reads it back;
// the others run tables of inputs, tracing the text so a failing row can be told apart.
TEST(StackTool, LoadSlicePadded) {
  slicetest::TempDir dir;
  const std::vector<std::uint16_t> s = {1, 2, 3, 4, 5, 6};
  slice::write_tiff(dir / "s.tif", 3, 2, 8, {s.data(), 3}, std::nullopt);
  // Filled with 0xFFFF, not 0, so a padding cell the loader left unwritten would show up in the
  // comparison.
  std::vector<std::uint16_t> buf(5 * 4, 0xFFFF);
  slice::load_slice_padded(dir / "s.tif", 5, 4, buf.data(), 5);
  EXPECT_EQ(buf, (std::vector<std::uint16_t>{1, 2, 3, 0, 0, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<std::uint16_t> exact(6, 0xFFFF);
  slice::load_slice_padded(dir / "s.tif", 3, 2, exact.data(), 3);
  EXPECT_EQ(exact, s);
  // The slice is 3 wide, so a 2 x 2 target must be refused, not cropped.
  std::vector<std::uint16_t> small(4);
  EXPECT_EQ(capture([&] { slice::load_slice_padded(dir / "s.tif", 2, 2, small.data(), 2); }).text,
            dir / "s.tif" + " : bad image size.\n");
}

TEST(StackTool, NumberedNames) {
  struct Case {
    std::int64_t largest;
    const char* first;
    const char* last;
  };
  // The largest number sets the digit count for every name: 9 needs one digit, 10 needs two, so
  // slice 0 becomes "00".
  for (const Case& c : {Case{0, "out/0.tif", "out/0.tif"}, Case{9, "out/0.tif", "out/9.tif"},
                        Case{10, "out/00.tif", "out/10.tif"}, Case{120, "out/000.tif", "out/120.tif"}}) {
    const auto names = slice::numbered_slice_format("out", c.largest);
    EXPECT_EQ(names.name(0), c.first);
    EXPECT_EQ(names.name(c.largest), c.last);
  }
  // A "%" in the directory is an ordinary character.
  EXPECT_EQ(slice::numbered_slice_format("a%d%s%n", 3).name(2), "a%d%s%n/2.tif");
  const std::string long_dir(3000, 'd');
  EXPECT_EQ(slice::numbered_slice_format(long_dir, 5).name(5), long_dir + "/5.tif");
}

TEST(StackTool, LenientNumbers) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // Values beyond 32 bits stop one past the int limits, which keeps them distinct from 2147483647
  // and -2147483648.
  for (const Case& c : {Case{"3", 3}, Case{"3x", 3}, Case{"  -2", -2}, Case{"+7", 7}, Case{"abc", 0}, Case{"", 0},
                        Case{"99999999999", 2147483648LL}, Case{"-99999999999", -2147483649LL}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(slice::parse_lenient_int(c.text), c.value);
  }
}

// Decimal numbers only: what the C library would also read as hexadecimal,
// an infinity or a NaN reads as the decimal prefix it starts with, or 0.
TEST(StackTool, LenientDecimalNumbers) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  };
  // An exponent counts only if digits follow it: "1e+" is 1, while "1e3.5" stops at the second
  // point and gives 1000.
  const Case cases[] = {
      {" 1.5e1x", 15.0}, {"x", 0.0},      {"", 0.0},         {"\t\n-2.5", -2.5}, {"+.5", 0.5},
      {"-.", 0.0},       {"3.", 3.0},     {"1e", 1.0},       {"1e+", 1.0},       {"2E-1", 0.2},
      {"1e3.5", 1000.0}, {"0x10", 0.0},   {"0X1p3", 0.0},    {"inf", 0.0},       {"-inf", 0.0},
      {"infinity", 0.0}, {"nan", 0.0},    {"NAN(1)", 0.0},   {"-nan", 0.0},      {"1e400", kInf},
      {"-1e400", -kInf}, {"1e-400", 0.0}, {"12abc", 12.0},   {"- 1", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The comparison is exact, but -0.0 equals 0.0, so the sign of a zero is not checked.
    EXPECT_EQ(slice::parse_lenient_double(c.text), c.value);
  }
}
