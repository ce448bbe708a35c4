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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "slicelib/byte_input.hpp"
#include "slicelib/fault.hpp"
#include "slicelib/read_context.hpp"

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

// Fill-order tables: identity (FillOrder 1) and bit reversal (FillOrder 2).
extern const std::uint8_t kFillIdentity[256];
extern const std::uint8_t kFillReversed[256];

// The raw bytes of the current strip, taken by the rule above. A source
// names its own "too few codes." message; bytes can be taken one at a time,
// in blocks, or straight from the input's buffer (ready / data / consume).
class RawStrip {
 public:
  explicit RawStrip(const FileMessages& messages) : messages_(&messages) {}
  const FileMessages& messages() const { return *messages_; }

  void begin(ByteInput& in, const std::uint8_t* fill, std::uint32_t offset, std::uint32_t count) {
    in_ = &in;
    fill_ = fill;
    in.seek(offset);
    left_ = count;
  }

  std::uint32_t left() const { return left_; }
  const std::uint8_t* fill() const { return fill_; }
  bool identity() const { return fill_ == kFillIdentity; }

  // Bytes that can be taken without a fault, at most max: buffered and
  // within the strip's count. data() points at them, not yet mapped.
  std::size_t ready(std::size_t max) const {
    return std::min<std::size_t>({max, in_->buffered(), static_cast<std::size_t>(left_)});
  }
  std::size_t buffered() const { return in_->buffered(); }
  const std::uint8_t* data() const { return in_->data(); }
  void consume(std::size_t n) {
    in_->advance(n);
    left_ -= static_cast<std::uint32_t>(n);
  }
  // More bytes are needed and none is ready: the count decides first, then
  // the file.
  void refill_or_fail(FaultKind too_few) {
    if (left_ == 0) messages_->fail(too_few);
    if (in_->buffered() == 0 && !in_->refill()) messages_->fail(FaultKind::UnexpectedEndOfFile);
  }

  // One byte, mapped.
  std::uint8_t byte(FaultKind too_few) {
    if (ready(1) == 0) refill_or_fail(too_few);
    const std::uint8_t b = fill_[*in_->data()];
    consume(1);
    return b;
  }
  // n bytes, mapped, into dst: what the count allows is read (large blocks
  // bypass the input's buffer), so a file that ends within the count is met
  // before the count runs out, as byte by byte.
  void copy(std::uint8_t* dst, std::size_t n, FaultKind too_few) {
    const std::size_t want = std::min<std::size_t>(n, left_);
    const std::size_t got = in_->read(dst, want);
    left_ -= static_cast<std::uint32_t>(got);
    if (!identity()) {
      for (std::size_t i = 0; i < got; ++i) dst[i] = fill_[dst[i]];
    }
    if (got < want) messages_->fail(FaultKind::UnexpectedEndOfFile);
    if (want < n) messages_->fail(too_few);
  }

 private:
  const FileMessages* messages_;
  ByteInput* in_ = nullptr;
  const std::uint8_t* fill_ = kFillIdentity;
  std::uint32_t left_ = 0;
};

// Each source reports through the messages of the read it serves, which
// must outlive it.
std::unique_ptr<StripSource> make_uncompressed_source(const FileMessages& messages);
std::unique_ptr<StripSource> make_lzw_source(const FileMessages& messages);
std::unique_ptr<StripSource> make_packbits_source(const FileMessages& messages);

}  // namespace slice::detail
