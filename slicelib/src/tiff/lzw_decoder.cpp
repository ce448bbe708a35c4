// Compression 5: TIFF LZW. Codes are stored most significant bit first; the
// width grows one code early (to 10 bits once the next free code is 511, 11 at
// 1023, 12 at 2047); 256 clears the table and 257 ends the strip. Every strip
// starts in the state that follows a clear code.
//
// What it delivers and where it stops is exactly what a byte-at-a-time
// decoder that takes one raw byte whenever a code lacks bits would give. Raw
// bytes are taken into a 64-bit buffer ahead of need, but the decoder stops
// for input only when a code really lacks bits, and the end-of-strip check
// counts the bytes taken ahead as not yet read. Each code's string is written
// once, straight into the output: strings of up to 8 bytes are kept whole in
// the table and copied in one go. A longer string has been written before in
// the strip's output: a new entry is the previous code's string, which lies
// just before the current one, plus that one's first byte. As long as that
// copy is inside the span of the current call (earlier spans may have been
// changed by the caller since), the string is copied from there; otherwise
// its chain is walked back to front. Long runs of one value, such as the
// zero background of a scan, are then expanded at the speed of memcpy.
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "tiff/strip_decoders.hpp"

namespace slice::detail {
namespace {

constexpr unsigned kClearCode = 256;
constexpr unsigned kEndCode = 257;
constexpr unsigned kFirstFreeCode = 258;
constexpr unsigned kIndexMask = LzwDecoder::kTableSize - 1;
// Code k (258 or more) stands for at most k - 256 bytes.
constexpr unsigned kMaxStringBytes = LzwDecoder::kTableSize - 1 - 256;

// Eight bytes as one number, the first byte on top.
inline std::uint64_t load_high_first(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

LzwDecoder::LzwDecoder(bool copy_from_output) : copy_from_output_(copy_from_output) {
  // Single-byte codes are the strings of length 1; unused entries stay at
  // length 1 so that no slip can make a string of length 0.
  std::fill(std::begin(length_), std::end(length_), std::uint16_t{1});
  for (unsigned c = 0; c < 256; ++c) short_[c][0] = static_cast<std::uint8_t>(c);
}

void LzwDecoder::reset() {
  bits_ = 0;
  bit_count_ = 0;
  pending_ = nullptr;
  pending_len_ = 0;
  code_width_ = 9;
  next_code_ = kFirstFreeCode;
  prev_code_ = kClearCode;
  prev_len_ = 0;
  produced_ = 0;
}

DecodeStep LzwDecoder::decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* dst, std::size_t n) {
  std::size_t pos = 0;
  if (pending_len_ != 0) {
    const std::size_t take = std::min<std::size_t>(pending_len_, n);
    std::memcpy(dst, pending_, take);
    pending_ += take;
    pending_len_ -= static_cast<unsigned>(take);
    pos = take;
  }

  // Decoder fields in locals so the loop keeps them in registers (stores to
  // dst may alias any member, locals they cannot).
  const std::uint8_t* p = in;
  const std::uint8_t* const end = in + in_size;
  unsigned width = code_width_;
  unsigned next = next_code_;
  unsigned prev = prev_code_;
  unsigned prev_len = prev_len_;
  std::uint8_t first = first_byte_;
  std::uint64_t bits = bits_;
  unsigned bit_count = bit_count_;
  // Offsets in the strip are kept in 32 bits: a strip beyond that (no real
  // one is) walks its chains. at_ holds offset + 1; base is this span's
  // offset + 1, so an entry is usable when at_ >= base.
  // 0 when copies are not kept.
  const std::uint32_t base =
      copy_from_output_ && produced_ + n < UINT32_MAX ? static_cast<std::uint32_t>(produced_ + 1) : 0;
  auto save = [&] {
    bits_ = bits;
    bit_count_ = bit_count;
    code_width_ = width;
    next_code_ = next;
    prev_code_ = prev;
    prev_len_ = prev_len;
    first_byte_ = first;
    produced_ += pos;
  };
  auto stop = [&](StripStop why) {
    save();
    return DecodeStep{static_cast<std::size_t>(p - in), pos, why};
  };

  while (pos < n) {
    if (bit_count < width) {
      if (end - p >= 8) [[likely]] {
        // Eight bytes read at once; only the whole ones that fit are kept
        // (and consumed), the rest is masked off and read again later.
        const unsigned whole = (63 - bit_count) >> 3;
        const std::uint64_t v = load_high_first(p) & (~std::uint64_t{0} << (64 - 8 * whole));
        bits |= v >> bit_count;
        bit_count += 8 * whole;
        p += whole;
      } else {
        while (bit_count <= 56 && p != end) {
          bits |= static_cast<std::uint64_t>(*p++) << (56 - bit_count);
          bit_count += 8;
        }
        if (bit_count < width) return stop(StripStop::NeedInput);
      }
    }
    const unsigned code = static_cast<unsigned>(bits >> (64 - width));
    bits <<= width;
    bit_count -= width;

    if (code == kEndCode) return stop(StripStop::LzwEndCode);
    if (code == kClearCode) {
      width = 9;
      prev = kClearCode;
      continue;
    }
    if (prev == kClearCode) {
      if (code > 255) return stop(StripStop::LzwBadCodeAfterClear);
      dst[pos++] = static_cast<std::uint8_t>(code);
      first = static_cast<std::uint8_t>(code);
      next = kFirstFreeCode;
      prev = code;
      prev_len = 1;
      continue;
    }
    if (next == kTableSize) return stop(StripStop::LzwMissingClearCode);
    if (code > next) return stop(StripStop::LzwBadCode);

    // The new entry is the previous string plus the first byte of this one;
    // for the code being defined (code == next) that byte is the previous
    // string's own first byte, so the entry can go in first and the code
    // then expands like any other; otherwise it goes in once that byte is
    // written. Either way it is told where this string starts (the previous
    // one ends there).
    if (code == next) add_entry(next, prev, first, prev_len, pos, base);
    const unsigned len = length_[code & kIndexMask];
    const std::size_t room = n - pos;
    if (len <= kShort && room >= kShort) [[likely]] {
      // Eight bytes stored, len of them the string's; the rest lies inside
      // the output and is written over by the codes that follow.
      std::memcpy(dst + pos, short_[code & kIndexMask], kShort);
      first = dst[pos];
      if (code != next) add_entry(next, prev, first, prev_len, pos, base);
      pos += len;
    } else if (len <= room) {
      first = write_string(code, len, dst, pos, code == next, first, base);
      if (code != next) add_entry(next, prev, first, prev_len, pos, base);
      pos += len;
    } else {
      // The tail waits in scratch_ for the next call.
      expand(code, len, scratch_);
      first = scratch_[0];
      std::memcpy(dst + pos, scratch_, room);
      pending_ = scratch_ + room;
      pending_len_ = len - static_cast<unsigned>(room);
      if (code != next) add_entry(next, prev, first, prev_len, pos, base);
      pos = n;
    }
    ++next;
    // One code early: the width grows as the next free code reaches the
    // largest code of the current width.
    if (next == (1u << width) - 1 && width < 12) ++width;
    prev = code;
    prev_len = len;
  }
  return stop(StripStop::Filled);
}

// A string that is long or near the end of the span, out of the loop so that
// the loop's common case keeps its state in registers. A long string comes
// from its copy earlier in this span when there is one; the offsets are
// checked so that no slip can read outside what this call wrote.
std::uint8_t LzwDecoder::write_string(unsigned code, unsigned len, std::uint8_t* dst, std::size_t pos, bool defining,
                                      std::uint8_t first, std::uint32_t base) {
  const unsigned index = code & kIndexMask;
  const bool copied = len > kShort && base != 0 && at_[index] >= base && [&] {
    const std::size_t from = at_[index] - base;
    if (!defining && from + len <= pos) {
      std::memcpy(dst + pos, dst + from, len);
      return true;
    }
    if (defining && from + len == pos + 1) {
      // The previous string, which ends at pos, then its first byte.
      std::memcpy(dst + pos, dst + from, len - 1);
      dst[pos + len - 1] = first;
      return true;
    }
    return false;
  }();
  if (!copied) expand(code, len, dst + pos);
  // The latest copy is the nearest in the cache.
  if (len > kShort) at_[index] = base != 0 ? base + static_cast<std::uint32_t>(pos) : 0;
  return dst[pos];
}

StripEndCheck LzwDecoder::finish(const std::uint8_t* rest, std::size_t rest_size, std::uint64_t left) {
  if (pending_len_ != 0) return {false, WarningKind::LzwTooManyData};
  // Look at the place of the next code. Bytes taken ahead into bits_ count as
  // not yet read: with them the count of bits past that place can reach 8 or
  // more, and then raw bytes remain.
  const unsigned width = code_width_;
  std::uint64_t bits = bits_;
  unsigned bit_count = bit_count_;
  int past = static_cast<int>(bit_count) - static_cast<int>(width);
  std::size_t i = 0;
  while (past < 0 && left > 0) {
    if (i == rest_size) return {true, std::nullopt};  // within the count, past the file's end
    bits |= static_cast<std::uint64_t>(rest[i++]) << (56 - bit_count);
    bit_count += 8;
    --left;
    past += 8;
  }
  if (past >= 8 || (past >= 0 && left > 0)) return {false, WarningKind::LzwTooManyCode};
  // The strip is used up. An end code written before the width grew is one
  // bit narrower than the place.
  const bool end_at_width = past >= 0 && (bits >> (64 - width)) == kEndCode;
  const bool end_one_narrower = past >= -1 && (bits >> (64 - (width - 1))) == kEndCode;
  if (!end_at_width && !end_one_narrower) return {false, WarningKind::LzwMissingEndOfCode};
  return {};
}

// The entry's copy (the previous string, which ends where the current one
// starts at `start`, and `last`) is worked out only for a long entry, the
// only kind whose copy is ever read, so the short entries of a noisy strip
// pay nothing for it; base is the span's offset in the strip + 1, or 0 when
// copies are not kept.
void LzwDecoder::add_entry(unsigned next, unsigned prev, std::uint8_t last, unsigned prev_len, std::size_t start,
                           std::uint32_t base) {
  const unsigned index = next & kIndexMask;
  // Never more than kMaxStringBytes in a valid table; the clamp keeps every
  // string inside scratch_ even after a logic slip.
  const unsigned len = std::min(prev_len + 1, kMaxStringBytes);
  prefix_[index] = static_cast<std::uint16_t>(prev);
  suffix_[index] = last;
  length_[index] = static_cast<std::uint16_t>(len);
  if (len <= kShort) [[likely]] {
    std::memcpy(short_[index], short_[prev & kIndexMask], kShort);
    short_[index][len - 1] = last;
  } else {
    // The whole of the previous string lies in this span.
    at_[index] = base != 0 && start >= prev_len ? base + static_cast<std::uint32_t>(start - prev_len) : 0;
  }
}

// Writes the len bytes of a code back to front: links are followed down to
// the one whose string is kShort bytes long, which is copied whole. The chain
// of a code is exactly len - 1 links long, so that link is reached after
// len - kShort steps; the loop is counted so that no slip can write outside
// out[0, len).
void LzwDecoder::expand(unsigned code, unsigned len, std::uint8_t* out) const {
  unsigned link = code;
  unsigned i = len;
  for (; i > kShort; --i) {
    out[i - 1] = suffix_[link & kIndexMask];
    link = prefix_[link & kIndexMask];
  }
  std::memcpy(out, short_[link & kIndexMask], i);
}

}  // namespace slice::detail
