// camsplit's reading of an HIS sequence on arbitrary bytes in memory: the
// first header, then every frame from the same input, as the converter reads
// a file or a pipe, widened and written as an IMG file to /dev/null. Every
// fault must be one of its operation's documented results with a text of the
// message catalogue that ends its line, and every sample of a converted frame must be written and
// within the frame's depth.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <vector>

#include "camsplit/his_format.hpp"
#include "slicelib/base/messages.hpp"
#include "slicelib/io/byte_input.hpp"

namespace cs = slice::camsplit;

namespace {

// Frames beyond this many pixels are skipped: the buffers would only cost
// the fuzzer time, and their sizing is the same code at any size.
constexpr std::size_t kPixelLimit = 1u << 18;
constexpr std::uint64_t kFrameLimit = 64;

// Whether the operation succeeded; aborts on a fault it may not give.
bool succeeded(const cs::HisResult& r, std::initializer_list<int> allowed) {
  if (!r) return true;
  if (std::find(allowed.begin(), allowed.end(), r->code) == allowed.end()) std::abort();
  if (r->text.empty() || r->text.back() != '\n' || !slice::is_catalogued(r->text)) std::abort();
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  slice::ByteInput in(std::span<const std::uint8_t>(data, size));
  cs::HisHeader his;
  if (!succeeded(cs::read_his_header(in, his), {cs::kHeaderShort, cs::kHeaderNoMemory, cs::kHeaderCommentEof,
                                                cs::kHeaderBadComment, cs::kHeaderBadSize, cs::kHeaderBadType})) {
    return 0;
  }
  if (his.comment.size() != static_cast<std::size_t>(his.comment_length) + 1 || his.comment.back() != '\0') {
    std::abort();
  }
  const cs::SequenceLayout seq = cs::layout_of(his);
  if (seq.sample_count > kPixelLimit) return 0;

  std::vector<std::uint8_t> frame(seq.frame_bytes);
  std::vector<std::uint8_t> file_bytes(cs::kHeaderBytes + 2 * seq.sample_count);
  cs::HisHeader img;
  const std::uint64_t frames = std::min<std::uint64_t>(seq.image_count, kFrameLimit);
  for (std::uint64_t k = 1; k <= frames; ++k) {
    if (!succeeded(cs::read_his_frame(in, his, img, seq, frame.data(), k, k == 1),
                   {cs::kFrameEof, cs::kFrameNoMemory, cs::kFrameCommentEof, cs::kFrameShortPixels,
                    cs::kFrameBadComment, cs::kFrameBadSize, cs::kFrameBadType, cs::kFrameMismatch})) {
      break;
    }
    if (img.width != seq.width || img.height != seq.height || img.data_type != cs::kType16) std::abort();
    std::fill(file_bytes.begin(), file_bytes.end(), 0xFF);
    cs::unpack_frame(his.data_type, frame.data(), seq.element_count, file_bytes.data() + cs::kHeaderBytes);
    const unsigned mask = his.data_type == cs::kType8 ? 0xFF : his.data_type == cs::kType12Packed ? 0xFFF : 0xFFFF;
    for (std::size_t i = 0; i < seq.sample_count && mask != 0xFFFF; ++i) {
      const std::uint8_t* s = file_bytes.data() + cs::kHeaderBytes + 2 * i;
      if ((s[0] | s[1] << 8) > static_cast<int>(mask)) std::abort();
    }
    if (cs::write_img("/dev/null", img, file_bytes.data(), k - 1)) std::abort();
  }
  return 0;
}
