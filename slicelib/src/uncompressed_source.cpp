// Compression 1: strip bytes are the row bytes. Rows are copied in blocks;
// the strip's count and the end of the file are checked per row with the
// same outcome as a byte-at-a-time read (end of file before "too few codes."
// when both apply, because each byte is counted before it is read).
#include <algorithm>

#include "slicelib/strip_source.hpp"

namespace slice::detail {
namespace {

class UncompressedSource final : public StripSource {
 public:
  explicit UncompressedSource(const FileMessages& messages) : raw_(messages) {}

  void begin_strip(ByteInput& in, const std::uint8_t* fill_table, std::uint32_t offset,
                   std::uint32_t byte_count) override {
    raw_.begin(in, fill_table, offset, byte_count);
  }

  void read(std::uint8_t* dst, std::size_t n) override { raw_.copy(dst, n, FaultKind::TooFewCodes); }

  void end_strip() override {
    if (raw_.left() != 0) raw_.messages().warn(WarningKind::TooManyCodes);
  }

 private:
  RawStrip raw_;
};

}  // namespace

std::unique_ptr<StripSource> make_uncompressed_source(const FileMessages& messages) {
  return std::make_unique<UncompressedSource>(messages);
}

}  // namespace slice::detail
