// The seam between the TIFF reader and the decoders of strip data.
//
// A strip source turns the raw bytes of one strip into the decoded bytes that
// the reader's rows take. The reader calls begin_strip before the first row of
// a strip, read once per row with exactly that row's byte count, and
// end_strip after the strip's last row. Dispatch is once per row; inside, a
// source loops over contiguous memory.
//
// Raw-byte rule shared by every source: a raw byte needed when the strip's
// count is used up is fatal with the source's own "too few codes." message;
// a raw byte past the end of the file is fatal with "unexpected end of
// file."; every raw byte goes through the fill-order table before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "slicelib/byte_input.hpp"

namespace slice::detail {

class StripSource {
 public:
  virtual ~StripSource() = default;
  // Seek `in` to offset (from the start of the file), take byte_count as the
  // strip's raw byte count, reset the decoder state.
  virtual void begin_strip(ByteInput& in, const std::uint8_t* fill_table, std::uint32_t offset,
                           std::uint32_t byte_count) = 0;
  // Exactly n decoded bytes into dst, or a Fault.
  virtual void read(std::uint8_t* dst, std::size_t n) = 0;
  // Checks that the strip was used up exactly; warns only.
  virtual void end_strip() = 0;
};

std::unique_ptr<StripSource> make_uncompressed_source();
std::unique_ptr<StripSource> make_lzw_source();
std::unique_ptr<StripSource> make_packbits_source();

// Fill-order tables: identity (FillOrder 1) and bit reversal (FillOrder 2).
extern const std::uint8_t kFillIdentity[256];
extern const std::uint8_t kFillReversed[256];

}  // namespace slice::detail
