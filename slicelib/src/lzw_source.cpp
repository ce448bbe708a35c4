// Compression 5: TIFF LZW. Codes are stored most significant bit first; the
// width grows one code early (to 10 bits once the next free code is 511, 11 at
// 1023, 12 at 2047); 256 clears the table and 257 ends the strip. Every strip
// starts in the state that follows a clear code.
//
// The decoder is written for rows handed out in bulk, but what it delivers and
// which message it gives, in which order, is exactly what a byte-at-a-time
// decoder that pulls one raw byte whenever a code lacks bits would give. Raw
// bytes are pulled into a 64-bit buffer ahead of need, without faulting: a
// fault is raised only when a code really lacks bits, and the end-of-strip
// check counts the bytes pulled ahead as not yet read. Each code's string is
// written once, straight into the row: strings of up to 8 bytes are kept whole
// in the table and copied in one go, longer ones are walked back to front.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "slicelib/strip_source.hpp"

namespace slice::detail {
namespace {

constexpr unsigned kClearCode = 256;
constexpr unsigned kEndCode = 257;
constexpr unsigned kFirstFreeCode = 258;
constexpr unsigned kTableSize = 4096;  // 12-bit codes
constexpr unsigned kIndexMask = kTableSize - 1;
// Code k (258 or more) stands for at most k - 256 bytes.
constexpr unsigned kMaxStringBytes = kTableSize - 1 - 256;
// Strings up to this length are kept whole in the table.
constexpr unsigned kShort = 8;

class LzwSource final : public StripSource {
 public:
  explicit LzwSource(const FileMessages& messages) : raw_(messages) {
    // Single-byte codes are the strings of length 1; unused entries stay at
    // length 1 so that no slip can make a string of length 0.
    std::fill(std::begin(length_), std::end(length_), std::uint16_t{1});
    for (unsigned c = 0; c < 256; ++c) short_[c][0] = static_cast<std::uint8_t>(c);
  }

  void begin_strip(ByteInput& in, const std::uint8_t* fill_table, std::uint32_t offset,
                   std::uint32_t byte_count) override {
    raw_.begin(in, fill_table, offset, byte_count);
    bits_ = 0;
    bit_count_ = 0;
    pending_ = nullptr;
    pending_len_ = 0;
    reset_after_clear();
  }

  void read(std::uint8_t* dst, std::size_t n) override {
    std::size_t pos = 0;
    if (pending_len_ != 0) {
      const std::size_t take = std::min<std::size_t>(pending_len_, n);
      std::memcpy(dst, pending_, take);
      pending_ += take;
      pending_len_ -= static_cast<unsigned>(take);
      pos = take;
    }

    // Decoder fields in locals so the loop keeps them in registers (stores
    // to dst may alias any member, locals they cannot).
    unsigned width = code_width_;
    unsigned next = next_code_;
    unsigned prev = prev_code_;
    unsigned prev_len = prev_len_;
    std::uint8_t first = first_byte_;
    std::uint64_t bits = bits_;
    unsigned bit_count = bit_count_;

    while (pos < n) {
      if (bit_count < width) {
        const std::size_t whole = (63 - bit_count) >> 3;  // bytes that fit
        if (raw_.identity() && raw_.buffered() >= 8 && raw_.left() >= whole) [[likely]] {
          // Eight bytes read at once; only the whole ones that fit are kept
          // (and counted), the rest is masked off and read again later.
          const std::uint8_t* p = raw_.data();
          std::uint64_t v = std::uint64_t{p[0]} << 56 | std::uint64_t{p[1]} << 48 | std::uint64_t{p[2]} << 40 |
                            std::uint64_t{p[3]} << 32 | std::uint64_t{p[4]} << 24 | std::uint64_t{p[5]} << 16 |
                            std::uint64_t{p[6]} << 8 | std::uint64_t{p[7]};
          v &= ~std::uint64_t{0} << (64 - 8 * whole);
          bits |= v >> bit_count;
          bit_count += static_cast<unsigned>(8 * whole);
          raw_.consume(whole);
        } else {
          bits_ = bits;
          bit_count_ = bit_count;
          pull_bits(width);
          bits = bits_;
          bit_count = bit_count_;
        }
      }
      const unsigned code = static_cast<unsigned>(bits >> (64 - width));
      bits <<= width;
      bit_count -= width;

      if (code == kEndCode) raw_.messages().fail(FaultKind::LzwUnexpectedEndOfCode);
      if (code == kClearCode) {
        width = 9;
        prev = kClearCode;
        continue;
      }
      if (prev == kClearCode) {
        if (code > 255) raw_.messages().fail(FaultKind::LzwBadCodeAfterClear);
        dst[pos++] = static_cast<std::uint8_t>(code);
        first = static_cast<std::uint8_t>(code);
        next = kFirstFreeCode;
        prev = code;
        prev_len = 1;
        continue;
      }
      if (next == kTableSize) raw_.messages().fail(FaultKind::LzwMissingClearCode);
      if (code > next) raw_.messages().fail(FaultKind::LzwBadCode);

      // The new entry is the previous string plus the first byte of this
      // one; for the code being defined (code == next) that byte is the
      // previous string's own first byte, so the entry can go in first and
      // the code then expands like any other.
      if (code == next) add_entry(next, prev, first, prev_len);
      const unsigned len = length_[code & kIndexMask];
      const std::size_t room = n - pos;
      if (len <= kShort && room >= kShort) [[likely]] {
        // Eight bytes stored, len of them the string's; the rest lies inside
        // the row and is written over by the codes that follow.
        std::memcpy(dst + pos, short_[code & kIndexMask], kShort);
        first = dst[pos];
        pos += len;
      } else if (len <= room) {
        expand(code, len, dst + pos);
        first = dst[pos];
        pos += len;
      } else {
        // The tail waits in scratch_ for the next row.
        expand(code, len, scratch_);
        first = scratch_[0];
        std::memcpy(dst + pos, scratch_, room);
        pending_ = scratch_ + room;
        pending_len_ = len - static_cast<unsigned>(room);
        pos = n;
      }
      if (code != next) add_entry(next, prev, first, prev_len);
      ++next;
      // One code early: the width grows as the next free code reaches the
      // largest code of the current width.
      if (next == (1u << width) - 1 && width < 12) ++width;
      prev = code;
      prev_len = len;
    }

    bits_ = bits;
    bit_count_ = bit_count;
    code_width_ = width;
    next_code_ = next;
    prev_code_ = prev;
    prev_len_ = prev_len;
    first_byte_ = first;
  }

  void end_strip() override {
    if (pending_len_ != 0) {
      raw_.messages().warn(WarningKind::LzwTooManyData);
      return;
    }
    // Look at the place of the next code. Bytes pulled ahead into bits_ count
    // as not yet read: with them the count of bits past that place can reach
    // 8 or more, and then raw bytes remain.
    const unsigned width = code_width_;
    int past = static_cast<int>(bit_count_) - static_cast<int>(width);
    while (past < 0 && raw_.left() > 0) {
      pull_byte();
      past += 8;
    }
    if (past >= 8 || (past >= 0 && raw_.left() > 0)) {
      raw_.messages().warn(WarningKind::LzwTooManyCode);
      return;
    }
    // The strip is used up. An end code written before the width grew is
    // one bit narrower than the place.
    const bool end_at_width = past >= 0 && (bits_ >> (64 - width)) == kEndCode;
    const bool end_one_narrower = past >= -1 && (bits_ >> (64 - (width - 1))) == kEndCode;
    if (!end_at_width && !end_one_narrower) raw_.messages().warn(WarningKind::LzwMissingEndOfCode);
  }

 private:
  void reset_after_clear() {
    code_width_ = 9;
    next_code_ = kFirstFreeCode;
    prev_code_ = kClearCode;
    prev_len_ = 0;
  }

  void add_entry(unsigned next, unsigned prev, std::uint8_t last, unsigned prev_len) {
    const unsigned at = next & kIndexMask;
    // Never more than kMaxStringBytes in a valid table; the clamp keeps
    // every string inside scratch_ even after a logic slip.
    const unsigned len = std::min(prev_len + 1, kMaxStringBytes);
    prefix_[at] = static_cast<std::uint16_t>(prev);
    suffix_[at] = last;
    length_[at] = static_cast<std::uint16_t>(len);
    if (len <= kShort) {
      std::memcpy(short_[at], short_[prev & kIndexMask], kShort);
      short_[at][len - 1] = last;
    }
  }

  // Writes the len bytes of a code back to front: links are followed down to
  // the one whose string is kShort bytes long, which is copied whole. The
  // chain of a code is exactly len - 1 links long, so that link is reached
  // after len - kShort steps; the loop is counted so that no slip can write
  // outside out[0, len).
  void expand(unsigned code, unsigned len, std::uint8_t* out) const {
    unsigned link = code;
    unsigned i = len;
    for (; i > kShort; --i) {
      out[i - 1] = suffix_[link & kIndexMask];
      link = prefix_[link & kIndexMask];
    }
    std::memcpy(out, short_[link & kIndexMask], i);
  }

  // Makes at least `need` bits available. Takes every raw byte that is
  // already buffered and belongs to the strip, up to what the bit buffer
  // holds; faults only when a byte is needed and the strip (first) or the
  // file (second) has none.
  void pull_bits(unsigned need) {
    const std::uint8_t* fill = raw_.fill();
    for (;;) {
      const std::size_t take = raw_.ready((64 - bit_count_) / 8);
      const std::uint8_t* p = raw_.data();
      for (std::size_t i = 0; i < take; ++i) {
        bits_ |= static_cast<std::uint64_t>(fill[p[i]]) << (56 - bit_count_);
        bit_count_ += 8;
      }
      raw_.consume(take);
      if (bit_count_ >= need) return;
      raw_.refill_or_fail(FaultKind::LzwTooFewCodes);
    }
  }

  // One raw byte for the end-of-strip check, which is only made while the
  // strip has bytes left, so only the end of the file can fault.
  void pull_byte() {
    bits_ |= static_cast<std::uint64_t>(raw_.byte(FaultKind::LzwTooFewCodes)) << (56 - bit_count_);
    bit_count_ += 8;
  }

  RawStrip raw_;                  // raw bytes of the strip not yet pulled
  std::uint64_t bits_ = 0;        // unused bits, the next one at the top
  unsigned bit_count_ = 0;

  unsigned code_width_ = 9;
  unsigned next_code_ = kFirstFreeCode;
  unsigned prev_code_ = kClearCode;  // kClearCode: no string precedes
  unsigned prev_len_ = 0;
  std::uint8_t first_byte_ = 0;  // first byte of the previous string

  // The tail of a string that did not fit in the row.
  const std::uint8_t* pending_ = nullptr;
  unsigned pending_len_ = 0;

  // Entries for codes 0..255 (fixed) and 258..4095; a string's length
  // saves walking its chain twice, and strings of up to kShort bytes are
  // also kept whole, so most codes are one copy. Only entries below the next
  // free code are ever read, and each is written in the current strip before
  // that.
  std::uint16_t prefix_[kTableSize] = {};
  std::uint8_t suffix_[kTableSize] = {};
  std::uint16_t length_[kTableSize] = {};
  std::uint8_t short_[kTableSize][kShort] = {};
  std::uint8_t scratch_[kTableSize] = {};
};

}  // namespace

std::unique_ptr<StripSource> make_lzw_source(const FileMessages& messages) {
  return std::make_unique<LzwSource>(messages);
}

}  // namespace slice::detail
