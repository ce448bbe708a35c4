// Compression 32773: PackBits. Runs go to the output with memcpy and memset,
// clipped to what the output still takes; a run that outlives the output is
// kept for the next call. A run never spans two strips (reset drops it).
#include <algorithm>
#include <cstring>

#include "tiff/strip_decoders.hpp"

namespace slice::detail {

DecodeStep PackBitsDecoder::decode(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                                   std::size_t out_size) {
  const std::uint8_t* p = in;
  const std::uint8_t* const end = in + in_size;
  std::size_t pos = 0;
  auto step = [&](StripStop why) { return DecodeStep{static_cast<std::size_t>(p - in), pos, why}; };
  while (pos < out_size) {
    if (literal_left_ != 0) {
      const std::size_t want = std::min<std::size_t>(literal_left_, out_size - pos);
      const std::size_t take = std::min<std::size_t>(want, static_cast<std::size_t>(end - p));
      std::memcpy(out + pos, p, take);
      p += take;
      pos += take;
      literal_left_ -= static_cast<unsigned>(take);
      if (take < want) return step(StripStop::NeedInput);
    } else if (repeat_left_ != 0) {
      const std::size_t take = std::min<std::size_t>(repeat_left_, out_size - pos);
      std::memset(out + pos, repeat_byte_, take);
      repeat_left_ -= static_cast<unsigned>(take);
      pos += take;
    } else {
      unsigned header;
      do {
        if (p == end) return step(StripStop::NeedInput);
        header = *p++;
      } while (header == 128);  // a header that does nothing
      if (header < 128) {
        literal_left_ = header + 1;
      } else {
        if (p == end) return step(StripStop::NeedInput);
        repeat_byte_ = *p++;
        repeat_left_ = 257 - header;
      }
    }
  }
  return step(StripStop::Filled);
}

}  // namespace slice::detail
