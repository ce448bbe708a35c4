// Compression 32773: PackBits. A header h below 128 is followed by h + 1
// literal bytes, a header above 128 by one byte to repeat 257 - h times, and
// 128 does nothing. A run never spans two strips.
//
// Runs go to the row with memcpy and memset, clipped to what the row still
// takes; a run that outlives the row is kept for the next one. Literal bytes
// are copied as far as both the strip's count and the buffered input reach,
// then the same checks as for a single byte decide (RawStrip).
#include <algorithm>
#include <cstring>

#include "slicelib/strip_source.hpp"

namespace slice::detail {
namespace {

class PackBitsSource final : public StripSource {
 public:
  explicit PackBitsSource(const FileMessages& messages) : raw_(messages) {}

  void begin_strip(ByteInput& in, const std::uint8_t* fill_table, std::uint32_t offset,
                   std::uint32_t byte_count) override {
    raw_.begin(in, fill_table, offset, byte_count);
    literal_left_ = 0;
    repeat_left_ = 0;
  }

  void read(std::uint8_t* dst, std::size_t n) override {
    std::size_t pos = 0;
    while (pos < n) {
      if (literal_left_ != 0) {
        const std::size_t take = std::min<std::size_t>(literal_left_, n - pos);
        raw_.copy(dst + pos, take, kTooFew);
        literal_left_ -= static_cast<unsigned>(take);
        pos += take;
      } else if (repeat_left_ != 0) {
        const std::size_t take = std::min<std::size_t>(repeat_left_, n - pos);
        std::memset(dst + pos, repeat_byte_, take);
        repeat_left_ -= static_cast<unsigned>(take);
        pos += take;
      } else {
        unsigned header = raw_.byte(kTooFew);
        while (header == 128) header = raw_.byte(kTooFew);
        if (header < 128) {
          literal_left_ = header + 1;
        } else {
          repeat_byte_ = raw_.byte(kTooFew);
          repeat_left_ = 257 - header;
        }
      }
    }
  }

  void end_strip() override {
    if (literal_left_ != 0 || repeat_left_ != 0) {
      raw_.messages().warn(WarningKind::MpbTooManyData);
    } else if (raw_.left() != 0) {
      raw_.messages().warn(WarningKind::MpbTooManyCode);
    }
  }

 private:
  static constexpr FaultKind kTooFew = FaultKind::MpbTooFewCodes;

  RawStrip raw_;
  unsigned literal_left_ = 0;  // literal bytes of the current run still to copy
  unsigned repeat_left_ = 0;   // copies of repeat_byte_ still to deliver
  std::uint8_t repeat_byte_ = 0;
};

}  // namespace

std::unique_ptr<StripSource> make_packbits_source(const FileMessages& messages) {
  return std::make_unique<PackBitsSource>(messages);
}

}  // namespace slice::detail
