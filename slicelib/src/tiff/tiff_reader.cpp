// Reading one TIFF slice. The steps, their order and the tag rules decide
// which message a damaged file gets, so they follow the format's fields one
// by one: header, size, depth and sample format, description, then (only when samples are
// wanted) compression, photometric, fill order, samples per pixel, rows per
// strip, planar configuration, predictor, storage, strip tables, strips.
// A file without a strip table but with a tile size is read as tiles at the
// step of the strip tables: tile size, tile tables, tiles.
//
// Tag lookups rescan the IFD from its start each time: of two entries with
// the same tag the first wins, and an entry of the wrong type counts as absent.
//
// A BigTIFF (version 43) differs only in its widths: offsets, entry counts
// and value counts of 8 bytes, entries of 20 bytes with 8-byte value fields,
// and 8-byte integers (LONG8) as a further type of sizes and tables.
#include "slicelib/tiff/tiff_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "tiff/strip_rows.hpp"
#include "slicelib/base/byte_swap.hpp"
#include "slicelib/base/checked_size.hpp"
#include "slicelib/base/read_context.hpp"
#include "tiff/strip_bounds.hpp"
#include "tiff/strip_decoders.hpp"
#include "tiff/image_places.hpp"

namespace slice {
namespace {

constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kLong8 = 16;  // BigTIFF only

enum Tag : std::uint16_t {
  kImageWidth = 256,
  kImageLength = 257,
  kBitsPerSample = 258,
  kCompression = 259,
  kPhotometric = 262,
  kFillOrder = 266,
  kNewSubfileType = 254,
  kSubfileType = 255,
  kImageDescription = 270,
  kStripOffsets = 273,
  kSamplesPerPixel = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kPlanarConfiguration = 284,
  kPredictor = 317,
  kSampleFormat = 339,
  kTileWidth = 322,
  kTileLength = 323,
  kTileOffsets = 324,
  kTileByteCounts = 325,
};

enum class Compression : std::uint16_t { None = 1, Lzw = 5, Deflate = 8, PackBits = 32773, OldDeflate = 32946 };

class HeaderReader {
 public:
  HeaderReader(ByteInput& in, const FileMessages& messages) : in_(in), messages_(messages) {}

  void set_big_endian(bool big) { big_endian_ = big; }
  bool big_endian() const { return big_endian_; }
  void set_big_tiff(bool big) { big_tiff_ = big; }
  bool big_tiff() const { return big_tiff_; }

  std::uint8_t raw() {
    const int c = in_.get();
    if (c < 0) messages_.fail(FaultKind::UnexpectedEndOfFile);
    return static_cast<std::uint8_t>(c);
  }
  // n bytes (at most 8) in file order, or nothing at the end of the input.
  std::optional<std::uint64_t> peek(unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
      const int c = in_.get();
      if (c < 0) return std::nullopt;
      v = big_endian_ ? (v << 8) | static_cast<std::uint64_t>(c) : v | (static_cast<std::uint64_t>(c) << (8 * i));
    }
    return v;
  }
  std::uint16_t u16() {
    const unsigned b0 = raw();
    const unsigned b1 = raw();
    return static_cast<std::uint16_t>(big_endian_ ? (b0 << 8) | b1 : b0 | (b1 << 8));
  }
  std::uint32_t u32() {
    const std::uint32_t b0 = raw(), b1 = raw(), b2 = raw(), b3 = raw();
    return big_endian_ ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3 : b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
  }
  std::uint64_t u64() {
    const std::uint64_t a = u32(), b = u32();
    return big_endian_ ? (a << 32) | b : a | (b << 32);
  }
  // An offset or a count: 4 bytes in a classic file, 8 in a BigTIFF.
  std::uint64_t word() { return big_tiff_ ? u64() : u32(); }
  // Bytes of an entry's value field.
  unsigned field_bytes() const { return big_tiff_ ? 8 : 4; }

  // Field type of the first entry with this tag (0 if none); on success the
  // input stands at the entry's count field.
  std::uint16_t find_tag(std::uint64_t ifd, std::uint16_t tag) {
    in_.seek(ifd);
    const std::uint64_t n = big_tiff_ ? u64() : u16();
    const unsigned rest = big_tiff_ ? 18 : 10;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (u16() == tag) return u16();
      in_.seek(in_.tell() + rest);
    }
    return 0;
  }

  std::uint64_t tag_value(std::uint64_t ifd, std::uint16_t tag, std::uint64_t fallback) {
    const std::uint16_t type = find_tag(ifd, tag);
    if (type == kShort) return word() == 1 ? u16() : fallback;
    if (type == kLong) return word() == 1 ? u32() : fallback;
    if (type == kLong8 && big_tiff_) return word() == 1 ? u64() : fallback;
    return fallback;
  }

  // The value of a SHORT or LONG entry of count 1, as tag_value, but an IFD
  // that ends before the tag is found reads as the tag's absence rather
  // than a fault: a damaged file keeps the message of the field that would
  // have met the end first.
  std::uint64_t tag_value_quiet(std::uint64_t ifd, std::uint16_t tag, std::uint64_t fallback) {
    try {
      return tag_value(ifd, tag, fallback);
    } catch (const Fault&) {
      return fallback;
    }
  }

  // Present only as a SHORT of count 1; every other form reads as absent.
  bool short_value(std::uint64_t ifd, std::uint16_t tag, std::uint16_t& value) {
    if (find_tag(ifd, tag) != kShort) return false;
    if (word() != 1) return false;
    value = u16();
    return true;
  }
  std::uint16_t short_value_or(std::uint64_t ifd, std::uint16_t tag, std::uint16_t fallback) {
    std::uint16_t v = fallback;
    return short_value(ifd, tag, v) ? v : fallback;
  }

  // Bytes of one value of a table of this type; 0 for a type no table takes.
  unsigned table_value_bytes(std::uint16_t type) const {
    if (type == kShort) return 2;
    if (type == kLong) return 4;
    return type == kLong8 && big_tiff_ ? 8 : 0;
  }
  bool has_table(std::uint64_t ifd, std::uint16_t tag) { return table_value_bytes(find_tag(ifd, tag)) != 0; }

  // The faults of one segment table: strip or tile offsets or byte counts.
  struct TableFaults {
    FaultKind no_memory, bad_number, missing;
  };
  static constexpr TableFaults kOffsetFaults{FaultKind::NoMemoryForStripOffset, FaultKind::BadNumberOfStripOffset,
                                             FaultKind::MissingStripOffset};
  static constexpr TableFaults kByteCountFaults{FaultKind::NoMemoryForStripByteCount,
                                                FaultKind::BadNumberOfStripByteCount, FaultKind::MissingStripByteCount};
  static constexpr TableFaults kTileOffsetFaults{FaultKind::NoMemoryForTileOffset, FaultKind::BadNumberOfTileOffset,
                                                 FaultKind::MissingTileOffset};
  static constexpr TableFaults kTileByteCountFaults{
      FaultKind::NoMemoryForTileByteCount, FaultKind::BadNumberOfTileByteCount, FaultKind::MissingTileByteCount};

  // Offsets come out with the image's data shift added.
  std::vector<std::uint64_t> table(std::uint64_t ifd, std::uint16_t tag, std::uint64_t n, const TableFaults& faults,
                                   std::uint64_t shift = 0) {
    // The table grows as values arrive, so a count that the file cannot back
    // ends at its end instead of reserving gigabytes first.
    std::vector<std::uint64_t> table;
    try {
      table.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1u << 16)));
    } catch (const std::bad_alloc&) {
      messages_.fail(faults.no_memory);
    }
    const unsigned size = table_value_bytes(find_tag(ifd, tag));
    if (size == 0) messages_.fail(faults.missing);
    if (word() != n) messages_.fail(faults.bad_number);
    if (n > field_bytes() / size) in_.seek(word());
    for (std::uint64_t i = 0; i < n; ++i) table.push_back(shift + (size == 2 ? u16() : size == 4 ? u32() : u64()));
    return table;
  }

  ByteInput& input() { return in_; }

  // The IFD that the link after the one at `ifd` names, when the file holds
  // it with at least one entry: a further image. A link or a count that the
  // file does not hold ends the chain, never with a fault, so a file that
  // reads as one image is one image.
  std::uint64_t next_ifd(std::uint64_t ifd) {
    const unsigned count_bytes = big_tiff_ ? 8 : 2;
    in_.seek(ifd);
    const auto entries = peek(count_bytes);
    if (!entries) return 0;
    const std::uint64_t link = saturating_add(saturating_add(ifd, count_bytes),
                                              saturating_mul(*entries, big_tiff_ ? 20 : 12));
    in_.seek(link);
    const auto next = peek(field_bytes());
    if (!next || *next == 0) return 0;
    in_.seek(*next);
    const auto further = peek(count_bytes);
    return further && *further > 0 ? *next : 0;
  }
  const FileMessages& messages() const { return messages_; }

 private:
  ByteInput& in_;
  const FileMessages& messages_;
  bool big_endian_ = false;
  bool big_tiff_ = false;
};

std::string read_description(HeaderReader& r, std::uint64_t count) {
  ByteInput& in = r.input();
  std::string text;
  // Read in bounded pieces: a count larger than the file ends with "missing
  // image description." rather than with a huge allocation.
  constexpr std::uint64_t kPiece = 1u << 20;
  std::uint64_t left = count;
  while (left > 0) {
    const auto piece = static_cast<std::size_t>(std::min(left, kPiece));
    const std::size_t old = text.size();
    try {
      text.resize(old + piece);
    } catch (const std::bad_alloc&) {
      r.messages().fail(FaultKind::NoMemoryForDescription);
    }
    const std::size_t got = in.read(reinterpret_cast<std::uint8_t*>(text.data() + old), piece);
    if (got < piece) r.messages().fail(FaultKind::MissingDescription);
    left -= piece;
  }
  return text;
}

// The segments of a slice (strips or tiles), in order: each one's raw bytes
// loaded once, then decoded into its rows. The first segment that ends in a
// fault ends the read with that fault; each one's warning is given when its
// turn comes. Only the raw bytes of the segments under way are held.
template <class Decoder>
void read_strips(ByteInput& in, const std::vector<std::uint64_t>& offsets, const std::vector<std::uint64_t>& counts,
                 const std::uint8_t* fill, const detail::SliceLayout& layout, const FileMessages& messages) {
  constexpr bool kUncompressed = std::is_same_v<Decoder, detail::CopyDecoder>;
  const auto strips = static_cast<std::uint64_t>(offsets.size());
  auto give = [&](const detail::StripOutcome& outcome) {
    if (outcome.warning) messages.warn(*outcome.warning);
    if (outcome.fault) messages.fail(*outcome.fault);
  };
  // An uncompressed strip is needed only as far as its rows reach (its
  // count decides the warning); rows of 16-bit samples back to back take
  // its bytes straight into place.
  auto reach = [&](std::uint64_t s) {
    return kUncompressed ? layout.strip_bytes(s) : std::numeric_limits<std::uint64_t>::max();
  };
  // Twice the decoded bytes and a little: above what LZW (at most 12 bits
  // a byte, plus clear codes), PackBits (at most two bytes a byte) or
  // deflate (stored blocks: 5 bytes in 65535, the header and checksum) takes.
  auto first_load = [&](std::uint64_t s) { return saturating_add(saturating_mul(layout.strip_bytes(s), 2), 4096); };
  auto in_place = [&](std::uint64_t s) {
    return kUncompressed && layout.packed() ? layout.row_start(layout.first_row(s)) : nullptr;
  };

  auto worker = std::make_unique<detail::StripWorker<Decoder>>();
  for (std::uint64_t s = 0; s < strips;) {
    // Strips read into place that lie back to back in the file, as their
    // rows do, each as long as its rows (a slice written in one piece):
    // one read for all of them, then each strip on its own as usual.
    std::uint64_t e = s + 1;
    std::uint64_t run = layout.strip_bytes(s);
    if (in_place(s) != nullptr && counts[s] == run) {
      while (e < strips && offsets[e] == saturating_add(offsets[s], run) && counts[e] == layout.strip_bytes(e)) {
        run += counts[e++];
      }
    }
    if (e == s + 1) {
      // A compressed strip is first loaded only as far as any real encoder
      // needs for its rows, so a count that claims the rest of the file
      // costs no read of it; only a strip that ends in a fault within
      // those bytes, and could have more, is loaded to its count and
      // decoded again (the outcome is then the full load's).
      const std::uint64_t likely = kUncompressed ? reach(s) : first_load(s);
      detail::RawStrip raw = detail::load_strip(in, offsets[s], counts[s], likely, fill, worker->raw, in_place(s));
      detail::StripOutcome outcome = detail::decode_strip_rows(*worker, raw, layout, s);
      if (outcome.fault && raw.size == likely &&
          likely < detail::loadable_bytes(in, offsets[s], counts[s], reach(s))) {
        raw = detail::load_strip(in, offsets[s], counts[s], reach(s), fill, worker->raw, in_place(s));
        outcome = detail::decode_strip_rows(*worker, raw, layout, s);
      }
      give(outcome);
      s = e;
      continue;
    }
    const detail::RawStrip all = detail::load_strip(in, offsets[s], run, run, fill, worker->raw, in_place(s));
    for (std::uint64_t at = 0; s < e; at += counts[s], ++s) {
      detail::RawStrip raw;
      raw.bytes = all.bytes + at;
      raw.size = static_cast<std::size_t>(std::min<std::uint64_t>(counts[s], all.size > at ? all.size - at : 0));
      raw.count = counts[s];
      raw.file_ended = raw.size < counts[s];
      give(detail::decode_strip_rows(*worker, raw, layout, s));
    }
  }
}

// Where a slice's segments lie: strips, or tiles when the file has no strip
// table but a tile size. Only the geometry is set (no storage). Empty for a
// tile size that no read can use.
std::optional<detail::SliceLayout> segment_layout(HeaderReader& r, std::uint64_t ifd, std::uint32_t w, std::uint32_t h,
                                                  unsigned bits, std::uint32_t rows_per_strip) {
  detail::SliceLayout l;
  l.width = w;
  l.height = h;
  l.bits = bits;
  l.seg_width = w;
  l.seg_rows = rows_per_strip;
  if (!r.has_table(ifd, kStripOffsets) && r.find_tag(ifd, kTileWidth) != 0) {
    const std::uint64_t tw = r.tag_value(ifd, kTileWidth, 0), tl = r.tag_value(ifd, kTileLength, 0);
    if (tw == 0 || tl == 0 || tw > 0x7FFFFFFF || tl > 0x7FFFFFFF) return std::nullopt;
    l.tiles = true;
    l.seg_width = static_cast<std::uint32_t>(tw);
    l.seg_rows = static_cast<std::uint32_t>(tl);
    l.across = (w + tw - 1) / tw;
  }
  l.row_bytes = (static_cast<std::uint64_t>(l.seg_width) * bits + 7) / 8;
  return l;
}

std::uint64_t segment_count(const detail::SliceLayout& l) {
  return l.across * ((static_cast<std::uint64_t>(l.height) + l.seg_rows - 1) / l.seg_rows);
}

struct SegmentTables {
  std::vector<std::uint64_t> offsets, counts;
};

SegmentTables read_segment_tables(HeaderReader& r, const detail::ImagePlace& place, const detail::SliceLayout& l) {
  const std::uint64_t ifd = place.ifd, n = segment_count(l);
  SegmentTables t;
  if (l.tiles) {
    t.offsets = r.table(ifd, kTileOffsets, n, HeaderReader::kTileOffsetFaults, place.data_shift);
    t.counts = r.table(ifd, kTileByteCounts, n, HeaderReader::kTileByteCountFaults);
  } else {
    t.offsets = r.table(ifd, kStripOffsets, n, HeaderReader::kOffsetFaults, place.data_shift);
    t.counts = r.table(ifd, kStripByteCounts, n, HeaderReader::kByteCountFaults);
  }
  return t;
}

// The probe's test of a slice's claimed size against its file (see
// TiffRequest::data_claims). Segments (strips or tiles) may share bytes, so
// each is measured on its own: the bytes it must decode to against the most
// its raw bytes can give. Refused, the slice gets the fault its full read
// would end with where that is certain: a tag rule the read applies before
// its segments, a fault of its tables, the uncompressed segment that runs
// short (its count or the file ending first), or an LZW or PackBits first
// segment with no byte in the file. How a compressed segment's decoder would
// stop is otherwise not certain without decoding it: "missing image data.".
void check_claimed_data(HeaderReader& r, const detail::ImagePlace& place, std::uint32_t w, std::uint32_t h,
                        unsigned bits, bool floats) {
  const std::uint64_t ifd = place.ifd;
  const FileMessages& messages = r.messages();
  const std::optional<std::uint64_t> file_size = r.input().size();
  if (!file_size) return;  // a pipe or a device: nothing to measure against
  const std::uint16_t compression = r.short_value_or(ifd, kCompression, 1);
  if (!detail::most_decoded_bytes(compression, 0)) return;  // unknown: the full read refuses it
  std::uint64_t rows_per_strip = r.tag_value(ifd, kRowsPerStrip, h);
  if (rows_per_strip > h) rows_per_strip = h;
  if (rows_per_strip == 0) return;  // so does the full read, in its turn
  const std::optional<detail::SliceLayout> layout =
      segment_layout(r, ifd, w, h, bits, static_cast<std::uint32_t>(rows_per_strip));
  if (!layout) return;  // a tile size the full read refuses
  const std::uint64_t segments = segment_count(*layout);

  auto need = [&](std::uint64_t s) { return layout->strip_bytes(s); };
  auto in_file = [&](std::uint64_t offset) { return offset < *file_size ? *file_size - offset : 0; };
  auto most = [&](std::uint64_t raw) { return *detail::most_decoded_bytes(compression, raw); };

  // Whatever the tables say, the first segment's raw bytes lie in the file
  // (and a classic file's counts are 32 bits): a cheap test before the tables.
  const std::uint64_t first_reach = in_file(place.data_shift);
  bool refused = need(0) > most(r.big_tiff() ? first_reach : std::min<std::uint64_t>(first_reach, 0xFFFFFFFFu));
  SegmentTables t;
  if (!refused) {
    try {
      t = read_segment_tables(r, place, *layout);
    } catch (const Fault&) {
      refused = true;  // tables that cannot be read locate no data at all
    }
  }
  if (!refused) {
    for (std::uint64_t s = 0; s < segments && !refused; ++s) {
      refused = need(s) > most(std::min(t.counts[s], in_file(t.offsets[s])));
    }
    if (!refused) return;
  }

  // The full read's tag rules before its segments, in its order.
  std::uint16_t v = 0;
  if (!r.short_value(ifd, kPhotometric, v) || v == 2 || v > 4) messages.fail(FaultKind::BadPhotometric);
  v = r.short_value_or(ifd, kFillOrder, 1);
  if (v != 1 && v != 2) messages.fail(FaultKind::UnknownFillOrder);
  if (r.short_value(ifd, kSamplesPerPixel, v) && v != 1) messages.fail(FaultKind::BadSamplesPerPixel);
  if (r.short_value(ifd, kPlanarConfiguration, v) && v != 1) messages.fail(FaultKind::BadPlanarConfiguration);
  v = r.short_value_or(ifd, kPredictor, 1);
  if (v != 1 && v != 2 && !(v == 3 && floats)) messages.fail(FaultKind::UnknownPredictor);
  // Its tables, with their own faults.
  t = read_segment_tables(r, place, *layout);
  if (compression == static_cast<std::uint16_t>(Compression::None)) {
    for (std::uint64_t s = 0; s < segments; ++s) {
      const std::uint64_t reach = in_file(t.offsets[s]);
      if (need(s) > std::min(t.counts[s], reach)) {
        messages.fail(t.counts[s] <= reach ? FaultKind::TooFewCodes : FaultKind::UnexpectedEndOfFile);
      }
    }
  } else if ((compression == static_cast<std::uint16_t>(Compression::Lzw) ||
              compression == static_cast<std::uint16_t>(Compression::PackBits)) &&
             (t.counts[0] == 0 || in_file(t.offsets[0]) == 0)) {
    // The first segment gives its decoder not one byte, so the full read
    // ends there, before any decoding: at the file's end when the count
    // promised bytes, else with the decoder's own "too few codes". A later
    // segment with no byte is not as certain: an earlier one may end the
    // read first.
    if (t.counts[0] != 0) messages.fail(FaultKind::UnexpectedEndOfFile);
    messages.fail(compression == static_cast<std::uint16_t>(Compression::Lzw) ? FaultKind::LzwTooFewCodes
                                                                               : FaultKind::MpbTooFewCodes);
  }
  messages.fail(FaultKind::MissingImageData);
}

// The image whose directory is at place.ifd; `further` says whether an
// information-only read tells that the file holds further images.
TiffImage read_image(HeaderReader& r, const detail::ImagePlace& place, const TiffRequest& request, bool further) {
  ByteInput& in = r.input();
  const FileMessages& messages = r.messages();
  auto fail = [&](FaultKind kind) { messages.fail(kind); };
  TiffImage image;
  const std::uint64_t ifd = place.ifd;

  std::uint32_t w = 0, h = 0;
  if (request.size || request.rows) {
    const std::uint64_t width = r.tag_value(ifd, kImageWidth, 0);
    if (width == 0) fail(FaultKind::MissingImageSize);
    const std::uint64_t height = r.tag_value(ifd, kImageLength, 0);
    if (height == 0) fail(FaultKind::MissingImageSize);
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF) fail(FaultKind::TooLargeImageSize);
    w = static_cast<std::uint32_t>(width);
    h = static_cast<std::uint32_t>(height);
    image.width = static_cast<std::int32_t>(w);
    image.height = static_cast<std::int32_t>(h);
  }

  unsigned bits = 0;
  if (request.bits || request.rows) {
    bits = r.short_value_or(ifd, kBitsPerSample, 1);
    // Absent, the field means unsigned integers, at the depths read before
    // it was looked at; a depth no kind is read at keeps its own message.
    const std::optional<SampleFormat> format = sample_format_of(
        static_cast<std::uint32_t>(std::min<std::uint64_t>(r.tag_value_quiet(ifd, kSampleFormat, 1), 0xFFFFFFFFu)), bits);
    if (!format) fail(bits < 1 || bits > 16 ? FaultKind::BadBitsPerSample : FaultKind::UnsupportedSampleFormat);
    image.bits = static_cast<std::int32_t>(bits);
    image.format = *format;
  }

  if (request.description && place.description) {
    if (r.find_tag(ifd, kImageDescription) == kAscii) {
      const std::uint64_t count = r.word();
      if (count > r.field_bytes()) in.seek(r.word());
      image.description = read_description(r, count);
    }
  }

  if (!request.rows) {
    if (request.data_claims && request.size && request.bits) {
      check_claimed_data(r, place, w, h, bits, image.format == SampleFormat::Float);
    }
    // The probe of every slice says it once per run; the reads of the
    // samples that follow stay silent.
    if (further && r.next_ifd(ifd) != 0) messages.warn(WarningKind::OnlyFirstImage);
    return image;
  }

  const std::uint16_t compression_value = r.short_value_or(ifd, kCompression, 1);
  const auto compression = static_cast<Compression>(compression_value);
  switch (compression) {
    case Compression::None:
    case Compression::Lzw:
    case Compression::Deflate:
    case Compression::PackBits:
    case Compression::OldDeflate: break;
    default: fail(FaultKind::UnknownCompression);
  }

  std::uint16_t photometric = 0;
  if (!r.short_value(ifd, kPhotometric, photometric) || photometric == 2 || photometric > 4) {
    fail(FaultKind::BadPhotometric);
  }

  const std::uint8_t* fill_table = nullptr;
  switch (r.short_value_or(ifd, kFillOrder, 1)) {
    case 1: fill_table = detail::kFillIdentity; break;
    case 2: fill_table = detail::kFillReversed; break;
    default: fail(FaultKind::UnknownFillOrder);
  }

  std::uint16_t samples_per_pixel = 0;
  if (r.short_value(ifd, kSamplesPerPixel, samples_per_pixel) && samples_per_pixel != 1) {
    fail(FaultKind::BadSamplesPerPixel);
  }

  std::uint64_t rows_per_strip = r.tag_value(ifd, kRowsPerStrip, h);
  if (rows_per_strip > h) rows_per_strip = h;
  if (rows_per_strip == 0) fail(FaultKind::BadRowsPerStrip);

  std::uint16_t planar = 0;
  if (r.short_value(ifd, kPlanarConfiguration, planar) && planar != 1) fail(FaultKind::BadPlanarConfiguration);

  bool differencing = false, float_predictor = false;
  switch (r.short_value_or(ifd, kPredictor, 1)) {
    case 1: break;
    case 2: differencing = true; break;
    case 3:
      // The floating-point predictor, of floats only.
      float_predictor = image.format == SampleFormat::Float;
      if (!float_predictor) fail(FaultKind::UnknownPredictor);
      break;
    default: fail(FaultKind::UnknownPredictor);
  }

  // Storage: the caller's buffer when the slice fits it, else one block.
  const bool floats = image.format == SampleFormat::Float;
  std::uint8_t* out = nullptr;
  std::size_t stride = w;
  if (request.dest != nullptr && request.dest_float == floats && static_cast<std::int32_t>(w) <= request.dest_width &&
      static_cast<std::int32_t>(h) <= request.dest_height) {
    out = static_cast<std::uint8_t*>(request.dest);
    stride = request.dest_stride;
    image.in_dest = true;
  } else {
    const std::uint64_t count = static_cast<std::uint64_t>(w) * h;
    if (count > messages.context().limits.max_samples ||
        count > std::numeric_limits<std::size_t>::max() / cell_bytes(image.format)) {
      fail(FaultKind::NoMemoryForCell);
    }
    // Left uninitialised on purpose: every sample is written by the decode,
    // and untouched pages of a block the file cannot fill cost nothing.
    if (floats) {
      image.floats.reset(new (std::nothrow) float[count]);
      if (!image.floats) fail(FaultKind::NoMemoryForCell);
      out = reinterpret_cast<std::uint8_t*>(image.floats.get());
    } else {
      image.samples.reset(new (std::nothrow) std::uint16_t[count]);
      if (!image.samples) fail(FaultKind::NoMemoryForCell);
      out = reinterpret_cast<std::uint8_t*>(image.samples.get());
    }
  }

  std::optional<detail::SliceLayout> layout =
      segment_layout(r, ifd, w, h, bits, static_cast<std::uint32_t>(rows_per_strip));
  if (!layout) fail(FaultKind::BadTileSize);
  const SegmentTables tables = read_segment_tables(r, place, *layout);

  layout->out = out;
  layout->stride = stride;
  layout->cell_bytes = cell_bytes(image.format);
  layout->swap = (bits == 16 || bits == 32) && needs_swap(r.big_endian());
  layout->differencing = differencing;
  layout->float_predictor = float_predictor;
  layout->sign_extend = image.format == SampleFormat::Signed && bits == 8;
  const auto& [offsets, counts] = tables;
  switch (compression) {
    case Compression::None: read_strips<detail::CopyDecoder>(in, offsets, counts, fill_table, *layout, messages); break;
    case Compression::Lzw: read_strips<detail::LzwDecoder>(in, offsets, counts, fill_table, *layout, messages); break;
    case Compression::Deflate:
    case Compression::OldDeflate:
      read_strips<detail::DeflateDecoder>(in, offsets, counts, fill_table, *layout, messages);
      break;
    case Compression::PackBits:
      read_strips<detail::PackBitsDecoder>(in, offsets, counts, fill_table, *layout, messages);
      break;
  }
  return image;
}

detail::ImagePlace header_of(HeaderReader& r) {
  ByteInput& in = r.input();
  auto fail = [&](FaultKind kind) { r.messages().fail(kind); };
  const int first = in.get();
  if (first < 0) fail(FaultKind::UnexpectedEndOfFile);
  if (first != 'I' && first != 'M') fail(FaultKind::BadMagicNumber);
  r.set_big_endian(first == 'M');
  const int second = in.get();
  if (second < 0) fail(FaultKind::UnexpectedEndOfFile);
  if (second != first) fail(FaultKind::BadMagicNumber);
  detail::ImagePlace place;
  place.big_endian = r.big_endian();
  switch (r.u16()) {
    case 42: place.ifd = r.u32(); break;
    case 43:
      // BigTIFF: the size of an offset (8) and a reserved zero come first.
      if (r.u16() != 8 || r.u16() != 0) fail(FaultKind::BadMagicNumber);
      r.set_big_tiff(true);
      place.big_tiff = true;
      place.ifd = r.u64();
      break;
    default: fail(FaultKind::BadMagicNumber);
  }
  if (place.ifd == 0) fail(FaultKind::NoImageFileDirectory);
  return place;
}

TiffImage read_from(ByteInput& in, const TiffRequest& request, const FileMessages& messages) {
  HeaderReader r(in, messages);
  const detail::ImagePlace place = header_of(r);
  return read_image(r, place, request, true);
}

// The first lines of an ImageJ description, as far as the file holds them:
// enough to find "images=" (ImageJ writes its few keys first), never a fault.
std::string description_start(HeaderReader& r, std::uint64_t ifd) {
  constexpr std::uint32_t kLook = 4096;
  if (r.find_tag(ifd, kImageDescription) != kAscii) return {};
  const std::optional<std::uint64_t> count = r.peek(r.field_bytes());
  if (!count) return {};
  std::optional<std::uint64_t> at = r.input().tell();
  if (*count > r.field_bytes()) at = r.peek(r.field_bytes());
  if (!at) return {};
  std::string text(std::min<std::uint64_t>(*count, kLook), '\0');
  r.input().seek(*at);
  text.resize(r.input().read(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
  return text;
}

// The count of an "images=" line of an ImageJ description; 0 when there is
// none, or it is not a plain decimal number of at most 2^31 - 1.
std::uint64_t imagej_images(std::string_view text) {
  if (!text.starts_with("ImageJ=")) return 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with("images=")) {
      const std::string_view digits = line.substr(7);
      if (digits.empty() || digits.size() > 10) return 0;
      std::uint64_t v = 0;
      for (const char c : digits) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      return v <= 0x7FFFFFFFu ? v : 0;
    }
    at = end + 1;
  }
  return 0;
}

}  // namespace

namespace detail {

ImagePlace read_header(ByteInput& in, const FileMessages& messages) {
  HeaderReader r(in, messages);
  return header_of(r);
}

TiffImage read_image_at(ByteInput& in, const ImagePlace& place, const TiffRequest& request,
                        const FileMessages& messages) {
  HeaderReader r(in, messages);
  r.set_big_endian(place.big_endian);
  r.set_big_tiff(place.big_tiff);
  return read_image(r, place, request, false);
}

std::uint64_t next_directory(ByteInput& in, const ImagePlace& place) {
  static const ReadContext kQuiet;
  const FileMessages unused("", kQuiet);  // next_ifd never faults
  HeaderReader r(in, unused);
  r.set_big_endian(place.big_endian);
  r.set_big_tiff(place.big_tiff);
  return r.next_ifd(place.ifd);
}

bool reduced_image(ByteInput& in, const ImagePlace& place, const FileMessages& messages) {
  HeaderReader r(in, messages);
  r.set_big_endian(place.big_endian);
  r.set_big_tiff(place.big_tiff);
  const std::uint64_t kind = r.tag_value(place.ifd, kNewSubfileType, 0);
  return (kind & 0x5u) != 0 || r.tag_value(place.ifd, kSubfileType, 1) == 2;
}

std::optional<BackToBack> imagej_stack(ByteInput& in, const ImagePlace& place, const FileMessages& messages) {
  HeaderReader r(in, messages);
  r.set_big_endian(place.big_endian);
  r.set_big_tiff(place.big_tiff);
  const std::uint64_t images = imagej_images(description_start(r, place.ifd));
  if (images < 2 || r.short_value_or(place.ifd, kCompression, 1) != static_cast<std::uint16_t>(Compression::None)) {
    return std::nullopt;
  }
  // ImageJ writes strips; a tiled image is one image whatever its description.
  if (!r.has_table(place.ifd, kStripOffsets)) return std::nullopt;
  // The probe has passed the image, so its size, depth and strip tables read.
  const auto w = static_cast<std::uint32_t>(r.tag_value(place.ifd, kImageWidth, 0));
  const auto h = static_cast<std::uint32_t>(r.tag_value(place.ifd, kImageLength, 0));
  const unsigned bits = r.short_value_or(place.ifd, kBitsPerSample, 1);
  std::uint64_t rows_per_strip = r.tag_value(place.ifd, kRowsPerStrip, h);
  if (rows_per_strip > h) rows_per_strip = h;
  if (rows_per_strip == 0) return std::nullopt;
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(w) * bits + 7) / 8;
  const std::uint64_t strips = (static_cast<std::uint64_t>(h) + rows_per_strip - 1) / rows_per_strip;
  const auto offsets = r.table(place.ifd, kStripOffsets, strips, HeaderReader::kOffsetFaults);
  const auto counts = r.table(place.ifd, kStripByteCounts, strips, HeaderReader::kByteCountFaults);
  for (std::uint64_t s = 0; s < strips; ++s) {
    const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, h - s * rows_per_strip);
    if (counts[s] != rows * row_bytes || (s > 0 && offsets[s] != offsets[s - 1] + counts[s - 1])) return std::nullopt;
  }
  return BackToBack{images, offsets[0], row_bytes * h};
}

}  // namespace detail

// Opens a slice for binary reading: the descriptor, or -1. A directory
// listing probes every entry, whatever its kind: a plain open of a FIFO would
// wait for a writer forever, so the open does not block; with no writer the
// first read then meets the end of the file, as for an empty file. A regular
// file reads the same either way, so only other kinds are switched back to
// blocking reads.
static int open_slice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TiffImage read_tiff(const std::string& path, const TiffRequest& request, const ReadContext& context) {
  const FileMessages messages(path, context);
  const int fd = open_slice(path);
  if (fd < 0) messages.fail(FaultKind::FileNotFound);
  ByteInput in(fd, ByteInput::Ownership::owned);
  return read_from(in, request, messages);
}

TiffImage read_tiff_memory(std::span<const std::uint8_t> bytes, std::string_view name, const TiffRequest& request,
                           const ReadContext& context) {
  const FileMessages messages(name, context);
  ByteInput in(bytes);
  return read_from(in, request, messages);
}

}  // namespace slice
