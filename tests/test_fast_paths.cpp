// The library's fast paths against the straightforward ones they replace.
//
// Reader: uncompressed 16-bit strips are read straight into place when the
// destination rows lie back to back; a destination with a wider stride takes
// each strip through a buffer and copies it row by row, which is the oracle
// here: the same samples, the same fault and the same warnings, for every
// layout and every damage. Predictor: the running sum taken eight samples at a time
// against the stepwise loop. Writer: 16-bit rows copied whole against the
// byte-by-byte little-endian encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tiff/row_unpack.hpp"
#include "fault_capture.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "tiff_builder.hpp"

using slicetest::TiffBuilder;

namespace {

struct Layout {
  const char* name;
  std::uint32_t width, height, rows_per_strip;
  bool big_endian;
  bool predictor;
  bool reversed_strips;     // strips stored last first: no run spans two strips
  std::int32_t count_fix;   // added to the byte count of strip `fixed_strip`;
  std::uint32_t fixed_strip;  // a positive one is backed by that many bytes
  std::uint32_t past_end;   // > 0: the last strip starts this many bytes before the end of the file
  bool run_past_end = false;  // with past_end: the last two strips, back to back, start there
};

std::uint16_t sample_at(std::uint32_t i) { return static_cast<std::uint16_t>(i * 40503u + 977u); }

std::vector<std::uint8_t> build_file(const Layout& l, std::uint32_t last_offset) {
  TiffBuilder b(l.big_endian);
  const std::uint32_t strips = (l.height + l.rows_per_strip - 1) / l.rows_per_strip;
  std::vector<std::uint32_t> offsets(strips), counts(strips);
  for (std::uint32_t k = 0; k < strips; ++k) {
    const std::uint32_t s = l.reversed_strips ? strips - 1 - k : k;
    const std::uint32_t y0 = s * l.rows_per_strip, rows = std::min(l.rows_per_strip, l.height - y0);
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t i = y0 * l.width; i < (y0 + rows) * l.width; ++i) {
      const auto hi = static_cast<std::uint8_t>(sample_at(i) >> 8), lo = static_cast<std::uint8_t>(sample_at(i));
      bytes.push_back(l.big_endian ? hi : lo);
      bytes.push_back(l.big_endian ? lo : hi);
    }
    counts[s] = static_cast<std::uint32_t>(bytes.size());
    if (s == l.fixed_strip) {
      counts[s] = static_cast<std::uint32_t>(static_cast<std::int64_t>(counts[s]) + l.count_fix);
      if (l.count_fix > 0) bytes.insert(bytes.end(), static_cast<std::size_t>(l.count_fix), 0xEE);
    }
    offsets[s] = b.blob(bytes);
  }
  if (last_offset != 0 && l.run_past_end) {
    offsets[strips - 2] = last_offset;
    offsets[strips - 1] = last_offset + counts[strips - 2];
  } else if (last_offset != 0) {
    offsets[strips - 1] = last_offset;
  }
  b.long_entry(256, l.width).long_entry(257, l.height).short_entry(258, 16).short_entry(262, 1);
  b.long_entry(278, l.rows_per_strip);
  if (l.predictor) b.short_entry(317, 2);
  if (strips == 1) {
    b.long_entry(273, offsets[0]).long_entry(279, counts[0]);
  } else {
    b.raw_entry(273, 4, strips, b.u32(b.longs_blob(offsets)));
    b.raw_entry(279, 4, strips, b.u32(b.longs_blob(counts)));
  }
  return b.build();
}

// The file of a layout; with past_end, the last strip's offset is moved so
// that the file (its IFD being last) ends inside that strip.
std::vector<std::uint8_t> make_file(const Layout& l) {
  std::vector<std::uint8_t> file = build_file(l, 0);
  if (l.past_end != 0) file = build_file(l, static_cast<std::uint32_t>(file.size()) - l.past_end);
  return file;
}

struct Result {
  std::vector<std::uint16_t> samples;
  slicetest::Outcome outcome;
  std::vector<std::string> warnings;
};

// Reads into a destination of `stride` samples per row, from memory or, with
// a path, from that file (whose large reads bypass the input's block).
Result read_with_stride(const std::vector<std::uint8_t>& file, const Layout& l, std::size_t stride,
                        const std::string& path = "") {
  Result r;
  std::vector<std::uint16_t> dest(stride * l.height, 0xABCD);
  slicetest::WarningLog log;
  r.outcome = slicetest::capture([&] {
    slice::TiffRequest req;
    req.size = req.rows = true;
    req.dest = dest.data();
    req.dest_stride = stride;
    req.dest_width = static_cast<std::int32_t>(stride);
    req.dest_height = static_cast<std::int32_t>(l.height);
    const slice::TiffImage im = path.empty() ? slice::read_tiff_memory(file, "s.tif", req, log.context)
                                                   : slice::read_tiff(path, req, log.context);
    if (!im.in_dest) throw std::runtime_error("not read into the destination");
  });
  r.warnings = log.lines;
  if (r.outcome.text.empty()) {
    for (std::uint32_t y = 0; y < l.height; ++y) {
      r.samples.insert(r.samples.end(), dest.begin() + static_cast<std::ptrdiff_t>(y * stride),
                       dest.begin() + static_cast<std::ptrdiff_t>(y * stride + l.width));
    }
  }
  return r;
}

}  // namespace

TEST(ReaderFastPaths, PackedStripsMatchTheRowPath) {
  const Layout cases[] = {
      {"OneStrip", 37, 11, 11, false, false, false, 0, 0, 0},
      {"ManyStripsOneRun", 37, 11, 3, false, false, false, 0, 0, 0},
      {"BigEndian", 37, 11, 3, true, false, false, 0, 0, 0},
      {"Predictor", 37, 11, 4, false, true, false, 0, 0, 0},
      {"BigEndianPredictor", 5, 9, 2, true, true, false, 0, 0, 0},
      {"StripsOutOfOrder", 37, 11, 3, false, false, true, 0, 0, 0},
      {"OverlongMiddleStrip", 37, 11, 3, false, false, false, 5, 1, 0},
      {"OverlongLastStrip", 37, 11, 3, false, false, false, 1, 3, 0},
      {"ShortMiddleStrip", 37, 11, 3, false, false, false, -7, 2, 0},
      {"EmptyFirstStrip", 37, 11, 3, false, false, false, -222, 0, 0},
      {"FileEndsInLastStrip", 37, 11, 3, false, false, false, 0, 0, 9},
      {"FileEndsInOverlongStrip", 37, 11, 3, false, false, false, 300, 3, 100},
      {"FileEndsInShortStrip", 37, 11, 3, false, false, false, -70, 3, 10},
      {"LargerThanABlock", 300, 200, 7, true, true, false, 0, 0, 0},
      {"LargeOverlongStrip", 300, 200, 70, false, false, false, 3, 1, 0},
      {"LargeFileEndsInLastStrip", 300, 200, 70, false, false, false, 0, 0, 5000},
      {"FileEndsInTheFirstOfTwoStripsBackToBack", 37, 11, 3, false, false, false, 0, 0, 100, true},
      {"FileEndsInTheSecondOfTwoStripsBackToBack", 37, 11, 3, true, true, false, 0, 0, 300, true},
  };
  slicetest::TempDir dir;
  for (const Layout& l : cases) {
    SCOPED_TRACE(l.name);
    const std::vector<std::uint8_t> file = make_file(l);
    const std::string path = dir / "s.tif";
    slicetest::write_file(path, file);
    for (const std::string& from : {std::string(), path}) {
      const Result fast = read_with_stride(file, l, l.width, from);
      const Result rows = read_with_stride(file, l, l.width + 3, from);
      EXPECT_EQ(fast.outcome.text, rows.outcome.text) << from;
      EXPECT_EQ(fast.warnings, rows.warnings) << from;
      EXPECT_EQ(fast.samples, rows.samples) << from;
    }
  }
}

// The oracle itself must see what the cases are about, or the comparison
// above would prove little.
TEST(ReaderFastPaths, CasesReachTheirOutcomes) {
  const Layout clean{"", 37, 11, 3, true, true, false, 0, 0, 0};
  const Result ok = read_with_stride(make_file(clean), clean, clean.width + 3);
  ASSERT_EQ(ok.outcome.text, "");
  std::uint16_t sum = 0;
  for (std::uint32_t x = 0; x <= 5; ++x) sum = static_cast<std::uint16_t>(sum + sample_at(x));
  EXPECT_EQ(ok.samples[5], sum);
  const Layout overlong{"", 37, 11, 3, false, false, false, 5, 1, 0};
  EXPECT_EQ(read_with_stride(make_file(overlong), overlong, 40).warnings,
            std::vector<std::string>{"s.tif : too many codes (warning).\n"});
  const Layout shorter{"", 37, 11, 3, false, false, false, -7, 2, 0};
  EXPECT_EQ(read_with_stride(make_file(shorter), shorter, 40).outcome.text, "s.tif : too few codes.\n");
  const Layout cut{"", 37, 11, 3, false, false, false, 0, 0, 9};
  EXPECT_EQ(read_with_stride(make_file(cut), cut, 40).outcome.text, "s.tif : unexpected end of file.\n");
  const Layout run_cut{"", 37, 11, 3, false, false, false, 0, 0, 300, true};
  EXPECT_EQ(read_with_stride(make_file(run_cut), run_cut, 40).outcome.text, "s.tif : unexpected end of file.\n");
}

TEST(DifferencingFastPath, EqualsTheStepwiseSums) {
  std::mt19937 random(7);
  for (unsigned bits = 1; bits <= 16; ++bits) {
    for (std::uint32_t width : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 100u, 1001u}) {
      SCOPED_TRACE("bits " + std::to_string(bits) + " width " + std::to_string(width));
      std::vector<std::uint16_t> stored(width);
      for (auto& v : stored) v = static_cast<std::uint16_t>(random() & slice::detail::sample_mask(bits));
      std::vector<std::uint16_t> fast = stored, stepwise = stored;
      slice::detail::undo_differencing(fast.data(), width, bits);
      slice::detail::undo_differencing_stepwise(stepwise.data(), width, bits);
      ASSERT_EQ(fast, stepwise);
    }
  }
}

TEST(WriterFastPath, SixteenBitRowsAreLowByteFirst) {
  const std::int32_t w = 13, h = 5;
  std::vector<std::uint16_t> s(static_cast<std::size_t>(w + 2) * h);  // stride w + 2
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 40503u + 11u);
  const std::vector<std::uint8_t> file = slice::encode_tiff(w, h, 16, {s.data(), static_cast<std::size_t>(w + 2)}, std::nullopt);
  // One strip right after the 8-byte header.
  for (std::int32_t y = 0; y < h; ++y) {
    for (std::int32_t x = 0; x < w; ++x) {
      const std::uint16_t v = s[static_cast<std::size_t>(y) * (w + 2) + x];
      const std::size_t at = 8 + 2 * (static_cast<std::size_t>(y) * w + x);
      ASSERT_EQ(file[at], v & 0xFF) << y << " " << x;
      ASSERT_EQ(file[at + 1], v >> 8) << y << " " << x;
    }
  }
}
