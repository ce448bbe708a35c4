// The two fill-order tables. FillOrder 2 stores the bits of every strip byte
// in reverse; the tables are applied to raw strip bytes only, never to the
// header or IFD.
#include <array>
#include <cstdint>

#include "tiff/strip_decoders.hpp"

namespace slice::detail {
namespace {

constexpr std::uint8_t reverse_bits(unsigned v) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((v >> i) & 1u) << (7 - i);
  return static_cast<std::uint8_t>(r);
}

}  // namespace

#define SLICE_ROW16(f, b) f(b + 0), f(b + 1), f(b + 2), f(b + 3), f(b + 4), f(b + 5), f(b + 6), f(b + 7), \
    f(b + 8), f(b + 9), f(b + 10), f(b + 11), f(b + 12), f(b + 13), f(b + 14), f(b + 15)
#define SLICE_TABLE(f) SLICE_ROW16(f, 0), SLICE_ROW16(f, 16), SLICE_ROW16(f, 32), SLICE_ROW16(f, 48), \
    SLICE_ROW16(f, 64), SLICE_ROW16(f, 80), SLICE_ROW16(f, 96), SLICE_ROW16(f, 112), SLICE_ROW16(f, 128), \
    SLICE_ROW16(f, 144), SLICE_ROW16(f, 160), SLICE_ROW16(f, 176), SLICE_ROW16(f, 192), SLICE_ROW16(f, 208), \
    SLICE_ROW16(f, 224), SLICE_ROW16(f, 240)
#define SLICE_SAME(i) static_cast<std::uint8_t>(i)

const std::uint8_t kFillIdentity[256] = {SLICE_TABLE(SLICE_SAME)};
const std::uint8_t kFillReversed[256] = {SLICE_TABLE(reverse_bits)};

#undef SLICE_SAME
#undef SLICE_TABLE
#undef SLICE_ROW16

}  // namespace slice::detail
