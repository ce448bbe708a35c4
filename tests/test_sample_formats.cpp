// Kinds of sample: which pairings of SampleFormat and depth are read as what,
// the samples each kind decodes to (byte orders, differencing, strips), the
// stack's kind over mixed slices, and the writer's field.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fault_capture.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "tiff_builder.hpp"

using slice::SampleFormat;
using slicetest::capture;
using slicetest::TiffBuilder;

namespace {

// A one-strip uncompressed slice of the given rows (bytes in file order);
// `format` is the SampleFormat entry (none when empty), `format_type` its
// field type.
struct Slice {
  std::uint32_t width = 2, height = 1;
  unsigned bits = 8;
  std::optional<std::uint16_t> format;
  std::uint16_t format_type = 3;
  bool big_endian = false;
  std::uint16_t predictor = 1;
  std::uint32_t rows_per_strip = 0;  // 0: one strip
  std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> build(const Slice& s) {
  TiffBuilder b(s.big_endian);
  const std::uint32_t rps = s.rows_per_strip == 0 ? s.height : s.rows_per_strip;
  const std::uint32_t strips = (s.height + rps - 1) / rps;
  const std::size_t row = (s.width * s.bits + 7) / 8;
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t k = 0; k < strips; ++k) {
    const std::size_t first = k * rps * row;
    const std::size_t n = std::min<std::size_t>(rps, s.height - k * rps) * row;
    offsets.push_back(b.blob(std::vector<std::uint8_t>(s.data.begin() + first, s.data.begin() + first + n)));
    counts.push_back(static_cast<std::uint32_t>(n));
  }
  b.long_entry(256, s.width).long_entry(257, s.height).short_entry(258, static_cast<std::uint16_t>(s.bits));
  b.short_entry(259, 1).short_entry(262, 1);
  b.raw_entry(273, 4, strips, b.u32(strips == 1 ? offsets[0] : b.longs_blob(offsets)));
  b.short_entry(277, 1).long_entry(278, rps);
  b.raw_entry(279, 4, strips, b.u32(strips == 1 ? counts[0] : b.longs_blob(counts)));
  if (s.predictor != 1) b.short_entry(317, s.predictor);
  if (s.format) {
    if (s.format_type == 3) {
      b.short_entry(339, *s.format);
    } else {
      b.long_entry(339, *s.format);
    }
  }
  return b.build();
}

// Bytes of 32-bit values in a byte order.
std::vector<std::uint8_t> words(const std::vector<std::uint32_t>& values, bool big_endian) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t v : values) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (big_endian ? 24 - 8 * k : 8 * k)));
  }
  return out;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

std::string slice_name(std::size_t z) {
  std::string name = "s";
  name += std::to_string(z);
  name += ".tif";
  return name;
}

slice::TiffRequest probe() {
  slice::TiffRequest r;
  r.size = r.bits = r.data_claims = true;
  return r;
}

slice::TiffRequest full() {
  slice::TiffRequest r;
  r.size = r.bits = r.rows = true;
  return r;
}

slice::TiffImage read(const std::vector<std::uint8_t>& bytes, const slice::TiffRequest& request = full()) {
  return slice::read_tiff_memory(bytes, "f.tif", request);
}

std::vector<std::int16_t> signed_cells(const slice::TiffImage& image) {
  std::vector<std::int16_t> out;
  for (std::int32_t y = 0; y < image.height; ++y) {
    for (std::int32_t x = 0; x < image.width; ++x) out.push_back(static_cast<std::int16_t>(image.row(y)[x]));
  }
  return out;
}

std::vector<std::uint32_t> float_bits(const slice::TiffImage& image) {
  std::vector<std::uint32_t> out;
  for (std::int32_t y = 0; y < image.height; ++y) {
    for (std::int32_t x = 0; x < image.width; ++x) out.push_back(std::bit_cast<std::uint32_t>(image.float_row(y)[x]));
  }
  return out;
}

}  // namespace

// Every pairing of the field and the depth: read as which kind, or refused
// with which line, the same at the probe as at the full read. A depth that
// no kind is read at keeps "bad bits per sample.".
TEST(SampleFormats, FieldAndDepthTable) {
  struct Case {
    std::optional<std::uint16_t> field;
    std::uint16_t type;
    unsigned bits;
    std::optional<SampleFormat> read_as;  // empty: refused
    const char* refusal;
  };
  const char* unsupported = "f.tif : unsupported sample format.\n";
  const char* bad_bits = "f.tif : bad bits per sample.\n";
  const std::vector<Case> cases = {
      {std::nullopt, 3, 1, SampleFormat::Unsigned, ""},
      {std::nullopt, 3, 12, SampleFormat::Unsigned, ""},
      {std::nullopt, 3, 16, SampleFormat::Unsigned, ""},
      {std::nullopt, 3, 32, std::nullopt, bad_bits},
      {1, 3, 4, SampleFormat::Unsigned, ""},
      {1, 3, 16, SampleFormat::Unsigned, ""},
      {1, 3, 32, std::nullopt, bad_bits},
      {2, 3, 8, SampleFormat::Signed, ""},
      {2, 3, 16, SampleFormat::Signed, ""},
      {2, 4, 16, SampleFormat::Signed, ""},  // stored as LONG
      {2, 3, 4, std::nullopt, unsupported},
      {2, 3, 12, std::nullopt, unsupported},
      {2, 3, 32, std::nullopt, bad_bits},
      {3, 3, 32, SampleFormat::Float, ""},
      {3, 4, 32, SampleFormat::Float, ""},
      {3, 3, 16, std::nullopt, unsupported},  // half floats
      {3, 3, 8, std::nullopt, unsupported},
      {3, 3, 64, std::nullopt, bad_bits},
      {3, 3, 24, std::nullopt, bad_bits},
      {4, 3, 8, std::nullopt, unsupported},  // undefined data
      {4, 3, 32, std::nullopt, bad_bits},
      {0, 3, 16, std::nullopt, unsupported},
      {5, 3, 16, std::nullopt, unsupported},  // complex integers
  };
  for (const Case& c : cases) {
    Slice s;
    s.width = 3;
    s.bits = c.bits;
    s.format = c.field;
    s.format_type = c.type;
    s.data.assign((s.width * c.bits + 7) / 8, 0x11);
    const std::vector<std::uint8_t> bytes = build(s);
    const std::string name = "field " + (c.field ? std::to_string(*c.field) : std::string("absent")) + " type " +
                             std::to_string(c.type) + " at " + std::to_string(c.bits) + " bits";
    for (const slice::TiffRequest& request : {probe(), full()}) {
      if (c.read_as) {
        slice::TiffImage image;
        EXPECT_EQ(capture([&] { image = read(bytes, request); }).text, "") << name;
        EXPECT_EQ(image.format, *c.read_as) << name;
        EXPECT_EQ(image.bits, static_cast<std::int32_t>(c.bits)) << name;
      } else {
        EXPECT_EQ(capture([&] { read(bytes, request); }).text, c.refusal) << name;
      }
    }
  }
}

// The field is looked up without a fault of its own: a damaged IFD keeps the
// message that an unsigned slice got before the field was read.
TEST(SampleFormats, FieldLookupKeepsTheMessagesOfDamagedFiles) {
  Slice s;
  s.data = {1, 2};
  std::vector<std::uint8_t> bytes = build(s);
  // Claim one entry more than the IFD holds, running past the file's end
  // (the IFD's link and nothing after it): BitsPerSample is found before.
  const std::uint32_t ifd = bytes[4] | (bytes[5] << 8);
  bytes[ifd] = static_cast<std::uint8_t>(bytes[ifd] + 2);
  const slice::TiffImage image = read(bytes, [] {
    slice::TiffRequest r;
    r.size = r.bits = true;
    return r;
  }());
  EXPECT_EQ(image.format, SampleFormat::Unsigned);
  EXPECT_EQ(image.bits, 8);
}

// Signed samples land in 16-bit cells as their two's complement values, 8-bit
// ones widened; differences are undone modulo the depth before that; either
// byte order and strip layout gives the same values.
TEST(SampleFormats, SignedSamplesInEveryLayout) {
  {
    Slice s;
    s.width = 5;
    s.format = 2;
    s.data = {0x80, 0xFF, 0x00, 0x01, 0x7F};
    EXPECT_EQ(signed_cells(read(build(s))), (std::vector<std::int16_t>{-128, -1, 0, 1, 127}));
    // Horizontal differencing: -128, +127 (-1), +1 (0), +1 (1), +126 (127).
    s.predictor = 2;
    s.data = {0x80, 0x7F, 0x01, 0x01, 0x7E};
    EXPECT_EQ(signed_cells(read(build(s))), (std::vector<std::int16_t>{-128, -1, 0, 1, 127}));
  }
  for (const bool big : {false, true}) {
    Slice s;
    s.width = 2;
    s.height = 3;
    s.bits = 16;
    s.format = 2;
    s.big_endian = big;
    s.rows_per_strip = 2;
    const std::vector<std::int16_t> values = {-32768, -1, 0, 1, 32767, -1000};
    for (const std::int16_t v : values) {
      const auto u = static_cast<std::uint16_t>(v);
      s.data.push_back(static_cast<std::uint8_t>(big ? u >> 8 : u));
      s.data.push_back(static_cast<std::uint8_t>(big ? u : u >> 8));
    }
    EXPECT_EQ(signed_cells(read(build(s))), values) << (big ? "big" : "little") << "-endian";
  }
}

// Floats keep every bit: NaN payloads, signed zeros, infinities, denormals;
// in both byte orders, with 32-bit differencing of their bit patterns, and
// into a caller's float buffer but never into one of 16-bit cells.
TEST(SampleFormats, FloatSamplesKeepEveryBit) {
  const std::vector<std::uint32_t> values = {
      bits_of({-0.0f})[0],
      bits_of({1.5f})[0],
      bits_of({-3.25e-40f})[0],
      bits_of({INFINITY})[0],
      0x7FC01234u,  // a quiet NaN with a payload
      0xFF800001u,  // a signalling NaN, negative
  };
  for (const bool big : {false, true}) {
    Slice s;
    s.width = 3;
    s.height = 2;
    s.bits = 32;
    s.format = 3;
    s.big_endian = big;
    s.rows_per_strip = 1;
    s.data = words(values, big);
    EXPECT_EQ(float_bits(read(build(s))), values) << (big ? "big" : "little") << "-endian";

    // Differencing: each word is stored as its difference to the left one.
    std::vector<std::uint32_t> differences = values;
    for (std::size_t y = 0; y < 2; ++y) {
      for (std::size_t x = 2; x >= 1; --x) differences[y * 3 + x] -= differences[y * 3 + x - 1];
    }
    s.predictor = 2;
    s.data = words(differences, big);
    EXPECT_EQ(float_bits(read(build(s))), values) << "differencing, " << (big ? "big" : "little") << "-endian";
  }

  Slice s;
  s.width = 3;
  s.height = 2;
  s.bits = 32;
  s.format = 3;
  s.data = words(values, false);
  const std::vector<std::uint8_t> bytes = build(s);
  std::vector<float> dest(4 * 3, 7.0f);
  slice::TiffRequest request = full();
  request.dest = dest.data();
  request.dest_float = true;
  request.dest_stride = 4;
  request.dest_width = 4;
  request.dest_height = 3;
  const slice::TiffImage image = read(bytes, request);
  EXPECT_TRUE(image.in_dest);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(dest[4 + 1]), values[4]);
  EXPECT_EQ(dest[3], 7.0f);
  EXPECT_EQ(dest[8], 7.0f);

  std::vector<std::uint16_t> cells(4 * 3, 7);
  request.dest = cells.data();
  request.dest_float = false;
  const slice::TiffImage own = read(bytes, request);
  EXPECT_FALSE(own.in_dest);
  EXPECT_EQ(float_bits(own), values);
  EXPECT_EQ(cells, std::vector<std::uint16_t>(4 * 3, 7));
}

// A stack has the kind of its slices: 8- and 16-bit slices of one kind mix,
// kinds do not, and the line names the first slice in stack order (a sorted
// listing's order, not the order the directory gave) of another kind.
TEST(SampleFormats, StackOfMixedKinds) {
  struct Kind {
    unsigned bits;
    std::optional<std::uint16_t> field;
  };
  const Kind u8{8, std::nullopt}, u16{16, 1}, s8{8, 2}, s16{16, 2}, f32{32, 3};
  struct Case {
    std::vector<Kind> slices;
    std::optional<SampleFormat> stack;  // empty: refused
    const char* named;                  // the slice the refusal names
    std::int32_t bits;
  };
  const std::vector<Case> cases = {
      {{u8, u16, u8}, SampleFormat::Unsigned, "", 16},
      {{s8, s16}, SampleFormat::Signed, "", 16},
      {{s8, s8}, SampleFormat::Signed, "", 8},
      {{f32, f32}, SampleFormat::Float, "", 32},
      {{u16, s16}, std::nullopt, "s1.tif", 0},
      {{s16, s8, u8, f32}, std::nullopt, "s2.tif", 0},
      {{f32, u16}, std::nullopt, "s1.tif", 0},
      {{u8, u8, f32}, std::nullopt, "s2.tif", 0},
      {{s8, f32}, std::nullopt, "s1.tif", 0},
  };
  for (const Case& c : cases) {
    slicetest::TempDir dir;
    for (std::size_t z = 0; z < c.slices.size(); ++z) {
      Slice s;
      s.bits = c.slices[z].bits;
      s.format = c.slices[z].field;
      s.data.assign(s.width * s.bits / 8, 0);
      slicetest::write_file(dir / slice_name(z), build(s));
    }
    // Listed descending, the stack starts with the last slice.
    auto kind = [&](std::size_t z) { return c.slices[z].field.value_or(1); };
    for (const char* order : {"-", "--r"}) {
      std::string named = c.named;
      if (!c.stack && std::string(order) == "--r") {
        const std::size_t last = c.slices.size() - 1;
        std::size_t z = last;
        while (kind(z) == kind(last)) --z;
        named = slice_name(z);
      }
      slice::ImageList list;
      const auto outcome = capture([&] { list = slice::build_image_list(dir.path(), order); });
      if (c.stack) {
        EXPECT_EQ(outcome.text, "");
        EXPECT_EQ(list.format, *c.stack);
        EXPECT_EQ(list.bits, c.bits);
      } else {
        EXPECT_EQ(outcome.text, dir.path() + "/" + named + " : sample format differs from the first slice.\n")
            << order;
      }
    }
  }
}

// The writer stores SampleFormat only for signed and float slices, and each
// kind reads back as itself with every sample.
TEST(SampleFormats, WrittenKindsReadBack) {
  auto has_field = [](const std::vector<std::uint8_t>& file) {
    const std::uint32_t ifd = file[4] | (file[5] << 8) | (file[6] << 16) | (static_cast<std::uint32_t>(file[7]) << 24);
    const unsigned entries = file[ifd] | (file[ifd + 1] << 8);
    for (unsigned k = 0; k < entries; ++k) {
      const std::size_t e = ifd + 2 + 12 * k;
      if ((file[e] | (file[e + 1] << 8)) == 339) return static_cast<int>(file[e + 8] | (file[e + 9] << 8));
    }
    return 0;
  };
  const std::vector<std::uint16_t> cells = {0x8000, 0xFFFF, 0, 1, 0x7FFF, 0xFC18};
  EXPECT_EQ(has_field(slice::encode_tiff(3, 2, 16, {cells.data(), 3}, std::nullopt)), 0);
  const auto s16 = slice::encode_tiff(3, 2, 16, {cells.data(), 3, SampleFormat::Signed}, std::nullopt);
  EXPECT_EQ(has_field(s16), 2);
  EXPECT_EQ(signed_cells(read(s16)), (std::vector<std::int16_t>{-32768, -1, 0, 1, 32767, -1000}));

  const std::vector<std::uint16_t> small = {0xFF80, 0xFFFF, 0, 1, 0x007F, 0xFFF6};
  const auto s8 = slice::encode_tiff(3, 2, 8, {small.data(), 3, SampleFormat::Signed}, "text");
  EXPECT_EQ(has_field(s8), 2);
  const slice::TiffImage back = read(s8);
  EXPECT_EQ(back.bits, 8);
  EXPECT_EQ(signed_cells(back), (std::vector<std::int16_t>{-128, -1, 0, 1, 127, -10}));

  const std::vector<std::uint32_t> values = {bits_of({-0.0f})[0], 0x7FC01234u, bits_of({INFINITY})[0],
                                             bits_of({1e-42f})[0], bits_of({-2.5f})[0], bits_of({3e38f})[0]};
  std::vector<float> floats;
  for (const std::uint32_t v : values) floats.push_back(std::bit_cast<float>(v));
  const auto f32 = slice::encode_tiff(3, 2, 32, {floats.data(), 3, SampleFormat::Float}, std::nullopt);
  EXPECT_EQ(has_field(f32), 3);
  const slice::TiffImage image = read(f32);
  EXPECT_EQ(image.format, SampleFormat::Float);
  EXPECT_EQ(image.bits, 32);
  EXPECT_EQ(float_bits(image), values);
}
