// Regressions of the reader found by fault injection. A row is unpacked from
// bounded pieces of its bytes (so a header claiming a two-gigabyte row cannot
// make the reader clear a buffer of that size before the file runs out); rows
// longer than one piece must still decode exactly, with samples straddling
// the pieces' borders, and a row cut short must keep its message.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fault_capture.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "tiff_builder.hpp"

using slicetest::SimpleImage;

namespace {

SimpleImage wide_image(std::uint32_t width, unsigned bits, bool big_endian) {
  SimpleImage image;
  image.width = width;
  image.height = 2;
  image.bits = bits;
  image.big_endian = big_endian;
  const unsigned mask = (1u << bits) - 1;
  for (std::uint32_t i = 0; i < width * image.height; ++i) image.samples.push_back(static_cast<std::uint16_t>((i * 2654435761u >> 7) & mask));
  return image;
}

slice::TiffRequest rows_request() {
  slice::TiffRequest r;
  r.size = r.rows = true;
  return r;
}

TEST(WideRows, DecodeAcrossPieces) {
  // Widths whose rows take one to several 64 KiB pieces, with depths whose
  // samples cross byte (and so piece) borders.
  const struct {
    std::uint32_t width;
    unsigned bits;
  } cases[] = {{70000, 8}, {140000, 8}, {50000, 12}, {600000, 1}, {100000, 7}, {65536, 8}, {131073, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.bits << " bits");
    const SimpleImage image = wide_image(c.width, c.bits, c.bits == 12);
    const slice::TiffImage got = slice::read_tiff_memory(slicetest::make_tiff(image), "wide.tif", rows_request());
    ASSERT_EQ(got.width, static_cast<std::int32_t>(c.width));
    ASSERT_EQ(0, std::memcmp(got.samples.get(), image.samples.data(), image.samples.size() * 2));
  }
}

TEST(WideRows, CutShortInALaterPieceKeepsTheMessage) {
  // A 70000 x 2 8-bit slice whose strip ends inside the second piece of row
  // 0: by its byte count, or by the end of the file.
  auto build = [](std::uint32_t offset, std::uint32_t count) {
    slicetest::TiffBuilder b;
    const std::uint32_t data = b.blob(std::vector<std::uint8_t>(140000, 7));
    b.long_entry(256, 70000).short_entry(257, 2).short_entry(258, 8).short_entry(262, 1);
    return b.long_entry(273, offset == 0 ? data : offset).long_entry(279, count).build();
  };
  const auto size = static_cast<std::uint32_t>(build(0, 140000).size());
  auto file = [&](bool end_of_file) { return end_of_file ? build(size - 66000, 140000) : build(0, 66000); };
  EXPECT_EQ(slicetest::capture([&] { slice::read_tiff_memory(file(false), "w.tif", rows_request()); }).text,
            "w.tif : too few codes.\n");
  EXPECT_EQ(slicetest::capture([&] { slice::read_tiff_memory(file(true), "w.tif", rows_request()); }).text,
            "w.tif : unexpected end of file.\n");
}

}  // namespace
