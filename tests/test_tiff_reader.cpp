// The reader against hand-made files: the order of the tag rules decides the
// message of a damaged file, so each case shows the bytes and the expected line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "fault_capture.hpp"
#include "tiff/strip_decoders.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "tiff_builder.hpp"

using slicetest::capture;
using slicetest::SimpleImage;
using slicetest::TiffBuilder;

namespace {

slice::TiffRequest info_request() {
  slice::TiffRequest r;
  r.size = r.bits = true;
  return r;
}

slice::TiffRequest full_request() {
  slice::TiffRequest r;
  r.rows = true;
  r.size = r.bits = r.description = true;
  return r;
}

std::string fault_of(const std::vector<std::uint8_t>& bytes, const slice::TiffRequest& request) {
  return capture([&] { slice::read_tiff_memory(bytes, "f.tif", request); }).text;
}

// A valid 2 x 2 8-bit image whose entries tests then spoil one at a time.
TiffBuilder base(std::function<void(TiffBuilder&)> tweak = {}) {
  TiffBuilder b;
  const std::uint32_t data = b.blob({1, 2, 3, 4});
  b.short_entry(256, 2).short_entry(257, 2).short_entry(258, 8).short_entry(259, 1).short_entry(262, 1);
  b.long_entry(273, data).long_entry(278, 2).long_entry(279, 4);
  if (tweak) tweak(b);
  return b;
}

struct HeaderCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool full;  // full read, else information only
  const char* expected;
};

std::vector<std::uint8_t> with_entries(std::initializer_list<std::function<void(TiffBuilder&)>> steps) {
  TiffBuilder b;
  for (const auto& s : steps) s(b);
  return b.build();
}

}  // namespace

TEST(TiffReader, HeaderAndTagFaultsInOrder) {
  auto sh = [](std::uint16_t tag, std::uint16_t v) { return [=](TiffBuilder& b) { b.short_entry(tag, v); }; };
  auto lo = [](std::uint16_t tag, std::uint32_t v) { return [=](TiffBuilder& b) { b.long_entry(tag, v); }; };
  const std::vector<HeaderCase> cases = {
      {"empty", {}, false, "f.tif : unexpected end of file.\n"},
      {"single I", {'I'}, false, "f.tif : unexpected end of file.\n"},
      {"I then M", {'I', 'M', 42, 0, 8, 0, 0, 0}, false, "f.tif : bad magic number.\n"},
      {"other first byte", {'X', 'X'}, false, "f.tif : bad magic number.\n"},
      {"not 42", {'I', 'I', 44, 0, 8, 0, 0, 0}, false, "f.tif : bad magic number.\n"},
      {"BigTIFF, offsets not of 8 bytes", {'I', 'I', 43, 0, 4, 0, 0, 0, 8, 0, 0, 0}, false, "f.tif : bad magic number.\n"},
      {"BigTIFF, reserved not 0", {'M', 'M', 0, 43, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 16}, false,
       "f.tif : bad magic number.\n"},
      {"BigTIFF, cut in IFD offset", {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0}, false, "f.tif : unexpected end of file.\n"},
      {"BigTIFF, IFD offset 0", {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false,
       "f.tif : no image file directory.\n"},
      {"big endian 42 read little", {'I', 'I', 0, 42, 8, 0, 0, 0}, false, "f.tif : bad magic number.\n"},
      {"cut in IFD offset", {'I', 'I', 42, 0, 8, 0}, false, "f.tif : unexpected end of file.\n"},
      {"IFD offset 0", {'I', 'I', 42, 0, 0, 0, 0, 0}, false, "f.tif : no image file directory.\n"},
      {"IFD past the end", {'I', 'I', 42, 0, 100, 0, 0, 0}, false, "f.tif : unexpected end of file.\n"},
      {"no width", with_entries({sh(257, 2)}), false, "f.tif : missing image size.\n"},
      {"width 0", with_entries({sh(256, 0), sh(257, 2)}), false, "f.tif : missing image size.\n"},
      {"no height", with_entries({sh(256, 2)}), false, "f.tif : missing image size.\n"},
      {"width ASCII type", with_entries({[](TiffBuilder& b) { b.raw_entry(256, 2, 1, {5}); }, sh(257, 2)}), false,
       "f.tif : missing image size.\n"},
      {"width count 2", with_entries({[](TiffBuilder& b) { b.short_entry(256, 5, 2); }, sh(257, 2)}), false,
       "f.tif : missing image size.\n"},
      {"width bit 31", with_entries({lo(256, 0x80000000u), sh(257, 2)}), false, "f.tif : too large image size.\n"},
      {"bits 17", with_entries({sh(256, 2), sh(257, 2), sh(258, 17)}), false, "f.tif : bad bits per sample.\n"},
      {"bits 0", with_entries({sh(256, 2), sh(257, 2), sh(258, 0)}), false, "f.tif : bad bits per sample.\n"},
      {"compression 7", base([](TiffBuilder& b) { b.short_entry(259, 7); }).build(), false, ""},
      {"photometric absent", with_entries({sh(256, 1), sh(257, 1)}), false, ""},
      {"compression 7 full", base([&](TiffBuilder& b) { b = TiffBuilder(); b.short_entry(256, 1).short_entry(257, 1).short_entry(259, 7); }).build(), true,
       "f.tif : unknown image compression method.\n"},
      {"photometric absent full", with_entries({sh(256, 1), sh(257, 1)}), true, "f.tif : bad photometric interpretation.\n"},
      {"photometric 2 before samples per pixel", with_entries({sh(256, 1), sh(257, 1), sh(262, 2), sh(277, 3)}), true,
       "f.tif : bad photometric interpretation.\n"},
      {"photometric 5", with_entries({sh(256, 1), sh(257, 1), sh(262, 5)}), true,
       "f.tif : bad photometric interpretation.\n"},
      {"fill order 3", with_entries({sh(256, 1), sh(257, 1), sh(262, 1), sh(266, 3)}), true, "f.tif : unknown fill order.\n"},
      {"samples per pixel 3", with_entries({sh(256, 1), sh(257, 1), sh(262, 1), sh(277, 3)}), true,
       "f.tif : bad samples per pixel.\n"},
      {"rows per strip 0", with_entries({sh(256, 1), sh(257, 1), sh(262, 1), sh(278, 0)}), true, "f.tif : bad rows per strip.\n"},
      {"planar 2", with_entries({sh(256, 1), sh(257, 1), sh(262, 1), sh(284, 2)}), true, "f.tif : bad planar configuration.\n"},
      {"predictor 3", with_entries({sh(256, 1), sh(257, 1), sh(262, 1), sh(317, 3)}), true,
       "f.tif : unknown differencing predictor.\n"},
      {"no strip offsets", with_entries({sh(256, 1), sh(257, 1), sh(262, 1)}), true, "f.tif : missing strip offset.\n"},
      {"no strip counts", with_entries({sh(256, 1), sh(257, 1), sh(262, 1), lo(273, 8)}), true,
       "f.tif : missing strip bytes count.\n"},
      {"both counts wrong: offsets first",
       with_entries({sh(256, 1), sh(257, 4), sh(262, 1), lo(278, 1), lo(273, 8), lo(279, 1)}), true,
       "f.tif : bad number of strip offset.\n"},
      {"strip past the end", with_entries({sh(256, 1), sh(257, 1), sh(262, 1), lo(273, 5000), lo(279, 1)}), true,
       "f.tif : unexpected end of file.\n"},
      {"strip too short", with_entries({sh(256, 4), sh(257, 1), sh(258, 8), sh(262, 1), lo(273, 0), lo(279, 2)}), true,
       "f.tif : too few codes.\n"},
      // SamplesPerPixel and PlanarConfiguration stored as LONG are not validated.
      {"long samples per pixel", with_entries({sh(256, 1), sh(257, 1), sh(262, 1), lo(277, 3), lo(284, 2), lo(273, 0), lo(279, 1)}),
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fault_of(c.bytes, c.full ? full_request() : info_request()), c.expected);
  }
}

// BigTIFF: every layout of a classic file with 8-byte offsets, counts and
// tables; values stand in the 8-byte field when they fit; LONG8 counts as a
// type of sizes and tables there and nowhere else.
TEST(TiffReader, BigTiff) {
  for (bool big : {false, true}) {
    for (std::uint32_t tile : {0u, 16u}) {
      SCOPED_TRACE("big-endian " + std::to_string(big) + " tile " + std::to_string(tile));
      SimpleImage im{37, 21, 16, big, 5, {}};
      for (std::uint32_t i = 0; i < 37 * 21; ++i) im.samples.push_back(static_cast<std::uint16_t>(i * 2654435761u >> 7));
      slicetest::Storage st;
      st.big_tiff = true;
      st.tile_width = st.tile_length = tile;
      const auto image = slice::read_tiff_memory(slicetest::make_tiff(im, st), "f", full_request());
      EXPECT_TRUE(std::equal(im.samples.begin(), im.samples.end(), image.samples.get()));
    }
  }
  // Four SHORT offsets and two LONG counts stand in the entries themselves,
  // and so does a description of 8 bytes; sizes as LONG8.
  TiffBuilder b(false, true);
  std::vector<std::uint8_t> offsets, counts;
  for (std::uint8_t v : {10, 20, 30, 40}) {
    const auto at = b.u16(static_cast<std::uint16_t>(b.blob({v})));
    offsets.insert(offsets.end(), at.begin(), at.end());
  }
  b.long8_entry(256, 1).long8_entry(257, 4).short_entry(258, 8).short_entry(262, 1).long8_entry(278, 1);
  b.raw_entry(273, 3, 4, offsets).raw_entry(279, 4, 4, b.offset(b.longs_blob({1, 1, 1, 1})));
  b.raw_entry(270, 2, 8, {'s', 'e', 'v', 'e', 'n', '.', '.', 0});
  const auto image = slice::read_tiff_memory(b.build(), "f", full_request());
  EXPECT_EQ(std::vector<std::uint16_t>(image.samples.get(), image.samples.get() + 4),
            (std::vector<std::uint16_t>{10, 20, 30, 40}));
  EXPECT_EQ(*image.description, std::string("seven..\0", 8));
  // A LONG8 width in a BigTIFF may be too large; in a classic file it is no width at all.
  TiffBuilder wide(false, true);
  wide.long8_entry(256, std::uint64_t{1} << 32).short_entry(257, 1);
  EXPECT_EQ(fault_of(wide.build(), info_request()), "f.tif : too large image size.\n");
  TiffBuilder classic;
  classic.raw_entry(256, 16, 1, {1, 0, 0, 0}).short_entry(257, 1);
  EXPECT_EQ(fault_of(classic.build(), info_request()), "f.tif : missing image size.\n");
}

// Tiles at every depth and in both byte orders, with and without the
// predictor, over an image whose right and bottom tiles reach past its edges;
// a tile larger than the whole image; and a caller's buffer wider than the
// slice, which keeps its bytes outside the slice.
TEST(TiffReader, TilesCroppedAtTheEdges) {
  for (unsigned bits = 1; bits <= 16; ++bits) {
    for (bool big : {false, true}) {
      for (std::uint32_t tile : {16u, 64u}) {
        const bool predictor = bits % 2 == 0;
        SCOPED_TRACE("bits " + std::to_string(bits) + " big " + std::to_string(big) + " tile " + std::to_string(tile));
        SimpleImage im{37, 21, bits, big, 0, {}};
        for (std::uint32_t i = 0; i < 37 * 21; ++i) {
          im.samples.push_back(static_cast<std::uint16_t>((i * 40503u + 7) & ((1u << bits) - 1)));
        }
        slicetest::Storage st;
        st.tile_width = tile;
        st.tile_length = tile / 2;
        st.predictor = predictor;
        const auto file = slicetest::make_tiff(im, st);
        const auto image = slice::read_tiff_memory(file, "f", full_request());
        EXPECT_TRUE(std::equal(im.samples.begin(), im.samples.end(), image.samples.get()));

        std::vector<std::uint16_t> dest(50 * 30, 0xABCD);
        slice::TiffRequest into = full_request();
        into.dest = dest.data();
        into.dest_stride = 50;
        into.dest_width = 40;
        into.dest_height = 30;
        ASSERT_TRUE(slice::read_tiff_memory(file, "f", into).in_dest);
        for (std::uint32_t y = 0; y < 30; ++y) {
          for (std::uint32_t x = 0; x < 50; ++x) {
            const bool inside = y < 21 && x < 37;
            ASSERT_EQ(dest[y * 50 + x], inside ? im.samples[y * 37 + x] : 0xABCD) << x << "," << y;
          }
        }
      }
    }
  }
}

// The tile tables and sizes: each fault in its place, in the order of the
// read; a file with a strip table is read as strips whatever tile tags it has.
TEST(TiffReader, TileTables) {
  // A 3 x 2 8-bit image in two tiles of 2 x 2, the second cropped to one column.
  auto tiled = [](std::function<void(TiffBuilder&)> tweak) {
    TiffBuilder b;
    if (tweak) tweak(b);  // first: of two entries with one tag the first counts
    const std::uint32_t t0 = b.blob({1, 2, 4, 5}), t1 = b.blob({3, 0, 6, 0});
    b.short_entry(256, 3).short_entry(257, 2).short_entry(258, 8).short_entry(262, 1);
    b.short_entry(322, 2).short_entry(323, 2);
    b.raw_entry(324, 4, 2, b.u32(b.longs_blob({t0, t1}))).raw_entry(325, 3, 2, {4, 0, 4, 0});
    return b.build();
  };
  const auto image = slice::read_tiff_memory(tiled({}), "f", full_request());
  EXPECT_EQ(std::vector<std::uint16_t>(image.samples.get(), image.samples.get() + 6),
            (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));

  auto sh = [](std::uint16_t tag, std::uint16_t v) { return [=](TiffBuilder& b) { b.short_entry(tag, v); }; };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* expected;
  };
  const Case cases[] = {
      {"tile width 0", tiled(sh(322, 0)), "f.tif : bad tile size.\n"},
      {"tile length of another type", tiled([](TiffBuilder& b) { b.raw_entry(323, 2, 1, {2}); }),
       "f.tif : bad tile size.\n"},
      {"tile width of 2^31", tiled([](TiffBuilder& b) { b.long_entry(322, 0x80000000u); }), "f.tif : bad tile size.\n"},
      {"no tile offsets", tiled([](TiffBuilder& b) { b.raw_entry(324, 2, 2, {}); }), "f.tif : missing tile offset.\n"},
      {"one tile offset for two tiles", tiled([](TiffBuilder& b) { b.long_entry(324, 100); }),
       "f.tif : bad number of tile offset.\n"},
      {"no tile byte counts", tiled([](TiffBuilder& b) { b.raw_entry(325, 2, 2, {}); }),
       "f.tif : missing tile bytes count.\n"},
      {"three tile byte counts", tiled([](TiffBuilder& b) { b.raw_entry(325, 3, 3, {8, 0, 0, 0}); }),
       "f.tif : bad number of tile bytes count.\n"},
      {"tile offsets past the end", tiled([](TiffBuilder& b) { b.raw_entry(324, 4, 2, b.u32(100000)); }),
       "f.tif : unexpected end of file.\n"},
      {"a tile a byte short", tiled([](TiffBuilder& b) { b.raw_entry(325, 3, 2, {4, 0, 3, 0}); }),
       "f.tif : too few codes.\n"},
      {"rows per strip 0 comes first", tiled(sh(278, 0)), "f.tif : bad rows per strip.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fault_of(c.bytes, full_request()), c.expected);
  }
  // Tile tags beside a strip table: strips.
  TiffBuilder both;
  const auto strip = both.blob({7, 8, 9});
  both.short_entry(256, 3).short_entry(257, 1).short_entry(258, 8).short_entry(262, 1).short_entry(322, 0);
  both.long_entry(273, strip).long_entry(279, 3);
  EXPECT_EQ(slice::read_tiff_memory(both.build(), "f", full_request()).samples[2], 9);
  // Without a tile size, a file without a strip table stays one.
  TiffBuilder neither;
  neither.short_entry(256, 3).short_entry(257, 1).short_entry(262, 1).long_entry(324, 8).long_entry(325, 3);
  EXPECT_EQ(fault_of(neither.build(), full_request()), "f.tif : missing strip offset.\n");
}

// The floating-point predictor of 32-bit floats: each coded row holds the
// samples' most significant bytes, then the next ones, as byte differences
// across the row, in either byte order of the file; in strips and in tiles,
// whose coded rows span the columns past the image's edge. On integers the
// predictor stays unknown.
TEST(TiffReader, FloatingPointPredictor) {
  const std::uint32_t w = 5, h = 3;
  std::vector<float> values;
  for (std::uint32_t i = 0; i < w * h; ++i) values.push_back(static_cast<float>(i) * -1.75f + 1e-3f * static_cast<float>(i * i));
  // A coded row of `width` samples from x0, zeros past the image.
  auto coded_row = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t width) {
    std::vector<std::uint8_t> planes(4 * width, 0);
    for (std::uint32_t k = 0; k < width; ++k) {
      std::uint32_t bits = 0;
      if (y < h && x0 + k < w) std::memcpy(&bits, &values[y * w + x0 + k], 4);
      for (unsigned p = 0; p < 4; ++p) planes[p * width + k] = static_cast<std::uint8_t>(bits >> (24 - 8 * p));
    }
    for (std::size_t i = planes.size(); i-- > 1;) planes[i] = static_cast<std::uint8_t>(planes[i] - planes[i - 1]);
    return planes;
  };
  for (bool big : {false, true}) {
    for (bool tiles : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (tiles ? " tiles" : " strips"));
      TiffBuilder b(big);
      const std::uint32_t seg_w = tiles ? 4 : w, seg_h = 2;
      std::vector<std::uint32_t> offsets, counts;
      for (std::uint32_t y0 = 0; y0 < h; y0 += seg_h) {
        for (std::uint32_t x0 = 0; x0 < w; x0 += seg_w) {
          std::vector<std::uint8_t> seg;
          const std::uint32_t rows = tiles ? seg_h : std::min(seg_h, h - y0);
          for (std::uint32_t y = y0; y < y0 + rows; ++y) {
            const auto row = coded_row(y, x0, seg_w);
            seg.insert(seg.end(), row.begin(), row.end());
          }
          offsets.push_back(b.blob(seg));
          counts.push_back(static_cast<std::uint32_t>(seg.size()));
        }
      }
      const auto n = static_cast<std::uint32_t>(offsets.size());
      b.short_entry(256, w).short_entry(257, h).short_entry(258, 32).short_entry(262, 1).short_entry(317, 3);
      b.short_entry(339, 3);
      if (tiles) {
        b.short_entry(322, seg_w).short_entry(323, seg_h);
        b.long_entry(324, b.longs_blob(offsets), n).long_entry(325, b.longs_blob(counts), n);
      } else {
        b.short_entry(278, seg_h).long_entry(273, b.longs_blob(offsets), n).long_entry(279, b.longs_blob(counts), n);
      }
      const auto image = slice::read_tiff_memory(b.build(), "f", full_request());
      ASSERT_TRUE(image.floats);
      EXPECT_EQ(std::memcmp(image.floats.get(), values.data(), 4 * values.size()), 0);
    }
  }
  TiffBuilder integers;
  const auto at = integers.blob({1, 2});
  integers.short_entry(256, 1).short_entry(257, 1).short_entry(258, 16).short_entry(262, 1).short_entry(317, 3);
  integers.long_entry(273, at).long_entry(279, 2);
  EXPECT_EQ(fault_of(integers.build(), full_request()), "f.tif : unknown differencing predictor.\n");
}

TEST(TiffReader, MissingFileAndDescriptionOnly) {
  EXPECT_EQ(capture([] { slice::read_tiff("/nonexistent/x.tif", info_request()); }).text,
            "/nonexistent/x.tif : file not found.\n");
  // Only the description asked for: no size is needed.
  TiffBuilder b;
  b.raw_entry(270, 2, 3, {'a', 'b', 0});
  slice::TiffRequest only;
  only.description = true;
  const auto bytes = b.build();
  const auto image = slice::read_tiff_memory(bytes, "f.tif", only);
  ASSERT_TRUE(image.description);
  EXPECT_EQ(*image.description, std::string("ab\0", 3));
  only.size = true;
  EXPECT_EQ(fault_of(bytes, only), "f.tif : missing image size.\n");
}

TEST(TiffReader, TagForms) {
  // BitsPerSample as LONG or of count 3 reads as absent: 1 bit.
  for (auto tweak : {std::function<void(TiffBuilder&)>([](TiffBuilder& b) { b.long_entry(258, 8); }),
                     std::function<void(TiffBuilder&)>([](TiffBuilder& b) { b.short_entry(258, 8, 3); })}) {
    TiffBuilder b;
    b.short_entry(256, 1).short_entry(257, 1);
    tweak(b);
    EXPECT_EQ(slice::read_tiff_memory(b.build(), "f", info_request()).bits, 1);
  }
  // The first of two entries with the same tag wins.
  TiffBuilder dup;
  dup.short_entry(256, 7).short_entry(256, 9).short_entry(257, 1);
  EXPECT_EQ(slice::read_tiff_memory(dup.build(), "f", info_request()).width, 7);

  // Descriptions: up to 4 bytes in the entry, more at the offset; BYTE type ignored.
  TiffBuilder small;
  small.raw_entry(270, 2, 4, {'a', 'b', 'c', 0});
  slice::TiffRequest d;
  d.description = true;
  EXPECT_EQ(*slice::read_tiff_memory(small.build(), "f", d).description, std::string("abc\0", 4));
  TiffBuilder large;
  const auto at = large.blob({'h', 'e', 'l', 'l', 'o', 0});
  large.raw_entry(270, 2, 6, large.u32(at));
  EXPECT_EQ(*slice::read_tiff_memory(large.build(), "f", d).description, std::string("hello\0", 6));
  TiffBuilder bytes_type;
  bytes_type.raw_entry(270, 1, 3, {'a', 'b', 0});
  EXPECT_FALSE(slice::read_tiff_memory(bytes_type.build(), "f", d).description);
  TiffBuilder cut;
  cut.raw_entry(270, 2, 100, cut.u32(8));
  EXPECT_EQ(fault_of(cut.build(), d), "f.tif : missing image description.\n");
}

TEST(TiffReader, StripTables) {
  // 1 x 3 image, one row per strip, strips out of order in the file.
  for (bool big : {false, true}) {
    for (std::uint16_t type : {std::uint16_t{3}, std::uint16_t{4}}) {
      SCOPED_TRACE(std::to_string(big) + " type " + std::to_string(type));
      TiffBuilder b(big);
      const auto s2 = b.blob({30});
      const auto s0 = b.blob({10});
      const auto s1 = b.blob({20});
      b.short_entry(256, 1).short_entry(257, 3).short_entry(262, 1).short_entry(278, 1);
      if (type == 3) {
        const auto t = b.shorts_blob({std::uint16_t(s0), std::uint16_t(s1), std::uint16_t(s2)});
        b.raw_entry(273, 3, 3, b.u32(t));
        b.raw_entry(279, 3, 3, b.u32(b.shorts_blob({1, 1, 1})));
      } else {
        b.raw_entry(273, 4, 3, b.u32(b.longs_blob({s0, s1, s2})));
        b.raw_entry(279, 4, 3, b.u32(b.longs_blob({1, 1, 1})));
      }
      b.short_entry(258, 8);
      const auto image = slice::read_tiff_memory(b.build(), "f", full_request());
      EXPECT_EQ(image.samples[0], 10);
      EXPECT_EQ(image.samples[1], 20);
      EXPECT_EQ(image.samples[2], 30);
    }
  }
  // Two SHORT offsets stand in the entry itself.
  TiffBuilder two;
  const auto a = two.blob({5});
  const auto c = two.blob({6});
  auto field = two.u16(std::uint16_t(a));
  auto second = two.u16(std::uint16_t(c));
  field.insert(field.end(), second.begin(), second.end());
  two.short_entry(256, 1).short_entry(257, 2).short_entry(258, 8).short_entry(262, 1).short_entry(278, 1);
  two.raw_entry(273, 3, 2, field);
  two.raw_entry(279, 3, 2, {1, 0, 1, 0});
  const auto image = slice::read_tiff_memory(two.build(), "f", full_request());
  EXPECT_EQ(image.samples[0], 5);
  EXPECT_EQ(image.samples[1], 6);
  // RowsPerStrip of 2^32 - 1 gives one strip.
  SimpleImage im{2, 3, 8, false, 0, {1, 2, 3, 4, 5, 6}};
  auto bytes = slicetest::make_tiff(im);
  TiffBuilder huge_rps;
  const auto off = huge_rps.blob(slicetest::pack_rows(im, 0, 3));
  huge_rps.short_entry(256, 2).short_entry(257, 3).short_entry(258, 8).short_entry(262, 1);
  huge_rps.long_entry(273, off).long_entry(278, 0xFFFFFFFFu).long_entry(279, 6);
  EXPECT_EQ(slice::read_tiff_memory(huge_rps.build(), "f", full_request()).samples[5], 6);
}

TEST(TiffReader, SampleUnpackingFillOrderAndPredictor) {
  // 12 bits, width 3: 5 bytes per row, last 4 bits dropped.
  TiffBuilder b12;
  const auto off = b12.blob({0xAB, 0xC1, 0x23, 0x45, 0x6F});
  b12.short_entry(256, 3).short_entry(257, 1).short_entry(258, 12).short_entry(262, 1);
  b12.long_entry(273, off).long_entry(279, 5);
  auto im = slice::read_tiff_memory(b12.build(), "f", full_request());
  EXPECT_EQ(im.samples[0], 0xABC);
  EXPECT_EQ(im.samples[1], 0x123);
  EXPECT_EQ(im.samples[2], 0x456);

  // 8 bits with predictor 2: stored 10, 250, 10 gives 10, 4, 14.
  TiffBuilder pred;
  const auto p = pred.blob({10, 250, 10});
  pred.short_entry(256, 3).short_entry(257, 1).short_entry(258, 8).short_entry(262, 1);
  pred.long_entry(273, p).long_entry(279, 3).short_entry(317, 2);
  im = slice::read_tiff_memory(pred.build(), "f", full_request());
  EXPECT_EQ(std::vector<std::uint16_t>(im.samples.get(), im.samples.get() + 3), (std::vector<std::uint16_t>{10, 4, 14}));

  // Fill order 2 reverses strip bytes only.
  TiffBuilder fill;
  const auto f = fill.blob({0x01, 0x03, 0x10});
  fill.short_entry(256, 3).short_entry(257, 1).short_entry(258, 8).short_entry(262, 1).short_entry(266, 2);
  fill.long_entry(273, f).long_entry(279, 3);
  im = slice::read_tiff_memory(fill.build(), "f", full_request());
  EXPECT_EQ(std::vector<std::uint16_t>(im.samples.get(), im.samples.get() + 3),
            (std::vector<std::uint16_t>{0x80, 0xC0, 0x08}));

  // 16 bits in both byte orders.
  for (bool big : {false, true}) {
    SimpleImage s{2, 1, 16, big, 0, {0x1234, 0xFEDC}};
    im = slice::read_tiff_memory(slicetest::make_tiff(s), "f", full_request());
    EXPECT_EQ(im.samples[0], 0x1234);
    EXPECT_EQ(im.samples[1], 0xFEDC);
  }
}

TEST(TiffReader, StripLengthWarnings) {
  slicetest::WarningLog log;
  TiffBuilder extra;
  const auto off = extra.blob({1, 2, 3});
  extra.short_entry(256, 2).short_entry(257, 1).short_entry(258, 8).short_entry(262, 1);
  extra.long_entry(273, off).long_entry(279, 3);
  const auto im = slice::read_tiff_memory(extra.build(), "f.tif", full_request(), log.context);
  EXPECT_EQ(im.samples[1], 2);
  EXPECT_EQ(log.lines, std::vector<std::string>{"f.tif : too many codes (warning).\n"});
  EXPECT_EQ(log.kinds, std::vector<slice::WarningKind>{slice::WarningKind::TooManyCodes});
}

// Every depth, both byte orders, several strip layouts: the hand packer of the
// test support and the reader agree on every sample.
TEST(TiffReader, RoundTripEveryDepth) {
  for (unsigned bits = 1; bits <= 16; ++bits) {
    for (bool big : {false, true}) {
      for (std::uint32_t rps : {0u, 1u, 3u}) {
        SCOPED_TRACE("bits " + std::to_string(bits) + " big " + std::to_string(big) + " rps " + std::to_string(rps));
        SimpleImage s{13, 7, bits, big, rps, {}};
        for (std::uint32_t i = 0; i < 13 * 7; ++i) s.samples.push_back(static_cast<std::uint16_t>((i * 40503u + 7) & ((1u << bits) - 1)));
        const auto im = slice::read_tiff_memory(slicetest::make_tiff(s), "f", full_request());
        ASSERT_EQ(im.width, 13);
        ASSERT_EQ(im.height, 7);
        ASSERT_EQ(im.bits, static_cast<int>(bits));
        EXPECT_TRUE(std::equal(s.samples.begin(), s.samples.end(), im.samples.get()));
      }
    }
  }
}

TEST(TiffReader, HostileSizesFailFast) {
  // A header claiming 2^31 - 1 rows of 2^31 - 1 samples fails at once.
  TiffBuilder huge;
  huge.long_entry(256, 0x7FFFFFFF).long_entry(257, 0x7FFFFFFF).short_entry(258, 16).short_entry(262, 1);
  huge.long_entry(273, 8).long_entry(279, 10);
  EXPECT_EQ(fault_of(huge.build(), full_request()), "f.tif : no allocatable memory for cell.\n");
  // A large but allocatable slice whose strip data is missing ends at the end of the file.
  TiffBuilder big;
  big.long_entry(256, 60000).long_entry(257, 60000).short_entry(258, 16).short_entry(262, 1);
  big.long_entry(273, 8).long_entry(279, 0xFFFFFFFFu).long_entry(278, 0xFFFFFFFFu);
  EXPECT_EQ(fault_of(big.build(), full_request()), "f.tif : unexpected end of file.\n");
  // A strip count claiming millions of strips against a tiny file.
  TiffBuilder many;
  many.long_entry(256, 1).long_entry(257, 0x7FFFFFFF).short_entry(258, 1).short_entry(262, 1).long_entry(278, 1);
  many.raw_entry(273, 4, 0x7FFFFFFF, many.u32(8)).raw_entry(279, 4, 0x7FFFFFFF, many.u32(8));
  slice::ReadContext limited;
  limited.limits.max_samples = 1u << 20;
  EXPECT_EQ(capture([&] { slice::read_tiff_memory(many.build(), "f.tif", full_request(), limited); }).text,
            "f.tif : no allocatable memory for cell.\n");
  EXPECT_EQ(fault_of(many.build(), full_request()), "f.tif : unexpected end of file.\n");
}

TEST(TiffReader, TruncatedAnywhere) {
  SimpleImage s{5, 4, 12, true, 2, {}};
  for (int i = 0; i < 20; ++i) s.samples.push_back(static_cast<std::uint16_t>(i * 200));
  const auto whole = slicetest::make_tiff(s);
  // Every cut before the IFD's closing next-IFD link (which is never read) fails.
  for (std::size_t n = 0; n + 4 < whole.size(); ++n) {
    const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    const std::string text = fault_of(cut, full_request());
    EXPECT_FALSE(text.empty()) << n;
  }
}

namespace {

// A 12-bit image in strips of 3 rows, each strip stored with one byte more
// than its rows take, so every strip warns.
std::vector<std::uint8_t> overlong_strips(const SimpleImage& im) {
  TiffBuilder b;
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t y = 0; y < im.height; y += im.rows_per_strip) {
    std::vector<std::uint8_t> strip = slicetest::pack_rows(im, y, std::min(im.rows_per_strip, im.height - y));
    strip.push_back(0x5A);
    offsets.push_back(b.blob(strip));
    counts.push_back(static_cast<std::uint32_t>(strip.size()));
  }
  const auto n = static_cast<std::uint32_t>(offsets.size());
  b.long_entry(256, im.width).long_entry(257, im.height).short_entry(258, static_cast<std::uint16_t>(im.bits));
  b.short_entry(262, 1).long_entry(273, b.longs_blob(offsets), n).long_entry(278, im.rows_per_strip);
  b.long_entry(279, b.longs_blob(counts), n);
  return b.build();
}

}  // namespace

// Two reads at the same time on two threads, each with its own context: each
// gets its own samples, its own warnings under its own name and its own
// fault, however their steps interleave.
TEST(TiffReader, TwoSlicesAtOnceOnTwoThreads) {
  slicetest::TempDir dir;
  SimpleImage a{37, 20, 12, false, 3, {}};
  for (std::uint32_t k = 0; k < a.width * a.height; ++k) a.samples.push_back(static_cast<std::uint16_t>(k * 37 % 4096));
  const std::string a_path = dir / "a.tif";
  slicetest::write_file(a_path, overlong_strips(a));
  // b: 8 bits, its last strip two bytes short.
  SimpleImage b_image{29, 17, 8, false, 4, {}};
  for (std::uint32_t k = 0; k < b_image.width * b_image.height; ++k) b_image.samples.push_back(k % 251);
  TiffBuilder short_last;
  {
    std::vector<std::uint32_t> offsets, counts;
    for (std::uint32_t y = 0; y < b_image.height; y += b_image.rows_per_strip) {
      const auto strip = slicetest::pack_rows(b_image, y, std::min(b_image.rows_per_strip, b_image.height - y));
      offsets.push_back(short_last.blob(strip));
      counts.push_back(static_cast<std::uint32_t>(strip.size()));
    }
    counts.back() -= 2;
    const auto n = static_cast<std::uint32_t>(offsets.size());
    short_last.short_entry(256, 29).short_entry(257, 17).short_entry(258, 8).short_entry(262, 1);
    short_last.long_entry(273, short_last.longs_blob(offsets), n).short_entry(278, 4);
    short_last.long_entry(279, short_last.longs_blob(counts), n);
  }
  const std::vector<std::uint8_t> b_bytes = short_last.build();

  constexpr int kRounds = 300;
  std::string a_error, b_error;
  std::thread reader_a([&] {
    slicetest::WarningLog log;
    for (int i = 0; i < kRounds && a_error.empty(); ++i) {
      log.lines.clear();
      const slice::TiffImage im = slice::read_tiff(a_path, full_request(), log.context);
      if (!std::equal(a.samples.begin(), a.samples.end(), im.samples.get())) a_error = "samples differ";
      if (log.lines != std::vector<std::string>(7, a_path + " : too many codes (warning).\n")) a_error = "warnings";
    }
  });
  std::thread reader_b([&] {
    slicetest::WarningLog log;
    for (int i = 0; i < kRounds && b_error.empty(); ++i) {
      const auto out = capture([&] { slice::read_tiff_memory(b_bytes, "b.tif", full_request(), log.context); });
      if (out.text != "b.tif : too few codes.\n") b_error = out.text;
    }
    if (!log.lines.empty()) b_error = log.lines.front();
  });
  reader_a.join();
  reader_b.join();
  EXPECT_EQ(a_error, "");
  EXPECT_EQ(b_error, "");
}

// The probe's test of claimed sizes against the file. Refused: the fault of
// the full read where it is certain (and the full read must then end with it),
// else "missing image data." (and the full read must fail somehow). Passed:
// every file that holds its data, however densely, shared strips included.
TEST(TiffReader, ClaimedDataAgainstTheFile) {
  slice::TiffRequest probe = info_request();
  probe.data_claims = true;
  auto image = [](std::uint32_t w, std::uint32_t h, unsigned bits, std::uint16_t compression,
                  std::vector<std::uint8_t> strip, std::function<void(TiffBuilder&)> tweak = {}) {
    TiffBuilder b;
    if (tweak) tweak(b);  // first: of two entries with one tag the first counts
    const std::uint32_t at = b.blob(strip);
    b.long_entry(256, w).long_entry(257, h).short_entry(258, static_cast<std::uint16_t>(bits));
    b.short_entry(259, compression).short_entry(262, 1).long_entry(273, at);
    b.long_entry(279, static_cast<std::uint32_t>(strip.size()));
    return b.build();
  };
  TiffBuilder no_tables;
  no_tables.long_entry(256, 4).long_entry(257, 4).short_entry(262, 1);
  // 2 x 4 at 8 bits, one row per strip, every strip the same 2 bytes.
  TiffBuilder shared;
  {
    const std::uint32_t at = shared.blob({5, 6});
    const std::uint32_t offsets = shared.longs_blob({at, at, at, at});
    const std::uint32_t counts = shared.longs_blob({2, 2, 2, 2});
    shared.long_entry(256, 2).long_entry(257, 4).short_entry(258, 8).short_entry(262, 1).long_entry(278, 1);
    shared.long_entry(273, offsets, 4).long_entry(279, counts, 4);
  }
  // The second of two one-row strips is a byte short.
  TiffBuilder second_short;
  {
    const std::uint32_t a = second_short.blob({1, 2});
    const std::uint32_t b = second_short.blob({3});
    second_short.long_entry(256, 2).long_entry(257, 2).short_entry(258, 8).short_entry(262, 1).long_entry(278, 1);
    second_short.long_entry(273, second_short.longs_blob({a, b}), 2).long_entry(279, second_short.longs_blob({2, 1}), 2);
  }
  // 1 x 100000 rows, one per strip, but the file ends inside the tables.
  TiffBuilder cut_tables;
  cut_tables.long_entry(256, 1).long_entry(257, 100000).short_entry(258, 8).short_entry(259, 5).short_entry(262, 1);
  cut_tables.long_entry(278, 1).long_entry(273, 8, 100000).long_entry(279, 8, 100000);
  const std::vector<std::uint8_t> packbits_128 = {0x81, 7};  // 128 copies of 7: the densest run
  // A compressed strip whose offset is the file's size (tables and all).
  auto strip_at_the_end = [&](std::uint16_t compression) {
    const auto at = [&](std::uint32_t offset) {
      return image(2, 2, 8, compression, packbits_128, [offset](TiffBuilder& b) { b.long_entry(273, offset); });
    };
    return at(static_cast<std::uint32_t>(at(0).size()));
  };
  // Two LZW strips of one row: the first whole, the second beyond the file.
  TiffBuilder second_beyond;
  {
    const std::uint32_t a = second_beyond.blob({0x80, 0x00, 0x80, 0x50, 0x10});  // clear, 2, 2, end
    second_beyond.long_entry(256, 2).long_entry(257, 2).short_entry(258, 8).short_entry(259, 5).short_entry(262, 1);
    second_beyond.long_entry(278, 1).long_entry(273, second_beyond.longs_blob({a, 1000000}), 2);
    second_beyond.long_entry(279, second_beyond.longs_blob({5, 5}), 2);
  }
  // An uncompressed 8-bit image of w x h in tiles of tw x tl, the tiles' bytes
  // given by their counts (no tables when none).
  auto tiles = [](std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t tl,
                  std::vector<std::uint32_t> counts) {
    TiffBuilder b;
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t n : counts) offsets.push_back(b.blob(std::vector<std::uint8_t>(n, 9)));
    b.long_entry(256, w).long_entry(257, h).short_entry(258, 8).short_entry(262, 1);
    b.long_entry(322, tw).long_entry(323, tl);
    if (!counts.empty()) {
      const auto n = static_cast<std::uint32_t>(counts.size());
      b.long_entry(324, b.longs_blob(offsets), n).long_entry(325, b.longs_blob(counts), n);
    }
    return b.build();
  };

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* refused;  // nullptr: passes the probe
    bool full_read_agrees;  // the full read ends with the same fault
  };
  const Case cases[] = {
      {"uncompressed, exactly its data", image(2, 2, 8, 1, {1, 2, 3, 4}), nullptr, false},
      {"1 bit, rows of 9 samples take 2 bytes", image(9, 2, 1, 1, {1, 2, 3, 4}), nullptr, false},
      {"strips sharing their bytes", shared.build(), nullptr, false},
      {"PackBits at 64:1", image(128, 1, 8, 32773, packbits_128), nullptr, false},
      {"PackBits 64:1 over 16 bits", image(64, 1, 16, 32773, packbits_128), nullptr, false},
      {"unknown compression: no bound", image(16000, 16000, 8, 7, {1}), nullptr, false},
      {"rows per strip 0: the full read's fault", image(16000, 16000, 8, 1, {1}, [](TiffBuilder& b) { b.long_entry(278, 0); }), nullptr, false},
      {"uncompressed, count a byte short", image(2, 2, 8, 1, {1, 2, 3}), "too few codes.", true},
      {"uncompressed, 16000 x 16000 in 100 bytes", image(16000, 16000, 8, 1, std::vector<std::uint8_t>(100)), "too few codes.", true},
      {"uncompressed, strip beyond the file", image(2, 2, 8, 1, {1, 2, 3, 4}, [](TiffBuilder& b) { b.long_entry(273, 1000000); }), "unexpected end of file.", true},
      {"second strip short", second_short.build(), "too few codes.", true},
      {"PackBits a byte beyond 64:1", image(129, 1, 8, 32773, packbits_128), "missing image data.", false},
      {"LZW, 16000 x 16000 in 4 bytes", image(16000, 16000, 8, 5, {0x80, 0, 0, 0}), "missing image data.", false},
      {"LZW, strip beyond the file", image(2, 2, 8, 5, {0x80}, [](TiffBuilder& b) { b.long_entry(273, 1000000); }), "unexpected end of file.", true},
      {"LZW, strip at the end of the file", strip_at_the_end(5), "unexpected end of file.", true},
      {"PackBits, strip at the end of the file", strip_at_the_end(32773), "unexpected end of file.", true},
      {"LZW, first strip of no bytes", image(2, 2, 8, 5, {}), "LZW too few codes.", true},
      {"PackBits, first strip of no bytes", image(2, 2, 8, 32773, {}), "MPB too few codes.", true},
      {"LZW, a later strip beyond the file: an earlier one might fail first", second_beyond.build(), "missing image data.", false},
      {"no strip tables at all", no_tables.build(), "missing strip offset.", true},
      {"strip tables cut off", cut_tables.build(), "unexpected end of file.", true},
      {"bad photometric first", image(2, 2, 8, 1, {1}, [](TiffBuilder& b) { b.short_entry(262, 2); }), "bad photometric interpretation.", true},
      {"bad predictor first", image(2, 2, 8, 5, {}, [](TiffBuilder& b) { b.short_entry(317, 3); }), "unknown differencing predictor.", true},
      {"tiles, each 8 x 8 of 1 byte", tiles(16, 16, 8, 8, {64, 64, 64, 64}), nullptr, false},
      {"tiles, the last one short", tiles(16, 16, 8, 8, {64, 64, 64, 63}), "too few codes.", true},
      {"tiles, a bad tile size", tiles(16, 16, 0, 8, {64}), nullptr, false},
      {"tiles, tables missing", tiles(16, 16, 8, 8, {}), "missing tile offset.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = fault_of(c.bytes, probe);
    const std::string full = fault_of(c.bytes, full_request());
    if (c.refused == nullptr) {
      EXPECT_EQ(got, "");
      // Without the claim test the probe is unchanged.
      EXPECT_EQ(fault_of(c.bytes, info_request()), "");
      continue;
    }
    EXPECT_EQ(got, std::string("f.tif : ") + c.refused + "\n");
    EXPECT_FALSE(full.empty()) << "refused, yet the full read succeeds";
    if (c.full_read_agrees) {
      EXPECT_EQ(full, got);
    }
  }
}

// A file that links a further image is read as its first image; the probe
// (information only) says so once, the read of the samples stays silent. A
// link that leads nowhere (past the end, to an empty directory, or cut off)
// is not a further image and never a fault.
TEST(TiffReader, FurtherImagesWarnOnceInTheProbe) {
  struct Case {
    const char* name;
    bool big_endian;
    // Rewrites the link after the directory; gets the file and the directory offset.
    std::function<void(std::vector<std::uint8_t>&, std::uint32_t)> link;
    bool warns;
  };
  auto set_link = [](std::vector<std::uint8_t>& f, std::uint32_t value, bool big) {
    const std::size_t at = f.size() - 4;
    for (int i = 0; i < 4; ++i) f[at + i] = std::uint8_t(value >> (big ? 24 - 8 * i : 8 * i));
  };
  const Case cases[] = {
      {"no link", false, [](auto&, auto) {}, false},
      {"link to a directory with entries", false, [&](auto& f, auto ifd) { set_link(f, ifd, false); }, true},
      {"the same, big-endian", true, [&](auto& f, auto ifd) { set_link(f, ifd, true); }, true},
      {"link past the end", false,
       [&](auto& f, auto) { set_link(f, static_cast<std::uint32_t>(f.size()) + 100, false); }, false},
      {"link to a directory without entries", false,
       [&](auto& f, auto) {
         const auto empty = static_cast<std::uint32_t>(f.size());
         set_link(f, empty, false);
         f.insert(f.end(), {0, 0});
       },
       false},
      {"link cut off", false, [](auto& f, auto) { f.resize(f.size() - 3); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> file = slicetest::make_tiff(SimpleImage{3, 2, 8, c.big_endian, 0, {1, 2, 3, 4, 5, 6}});
    const std::uint32_t ifd = c.big_endian ? (std::uint32_t{file[4]} << 24) | (file[5] << 16) | (file[6] << 8) | file[7]
                                           : file[4] | (file[5] << 8) | (file[6] << 16) | (std::uint32_t{file[7]} << 24);
    c.link(file, ifd);

    slicetest::WarningLog probe;
    const auto info = slice::read_tiff_memory(file, "stack.tif", info_request(), probe.context);
    EXPECT_EQ(info.width, 3);
    EXPECT_EQ(probe.lines, c.warns ? std::vector<std::string>{"stack.tif : only the first image is read; give the file "
                                                              "itself as orgDir to read every image (warning).\n"}
                                   : std::vector<std::string>{});
    if (c.warns) {
      EXPECT_EQ(probe.kinds, std::vector<slice::WarningKind>{slice::WarningKind::OnlyFirstImage});
    }

    slicetest::WarningLog read;
    const auto full = slice::read_tiff_memory(file, "stack.tif", full_request(), read.context);
    EXPECT_EQ(std::vector<std::uint16_t>(full.samples.get(), full.samples.get() + 6),
              (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(read.lines.empty());
  }
}

// ---------------------------------------------------------------------------
// The fault and warnings of a slice of many strips come from the strips that
// have them, whichever strip fails and wherever warnings fall, and a read
// from a file gives what a read from memory gives.

namespace {

using Bytes = std::vector<std::uint8_t>;

// Literal-only encodings: enough to place a fault or a warning in any strip.
Bytes lzw_literals(const Bytes& data) {
  Bytes out;
  std::uint32_t acc = 0;
  unsigned have = 0;
  auto put = [&](unsigned code) {
    acc = (acc << 9) | code;
    for (have += 9; have >= 8; have -= 8) out.push_back(static_cast<std::uint8_t>(acc >> (have - 8)));
  };
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i % 200 == 0) put(256);  // a clear before the width would grow
    put(data[i]);
  }
  put(257);
  if (have > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - have)));
  return out;
}

Bytes packbits_literals(const Bytes& data) {
  Bytes out;
  for (std::size_t i = 0; i < data.size(); i += 128) {
    const std::size_t n = std::min<std::size_t>(128, data.size() - i);
    out.push_back(static_cast<std::uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  return out;
}

struct StripsCase {
  const char* name;
  std::uint16_t compression;
  bool predictor;
  bool reversed;  // FillOrder 2
  // Spoils the encoded strip s (nothing to keep it as it is).
  std::function<void(std::uint32_t s, Bytes& strip)> spoil;
  const char* fault;             // expected, after "s.tif : "; "" for none
  std::size_t warnings;          // how many warnings the read gives
};

// 37 x 23 samples of 16 bits, 2 rows per strip: 12 strips.
Bytes many_strips_file(const StripsCase& c) {
  SimpleImage im{37, 23, 16, false, 2, {}};
  for (std::uint32_t k = 0; k < im.width * im.height; ++k) im.samples.push_back(static_cast<std::uint16_t>(k * 40503u));
  TiffBuilder b;
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t y = 0, s = 0; y < im.height; y += im.rows_per_strip, ++s) {
    const Bytes rows = slicetest::pack_rows(im, y, std::min(im.rows_per_strip, im.height - y));
    Bytes strip = c.compression == 5 ? lzw_literals(rows) : c.compression == 32773 ? packbits_literals(rows) : rows;
    if (c.spoil) c.spoil(s, strip);
    if (c.reversed) {
      for (auto& v : strip) v = slice::detail::kFillReversed[v];
    }
    offsets.push_back(b.blob(strip));
    counts.push_back(static_cast<std::uint32_t>(strip.size()));
  }
  const auto n = static_cast<std::uint32_t>(offsets.size());
  b.long_entry(256, im.width).long_entry(257, im.height).short_entry(258, 16).short_entry(259, c.compression);
  b.short_entry(262, 1).long_entry(273, b.longs_blob(offsets), n).long_entry(278, im.rows_per_strip);
  b.long_entry(279, b.longs_blob(counts), n);
  if (c.reversed) b.short_entry(266, 2);
  if (c.predictor) b.short_entry(317, 2);
  return b.build();
}

struct ReadResult {
  std::vector<std::uint16_t> samples;
  std::string fault;
  std::vector<std::string> warnings;
};

ReadResult read_from(const Bytes& file, const std::string& path) {
  ReadResult r;
  slicetest::WarningLog log;
  r.fault = capture([&] {
              const slice::TiffImage im = path.empty() ? slice::read_tiff_memory(file, "s.tif", full_request(), log.context)
                                                       : slice::read_tiff(path, full_request(), log.context);
              r.samples.assign(im.samples.get(), im.samples.get() + static_cast<std::size_t>(im.width) * im.height);
            }).text;
  r.warnings = log.lines;
  return r;
}

}  // namespace

TEST(TiffReader, FaultsAndWarningsOfTheStripsThatHaveThem) {
  // A zero byte after the end code: "LZW too many code"; a do-nothing header
  // 128 at the end: "MPB too many code".
  auto tail = [](std::vector<std::uint32_t> strips, std::uint8_t byte) {
    return [=](std::uint32_t s, Bytes& strip) {
      if (std::find(strips.begin(), strips.end(), s) != strips.end()) strip.push_back(byte);
    };
  };
  auto also = [](std::function<void(std::uint32_t, Bytes&)> a, std::function<void(std::uint32_t, Bytes&)> b) {
    return [=](std::uint32_t s, Bytes& strip) { a(s, strip), b(s, strip); };
  };
  // Strip 5 starts with code 300, or loses its second half.
  auto bad_code = [](std::uint32_t s, Bytes& strip) {
    if (s == 5) strip[0] = 300 >> 1, strip[1] = static_cast<std::uint8_t>((300 & 1) << 7);
  };
  auto cut = [](std::uint32_t s, Bytes& strip) {
    if (s == 5) strip.resize(strip.size() / 2);
  };
  // Strip 4 opens with 5000 do-nothing headers (far more bytes than its rows
  // would take from any encoder), or strip 3 is followed by 100000 bytes its
  // count claims and its rows never use.
  auto idle_start = [](std::uint32_t s, Bytes& strip) {
    if (s == 4) strip.insert(strip.begin(), 5000, 128);
  };
  auto long_tail = [](std::uint32_t s, Bytes& strip) {
    if (s == 3) strip.insert(strip.end(), 100000, 0);
  };
  const StripsCase cases[] = {
      {"LZW", 5, false, false, {}, "", 0},
      {"PackBits strip far longer than its rows", 32773, false, false, idle_start, "", 0},
      {"LZW count far past its end code", 5, false, false, long_tail, "", 1},
      {"LZW, predictor, fill order 2", 5, true, true, {}, "", 0},
      {"PackBits, predictor", 32773, true, false, {}, "", 0},
      {"uncompressed", 1, false, false, {}, "", 0},
      {"LZW warnings in strips 2 and 7", 5, false, false, tail({2, 7}, 0), "", 2},
      {"LZW bad code in the middle strip", 5, false, false, also(tail({2, 7}, 0), bad_code),
       "LZW bad code after clear code.", 1},
      {"LZW middle strip cut short", 5, true, false, also(tail({1, 9}, 0), cut), "LZW too few codes.", 1},
      {"PackBits middle strip cut short", 32773, false, true, also(tail({0, 3, 6, 11}, 128), cut),
       "MPB too few codes.", 2},
  };
  slicetest::TempDir dir;
  for (const StripsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = many_strips_file(c);
    const std::string path = dir / "s.tif";
    slicetest::write_file(path, file);
    const ReadResult memory = read_from(file, "");
    EXPECT_EQ(memory.fault, *c.fault ? std::string("s.tif : ") + c.fault + "\n" : "");
    EXPECT_EQ(memory.warnings.size(), c.warnings);
    const ReadResult disk = read_from(file, path);
    EXPECT_EQ(disk.fault, *c.fault ? path + " : " + c.fault + "\n" : "");
    EXPECT_EQ(disk.warnings.size(), c.warnings);
    EXPECT_EQ(disk.samples, memory.samples);
  }
}
