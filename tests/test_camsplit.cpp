// camsplit driven in-process: HIS files built byte by byte, the run's standard
// output and error captured in temporary files, IMG files read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camsplit.hpp"
#include "files.hpp"
#include "his_format.hpp"
#include "slicelib/io/byte_input.hpp"

namespace fs = std::filesystem;
using slicetest::Bytes;
using slice::camsplit::img_name;
using slice::camsplit::unpack_frame;

namespace {

// Appends the low byte first, so the test bytes are little-endian whatever the host's byte order.
// Callers cast signed fields to unsigned before the call, which keeps their bits: -1 goes out as
// FF FF.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The defaults describe one 2 x 2 frame of 16-bit pixels. Tests fill this by position, so the
// member order matters: a new or moved member would shift the values in the case tables. It is not
// the order in the file, where the comment length comes first.
struct Head {
  std::int16_t width = 2, height = 2;
  std::uint16_t data_type = 2;
  std::uint32_t count = 1;
  // A test that sets the offsets by position has to pass -32768 here to keep the real length. That
  // value itself can therefore not be put into a header; the negative-length cases use -1 and -5
  // instead.
  std::int16_t comment_length = -32768;  // default: the comment's own length
  std::uint16_t x_offset = 0, y_offset = 0;
};

// One frame: 64-byte header, comment, pixel bytes as given.
Bytes frame(const Head& h, const std::string& comment, const Bytes& pixels) {
  Bytes b{'I', 'M'};
  // Only the stored length is replaced by an explicit comment_length; the bytes appended below are
  // still those of the comment. A length of 10 with the comment "abc" thus makes a file that ends
  // inside its comment.
  put16(b, static_cast<std::uint16_t>(h.comment_length == -32768 ? static_cast<std::int16_t>(comment.size())
                                                                  : h.comment_length));
  put16(b, static_cast<std::uint16_t>(h.width));
  put16(b, static_cast<std::uint16_t>(h.height));
  put16(b, h.x_offset);
  put16(b, h.y_offset);
  put16(b, h.data_type);
  // The 32-bit count takes bytes 14 to 17 as two halves, low half first. 1000000 is 0xF4240, so
  // 0x4240 is written and then 0x000F, giving 40 42 0F 00.
  put16(b, static_cast<std::uint16_t>(h.count & 0xFFFF));
  put16(b, static_cast<std::uint16_t>(h.count >> 16));
  // The filler runs from 0xB2 to 0xDF and so has no zero byte. Since img() expects zeros there, a
  // header copied through unchanged would fail the comparison.
  for (int i = 18; i < 64; ++i) b.push_back(static_cast<std::uint8_t>(0xA0 + i));  // must not reach the IMG
  b.insert(b.end(), comment.begin(), comment.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// The left side is taken by value, so a frame kept in a constant can be joined again for the next
// case. An empty right side gives a plain copy, which is how a file that stops after its first
// frame is made.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The IMG file expected for a frame: header fields, zeros to byte 63, samples.
Bytes img(std::int16_t w, std::int16_t h, std::uint16_t x, std::uint16_t y, const std::vector<std::uint16_t>& samples) {
  // The two zeros stand where a HIS header has its comment length: the IMG carries no comment. The
  // data type written below is 2 for each input type, because samples are widened to 16 bits.
  Bytes b{'I', 'M', 0, 0};
  put16(b, static_cast<std::uint16_t>(w));
  put16(b, static_cast<std::uint16_t>(h));
  put16(b, x);
  put16(b, y);
  put16(b, 2);
  // Fourteen bytes are filled so far, so this zeroes bytes 14 to 63, among them the place of the
  // HIS image count, and makes the samples start at byte 64.
  b.resize(64, 0);
  for (auto s : samples) put16(b, s);
  return b;
}

// Inverse of put16 over a whole buffer. The bound i + 1 < size keeps the second byte of a pair in
// range, so an odd last byte is dropped and an empty buffer gives no samples.
std::vector<std::uint16_t> samples_of(const Bytes& le) {
  std::vector<std::uint16_t> s;
  for (std::size_t i = 0; i + 1 < le.size(); i += 2) s.push_back(static_cast<std::uint16_t>(le[i] | le[i + 1] << 8));
  return s;
}

struct Outcome {
  int status;
  std::string out, err;
};

// Each test runs in a fresh directory of its own, the current directory
// during the test, since the default prefix writes there.
class Camsplit : public ::testing::Test {
 protected:
  // The optional ties the stay in the directory to the test body: it is entered once dir_ exists
  // and left in TearDown, before dir_ is destroyed. Relative names such as seq.his and a1.img
  // therefore refer to the test's own directory.
  void SetUp() override { in_dir_.emplace(dir_.path()); }
  void TearDown() override { in_dir_.reset(); }

  // The arguments are taken by value because the program name is inserted in front and argv points
  // into the strings themselves. The vector must not change once those pointers are taken. The
  // closing null is not counted in argc, so run({}) calls the program with argc 1.
  static Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "camsplit");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = slice::camsplit::run(static_cast<int>(args.size()), argv.data(), out, err);
    return {status, slicetest::read_and_close(out), slicetest::read_and_close(err)};
  }

  // Names of the IMG files written into the test directory, sorted.
  std::vector<std::string> imgs() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().extension() == ".img") names.push_back(e.path().filename().string());
    // Directory iteration has no set order. Sorting makes the list comparable with names(), whose
    // zero-filled numbers sort as text in the same order as by value.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before in_dir_ so that it is destroyed after it.
  slicetest::TempDir dir_;
  std::optional<slicetest::CurrentDirectory> in_dir_;
};

// Both ends are included and digits is a minimum width: names("a", 1, 10, 2) runs from a01.img to
// a10.img. The caller gives the width, so the expected names do not depend on img_name.
std::vector<std::string> names(const std::string& prefix, int first, int last, int digits) {
  std::vector<std::string> v;
  for (int k = first; k <= last; ++k) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", digits, k);
    v.push_back(prefix + buf + ".img");
  }
  return v;
}

}  // namespace

TEST(UnpackFrame, WidensEveryDataType) {
  struct Case {
    const char* name;
    std::uint16_t data_type;
    Bytes frame;
    std::int64_t elements;  // may stop short of frame.size(): bytes past it must not be read
    std::vector<std::uint16_t> want;
  };
  // The element count is in bytes for types 0 and 6 but in 16-bit units for type 2. In 12-bit data
  // three bytes hold two pixels, high bits first: AB CD EF gives ABC and DEF. In the odd case the
  // last pixel has only the byte 12 left, and its low four bits become zero; reading the sentinel
  // would give 12F.
  const Case cases[] = {
      {"bytes zero-extended", 0, {0x00, 0x7F, 0xFF}, 3, {0, 127, 255}},
      {"16-bit copied bit for bit", 2, {0xEF, 0xBE, 0x01, 0x80}, 2, {0xBEEF, 0x8001}},
      {"12-bit pairs", 6, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}, 6, {0xABC, 0xDEF, 0x012, 0x345}},
      // Three pixels hold four bytes; the fifth byte (sentinel) lies past the frame.
      {"12-bit odd pixel count", 6, {0xAB, 0xCD, 0xEF, 0x12, 0xFF}, 4, {0xABC, 0xDEF, 0x120}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled so that a sample left unwritten shows up as 0x5A5A instead of a plausible zero.
    Bytes out(2 * c.want.size(), 0x5A);
    unpack_frame(c.data_type, c.frame.data(), c.elements, out.data());
    EXPECT_EQ(samples_of(out), c.want);
  }
}

// The format layer prints nothing: it reads a sequence from bytes in memory
// as from a file and hands each fault back for the driver to print.
TEST(HisFormat, ReadsFromMemoryAndReturnsItsFaults) {
  namespace cs = slice::camsplit;
  const Head h{2, 1, 2, 3};
  const Bytes his = frame(h, "one", {1, 0, 2, 0}) + frame(h, "", {3, 0, 4, 0});  // the third frame is missing
  slice::ByteInput in(std::span<const std::uint8_t>(his.data(), his.size()));
  cs::HisHeader header, img;
  // A HisResult is empty on success and holds the fault otherwise, hence ASSERT_FALSE for a good
  // read.
  ASSERT_FALSE(cs::read_his_header(in, header));
  EXPECT_EQ(std::string(header.comment.data()), "one");
  const cs::SequenceLayout seq = cs::layout_of(header);
  Bytes pixels(seq.frame_bytes);
  for (std::uint64_t k = 1; k <= 2; ++k) {
    // read_his_header has already consumed the first header and comment, so the last argument is
    // true for frame 1 alone; frame 2 brings its own header. The expected bytes follow from k: 1 0
    // 2 0, then 3 0 4 0.
    ASSERT_FALSE(cs::read_his_frame(in, header, img, seq, pixels.data(), k, k == 1));
    EXPECT_EQ(pixels, (Bytes{static_cast<std::uint8_t>(2 * k - 1), 0, static_cast<std::uint8_t>(2 * k), 0}));
  }
  // The header promises three frames but the bytes end exactly after the second, so the fault
  // arises on the header and not in the pixels.
  const cs::HisResult end = cs::read_his_frame(in, header, img, seq, pixels.data(), 3);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->code, cs::kFrameEof);
  EXPECT_EQ(end->stream, cs::HisFault::Stream::Err);
  EXPECT_EQ(end->text, "EOF in input file (header)\n");

  const std::string long_path(3000, 'p');  // a text of any length
  const cs::HisFault missing = cs::input_not_opened(long_path);
  EXPECT_EQ(missing.code, cs::kHeaderNoFile);
  EXPECT_EQ(missing.stream, cs::HisFault::Stream::Out);
  EXPECT_EQ(missing.text, "can not open " + long_path + " for input\n");
}

TEST(ImgName, ZeroFillsToTheDigitsOfTheImageCount) {
  struct Case {
    std::uint64_t frame;
    std::uint32_t count;
    const char* want;
  };
  // The fill width is the number of digits in the count, at least 1 and at most 7. A count of
  // 4294967295 has ten digits, yet frame 1 is filled to seven.
  const Case cases[] = {
      {1, 0, "a1.img"},          {9, 9, "a9.img"},           {1, 10, "a01.img"},
      {99, 99, "a99.img"},       {1, 100, "a001.img"},       {1, 999999, "a000001.img"},
      {1, 1000000, "a0000001.img"}, {1, 4294967295u, "a0000001.img"},
      {4294967295u, 4294967295u, "a4294967295.img"},  // more than 7 digits: printed whole
  };
  for (const auto& c : cases) EXPECT_EQ(img_name("a", c.frame, c.count), c.want) << c.frame << " of " << c.count;
}

TEST_F(Camsplit, ConvertsEveryDataType) {
  struct Case {
    const char* name;
    Head head;
    Bytes pixels;
    std::vector<std::uint16_t> want;
    const char* announce;
  };
  // The 12-bit frames show both size cases: 4 x 2 pixels take exactly 12 bytes, while 3 x 1 would
  // need 4.5 and the file has 4, so the last pixel 98 becomes 0x980.
  const Case cases[] = {
      {"8-bit", {4, 2, 0, 1, -32768, 7, 9}, {0, 1, 2, 3, 127, 128, 254, 255}, {0, 1, 2, 3, 127, 128, 254, 255},
       "8  bits 1 images\n"},
      {"16-bit", {2, 2, 2, 1, -32768, 7, 9}, {0x34, 0x12, 0xFF, 0xFF, 0, 0x80, 1, 0}, {0x1234, 0xFFFF, 0x8000, 1},
       "16 bits 1 images\n"},
      {"12-bit 4 x 2",
       {4, 2, 6, 1, -32768, 7, 9},
       {0xAB, 0xCD, 0xEF, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56},
       {0xABC, 0xDEF, 0, 0, 0xFFF, 0xFFF, 0x123, 0x456},
       "12 bits 1 images\n"},
      // The file ends right after the frame's four bytes: no read past them.
      {"12-bit 3 x 1", {3, 1, 6, 1, -32768, 7, 9}, {0xAB, 0xCD, 0xEF, 0x98}, {0xABC, 0xDEF, 0x980},
       "12 bits 1 images\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slicetest::write_file("seq.his", frame(c.head, "a comment", c.pixels));
    const Outcome r = run({"seq.his"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Each name is followed by a carriage return, and a single newline closes the list before
    // "done.".
    EXPECT_EQ(r.out, std::string(c.announce) + "reading seq.his.\na1.img\r\ndone.\n");
    EXPECT_EQ(slicetest::read_bytes("a1.img"), img(c.head.width, c.head.height, 7, 9, c.want));
  }
}

TEST_F(Camsplit, SixteenBitRunPrintsEveryNameOnOneLine) {
  Bytes his;
  for (int k = 1; k <= 3; ++k)
    his = his + frame({1, 1, 2, 3, -32768, static_cast<std::uint16_t>(k), 0}, std::string(k, 'c'),
                      {static_cast<std::uint8_t>(k), 0xA0});
  slicetest::write_file("seq.his", his);
  const Outcome r = run({"seq.his"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "16 bits 3 images\nreading seq.his.\na1.img\ra2.img\ra3.img\r\ndone.\n");
  // Each file has its own frame: comments of different lengths are skipped.
  const auto written = names("a", 1, 3, 1);
  // Offset, comment length and high-byte-tagged pixel all derive from k, so a frame read from the
  // wrong position or written under the wrong name would not match.
  for (std::uint16_t k = 1; k <= 3; ++k)
    EXPECT_EQ(slicetest::read_bytes(written[k - 1u]), img(1, 1, k, 0, {static_cast<std::uint16_t>(0xA000 + k)}));
}

TEST_F(Camsplit, NamesFramesByImageCount) {
  struct Case {
    std::uint32_t count;
    std::vector<std::string> extra_args;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {9, {}, names("a", 1, 9, 1)},
      {10, {}, names("a", 1, 10, 2)},
      {25, {"out_"}, names("out_", 1, 25, 2)},
      {3, {"out_", "more"}, names("a", 1, 3, 1)},  // head counts only as the last of two
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // The whole set of IMG names is compared below, so files of the previous case have to go
    // first.
    for (const auto& n : imgs()) fs::remove(n);
    Bytes his;
    for (std::uint32_t k = 1; k <= c.count; ++k)
      his = his + frame({1, 1, 0, c.count}, "", {static_cast<std::uint8_t>(k)});
    slicetest::write_file("seq.his", his);
    std::vector<std::string> args{"seq.his"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    EXPECT_EQ(run(args).status, 0);
    EXPECT_EQ(imgs(), c.want);
    // Frame k holds the single pixel k, so the last file must contain the count itself. This ties
    // the name to the frame's content as well as to its number.
    EXPECT_EQ(slicetest::read_bytes(c.want.back()), img(1, 1, 0, 0, {static_cast<std::uint16_t>(c.count)}));
  }
}

TEST_F(Camsplit, ImageCountZeroWritesNothing) {
  // The frame has a header but no pixels, so an attempt to read an image would meet the end of the
  // file. The empty name list leaves a blank line in the output.
  slicetest::write_file("seq.his", frame({2, 2, 2, 0}, "", {}));
  const Outcome r = run({"seq.his"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "16 bits 0 images\nreading seq.his.\n\ndone.\n");
  EXPECT_TRUE(imgs().empty());
}

TEST_F(Camsplit, WithoutArgumentsPrintsUsage) {
  const Outcome r = run({});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "Usage is 'camsplit hisfile (head)'\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Camsplit, LongPathAndPrefixWork) {
  const std::string sub = "a directory with a rather long name";
  fs::create_directory(sub);
  const std::string path = sub + "/sequence-file-with-a-long-name.his";
  const std::string head = sub + "/frames-of-the-long-sequence-";
  slicetest::write_file(path, frame({1, 1, 0, 2}, "", {1}) + frame({1, 1, 0, 2}, "", {2}));
  const Outcome r = run({path, head});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "8  bits 2 images\nreading " + path + ".\n" + head + "1.img\r" + head + "2.img\r\ndone.\n");
  EXPECT_EQ(slicetest::read_bytes(head + "2.img"), img(1, 1, 0, 0, {2}));
}

// The first header decides the whole run: when it cannot be used, nothing is
// announced and nothing written.
TEST_F(Camsplit, RefusesAnUnusableFirstHeader) {
  struct Case {
    const char* name;
    Bytes his;  // empty: no file at all
    const char* err;
    long code;
  };
  const Bytes good = frame({2, 2, 2, 1}, "", Bytes(8, 1));
  // The code depends on where a fault is met, not only on its kind: a cut comment is -23 here but
  // -13 in a later frame. The missing file is reported on standard output, so its error text is
  // empty.
  const Case cases[] = {
      {"missing file", {}, "", -20},
      {"63 header bytes", Bytes(good.begin(), good.begin() + 63), "Error [his header 64bytes]t\n", -21},
      {"comment cut", frame({2, 2, 2, 1, 10}, "abc", {}), "EOF found (comment)\n", -23},
      {"negative comment length", frame({2, 2, 2, 1, -1}, "", Bytes(8, 1)),
       "negative comment length -1 in header of frame 1\n", -24},
      {"zero width", frame({0, 2, 2, 1}, "", Bytes(8, 1)), "bad image size 0 x 2 in header of frame 1\n", -25},
      {"negative height", frame({2, -2, 2, 1}, "", Bytes(8, 1)), "bad image size 2 x -2 in header of frame 1\n", -25},
      {"unknown data type", frame({2, 2, 3, 1}, "", Bytes(8, 1)), "unknown data type 3 in header of frame 1\n", -26},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the missing-file case could find a file from another case if the table were
    // reordered.
    fs::remove("seq.his");
    if (!c.his.empty()) slicetest::write_file("seq.his", c.his);
    const Outcome r = run({"seq.his"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, c.err);
    const std::string opened = c.his.empty() ? "can not open seq.his for input\n" : "";
    EXPECT_EQ(r.out, opened + "error, read his-head - " + std::to_string(c.code));
    EXPECT_TRUE(imgs().empty());
  }
}

// A bad frame ends the run after the frames before it were written in full.
TEST_F(Camsplit, StopsAtTheFirstBadFrame) {
  const Head h{2, 2, 2, 3};
  const Bytes first = frame(h, "first", {1, 0, 2, 0, 3, 0, 4, 0});
  // Works on a copy, so h stays as the first frame's header and each case differs from it in one
  // field only.
  auto with = [](Head x, auto change) {
    change(x);
    return x;
  };
  struct Case {
    const char* name;
    Bytes rest;  // what follows the good first frame
    const char* err;
    long code;
  };
  // Three whole samples fit in the seven bytes of the cut frame, so the message counts 3 samples,
  // not bytes. Zero height and type 4 also differ from the first header but expect their own
  // codes, so those checks must come before the comparison. The -18 cases carry pixels of the size
  // their own header states, leaving the difference as the sole fault.
  const Case cases[] = {
      {"file ends before frame 2", {}, "EOF in input file (header)\n", -1},
      {"header cut", Bytes(first.begin(), first.begin() + 30), "EOF in input file (header)\n", -1},
      {"comment cut", frame(with(h, [](Head& x) { x.comment_length = 10; }), "abcd", {}), "EOF found (comment)\n",
       -13},
      {"16-bit pixels cut", frame(h, "", {9, 0, 9, 0, 9, 0, 9}), " Error reading at 3\n", -14},
      {"negative comment length", frame(with(h, [](Head& x) { x.comment_length = -5; }), "", Bytes(8, 0)),
       "negative comment length -5 in header of frame 2\n", -15},
      {"zero height", frame(with(h, [](Head& x) { x.height = 0; }), "", Bytes(8, 0)),
       "bad image size 2 x 0 in header of frame 2\n", -16},
      {"unknown data type", frame(with(h, [](Head& x) { x.data_type = 4; }), "", Bytes(8, 0)),
       "unknown data type 4 in header of frame 2\n", -17},
      {"other width", frame(with(h, [](Head& x) { x.width = 4; }), "", Bytes(16, 0)),
       "header of frame 2 differs from the first one (4 x 2, data type 2)\n", -18},
      {"other height", frame(with(h, [](Head& x) { x.height = 1; }), "", Bytes(4, 0)),
       "header of frame 2 differs from the first one (2 x 1, data type 2)\n", -18},
      {"other data type", frame(with(h, [](Head& x) { x.data_type = 0; }), "", Bytes(4, 0)),
       "header of frame 2 differs from the first one (2 x 2, data type 0)\n", -18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : imgs()) fs::remove(n);
    slicetest::write_file("seq.his", first + c.rest);
    const Outcome r = run({"seq.his"});
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "16 bits 3 images\nreading seq.his.\na1.img\rsomething wrong -- return value is " +
                         std::to_string(c.code));
    EXPECT_EQ(imgs(), std::vector<std::string>{"a1.img"});
    EXPECT_EQ(slicetest::read_bytes("a1.img"), img(2, 2, 0, 0, {1, 2, 3, 4}));
  }
}

TEST_F(Camsplit, EightBitFrameCutCountsBytes) {
  // Five of eight pixel bytes are present. One byte is one element for this type, so the message
  // says 5, and the incomplete frame leaves no IMG file.
  slicetest::write_file("seq.his", frame({4, 2, 0, 1}, "", {1, 2, 3, 4, 5}));
  const Outcome r = run({"seq.his"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.err, " Error reading at 5\n");
  EXPECT_TRUE(imgs().empty());
}

TEST_F(Camsplit, ReportsAnOutputThatCannotBeWritten) {
  slicetest::write_file("seq.his", frame({1, 1, 0, 2}, "", {1}) + frame({1, 1, 0, 2}, "", {2}));
  fs::create_directory("a2.img");  // a directory cannot be opened as a file
  // The frame itself is good here and only the output fails, so the message ends the standard
  // output without the "something wrong" line of a bad frame.
  const Outcome r = run({"seq.his"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.out, "8  bits 2 images\nreading seq.his.\na1.img\rcan not open a2.img for output\n");
  EXPECT_EQ(slicetest::read_bytes("a1.img"), img(1, 1, 0, 0, {1}));
}

// A full disk: the second output is a link to /dev/full, written directly.
// The header is written first, so the message tells that nothing got out;
// a device that took the header would fail on the samples.
TEST_F(Camsplit, ReportsAFullDisk) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    std::int16_t side;
    std::vector<std::string> errs;  // any one of these
  };
  // The outputs would be 64 + 8 = 72 bytes and 64 + 8192 = 8256 bytes. A buffered writer can hold
  // the small one until it is flushed, while the large one is more likely to fail during the
  // writes. Either message is accepted; the last number is the sample count, side times side.
  const Case cases[] = {
      {2, {"something wrong in 1 (header3)\n", "something wrong in data3 area 1  4\n"}},
      {64, {"something wrong in 1 (header3)\n", "something wrong in data3 area 1  4096\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.side);
    fs::remove("a1.img");
    // Removes the link and not the device it points to. It has to go before each case because
    // create_symlink fails on an existing name.
    fs::remove("a2.img");
    fs::create_symlink("/dev/full", "a2.img");
    const Bytes pixels(static_cast<std::size_t>(c.side) * c.side, 7);
    const Head h{c.side, c.side, 0, 2};
    slicetest::write_file("seq.his", frame(h, "", pixels) + frame(h, "", pixels));
    const Outcome r = run({"seq.his"});
    EXPECT_EQ(r.status, -1);
    EXPECT_NE(std::find(c.errs.begin(), c.errs.end(), r.err), c.errs.end()) << r.err;
    EXPECT_EQ(r.out, "8  bits 2 images\nreading seq.his.\na1.img\r");
    // The frame before the failure must be complete: the header plus two bytes for each 8-bit
    // pixel.
    EXPECT_EQ(fs::file_size("a1.img"), 64u + 2u * pixels.size());
  }
}
