// The densest encodings of the strip and tile compressions.
//
// None: one decoded byte per raw byte.
//
// PackBits: a replicate run is a header and one byte, and gives at most 128
// copies (header 129); a literal run gives at most one byte per raw byte,
// and header 128 gives nothing. So 2 raw bytes give at most 128 decoded
// bytes: at most 64 per raw byte. A run never spans two strips.
//
// LZW (codes 9 to 12 bits, the table emptied by a clear code and at the start
// of every strip): after a clear, code j stands for at most j bytes (the
// first is a single byte, and every table entry is the previous string plus
// one byte). The table holds 3838 entries, so a cycle between clears has at
// most 3839 codes, and then gives at most 1 + 2 + ... + 3839 = 7370880
// bytes. Codes 1-254 of a cycle are 9 bits wide, 255-766 10 bits, 767-1790
// 11 bits and 1791-3839 12 bits: 43258 bits for a full cycle, not counting
// its clear code. Code j gives at most j bytes for its 9 to 12 bits, more
// per bit the later it comes, so no cycle gives more per bit than a full
// one: 7370880 / 43258 bytes per bit, about 1363 bytes per raw byte.
//
// Deflate (8 and 32946): the densest code is a match of 258 bytes at distance
// 1 in two bits: a one-bit code for length 258, which takes no extra bits,
// and a one-bit code for distance 1. A raw byte gives at most 1032 bytes (the
// stream's header, block headers and checksum only lower that).
#include "tiff/strip_bounds.hpp"

#include "slicelib/base/checked_size.hpp"

namespace slice::detail {
namespace {

constexpr std::uint64_t kLzwCycleBytes = 3839ull * 3840 / 2;
constexpr std::uint64_t kLzwCycleBits = 254 * 9 + 512 * 10 + 1024 * 11 + 2049 * 12;
static_assert(kLzwCycleBytes == 7370880 && kLzwCycleBits == 43258);

}  // namespace

std::optional<std::uint64_t> most_decoded_bytes(std::uint16_t compression, std::uint64_t raw) {
  // A count may take 64 bits: products saturate rather than wrap.
  switch (compression) {
    case 1: return raw;
    case 32773: return saturating_mul(raw / 2, 128);
    case 5: {
      // raw * 8 * cycle bytes / cycle bits, rounded up, in two parts that
      // cannot overflow but for the whole cycles, which saturate.
      const std::uint64_t cycles = raw / kLzwCycleBits, rest = raw % kLzwCycleBits;
      return saturating_add(saturating_mul(cycles, 8 * kLzwCycleBytes),
                            (rest * 8 * kLzwCycleBytes + kLzwCycleBits - 1) / kLzwCycleBits);
    }
    case 8:
    case 32946: return saturating_mul(raw, 1032);
    default: return std::nullopt;
  }
}

}  // namespace slice::detail
