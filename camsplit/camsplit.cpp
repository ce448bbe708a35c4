// camsplit hisfile [head]
//
// Reads the first header for the image count and the frame layout, opens the
// file again from its start and turns each frame into <head><number>.img,
// printing each name with a carriage return so the names overwrite one
// another on one terminal line. Buffers are sized once: every frame must
// repeat the first header's width, height and data type.
#include "camsplit.hpp"

#include <memory>
#include <new>

#include "his_format.hpp"

namespace slice::camsplit {
namespace {

int decimal_digits(std::uint32_t n) {
  int digits = 1;
  while (n >= 10 && digits < 7) {
    n /= 10;
    ++digits;
  }
  return digits;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string img_name(const std::string& prefix, std::uint64_t frame_no, std::uint32_t image_count) {
  char number[32];
  std::snprintf(number, sizeof number, "%0*llu", decimal_digits(image_count),
                static_cast<unsigned long long>(frame_no));
  return prefix + number + ".img";
}

int run(int argc, char** argv, std::FILE* out, std::FILE* err, [[maybe_unused]] const RunSettings& settings) {
  const Streams io{out, err};
  if (argc < 2) {
    std::fprintf(out, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return -1;
  }
  const std::string prefix = argc == 3 ? argv[2] : "a";
  const std::string path = argv[1];

  HIS_Header his;
  if (const int r = read_his_header(path, his, io); r != 0) {
    std::fprintf(out, "error, read his-head - %ld", static_cast<long>(r));
    return -1;
  }
  const SequenceLayout seq = layout_of(his);
  const auto count = static_cast<long>(seq.image_count);
  switch (seq.data_type) {
    case kType12Packed: std::fprintf(out, "12 bits %ld images\n", count); break;
    case kType16: std::fprintf(out, "16 bits %ld images\n", count); break;
    case kType8: std::fprintf(out, "8  bits %ld images\n", count); break;
    default: break;
  }
  std::fprintf(out, "reading %s.\n", path.c_str());

  // Both buffers live for the whole run: the frame's raw pixels, and the IMG
  // file image (64 header bytes, then the samples) written in one block.
  const std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[seq.frame_bytes]);
  if (!frame) {
    std::fputs("Cannot allocate memory (frame buffer)\n", err);
    return -1;
  }
  const std::unique_ptr<std::uint8_t[]> file_bytes(new (std::nothrow) std::uint8_t[kHeaderBytes + 2 * seq.sample_count]);
  if (!file_bytes) {
    std::fputs("Cannot allocate memory (sample buffer)\n", err);
    return -1;
  }

  const std::unique_ptr<std::FILE, FileCloser> in(std::fopen(path.c_str(), "rb"));
  if (!in) {
    std::fprintf(out, "can not open %s for input\n", path.c_str());
    return -10;
  }

  HIS_Header img;
  for (std::uint64_t k = 1; k <= seq.image_count; ++k) {
    if (const int r = read_his_frame(in.get(), his, img, seq, frame.get(), k, io); r != 0) {
      std::fprintf(out, "something wrong -- return value is %ld", static_cast<long>(r));
      return -1;
    }
    unpack_frame(his.data_type, frame.get(), seq.element_count, file_bytes.get() + kHeaderBytes);
    const std::string name = img_name(prefix, k, seq.image_count);
    if (write_img(name, img, file_bytes.get(), k - 1, io) != 0) return -1;
    std::fprintf(out, "%s\r", name.c_str());
    std::fflush(out);  // a progress line nobody sees until the end is no progress line
  }
  std::fputs("\ndone.\n", out);
  return 0;
}

}  // namespace slice::camsplit
