// Decoders of strip data.
//
// The reader loads the raw bytes of a strip once, with the fill order already
// applied, and hands them to a decoder in spans: each call takes what it
// needs from an input span, writes into an output span, and says how much it
// consumed, how much it produced and why it stopped. A decoder never raises a
// message itself. `fault_of` and `end_of_strip` turn why it stopped, and
// whether the strip's byte count or the file ran out first, into the message
// the user sees; every decoder shares that one rule:
//
//   a raw byte needed when the strip's count is used up gives the decoder's
//   own "too few codes." message; a raw byte that the count allows but the
//   file does not hold gives "unexpected end of file.". The count is checked
//   first, so a strip that claims more bytes than the file has ends with the
//   file.
//
// Decoders keep their state between calls, so a strip can be decoded row by
// row or in one go with the same result; `reset` starts a strip afresh (no
// LZW table and no PackBits run survives from one strip to the next).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "slicelib/io/byte_input.hpp"
#include "slicelib/base/fault.hpp"

namespace slice::detail {

// Fill-order tables: identity (FillOrder 1) and bit reversal (FillOrder 2).
extern const std::uint8_t kFillIdentity[256];
extern const std::uint8_t kFillReversed[256];

// Why a decoder returned.
enum class StripStop : std::uint8_t {
  Filled,             // the output span is full
  NeedInput,          // it needs a raw byte past the end of the input span
  LzwEndCode,         // code 257 while output is still wanted
  LzwBadCodeAfterClear,
  LzwMissingClearCode,
  LzwBadCode,
  DeflateBadData,      // the stream is damaged or incomplete within the bytes it was given
  DeflateBadChecksum,  // it decodes, but not to the data it was made from
  DeflateEndOfStream,  // it ends before the output is full
  NoMemory,            // no room to decode a segment that is not decoded in place
};

struct DecodeStep {
  std::size_t consumed = 0;  // raw bytes taken from the input span
  std::size_t produced = 0;  // bytes written to the output span
  StripStop stop = StripStop::Filled;
};

// What the check after a strip's last row found: a warning, or that it
// needed a raw byte past the input span.
struct StripEndCheck {
  bool need_input = false;
  std::optional<WarningKind> warning;
};

// The raw bytes of one strip that the file holds, up to what the reader
// chose to load, with the fill order applied; and how many the strip's count
// promised.
struct RawStrip {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::uint64_t count = 0;
  // True when the file ended before the loaded reach: a byte needed past
  // `size` is then missing from the file, not from the count.
  bool file_ended = false;
};

// The message of a decoder that stopped before its output was full. `too_few`
// is the decoder's own "too few codes." kind.
FaultKind fault_of(StripStop stop, FaultKind too_few, bool file_ended);

// How a strip ends: a fault, a warning or neither.
struct StripOutcome {
  std::optional<FaultKind> fault;
  std::optional<WarningKind> warning;
};

// The outcome of a strip whose rows are filled, from its end check.
inline StripOutcome end_of_strip(const StripEndCheck& check, const RawStrip& raw) {
  if (check.need_input) return {fault_of(StripStop::NeedInput, FaultKind::UnexpectedEndOfFile, raw.file_ended), {}};
  return {std::nullopt, check.warning};
}

// How many raw bytes load_strip can take: min(count, reach) and what the
// input holds from `offset` (when it knows its size).
std::uint64_t loadable_bytes(const ByteInput& in, std::uint64_t offset, std::uint64_t count, std::uint64_t reach);

// Loads the raw bytes of a strip: at most min(count, reach) bytes from
// `offset`, as many as the input holds. A memory input in the identity fill
// order is used in place; otherwise the bytes go to `into` when given (room
// for loadable_bytes) or else to `buffer`, which is reused from strip to
// strip. Never faults: what is missing is told by RawStrip.
RawStrip load_strip(ByteInput& in, std::uint64_t offset, std::uint64_t count, std::uint64_t reach,
                    const std::uint8_t* fill, std::vector<std::uint8_t>& buffer, std::uint8_t* into = nullptr);

// Compression 1: the raw bytes are the decoded bytes.
class CopyDecoder {
 public:
  static constexpr FaultKind kTooFew = FaultKind::TooFewCodes;
  void reset() {}
  DecodeStep decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size) {
    const std::size_t n = in_size < out_size ? in_size : out_size;
    if (n != 0 && in != out) std::memmove(out, in, n);
    return {n, n, n < out_size ? StripStop::NeedInput : StripStop::Filled};
  }
  // rest: the loaded bytes not consumed; left: the count's bytes not consumed.
  StripEndCheck finish(const std::uint8_t*, std::size_t, std::uint64_t left) const {
    return {false, left != 0 ? std::optional(WarningKind::TooManyCodes) : std::nullopt};
  }
};

// Compression 32773: PackBits. A header h below 128 is followed by h + 1
// literal bytes, a header above 128 by one byte to repeat 257 - h times, and
// 128 does nothing.
class PackBitsDecoder {
 public:
  static constexpr FaultKind kTooFew = FaultKind::MpbTooFewCodes;
  void reset() {
    literal_left_ = 0;
    repeat_left_ = 0;
  }
  DecodeStep decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size);
  StripEndCheck finish(const std::uint8_t*, std::size_t, std::uint64_t left) const {
    if (literal_left_ != 0 || repeat_left_ != 0) return {false, WarningKind::MpbTooManyData};
    if (left != 0) return {false, WarningKind::MpbTooManyCode};
    return {};
  }

 private:
  unsigned literal_left_ = 0;  // literal bytes of the current run still to copy
  unsigned repeat_left_ = 0;   // copies of repeat_byte_ still to deliver
  std::uint8_t repeat_byte_ = 0;
};

// Compression 5: TIFF LZW (see lzw_decoder.cpp). About 76 KiB of tables:
// keep one per thread and reuse it from strip to strip.
class LzwDecoder {
 public:
  static constexpr FaultKind kTooFew = FaultKind::LzwTooFewCodes;
  // copy_from_output false: long strings are always written by walking
  // their chains, the plain way that the copies are checked against.
  explicit LzwDecoder(bool copy_from_output = true);
  void reset();
  DecodeStep decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size);
  StripEndCheck finish(const std::uint8_t* rest, std::size_t rest_size, std::uint64_t left);

  static constexpr unsigned kTableSize = 4096;  // 12-bit codes
  static constexpr unsigned kShort = 8;         // strings kept whole in the table

 private:
  void add_entry(unsigned next, unsigned prev, std::uint8_t last, unsigned prev_len, std::size_t start,
                 std::uint32_t base);
  void expand(unsigned code, unsigned len, std::uint8_t* out) const;
  [[gnu::noinline]] std::uint8_t write_string(unsigned code, unsigned len, std::uint8_t* dst,
                                                          std::size_t pos, bool defining, std::uint8_t first,
                                                          std::uint32_t base);

  bool copy_from_output_;
  std::uint64_t bits_ = 0;  // unused bits, the next one at the top
  unsigned bit_count_ = 0;
  unsigned code_width_ = 9;
  unsigned next_code_ = 258;
  unsigned prev_code_ = 256;  // the clear code: no string precedes
  unsigned prev_len_ = 0;
  std::uint8_t first_byte_ = 0;  // first byte of the previous string
  std::uint64_t produced_ = 0;   // bytes of the strip delivered by earlier calls

  // The tail of a string that did not fit in the output span.
  const std::uint8_t* pending_ = nullptr;
  unsigned pending_len_ = 0;

  // Entries for codes 0..255 (fixed) and 258..4095; a string's length saves
  // walking its chain twice, and strings of up to kShort bytes are also kept
  // whole, so most codes are one copy. Only entries below the next free code
  // are ever read, and each is written in the current strip before that.
  std::uint16_t prefix_[kTableSize] = {};
  std::uint8_t suffix_[kTableSize] = {};
  std::uint16_t length_[kTableSize] = {};
  std::uint8_t short_[kTableSize][kShort] = {};
  // Where a longer string lies whole in the strip's output, as its offset in
  // the strip + 1 (0: nowhere); usable only inside the current call's span.
  std::uint32_t at_[kTableSize] = {};
  std::uint8_t scratch_[kTableSize] = {};
};

// Compression 8 and 32946: a zlib stream (deflate data between a two-byte
// header and an Adler-32 checksum), inflated by libdeflate. The library takes
// a whole stream at once, so the first call decodes the segment's bytes in
// one go, straight into the output when the caller asks for all of them at
// once, else into a buffer that later calls hand out (see
// deflate_decoder.cpp for how each outcome of the library is told).
class DeflateDecoder {
 public:
  // A stream cut short by its byte count cannot be told from a damaged one.
  static constexpr FaultKind kTooFew = FaultKind::DeflateBadData;
  DeflateDecoder();
  ~DeflateDecoder();
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;
  void reset();
  // Before the first call: the bytes the segment's rows take, and whether
  // the file ended before the segment's count.
  void expect(std::uint64_t bytes, bool file_ended) {
    expected_ = bytes;
    file_ended_ = file_ended;
  }
  DecodeStep decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t out_size);
  StripEndCheck finish(const std::uint8_t* rest, std::size_t rest_size, std::uint64_t left) const;

 private:
  // Decodes the stream in[0, in_size) into dst (room for `room` bytes):
  // sets ready_, stop_, consumed_ and too_many_data_.
  void inflate(const std::uint8_t* in, std::size_t in_size, std::uint8_t* dst, std::size_t room);
  // The zlib header and, after the deflate data, the checksum of `data`.
  bool header_ok(const std::uint8_t* in) const;
  void check_trailer(const std::uint8_t* in, std::size_t in_size, std::size_t data_end, const std::uint8_t* data,
                     std::size_t data_size);

  struct libdeflate_decompressor* inflater_ = nullptr;
  std::vector<std::uint8_t> buffer_;  // the decoded segment, when not decoded in place
  std::vector<std::uint8_t> spare_;   // a whole stream that holds more than the rows take
  std::uint64_t expected_ = 0;
  bool file_ended_ = false;
  bool started_ = false;
  std::size_t ready_ = 0;   // decoded bytes that may be handed out
  std::size_t served_ = 0;  // of those, handed out so far
  std::size_t consumed_ = 0;
  StripStop stop_ = StripStop::Filled;  // why the bytes after ready_ are missing
  bool too_many_data_ = false;
};

// Drives a decoder over one strip as its rows ask for bytes: the rule for
// faults in one place, for the reader and for the tests alike. `expected` is
// how many decoded bytes the segment's rows take in all (told to a decoder
// that decodes whole segments).
template <class Decoder>
class StripDecoding {
 public:
  StripDecoding(Decoder& decoder, const RawStrip& raw, std::uint64_t expected = 0) : decoder_(decoder), raw_(raw) {
    decoder_.reset();
    if constexpr (requires { decoder.expect(expected, raw.file_ended); }) decoder_.expect(expected, raw.file_ended);
  }
  // n decoded bytes into dst; false (and fault() set) when the strip cannot
  // give them. Bytes before the fault may have been written.
  bool read(std::uint8_t* dst, std::size_t n) {
    const DecodeStep step = decoder_.decode(raw_.bytes + pos_, raw_.size - pos_, dst, n);
    pos_ += step.consumed;
    if (step.stop == StripStop::Filled) return true;
    fault_ = fault_of(step.stop, Decoder::kTooFew, raw_.file_ended);
    return false;
  }
  FaultKind fault() const { return *fault_; }
  // After the strip's last row.
  StripOutcome finish() {
    return end_of_strip(decoder_.finish(raw_.bytes + pos_, raw_.size - pos_, raw_.count - pos_), raw_);
  }

 private:
  Decoder& decoder_;
  const RawStrip& raw_;
  std::size_t pos_ = 0;
  std::optional<FaultKind> fault_;
};

}  // namespace slice::detail
