// Compression 1: strip bytes are the row bytes. Rows are copied in blocks;
// the strip's count and the end of the file are checked per row with the
// same outcome as a byte-at-a-time read (end of file before "too few codes."
// when both apply, because each byte is counted before it is read).
#include <algorithm>

#include "slicelib/diagnostics.hpp"
#include "slicelib/strip_source.hpp"

namespace slice::detail {
namespace {

class UncompressedSource final : public StripSource {
 public:
  void begin_strip(ByteInput& in, const std::uint8_t* fill_table, std::uint32_t offset,
                   std::uint32_t byte_count) override {
    in_ = &in;
    fill_ = fill_table;
    in.seek(offset);
    left_ = byte_count;
  }

  void read(std::uint8_t* dst, std::size_t n) override {
    const std::size_t take = std::min<std::size_t>(n, left_);
    const std::size_t got = in_->read(dst, take);
    if (got < take) fail_file("unexpected end of file.");
    left_ -= static_cast<std::uint32_t>(take);
    if (fill_ != kFillIdentity) {
      for (std::size_t i = 0; i < take; ++i) dst[i] = fill_[dst[i]];
    }
    if (take < n) fail_file("too few codes.");
  }

  void end_strip() override {
    if (left_ != 0) warn_file("too many codes");
  }

 private:
  ByteInput* in_ = nullptr;
  const std::uint8_t* fill_ = kFillIdentity;
  std::uint32_t left_ = 0;
};

}  // namespace

std::unique_ptr<StripSource> make_uncompressed_source() { return std::make_unique<UncompressedSource>(); }

}  // namespace slice::detail
