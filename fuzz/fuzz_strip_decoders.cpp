// The strip decoders (uncompressed, LZW, PackBits, deflate) on raw strip or
// tile data. The first five input bytes choose the image around the data;
// the harness wraps it in a well-formed TIFF or BigTIFF, so every run
// reaches the decoders instead of dying in the header:
//   byte 0: bits 0-1 compression (0: none, 1: LZW, 2: PackBits, 3: deflate),
//           bit 2 FillOrder 2, bit 3 Predictor 2, bit 4 big-endian,
//           bit 5 decode into a caller's buffer,
//           bit 7 another kind of sample: signed at 8 and 16 bits, else
//           32-bit floats
//   byte 1: bits 0-3 bits per sample - 1, bit 4 BigTIFF, bit 5 (floats) the
//           floating-point predictor where bit 3 of byte 0 asks for one,
//           bit 6 (LZW strips) also decode each strip with long strings
//           copied from earlier output and with every chain walked, row by
//           row and whole, which must take, give and stop alike
//   byte 2: width - 1
//   byte 3: height - 1 (mod 32)
//   byte 4: bits 0-4 rows per strip (or tile length) - 1, bits 5-7 k: when
//           not 0, tiles of 8k samples across
//   rest:   strip or tile data, cut into as many equal parts as there are
//           segments
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "reader_messages.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "tiff/strip_decoders.hpp"

namespace {

constexpr const char* kName = "strip.tif";

class TiffImage {
 public:
  TiffImage(bool big_endian, bool big_tiff) : big_(big_endian), big_tiff_(big_tiff) {
    bytes_ = {static_cast<std::uint8_t>(big_endian ? 'M' : 'I'), static_cast<std::uint8_t>(big_endian ? 'M' : 'I')};
    if (big_tiff) {
      put(43, 2), put(8, 2), put(0, 2), put(0, 8);  // IFD offset, set by set_ifd()
    } else {
      put(42, 2), put(0, 4);
    }
  }
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  // Byte by byte: GCC 12 takes a range insert of the two header bytes for
  // a write past them (-Warray-bounds), which it is not.
  void append(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bytes_.push_back(p[i]);
  }
  // v in n bytes, in the file's byte order.
  void put(std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * (big_ ? n - 1 - i : i))));
  }
  void put_word(std::uint64_t v) { put(v, big_tiff_ ? 8 : 4); }
  void start_ifd(unsigned entries) { put(entries, big_tiff_ ? 8 : 2); }
  void end_ifd() { put_word(0); }
  void short_entry(std::uint16_t tag, std::uint16_t value) {
    put(tag, 2), put(3, 2), put_word(1), put(value, 2), put(0, big_tiff_ ? 6 : 2);
  }
  // A table of offsets or counts: LONG, or LONG8 in a BigTIFF.
  void table_entry(std::uint16_t tag, std::uint32_t count, std::uint32_t value) {
    put(tag, 2), put(big_tiff_ ? 16 : 4, 2), put_word(count), put_word(value);
  }
  void table_value(std::uint32_t v) { put_word(v); }
  void set_ifd(std::uint32_t at) {
    const unsigned n = big_tiff_ ? 8 : 4;
    for (unsigned i = 0; i < n; ++i) bytes_[(big_tiff_ ? 8 : 4) + i] = static_cast<std::uint8_t>(std::uint64_t{at} >> (8 * (big_ ? n - 1 - i : i)));
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  bool big_;
  bool big_tiff_;
  std::vector<std::uint8_t> bytes_;
};

// The two ways of writing LZW's long strings, over one strip's raw bytes:
// `total` bytes asked for in spans of `span` (a row, or the whole strip as
// the reader asks for 16-bit rows that lie back to back).
void compare_lzw_ways(const std::uint8_t* raw, std::size_t size, std::size_t span, std::size_t total) {
  static slice::detail::LzwDecoder copying(true), walking(false);
  static std::vector<std::uint8_t> a, b;
  a.assign(total, 0);
  b.assign(total, 0);
  copying.reset();
  walking.reset();
  std::size_t at = 0;
  for (std::size_t out = 0; out < total; out += span) {
    const std::size_t n = std::min(span, total - out);
    const slice::detail::DecodeStep x = copying.decode(raw + at, size - at, a.data() + out, n);
    const slice::detail::DecodeStep y = walking.decode(raw + at, size - at, b.data() + out, n);
    if (x.consumed != y.consumed || x.produced != y.produced || x.stop != y.stop) std::abort();
    if (!std::equal(a.begin() + out, a.begin() + out + x.produced, b.begin() + out)) std::abort();
    at += x.consumed;
    if (x.stop != slice::detail::StripStop::Filled) return;
  }
  const slice::detail::StripEndCheck x = copying.finish(raw + at, size - at, size - at);
  const slice::detail::StripEndCheck y = walking.finish(raw + at, size - at, size - at);
  if (x.need_input != y.need_input || x.warning != y.warning) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every warning is checked against the message table.
  static const slice::ReadContext context = [] {
    slice::ReadContext c;
    c.limits.max_samples = 1u << 18;
    c.warnings = [](slice::WarningKind kind, std::string_view line) {
      slicefuzz::check_reader_warning(kind, line, kName);
    };
    return c;
  }();
  if (size < 5) return 0;
  const unsigned flags = data[0];
  static constexpr std::uint16_t kCompression[4] = {1, 5, 32773, 8};
  const std::uint16_t compression = kCompression[flags & 3];
  const bool other_kind = (flags & 128) != 0;
  unsigned bits = data[1] % 16 + 1;
  slice::SampleFormat format = slice::SampleFormat::Unsigned;
  if (other_kind) {
    format = bits == 8 || bits == 16 ? slice::SampleFormat::Signed : slice::SampleFormat::Float;
    if (format == slice::SampleFormat::Float) bits = 32;
  }
  const std::uint32_t width = data[2] + 1u;
  const std::uint32_t height = data[3] % 32 + 1u;
  const std::uint32_t rows_per_strip = data[4] % 32 + 1u;
  const std::uint32_t tile_width = 8u * (data[4] >> 5);
  const bool tiles = tile_width != 0;
  const bool big_tiff = (data[1] & 16) != 0;
  const std::uint16_t predictor =
      (flags & 8) == 0 ? 1 : format == slice::SampleFormat::Float && (data[1] & 32) != 0 ? 3 : 2;
  const std::uint32_t strips =
      (height + rows_per_strip - 1) / rows_per_strip * (tiles ? (width + tile_width - 1) / tile_width : 1);
  const bool lzw_ways = (data[1] & 64) != 0 && compression == 5 && !tiles;
  const std::uint8_t* strip_data = data + 5;
  const std::size_t strip_len = size - 5;

  TiffImage tiff((flags & 16) != 0, big_tiff);
  const std::uint32_t data_at = tiff.size();
  tiff.append(strip_data, strip_len);
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t s = 0; s < strips; ++s) {
    const std::size_t b = strip_len * s / strips, e = strip_len * (s + 1) / strips;
    offsets.push_back(data_at + static_cast<std::uint32_t>(b));
    counts.push_back(static_cast<std::uint32_t>(e - b));
  }
  std::uint32_t offsets_at = offsets[0], counts_at = counts[0];
  if (strips > 1) {
    offsets_at = tiff.size();
    for (std::uint32_t v : offsets) tiff.table_value(v);
    counts_at = tiff.size();
    for (std::uint32_t v : counts) tiff.table_value(v);
  }
  const std::uint32_t ifd = tiff.size();
  tiff.start_ifd((other_kind ? 12 : 11) + (tiles ? 1 : 0));
  tiff.short_entry(256, static_cast<std::uint16_t>(width));
  tiff.short_entry(257, static_cast<std::uint16_t>(height));
  tiff.short_entry(258, static_cast<std::uint16_t>(bits));
  tiff.short_entry(259, compression);
  tiff.short_entry(262, 1);
  tiff.short_entry(266, (flags & 4) ? 2 : 1);
  if (!tiles) tiff.table_entry(273, strips, offsets_at);
  tiff.short_entry(277, 1);
  if (!tiles) {
    tiff.short_entry(278, static_cast<std::uint16_t>(rows_per_strip));
    tiff.table_entry(279, strips, counts_at);
  }
  tiff.short_entry(317, predictor);
  if (tiles) {
    tiff.short_entry(322, static_cast<std::uint16_t>(tile_width));
    tiff.short_entry(323, static_cast<std::uint16_t>(rows_per_strip));
    tiff.table_entry(324, strips, offsets_at);
    tiff.table_entry(325, strips, counts_at);
  }
  if (other_kind) tiff.short_entry(339, slice::sample_format_field(format));
  tiff.end_ifd();
  tiff.set_ifd(ifd);

  slice::TiffRequest request;
  request.size = request.rows = true;
  // Cells of 16 bits, or two of them a float.
  const std::size_t cells = format == slice::SampleFormat::Float ? 2 : 1;
  std::vector<std::uint16_t> dest;
  if (flags & 32) {
    dest.assign(static_cast<std::size_t>(width) * height * cells, 0xFFFF);
    request.dest = dest.data();
    request.dest_float = format == slice::SampleFormat::Float;
    request.dest_stride = width;
    request.dest_width = static_cast<std::int32_t>(width);
    request.dest_height = static_cast<std::int32_t>(height);
  }
  try {
    const slice::TiffImage image = slice::read_tiff_memory(tiff.bytes(), kName, request, context);
    if (image.width != static_cast<std::int32_t>(width) || image.height != static_cast<std::int32_t>(height) ||
        image.bits != static_cast<std::int32_t>(bits) || image.format != format) {
      std::abort();
    }
    const void* own = format == slice::SampleFormat::Float ? static_cast<const void*>(image.floats.get())
                                                            : static_cast<const void*>(image.samples.get());
    const auto* samples = static_cast<const std::uint16_t*>(image.in_dest ? dest.data() : own);
    if (samples == nullptr || (dest.empty() == image.in_dest)) std::abort();
    // Every sample written, and within the depth: signed 8-bit samples are
    // the cells of -128..127.
    const unsigned mask = 0xFFFFu >> (16 - std::min(bits, 16u));
    if (bits < 16) {
      for (std::size_t k = 0, n = static_cast<std::size_t>(width) * height * cells; k < n; ++k) {
        const std::uint16_t v = samples[k];
        const std::uint16_t low = format == slice::SampleFormat::Signed ? static_cast<std::uint16_t>(v + 0x80) : v;
        if (low > mask) std::abort();
      }
    }
  } catch (const slice::Fault& fault) {
    slicefuzz::check_reader_fault(fault, kName);
  }
  if (lzw_ways) {
    const std::size_t row_bytes = (static_cast<std::size_t>(width) * bits + 7) / 8;
    for (std::uint32_t s = 0; s < strips; ++s) {
      const std::uint32_t rows = std::min(rows_per_strip, height - s * rows_per_strip);
      const std::uint8_t* raw = strip_data + (offsets[s] - data_at);
      compare_lzw_ways(raw, counts[s], row_bytes, row_bytes * rows);
      compare_lzw_ways(raw, counts[s], row_bytes * rows, row_bytes * rows);
    }
  }
  return 0;
}
