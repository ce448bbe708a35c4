// Compression 8 and 32946: a zlib stream per segment, inflated by libdeflate.
//
// The library decodes a whole stream in one call and, when it fails, says
// only that the data are bad or the room too small; what it wrote is then not
// to be trusted. So every outcome is told from calls that succeed:
//
// - The two-byte header is checked here (deflate, a window of at most 32 KiB,
//   its check bits, no preset dictionary), and so is the Adler-32 checksum
//   after the deflate data, so that each gets its own message.
// - The deflate data are decoded into room for exactly the bytes the rows
//   take. Success with fewer bytes: the stream ends too early. Success with
//   all of them: the checksum must follow within the bytes given, and any
//   bytes after it are a warning.
// - Too little room: the stream holds more than the rows take. It is decoded
//   again, whole, into a buffer that grows until the library succeeds; the
//   rows take its first bytes, with a warning. A growing buffer is bounded
//   by the most the given bytes can decode to, so it always ends.
// - Bad data, or a stream that needs bytes past those given: when the file
//   ended inside the segment's count, the stream ran into the end of the
//   file ("unexpected end of file."); otherwise it is damaged or incomplete
//   within its byte count, which the library cannot tell apart: "bad data".
//
// Deflate's densest code is a 258-byte match at distance 1 in two bits (a
// one-bit length code whose length takes no extra bits, a one-bit distance
// code), so a raw byte gives at most 1032 decoded bytes. libdeflate reads up
// to 8 zero bytes past the end of a cut stream before it gives up; those can
// add at most 64 such symbols.
#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "slicelib/base/checked_size.hpp"
#include "tiff/strip_decoders.hpp"

namespace slice::detail {
namespace {

constexpr std::uint64_t kBytesPerRawByte = 1032;
constexpr std::uint64_t kInventedBytes = 64 * 258;
// Room beyond the rows' bytes for the first try at a stream that holds more.
constexpr std::size_t kFirstExtra = std::size_t{1} << 17;
// A stream that holds more than this beyond its rows' bytes is not buffered:
// no writer pads a segment that far.
constexpr std::uint64_t kMostExtra = std::uint64_t{1} << 26;

// The most a stream of `raw` bytes (header and checksum included) decodes to.
std::uint64_t most_from(std::size_t raw) { return saturating_add(saturating_mul(raw, kBytesPerRawByte), kInventedBytes); }

}  // namespace

DeflateDecoder::DeflateDecoder() : inflater_(libdeflate_alloc_decompressor()) {
  if (inflater_ == nullptr) throw std::bad_alloc();
}

DeflateDecoder::~DeflateDecoder() { libdeflate_free_decompressor(inflater_); }

void DeflateDecoder::reset() {
  started_ = false;
  ready_ = served_ = consumed_ = 0;
  stop_ = StripStop::Filled;
  too_many_data_ = false;
}

bool DeflateDecoder::header_ok(const std::uint8_t* in) const {
  const unsigned cmf = in[0], flg = in[1];
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0 && (flg & 0x20) == 0;
}

void DeflateDecoder::check_trailer(const std::uint8_t* in, std::size_t in_size, std::size_t data_end,
                                   const std::uint8_t* data, std::size_t data_size) {
  if (in_size - data_end < 4) {
    stop_ = StripStop::NeedInput;
    return;
  }
  const std::uint8_t* t = in + data_end;
  const std::uint32_t stored = (std::uint32_t{t[0]} << 24) | (std::uint32_t{t[1]} << 16) | (std::uint32_t{t[2]} << 8) | t[3];
  stop_ = libdeflate_adler32(1, data, data_size) == stored ? StripStop::Filled : StripStop::DeflateBadChecksum;
  consumed_ = data_end + 4;
}

void DeflateDecoder::inflate(const std::uint8_t* in, std::size_t in_size, std::uint8_t* dst, std::size_t room) {
  ready_ = 0;
  consumed_ = in_size;
  too_many_data_ = false;
  if (in_size < 2) {
    stop_ = StripStop::NeedInput;
    return;
  }
  if (!header_ok(in)) {
    stop_ = StripStop::DeflateBadData;
    return;
  }
  std::size_t in_used = 0, out_used = 0;
  libdeflate_result r = libdeflate_deflate_decompress_ex(inflater_, in + 2, in_size - 2, dst, room, &in_used, &out_used);
  if (r == LIBDEFLATE_SUCCESS) {
    ready_ = out_used;
    if (out_used < expected_) {
      stop_ = StripStop::DeflateEndOfStream;
      consumed_ = 2 + in_used;
      return;
    }
    check_trailer(in, in_size, 2 + in_used, dst, out_used);
    return;
  }
  if (r == LIBDEFLATE_INSUFFICIENT_SPACE && room == expected_) {
    // The stream holds more than the rows take: decode it whole.
    const std::uint64_t most = most_from(in_size);
    std::uint64_t size = std::min(most, saturating_add(expected_, kFirstExtra));
    for (;;) {
      if (size > saturating_add(expected_, kMostExtra)) {
        stop_ = StripStop::NoMemory;
        return;
      }
      try {
        spare_.resize(static_cast<std::size_t>(size));
      } catch (const std::bad_alloc&) {
        stop_ = StripStop::NoMemory;
        return;
      }
      r = libdeflate_deflate_decompress_ex(inflater_, in + 2, in_size - 2, spare_.data(), spare_.size(), &in_used,
                                           &out_used);
      if (r != LIBDEFLATE_INSUFFICIENT_SPACE || size == most) break;
      size = std::min(most, saturating_mul(size, 2));
    }
    if (r == LIBDEFLATE_SUCCESS) {
      std::memcpy(dst, spare_.data(), static_cast<std::size_t>(expected_));
      ready_ = static_cast<std::size_t>(expected_);
      check_trailer(in, in_size, 2 + in_used, spare_.data(), out_used);
      too_many_data_ = stop_ == StripStop::Filled;
      return;
    }
  }
  // Bad data, or (never, by the bound) too little room even for the most the
  // bytes can give.
  stop_ = file_ended_ ? StripStop::NeedInput : StripStop::DeflateBadData;
}

DecodeStep DeflateDecoder::decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
  std::size_t consumed = 0;
  if (!started_) {
    started_ = true;
    if (out_size == expected_) {
      // All the segment's bytes at once: straight into place.
      inflate(in, in_size, out, out_size);
      served_ = ready_;
      return {consumed_, ready_, stop_ == StripStop::Filled && ready_ < out_size ? StripStop::NeedInput : stop_};
    }
    // Room for what the rows take, but never for more than the bytes can
    // give: a header may claim rows that its data cannot fill.
    const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(expected_, most_from(in_size)));
    try {
      buffer_.resize(room);
    } catch (const std::bad_alloc&) {
      stop_ = StripStop::NoMemory;
      return {0, 0, stop_};
    }
    inflate(in, in_size, buffer_.data(), room);
    consumed = consumed_;
  }
  if (stop_ != StripStop::Filled) return {consumed, 0, stop_};
  const std::size_t n = std::min(out_size, ready_ - served_);
  if (n != 0) std::memcpy(out, buffer_.data() + served_, n);
  served_ += n;
  return {consumed, n, n < out_size ? StripStop::NeedInput : StripStop::Filled};
}

StripEndCheck DeflateDecoder::finish(const std::uint8_t*, std::size_t, std::uint64_t left) const {
  if (too_many_data_) return {false, WarningKind::DeflateTooManyData};
  if (left != 0) return {false, WarningKind::DeflateTooManyCode};
  return {};
}

}  // namespace slice::detail
