// Hand-made TIFF files in memory: a header in either byte order, classic or
// BigTIFF, IFD entries exactly as given (any type, count, order, duplicates)
// and raw blobs placed at chosen offsets, so each test shows the bytes it
// feeds the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files.hpp"

namespace slicetest {

class TiffBuilder {
 public:
  // big_tiff: version 43, 8-byte offsets and counts, 20-byte entries.
  explicit TiffBuilder(bool big_endian = false, bool big_tiff = false) : big_(big_endian), big_tiff_(big_tiff) {}

  struct Entry {
    std::uint16_t tag, type;
    std::uint64_t count;
    std::vector<std::uint8_t> value;  // 4 bytes (8 in a BigTIFF): inline value field as stored
  };

  // Entry whose value field holds the given bytes (padded to 4, or 8).
  TiffBuilder& raw_entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::vector<std::uint8_t> field);
  TiffBuilder& short_entry(std::uint16_t tag, std::uint16_t value, std::uint64_t count = 1);
  TiffBuilder& long_entry(std::uint16_t tag, std::uint32_t value, std::uint64_t count = 1);
  TiffBuilder& long8_entry(std::uint16_t tag, std::uint64_t value, std::uint64_t count = 1);
  // Appends a blob to the file body and returns its offset.
  std::uint32_t blob(const std::vector<std::uint8_t>& bytes);
  std::uint32_t shorts_blob(const std::vector<std::uint16_t>& values);
  std::uint32_t longs_blob(const std::vector<std::uint32_t>& values);
  std::uint32_t long8s_blob(const std::vector<std::uint64_t>& values);

  // Ends the entries of the current image: the next ones make a further
  // image, whose IFD the current one links to.
  TiffBuilder& next_image();

  // Header + body blobs + the IFDs (at the end, in order, each linking to the
  // next). ifd_offset_override replaces the header's IFD offset when not
  // UINT32_MAX.
  std::vector<std::uint8_t> build(std::uint32_t ifd_offset_override = UINT32_MAX) const;
  // Where build() puts image i's IFD, and the link after its entries.
  std::uint32_t ifd_offset(std::size_t image) const;
  std::uint32_t link_offset(std::size_t image) const;

  // Bytes of a value in this file's byte order.
  std::vector<std::uint8_t> u16(std::uint16_t v) const;
  std::vector<std::uint8_t> u32(std::uint32_t v) const;
  std::vector<std::uint8_t> u64(std::uint64_t v) const;
  // An offset in a value field: 4 bytes, or 8 in a BigTIFF.
  std::vector<std::uint8_t> offset(std::uint64_t v) const { return big_tiff_ ? u64(v) : u32(static_cast<std::uint32_t>(v)); }

 private:
  std::uint32_t header_bytes() const { return big_tiff_ ? 16 : 8; }
  bool big_;
  bool big_tiff_;
  std::vector<std::vector<Entry>> done_;  // the entries of the images before
  std::vector<Entry> entries_;
  std::vector<std::uint8_t> body_;  // bytes after the 8-byte header
};

// A complete single-strip (or multi-strip) image of given samples, by hand:
// uncompressed, rows packed MSB first, in the chosen byte order.
struct SimpleImage {
  std::uint32_t width = 1, height = 1;
  unsigned bits = 8;
  bool big_endian = false;
  std::uint32_t rows_per_strip = 0;  // 0: one strip
  std::vector<std::uint16_t> samples;
};
std::vector<std::uint8_t> pack_rows(const SimpleImage& image, std::uint32_t first_row, std::uint32_t row_count);
std::vector<std::uint8_t> make_tiff(const SimpleImage& image);
// The strips and entries of `image` into the builder's current image (its
// byte order must be the builder's).
void add_image(TiffBuilder& builder, const SimpleImage& image);
// One file holding the images as pages, in order.
std::vector<std::uint8_t> make_pages(const std::vector<SimpleImage>& images);

// How make_tiff stores the samples: strips of the image's rows_per_strip or
// tiles, classic or BigTIFF (whose tables are LONG8), uncompressed or coded
// by `encode` under `compression`, with or without horizontal differencing.
struct Storage {
  bool big_tiff = false;
  std::uint32_t tile_width = 0, tile_length = 0;  // 0: strips
  std::uint16_t compression = 1;
  std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> encode;  // none: as they are
  bool predictor = false;
};
std::vector<std::uint8_t> make_tiff(const SimpleImage& image, const Storage& storage);

}  // namespace slicetest
