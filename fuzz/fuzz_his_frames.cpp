// camsplit's reading of an HIS sequence on arbitrary file bytes: the first
// header (from a path, as the converter opens it), then every frame from a
// stream over the same bytes, widened and written as an IMG file to
// /dev/null. Every call must return one of its documented results, and every
// sample of a converted frame must be written and within the frame's depth.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "camsplit/his_format.hpp"

namespace cs = slice::camsplit;

namespace {

// Frames beyond this many pixels are skipped: the buffers would only cost
// the fuzzer time, and their sizing is the same code at any size.
constexpr std::size_t kPixelLimit = 1u << 18;
constexpr std::uint64_t kFrameLimit = 64;

std::string his_path() {
  static const int fd = memfd_create("his", 0);
  if (fd < 0) std::abort();
  return "/proc/self/fd/" + std::to_string(fd);
}

bool one_of(int r, std::initializer_list<int> allowed) {
  for (int a : allowed) {
    if (r == a) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  static const std::string path = his_path();
  if (sink == nullptr) std::abort();
  const cs::Streams io{sink, sink};
  {
    const int fd = std::stoi(path.substr(path.rfind('/') + 1));
    if (ftruncate(fd, 0) != 0) std::abort();
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  }

  cs::HIS_Header his;
  const int r = cs::read_his_header(path, his, io);
  if (!one_of(r, {0, cs::kHeaderShort, cs::kHeaderNoMemory, cs::kHeaderCommentEof, cs::kHeaderBadComment,
                  cs::kHeaderBadSize, cs::kHeaderBadType})) {
    std::abort();
  }
  if (r != 0) return 0;
  if (his.comment.size() != static_cast<std::size_t>(his.comment_length) + 1 || his.comment.back() != '\0') {
    std::abort();
  }
  const cs::SequenceLayout seq = cs::layout_of(his);
  if (seq.sample_count > kPixelLimit) return 0;

  std::vector<std::uint8_t> frame(seq.frame_bytes);
  std::vector<std::uint8_t> file_bytes(cs::kHeaderBytes + 2 * seq.sample_count);
  // The stream over a copy: fmemopen wants a writable buffer.
  std::vector<std::uint8_t> copy(data, data + size);
  std::FILE* in = fmemopen(copy.empty() ? nullptr : copy.data(), copy.size(), "rb");
  if (in == nullptr) return 0;  // fmemopen refuses an empty buffer
  cs::HIS_Header img;
  const std::uint64_t frames = seq.image_count < kFrameLimit ? seq.image_count : kFrameLimit;
  for (std::uint64_t k = 1; k <= frames; ++k) {
    const int fr = cs::read_his_frame(in, his, img, seq, frame.data(), k, io);
    if (!one_of(fr, {0, cs::kFrameEof, cs::kFrameNoMemory, cs::kFrameCommentEof, cs::kFrameShortPixels,
                     cs::kFrameBadComment, cs::kFrameBadSize, cs::kFrameBadType, cs::kFrameMismatch})) {
      std::abort();
    }
    if (fr != 0) break;
    if (img.width != seq.width || img.height != seq.height || img.data_type != cs::kType16) std::abort();
    std::fill(file_bytes.begin(), file_bytes.end(), 0xFF);
    cs::unpack_frame(his.data_type, frame.data(), seq.element_count, file_bytes.data() + cs::kHeaderBytes);
    const unsigned mask = his.data_type == cs::kType8 ? 0xFF : his.data_type == cs::kType12Packed ? 0xFFF : 0xFFFF;
    for (std::size_t i = 0; i < seq.sample_count && mask != 0xFFFF; ++i) {
      const std::uint8_t* s = file_bytes.data() + cs::kHeaderBytes + 2 * i;
      if ((s[0] | s[1] << 8) > static_cast<int>(mask)) std::abort();
    }
    if (cs::write_img("/dev/null", img, file_bytes.data(), k - 1, io) != 0) std::abort();
  }
  std::fclose(in);
  return 0;
}
