// Placeholder until the LZW and PackBits decoders land: both refuse.
#include "slicelib/diagnostics.hpp"
#include "slicelib/strip_source.hpp"

namespace slice::detail {
namespace {
class Refusing final : public StripSource {
 public:
  void begin_strip(ByteInput&, const std::uint8_t*, std::uint32_t, std::uint32_t) override {
    fail_file("unknown image compression method.");
  }
  void read(std::uint8_t*, std::size_t) override {}
  void end_strip() override {}
};
}  // namespace
std::unique_ptr<StripSource> make_lzw_source() { return std::make_unique<Refusing>(); }
std::unique_ptr<StripSource> make_packbits_source() { return std::make_unique<Refusing>(); }
}  // namespace slice::detail
