// The writer's file layout byte by byte, its round trip through the reader,
// and its refusal to pass off a short or unrepresentable file as stored.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <unistd.h>

#include "fault_capture.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "files.hpp"
#include "tiff_builder.hpp"

namespace {

// Assembles the value from bytes, so the result does not depend on the host's byte order. A byte
// promotes to signed int, hence the cast on the top one before it is shifted into bit 31. Nothing
// checks bounds: at + 3 must lie inside the buffer.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The third part of an entry is the value itself when it fits in four bytes, otherwise the file
// offset where the values lie.
struct Ifd {
  std::uint32_t offset;
  // Taken from the file rather than from entries.size(), because a repeated tag would overwrite
  // its earlier entry in the map.
  std::uint16_t count;
  // tag -> (type, count, raw value field)
  std::map<std::uint16_t, std::tuple<std::uint16_t, std::uint32_t, std::uint32_t>> entries;
};

// Reads the first directory only, from the offset held in header bytes 4 to 7; the link to a next
// directory is ignored.
Ifd parse_ifd(const std::vector<std::uint8_t>& b) {
  Ifd ifd{u32_at(b, 4), 0, {}};
  ifd.count = u16_at(b, ifd.offset);
  for (std::uint16_t i = 0; i < ifd.count; ++i) {
    // Two count bytes come first, then 12 bytes per entry: tag (2), type (2), count (4), value
    // field (4).
    const std::size_t e = ifd.offset + 2 + 12u * i;
    ifd.entries[u16_at(b, e)] = {u16_at(b, e + 2), u32_at(b, e + 4), u32_at(b, e + 8)};
  }
  return ifd;
}

// Passes the width as the stride, so s must hold w * h samples with no gaps between rows.
std::vector<std::uint8_t> encode(std::int32_t w, std::int32_t h, std::int32_t bits, const std::vector<std::uint16_t>& s,
                                 std::optional<std::string_view> desc = std::nullopt) {
  return slice::encode_tiff(w, h, bits, {s.data(), static_cast<std::size_t>(w)}, desc);
}

}  // namespace

TEST(TiffWriter, LayoutCases) {
  struct Case {
    const char* name;
    std::int32_t w, h, bits;
    std::uint32_t rows_per_strip, strips, ifd, file_size;
  };
  // Strips take as many whole rows as fit in 8192 bytes, but at least one. For 512x512x16 a row is
  // 1024 bytes, giving 8 rows and 64 strips; the directory then starts at 8 + 524288 + 2 * 4 * 64
  // = 524808. The directory takes 2 + 10 * 12 + 4 = 126 bytes.
  const Case cases[] = {
      {"512x512x16", 512, 512, 16, 8, 64, 524808, 524934},
      {"512x100x16", 512, 100, 16, 8, 13, 8 + 102400 + 104, 8 + 102400 + 104 + 126},
      {"100x10x8", 100, 10, 8, 81, 1, 1008, 1008 + 126},
      {"3x3x1", 3, 3, 1, 8192, 1, 12, 12 + 126},
      {"9000x2x8", 9000, 2, 8, 1, 2, 18008 + 16, 18008 + 16 + 126},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint16_t> s(static_cast<std::size_t>(c.w) * c.h, 1);
    const auto b = encode(c.w, c.h, c.bits, s);
    // Not const because entries is read with operator[], which yields zeros for a missing tag, so
    // its absence shows up as a failed comparison.
    Ifd ifd = parse_ifd(b);
    EXPECT_EQ(b[0], 'I');
    EXPECT_EQ(u16_at(b, 2), 42);
    EXPECT_EQ(ifd.offset, c.ifd);
    EXPECT_EQ(b.size(), c.file_size);
    EXPECT_EQ(ifd.count, 10);
    EXPECT_EQ(std::get<2>(ifd.entries[278]) & 0xFFFF, c.rows_per_strip);
    EXPECT_EQ(std::get<1>(ifd.entries[273]), c.strips);
    // Bilevel images are tagged 0 (white is zero), the other depths 1 (black is zero).
    EXPECT_EQ(std::get<2>(ifd.entries[262]) & 0xFFFF, c.bits == 1 ? 0u : 1u);
    // With several strips, tags 273 and 279 point to arrays stored after the samples, offsets
    // first. A single strip has its offset directly in the field.
    if (c.strips > 1) {
      const std::uint32_t offsets = std::get<2>(ifd.entries[273]);
      const std::uint32_t counts = std::get<2>(ifd.entries[279]);
      EXPECT_EQ(counts, offsets + 4 * c.strips);
      EXPECT_EQ(u32_at(b, offsets), 8u);
      const std::uint32_t row_bytes = (static_cast<std::uint32_t>(c.w) * c.bits + 7) / 8;
      // The last strip holds only the rows left over: 100 rows in 13 strips of 8 leave 100 - 96 =
      // 4, or 4096 bytes at 1024 per row.
      const std::uint32_t last_rows = c.h - (c.strips - 1) * c.rows_per_strip;
      EXPECT_EQ(u32_at(b, counts + 4 * (c.strips - 1)), last_rows * row_bytes);
    } else {
      EXPECT_EQ(std::get<2>(ifd.entries[273]), 8u);
    }
  }
  // 3x3 at 1 bit: each row one byte (three bits at the top), then a pad byte.
  const auto one_bit = encode(3, 3, 1, {1, 0, 1, 0, 1, 0, 1, 1, 1});
  EXPECT_EQ(std::vector<std::uint8_t>(one_bit.begin() + 8, one_bit.begin() + 12),
            (std::vector<std::uint8_t>{0xA0, 0x40, 0xE0, 0x00}));
}

TEST(TiffWriter, SampleEncodings) {
  // Twelve-bit samples are packed high bits first across byte borders, and the row's last half
  // byte is filled with zeros.
  const auto b12 = encode(3, 1, 12, {0xABC, 0x123, 0x456});
  EXPECT_EQ(std::vector<std::uint8_t>(b12.begin() + 8, b12.begin() + 13),
            (std::vector<std::uint8_t>{0xAB, 0xC1, 0x23, 0x45, 0x60}));
  const auto b32 = encode(1, 1, 32, {0x1234});
  EXPECT_EQ(std::vector<std::uint8_t>(b32.begin() + 8, b32.begin() + 12), (std::vector<std::uint8_t>{0x34, 0x12, 0, 0}));
  // The width entry is a 16-bit SHORT (type 3) up to 65535 and becomes a 32-bit LONG (type 4)
  // beyond that.
  const auto wide = encode(70000, 1, 8, std::vector<std::uint16_t>(70000, 0));
  EXPECT_EQ(std::get<0>(parse_ifd(wide).entries[256]), 4);
  const auto edge = encode(65535, 1, 8, std::vector<std::uint16_t>(65535, 0));
  EXPECT_EQ(std::get<0>(parse_ifd(edge).entries[256]), 3);
}

TEST(TiffWriter, DescriptionPlacement) {
  struct Case {
    std::string text;
    std::uint32_t data_offset;
  };
  // The count includes the terminating NUL, so "abc" just fits in the four-byte field. "abcd"
  // needs 5 bytes at offset 8 plus a pad byte, which moves the samples to 14; "abcdefg" fills 8
  // bytes and needs no pad.
  for (const Case& c : {Case{"", 8}, Case{"abc", 8}, Case{"abcd", 14}, Case{"abcdefg", 16}}) {
    SCOPED_TRACE(c.text);
    const auto b = encode(1, 1, 8, {7}, c.text);
    Ifd ifd = parse_ifd(b);
    EXPECT_EQ(ifd.count, 11);
    const auto [type, count, field] = ifd.entries[270];
    EXPECT_EQ(type, 2);
    EXPECT_EQ(count, c.text.size() + 1);
    EXPECT_EQ(std::get<2>(ifd.entries[273]), c.data_offset);
    EXPECT_EQ(b[c.data_offset], 7);
    if (count <= 4) {
      std::string inline_text(4, '\0');
      // Copying the number back into bytes restores the file's order on a little-endian host.
      std::memcpy(inline_text.data(), &field, 4);
      EXPECT_EQ(inline_text, c.text + std::string(4 - c.text.size(), '\0'));
    } else {
      EXPECT_EQ(field, 8u);
      // Built from a bare pointer, the string ends at the first NUL, so this also checks that the
      // terminator was written.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()) + 8), c.text);
      if (count % 2 == 1) {
        EXPECT_EQ(b[8 + count], 0);
      }
    }
  }
}

TEST(TiffWriter, RoundTripEveryDepth) {
  for (int bits = 1; bits <= 16; ++bits) {
    SCOPED_TRACE(bits);
    const std::int32_t w = 37, h = 300;  // several strips at every depth
    std::vector<std::uint16_t> s(static_cast<std::size_t>(w) * h);
    // The mask keeps each sample within the depth under test, since higher bits could not survive
    // the trip.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>((i * 2654435761u >> 7) & ((1u << bits) - 1));
    const auto b = encode(w, h, bits, s, "slice description");
    slice::TiffRequest r;
    r.rows = r.description = r.bits = true;
    const auto im = slice::read_tiff_memory(b, "f", r);
    EXPECT_EQ(im.bits, bits);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), im.samples.get()));
    // The reader hands back the description with its terminating NUL included.
    EXPECT_EQ(*im.description, std::string("slice description") + '\0');
  }
}

// A file gets the bytes encode_tiff makes in memory, including where its rows
// are written from where they lie (16-bit cells and floats back to back, long
// rows apart, more of them than one gathered write takes) and where they are
// copied or encoded (short rows apart, other depths, rows longer than the
// block).
TEST(TiffWriter, FileAndMemoryAgree) {
  slicetest::TempDir dir;
  struct Case {
    const char* name;
    std::int32_t w, h, bits;
    // Counted in samples, not in 16-bit units; a value above w leaves a gap after each row.
    std::size_t stride;
    slice::SampleFormat format;
    std::optional<std::string_view> desc;
  };
  const Case cases[] = {
      {"16-bit, rows back to back", 20, 9, 16, 20, slice::SampleFormat::Unsigned, "d"},
      {"16-bit, rows apart", 13, 40, 16, 17, slice::SampleFormat::Signed, "a longer description"},
      {"16-bit, many short rows apart", 3, 2500, 16, 5, slice::SampleFormat::Unsigned, std::nullopt},
      {"16-bit, long rows apart, more than one writev takes", 32768, 1030, 16, 32769, slice::SampleFormat::Unsigned,
       std::nullopt},
      {"floats, rows apart", 7, 30, 32, 9, slice::SampleFormat::Float, "f"},
      {"floats, rows back to back", 7, 30, 32, 7, slice::SampleFormat::Float, "f"},
      {"12-bit", 37, 30, 12, 40, slice::SampleFormat::Unsigned, std::nullopt},
      {"8-bit, rows longer than the block", (1 << 20) + 3, 2, 8, (1 << 20) + 3, slice::SampleFormat::Unsigned,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t cell = c.format == slice::SampleFormat::Float ? 2 : 1;  // 16-bit units per sample
    std::vector<std::uint16_t> s(c.stride * c.h * cell);
    // Gap cells get pattern values too, so copying them into the file by mistake would show up as
    // a difference.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 40503u + 7u);
    if (c.bits < 16) {
      for (auto& v : s) v &= static_cast<std::uint16_t>((1u << c.bits) - 1);
    }
    const slice::SampleRows rows{s.data(), c.stride, c.format};
    // Every case reuses this path, so a shorter file must fully replace the longer one before it.
    const std::string path = dir / "a.tif";
    slice::write_tiff(path, c.w, c.h, c.bits, rows, c.desc);
    EXPECT_TRUE(slicetest::read_bytes(path) == slice::encode_tiff(c.w, c.h, c.bits, rows, c.desc));
  }
}

TEST(TiffWriter, FailuresAreNotStored) {
  slicetest::TempDir dir;
  const std::vector<std::uint16_t> s(4, 1);
  const std::string missing = dir / "no/such.tif";
  EXPECT_EQ(slicetest::capture([&] { slice::write_tiff(missing, 2, 2, 8, {s.data(), 2}, std::nullopt); }).text,
            missing + " : file not stored.\n");
  // A full device: every write fails, and so must the slice.
  const std::string full = dir / "full.tif";
  // Opening the link succeeds and the writes then fail for lack of space. The test stops here if
  // the link cannot be made, because the write would otherwise create an ordinary file.
  ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
  const auto out = slicetest::capture([&] { slice::write_tiff(full, 2, 2, 8, {s.data(), 2}, std::nullopt); });
  EXPECT_EQ(out.text, full + " : file not stored.\n");
  EXPECT_EQ(out.status, 1);
  // Past 4 GiB the 32-bit offsets cannot describe the file: refused before
  // creating it, with a line that says why.
  const std::string huge = dir / "huge.tif";
  // The samples would take 65535 * 40000 * 2 = 5242800000 bytes. The buffer holds just four
  // samples, so the refusal has to come from the dimensions, before any row is read.
  EXPECT_EQ(slicetest::capture([&] { slice::write_tiff(huge, 65535, 40000, 16, {s.data(), 0}, std::nullopt); }).text,
            huge + " : slice too large for a TIFF file (over 4 GiB).\n");
  EXPECT_FALSE(std::filesystem::exists(huge));
}
