// Reading one TIFF slice. The steps, their order and the tag rules decide
// which message a damaged file gets, so they follow the format's fields one
// by one: header, size, depth and sample format, description, then (only when samples are
// wanted) compression, photometric, fill order, samples per pixel, rows per
// strip, planar configuration, predictor, storage, strip tables, strips.
//
// Tag lookups rescan the IFD from its start each time: of two entries with
// the same tag the first wins, and an entry of the wrong type counts as absent.
#include "slicelib/tiff/tiff_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "slicelib/base/read_context.hpp"
#include "tiff/strip_bounds.hpp"
#include "slicelib/base/parallel.hpp"
#include "tiff/strip_decoders.hpp"
#include "tiff/image_places.hpp"

namespace slice {
namespace {

constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;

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
};

enum class Compression : std::uint16_t { None = 1, Lzw = 5, PackBits = 32773 };

class HeaderReader {
 public:
  HeaderReader(ByteInput& in, const FileMessages& messages) : in_(in), messages_(messages) {}

  void set_big_endian(bool big) { big_endian_ = big; }
  bool big_endian() const { return big_endian_; }

  std::uint8_t raw() {
    const int c = in_.get();
    if (c < 0) messages_.fail(FaultKind::UnexpectedEndOfFile);
    return static_cast<std::uint8_t>(c);
  }
  // Two bytes in file order, or nothing at the end of the input.
  std::optional<std::uint16_t> peek_u16() {
    const int b0 = in_.get();
    const int b1 = in_.get();
    if (b0 < 0 || b1 < 0) return std::nullopt;
    return static_cast<std::uint16_t>(big_endian_ ? (b0 << 8) | b1 : b0 | (b1 << 8));
  }
  std::optional<std::uint32_t> peek_u32() {
    const auto h0 = peek_u16(), h1 = peek_u16();
    if (!h0 || !h1) return std::nullopt;
    return big_endian_ ? (std::uint32_t{*h0} << 16) | *h1 : (std::uint32_t{*h1} << 16) | *h0;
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

  // Field type of the first entry with this tag (0 if none); on success the
  // input stands at the entry's count field.
  std::uint16_t find_tag(std::uint64_t ifd, std::uint16_t tag) {
    in_.seek(ifd);
    const std::uint16_t n = u16();
    for (std::uint32_t i = 0; i < n; ++i) {
      if (u16() == tag) return u16();
      in_.seek(in_.tell() + 10);
    }
    return 0;
  }

  std::uint32_t tag_value(std::uint64_t ifd, std::uint16_t tag, std::uint32_t fallback) {
    const std::uint16_t type = find_tag(ifd, tag);
    if (type == kShort) return u32() == 1 ? u16() : fallback;
    if (type == kLong) return u32() == 1 ? u32() : fallback;
    return fallback;
  }

  // The value of a SHORT or LONG entry of count 1, as tag_value, but an IFD
  // that ends before the tag is found reads as the tag's absence rather
  // than a fault: a damaged file keeps the message of the field that would
  // have met the end first.
  std::uint32_t tag_value_quiet(std::uint32_t ifd, std::uint16_t tag, std::uint32_t fallback) {
    try {
      return tag_value(ifd, tag, fallback);
    } catch (const Fault&) {
      return fallback;
    }
  }

  // Present only as a SHORT of count 1; every other form reads as absent.
  bool short_value(std::uint64_t ifd, std::uint16_t tag, std::uint16_t& value) {
    if (find_tag(ifd, tag) != kShort) return false;
    if (u32() != 1) return false;
    value = u16();
    return true;
  }
  std::uint16_t short_value_or(std::uint64_t ifd, std::uint16_t tag, std::uint16_t fallback) {
    std::uint16_t v = fallback;
    return short_value(ifd, tag, v) ? v : fallback;
  }

  // The three faults of one strip table: offsets or byte counts.
  struct StripTableFaults {
    FaultKind no_memory, bad_number, missing;
  };
  static constexpr StripTableFaults kOffsetFaults{FaultKind::NoMemoryForStripOffset,
                                                  FaultKind::BadNumberOfStripOffset, FaultKind::MissingStripOffset};
  static constexpr StripTableFaults kByteCountFaults{
      FaultKind::NoMemoryForStripByteCount, FaultKind::BadNumberOfStripByteCount, FaultKind::MissingStripByteCount};

  // Offsets come out 64 bits wide, with the image's data shift added.
  std::vector<std::uint64_t> strip_table(std::uint64_t ifd, std::uint16_t tag, std::uint32_t n,
                                         const StripTableFaults& faults, std::uint64_t shift = 0) {
    // The table grows as values arrive, so a count that the file cannot back
    // ends at its end instead of reserving gigabytes first.
    std::vector<std::uint64_t> table;
    try {
      table.reserve(std::min<std::uint32_t>(n, 1u << 16));
    } catch (const std::bad_alloc&) {
      messages_.fail(faults.no_memory);
    }
    const std::uint16_t type = find_tag(ifd, tag);
    if (type == kShort) {
      if (u32() != n) messages_.fail(faults.bad_number);
      if (n > 2) in_.seek(u32());
      for (std::uint32_t i = 0; i < n; ++i) table.push_back(shift + u16());
    } else if (type == kLong) {
      if (u32() != n) messages_.fail(faults.bad_number);
      if (n > 1) in_.seek(u32());
      for (std::uint32_t i = 0; i < n; ++i) table.push_back(shift + u32());
    } else {
      messages_.fail(faults.missing);
    }
    return table;
  }

  ByteInput& input() { return in_; }

  // The IFD that the link after the one at `ifd` names, when the file holds
  // it with at least one entry: a further image. A link or a count that the
  // file does not hold ends the chain, never with a fault, so a file that
  // reads as one image is one image.
  std::uint64_t next_ifd(std::uint64_t ifd) {
    in_.seek(ifd);
    const auto entries = peek_u16();
    if (!entries) return 0;
    in_.seek(ifd + 2 + 12 * static_cast<std::uint64_t>(*entries));
    const std::optional<std::uint32_t> next = peek_u32();
    if (!next || *next == 0) return 0;
    in_.seek(*next);
    const auto further = peek_u16();
    return further && *further > 0 ? *next : 0;
  }
  const FileMessages& messages() const { return messages_; }

 private:
  ByteInput& in_;
  const FileMessages& messages_;
  bool big_endian_ = false;
};

std::string read_description(HeaderReader& r, std::uint32_t count) {
  ByteInput& in = r.input();
  std::string text;
  // Read in bounded pieces: a count larger than the file ends with "missing
  // image description." rather than with a huge allocation.
  constexpr std::uint32_t kPiece = 1u << 20;
  std::uint32_t left = count;
  while (left > 0) {
    const std::uint32_t piece = std::min(left, kPiece);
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

// The strips of a slice, in order: each one's raw bytes loaded once, then
// decoded into its rows. The first strip that ends in a fault ends the read
// with that fault; each strip's warning is given when its turn comes.
//
// With a pool of more than one thread and several compressed strips, strips
// are decoded side by side in batches: a batch's raw bytes are loaded in
// order on this thread, decoded on the pool (every strip starts afresh, so
// they do not depend on one another), and the outcomes then given in strip
// order, exactly as one thread would meet them.
template <class Decoder>
void read_strips(ByteInput& in, const std::vector<std::uint64_t>& offsets, const std::vector<std::uint64_t>& counts,
                 const std::uint8_t* fill, const detail::SliceLayout& layout, const FileMessages& messages) {
  constexpr bool kUncompressed = std::is_same_v<Decoder, detail::CopyDecoder>;
  const auto strips = static_cast<std::uint32_t>(offsets.size());
  auto give = [&](const detail::StripOutcome& outcome) {
    if (outcome.warning) messages.warn(*outcome.warning);
    if (outcome.fault) messages.fail(*outcome.fault);
  };
  // An uncompressed strip is needed only as far as its rows reach (its
  // count decides the warning); rows of 16-bit samples back to back take
  // its bytes straight into place.
  auto reach = [&](std::uint32_t s) {
    return kUncompressed ? layout.strip_bytes(s) : std::numeric_limits<std::uint64_t>::max();
  };
  // Twice the decoded bytes and a little: above what LZW (at most 12 bits
  // a byte, plus clear codes) or PackBits (at most two bytes a byte) takes.
  auto first_load = [&](std::uint32_t s) { return 2 * layout.strip_bytes(s) + 4096; };
  auto in_place = [&](std::uint32_t s) {
    return kUncompressed && layout.packed() ? layout.row_start(layout.first_row(s)) : nullptr;
  };

  WorkerPool* pool = messages.context().pool;
  const bool side_by_side = !kUncompressed && pool != nullptr && pool->threads() > 1 && strips > 1 && in.size();
  if (!side_by_side) {
    auto worker = std::make_unique<detail::StripWorker<Decoder>>();
    for (std::uint32_t s = 0; s < strips;) {
      // Strips read into place that lie back to back in the file, as their
      // rows do, each as long as its rows (a slice written in one piece):
      // one read for all of them, then each strip on its own as usual.
      std::uint32_t e = s + 1;
      std::uint64_t run = layout.strip_bytes(s);
      if (in_place(s) != nullptr && counts[s] == run) {
        while (e < strips && offsets[e] == offsets[s] + run && counts[e] == layout.strip_bytes(e)) run += counts[e++];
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
    return;
  }

  // Enough strips per batch to keep every thread busy, and a bound on the
  // raw bytes held at once (strips may share bytes, so their sum is no
  // measure of the file).
  constexpr std::uint64_t kBatchBytes = std::uint64_t{8} << 20;
  const bool copy_raw = !in.in_memory() || fill != detail::kFillIdentity;
  std::vector<std::unique_ptr<detail::StripWorker<Decoder>>> workers(pool->threads());
  std::vector<std::uint8_t> batch_bytes;
  std::vector<detail::RawStrip> raws;
  std::vector<detail::StripOutcome> outcomes;
  for (std::uint32_t first = 0; first < strips;) {
    std::uint32_t last = first;
    std::uint64_t bytes = 0;
    std::vector<std::uint64_t> at;
    while (last < strips && (last == first || bytes < kBatchBytes)) {
      at.push_back(bytes);
      if (copy_raw) bytes += detail::loadable_bytes(in, offsets[last], counts[last], reach(last));
      ++last;
    }
    if (copy_raw) batch_bytes.resize(static_cast<std::size_t>(bytes));
    raws.clear();
    for (std::uint32_t s = first; s < last; ++s) {
      std::uint8_t* into = copy_raw ? batch_bytes.data() + at[s - first] : nullptr;
      raws.push_back(detail::load_strip(in, offsets[s], counts[s], reach(s), fill, batch_bytes, into));
    }
    outcomes.assign(last - first, {});
    std::atomic<std::uint32_t> first_fault{last};
    pool->parallel_for(last - first, 1, [&](std::size_t begin, std::size_t end, unsigned w) {
      if (!workers[w]) workers[w] = std::make_unique<detail::StripWorker<Decoder>>();
      for (std::size_t i = begin; i < end; ++i) {
        const auto s = static_cast<std::uint32_t>(first + i);
        if (s > first_fault.load(std::memory_order_relaxed)) continue;  // an earlier strip ends the read
        outcomes[i] = detail::decode_strip_rows(*workers[w], raws[i], layout, s);
        if (outcomes[i].fault) {
          std::uint32_t seen = first_fault.load(std::memory_order_relaxed);
          while (s < seen && !first_fault.compare_exchange_weak(seen, s, std::memory_order_relaxed)) {
          }
        }
      }
    });
    for (const detail::StripOutcome& outcome : outcomes) give(outcome);
    first = last;
  }
}

// The probe's test of a slice's claimed size against its file (see
// TiffRequest::data_claims). Strips may share bytes, so each strip is
// measured on its own: the rows it must fill against the most its raw bytes
// can decode to. Refused, the slice gets the fault its full read would end
// with where that is certain: a tag rule the read applies before its strips,
// a fault of its strip tables, the uncompressed strip that runs short (its
// count or the file ending first), or a compressed first strip with no byte
// in the file. How a compressed strip's decoder would stop is otherwise not
// certain without decoding it: "missing image data.".
void check_claimed_data(HeaderReader& r, const detail::ImagePlace& place, std::uint32_t w, std::uint32_t h,
                        unsigned bits) {
  const std::uint64_t ifd = place.ifd;
  const FileMessages& messages = r.messages();
  const std::optional<std::uint64_t> file_size = r.input().size();
  if (!file_size) return;  // a pipe or a device: nothing to measure against
  const std::uint16_t compression = r.short_value_or(ifd, kCompression, 1);
  if (!detail::most_decoded_bytes(compression, 0)) return;  // unknown: the full read refuses it
  std::uint32_t rows_per_strip = r.tag_value(ifd, kRowsPerStrip, h);
  if (rows_per_strip > h) rows_per_strip = h;
  if (rows_per_strip == 0) return;  // so does the full read, in its turn

  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(w) * bits + 7) / 8;
  const auto strips = static_cast<std::uint32_t>((static_cast<std::uint64_t>(h) + rows_per_strip - 1) / rows_per_strip);
  auto need = [&](std::uint32_t s) {
    return row_bytes * std::min<std::uint64_t>(rows_per_strip, h - static_cast<std::uint64_t>(s) * rows_per_strip);
  };
  auto in_file = [&](std::uint64_t offset) { return offset < *file_size ? *file_size - offset : 0; };
  auto most = [&](std::uint64_t raw) { return *detail::most_decoded_bytes(compression, raw); };

  // Whatever the tables say, the first strip's raw bytes lie in the file
  // (and a strip's count is 32 bits): a cheap test before the tables.
  bool refused = need(0) > most(std::min<std::uint64_t>(in_file(place.data_shift), 0xFFFFFFFFu));
  std::vector<std::uint64_t> offsets, counts;
  if (!refused) {
    try {
      offsets = r.strip_table(ifd, kStripOffsets, strips, HeaderReader::kOffsetFaults, place.data_shift);
      counts = r.strip_table(ifd, kStripByteCounts, strips, HeaderReader::kByteCountFaults);
    } catch (const Fault&) {
      refused = true;  // tables that cannot be read locate no data at all
    }
  }
  if (!refused) {
    for (std::uint32_t s = 0; s < strips && !refused; ++s) {
      refused = need(s) > most(std::min<std::uint64_t>(counts[s], in_file(offsets[s])));
    }
    if (!refused) return;
  }

  // The full read's tag rules before its strips, in its order.
  std::uint16_t v = 0;
  if (!r.short_value(ifd, kPhotometric, v) || v == 2 || v > 4) messages.fail(FaultKind::BadPhotometric);
  v = r.short_value_or(ifd, kFillOrder, 1);
  if (v != 1 && v != 2) messages.fail(FaultKind::UnknownFillOrder);
  if (r.short_value(ifd, kSamplesPerPixel, v) && v != 1) messages.fail(FaultKind::BadSamplesPerPixel);
  if (r.short_value(ifd, kPlanarConfiguration, v) && v != 1) messages.fail(FaultKind::BadPlanarConfiguration);
  v = r.short_value_or(ifd, kPredictor, 1);
  if (v != 1 && v != 2) messages.fail(FaultKind::UnknownPredictor);
  // Its strip tables, with their own faults.
  offsets = r.strip_table(ifd, kStripOffsets, strips, HeaderReader::kOffsetFaults, place.data_shift);
  counts = r.strip_table(ifd, kStripByteCounts, strips, HeaderReader::kByteCountFaults);
  if (compression == static_cast<std::uint16_t>(Compression::None)) {
    for (std::uint32_t s = 0; s < strips; ++s) {
      const std::uint64_t reach = in_file(offsets[s]);
      if (need(s) > std::min<std::uint64_t>(counts[s], reach)) {
        messages.fail(counts[s] <= reach ? FaultKind::TooFewCodes : FaultKind::UnexpectedEndOfFile);
      }
    }
  } else if (counts[0] == 0 || in_file(offsets[0]) == 0) {
    // The first strip gives its decoder not one byte, so the full read ends
    // there, before any decoding: at the file's end when the count promised
    // bytes, else with the decoder's own "too few codes". A later strip with
    // no byte is not as certain: an earlier one may end the read first.
    if (counts[0] != 0) messages.fail(FaultKind::UnexpectedEndOfFile);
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
    w = r.tag_value(ifd, kImageWidth, 0);
    if (w == 0) fail(FaultKind::MissingImageSize);
    h = r.tag_value(ifd, kImageLength, 0);
    if (h == 0) fail(FaultKind::MissingImageSize);
    if (((w | h) & 0x80000000u) != 0) fail(FaultKind::TooLargeImageSize);
    image.width = static_cast<std::int32_t>(w);
    image.height = static_cast<std::int32_t>(h);
  }

  unsigned bits = 0;
  if (request.bits || request.rows) {
    bits = r.short_value_or(ifd, kBitsPerSample, 1);
    // Absent, the field means unsigned integers, at the depths read before
    // it was looked at; a depth no kind is read at keeps its own message.
    const std::optional<SampleFormat> format = sample_format_of(r.tag_value_quiet(ifd, kSampleFormat, 1), bits);
    if (!format) fail(bits < 1 || bits > 16 ? FaultKind::BadBitsPerSample : FaultKind::UnsupportedSampleFormat);
    image.bits = static_cast<std::int32_t>(bits);
    image.format = *format;
  }

  if (request.description && place.description) {
    if (r.find_tag(ifd, kImageDescription) == kAscii) {
      const std::uint32_t count = r.u32();
      if (count > 4) in.seek(r.u32());
      image.description = read_description(r, count);
    }
  }

  if (!request.rows) {
    if (request.data_claims && request.size && request.bits) check_claimed_data(r, place, w, h, bits);
    // The probe of every slice says it once per run; the reads of the
    // samples that follow stay silent.
    if (further && r.next_ifd(ifd) != 0) messages.warn(WarningKind::OnlyFirstImage);
    return image;
  }

  const std::uint16_t compression_value = r.short_value_or(ifd, kCompression, 1);
  const auto compression = static_cast<Compression>(compression_value);
  if (compression != Compression::None && compression != Compression::Lzw && compression != Compression::PackBits) {
    fail(FaultKind::UnknownCompression);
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

  std::uint32_t rows_per_strip = r.tag_value(ifd, kRowsPerStrip, h);
  if (rows_per_strip > h) rows_per_strip = h;
  if (rows_per_strip == 0) fail(FaultKind::BadRowsPerStrip);

  std::uint16_t planar = 0;
  if (r.short_value(ifd, kPlanarConfiguration, planar) && planar != 1) fail(FaultKind::BadPlanarConfiguration);

  bool differencing = false;
  switch (r.short_value_or(ifd, kPredictor, 1)) {
    case 1: break;
    case 2: differencing = true; break;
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

  const std::uint32_t strips = static_cast<std::uint32_t>((static_cast<std::uint64_t>(h) + rows_per_strip - 1) /
                                                          rows_per_strip);
  const std::vector<std::uint64_t> offsets =
      r.strip_table(ifd, kStripOffsets, strips, HeaderReader::kOffsetFaults, place.data_shift);
  const std::vector<std::uint64_t> counts = r.strip_table(ifd, kStripByteCounts, strips, HeaderReader::kByteCountFaults);

  detail::SliceLayout layout;
  layout.out = out;
  layout.stride = stride;
  layout.cell_bytes = cell_bytes(image.format);
  layout.width = w;
  layout.height = h;
  layout.rows_per_strip = rows_per_strip;
  layout.bits = bits;
  layout.swap = (bits == 16 || bits == 32) && needs_swap(r.big_endian());
  layout.differencing = differencing;
  layout.sign_extend = image.format == SampleFormat::Signed && bits == 8;
  layout.row_bytes = (static_cast<std::uint64_t>(w) * bits + 7) / 8;
  switch (compression) {
    case Compression::None: read_strips<detail::CopyDecoder>(in, offsets, counts, fill_table, layout, messages); break;
    case Compression::Lzw: read_strips<detail::LzwDecoder>(in, offsets, counts, fill_table, layout, messages); break;
    case Compression::PackBits:
      read_strips<detail::PackBitsDecoder>(in, offsets, counts, fill_table, layout, messages);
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
  if (r.u16() != 42) fail(FaultKind::BadMagicNumber);
  detail::ImagePlace place;
  place.big_endian = r.big_endian();
  place.ifd = r.u32();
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
  const std::optional<std::uint32_t> count = r.peek_u32();
  if (!count) return {};
  std::optional<std::uint64_t> at = r.input().tell();
  if (*count > 4) at = r.peek_u32();
  if (!at) return {};
  std::string text(std::min(*count, kLook), '\0');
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
  return read_image(r, place, request, false);
}

std::uint64_t next_directory(ByteInput& in, const ImagePlace& place) {
  static const ReadContext kQuiet;
  const FileMessages unused("", kQuiet);  // next_ifd never faults
  HeaderReader r(in, unused);
  r.set_big_endian(place.big_endian);
  return r.next_ifd(place.ifd);
}

bool reduced_image(ByteInput& in, const ImagePlace& place, const FileMessages& messages) {
  HeaderReader r(in, messages);
  r.set_big_endian(place.big_endian);
  const std::uint32_t kind = r.tag_value(place.ifd, kNewSubfileType, 0);
  return (kind & 0x5u) != 0 || r.tag_value(place.ifd, kSubfileType, 1) == 2;
}

std::optional<BackToBack> imagej_stack(ByteInput& in, const ImagePlace& place, const FileMessages& messages) {
  HeaderReader r(in, messages);
  r.set_big_endian(place.big_endian);
  const std::uint64_t images = imagej_images(description_start(r, place.ifd));
  if (images < 2 || r.short_value_or(place.ifd, kCompression, 1) != static_cast<std::uint16_t>(Compression::None)) {
    return std::nullopt;
  }
  // The probe has passed the image, so its size, depth and strip tables read.
  const std::uint32_t w = r.tag_value(place.ifd, kImageWidth, 0), h = r.tag_value(place.ifd, kImageLength, 0);
  const unsigned bits = r.short_value_or(place.ifd, kBitsPerSample, 1);
  std::uint32_t rows_per_strip = r.tag_value(place.ifd, kRowsPerStrip, h);
  if (rows_per_strip > h) rows_per_strip = h;
  if (rows_per_strip == 0) return std::nullopt;
  const std::uint64_t row_bytes = (static_cast<std::uint64_t>(w) * bits + 7) / 8;
  const auto strips = static_cast<std::uint32_t>((static_cast<std::uint64_t>(h) + rows_per_strip - 1) / rows_per_strip);
  const auto offsets = r.strip_table(place.ifd, kStripOffsets, strips, HeaderReader::kOffsetFaults);
  const auto counts = r.strip_table(place.ifd, kStripByteCounts, strips, HeaderReader::kByteCountFaults);
  for (std::uint32_t s = 0; s < strips; ++s) {
    const std::uint64_t rows = std::min<std::uint64_t>(rows_per_strip, h - static_cast<std::uint64_t>(s) * rows_per_strip);
    if (counts[s] != rows * row_bytes || (s > 0 && offsets[s] != offsets[s - 1] + counts[s - 1])) return std::nullopt;
  }
  return BackToBack{images, offsets[0], row_bytes * h};
}

}  // namespace detail

// Opens a slice for binary reading. A directory listing probes every entry,
// whatever its kind: a plain open of a FIFO would wait for a writer forever,
// so the open does not block; with no writer the first read then meets the
// end of the file, as for an empty file.
static std::FILE* open_slice(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

TiffImage read_tiff(const std::string& path, const TiffRequest& request, const ReadContext& context) {
  const FileMessages messages(path, context);
  std::FILE* file = open_slice(path);
  if (file == nullptr) messages.fail(FaultKind::FileNotFound);
  ByteInput in(file);
  return read_from(in, request, messages);
}

TiffImage read_tiff_memory(std::span<const std::uint8_t> bytes, std::string_view name, const TiffRequest& request,
                           const ReadContext& context) {
  const FileMessages messages(name, context);
  ByteInput in(bytes);
  return read_from(in, request, messages);
}

}  // namespace slice
