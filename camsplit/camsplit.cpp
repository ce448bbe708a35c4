// camsplit hisfile [head]
//
// Reads the first header for the image count and the frame layout, then,
// from the same stream, turns each frame into <head><number>.img,
// printing each name with a carriage return so the names overwrite one
// another on one terminal line. Buffers are sized once: every frame must
// repeat the first header's width, height and data type.
#include "camsplit.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>

#include "his_format.hpp"
#include "slicelib/output_file.hpp"
#include "slicelib/progress.hpp"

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
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// False, with a word on standard error, when what was printed on standard
// output did not get out: a success must not hide a lost final word.
bool output_written(std::FILE* out, std::FILE* err) {
  if (std::fflush(out) == 0 && !std::ferror(out)) return true;
  std::fputs("can not write to standard output\n", err);
  return false;
}

std::optional<FileId> input_id(std::FILE* in) {
  struct stat st {};
  if (::fstat(::fileno(in), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The first output name that is the input file itself (however it is spelt),
// so that the run is refused before anything is written. Only frames the
// file can hold are looked at: a header may claim far more. A run whose input
// is not a regular file is checked name by name as it writes.
std::optional<std::string> first_name_of_input(const FileId& input, const std::string& prefix,
                                               const SequenceLayout& seq, std::FILE* in) {
  struct stat st {};
  if (::fstat(::fileno(in), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const std::uint64_t frame_size = kHeaderBytes + (seq.data_type == kType16 ? 2 : 1) *
                                                      static_cast<std::uint64_t>(seq.element_count);
  const std::uint64_t fit = static_cast<std::uint64_t>(st.st_size) / frame_size;
  const std::uint64_t last = std::min<std::uint64_t>(seq.image_count, fit);
  for (std::uint64_t k = 1; k <= last; ++k) {
    std::string name = img_name(prefix, k, seq.image_count);
    if (file_id(name) == input) return name;
  }
  return std::nullopt;
}

// A stream that erases the progress line before it passes its bytes on to
// `target`, so that a message of the format layer starts on a clean line.
// Unbuffered: its bytes reach `target` in the order they were written. Null
// when no such stream can be made.
std::FILE* erasing_stream(Progress& progress, std::FILE* target) {
  struct Link {
    Progress* progress;
    std::FILE* target;
  };
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* bytes, std::size_t size) -> ssize_t {
    const auto* link = static_cast<Link*>(cookie);
    link->progress->clear();
    return static_cast<ssize_t>(std::fwrite(bytes, 1, size, link->target));
  };
  functions.close = [](void* cookie) -> int {
    delete static_cast<Link*>(cookie);
    return 0;
  };
  auto* link = new Link{&progress, target};
  std::FILE* stream = fopencookie(link, "w", functions);
  if (stream == nullptr) {
    delete link;
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace

std::string img_name(const std::string& prefix, std::uint64_t frame_no, std::uint32_t image_count) {
  char number[32];
  std::snprintf(number, sizeof number, "%0*llu", decimal_digits(image_count),
                static_cast<unsigned long long>(frame_no));
  return prefix + number + ".img";
}

int run(int argc, char** argv, std::FILE* out, std::FILE* err, const RunSettings& settings) {
  const Streams io{out, err};
  if (argc < 2) {
    std::fprintf(out, "%.*s\n", static_cast<int>(kUsage.size()), kUsage.data());
    return -1;
  }
  const std::string prefix = argc == 3 ? argv[2] : "a";
  const std::string path = argv[1];

  // One stream from start to end: the first header is the first frame's, so
  // a pipe works and nothing is read twice.
  const std::unique_ptr<std::FILE, FileCloser> in(open_his(path, io));
  HIS_Header his;
  if (const int r = in ? read_his_header(in.get(), his, io) : kHeaderNoFile; r != 0) {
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

  const std::optional<FileId> input = input_id(in.get());
  if (input) {
    if (const auto clash = first_name_of_input(*input, prefix, seq, in.get())) {
      std::fprintf(out, "can not write %s over the input file\n", clash->c_str());
      return -1;
    }
  }

  // When standard output is the same terminal, each name printed with its
  // carriage return lands on this line's start: the line leads with the name
  // so the two agree.
  Progress progress("camsplit", settings);
  progress.start("converting", static_cast<std::int64_t>(seq.image_count), "frames");
  // Only while the line may be drawn do the messages take the erasing detour.
  std::unique_ptr<std::FILE, FileCloser> frame_out, frame_err;
  Streams frame_io = io;
  if (progress.enabled()) {
    frame_out.reset(erasing_stream(progress, out));
    frame_err.reset(erasing_stream(progress, err));
    if (frame_out && frame_err) frame_io = {frame_out.get(), frame_err.get()};
  }
  HIS_Header img;
  for (std::uint64_t k = 1; k <= seq.image_count; ++k) {
    if (const int r = read_his_frame(in.get(), his, img, seq, frame.get(), k, frame_io, k == 1); r != 0) {
      progress.finish();
      std::fprintf(out, "something wrong -- return value is %ld", static_cast<long>(r));
      return -1;
    }
    unpack_frame(his.data_type, frame.get(), seq.element_count, file_bytes.get() + kHeaderBytes);
    const std::string name = img_name(prefix, k, seq.image_count);
    // An input that is not a regular file was not searched for above.
    if (input && file_id(name) == input) {
      progress.finish();
      std::fprintf(out, "can not write %s over the input file\n", name.c_str());
      return -1;
    }
    if (write_img(name, img, file_bytes.get(), k - 1, frame_io) != 0) return -1;
    std::fprintf(out, "%s\r", name.c_str());
    // A progress line nobody sees until the end is no progress line; and one
    // that cannot be written (a closed pipe, a full device) ends the run.
    if (!output_written(out, frame_io.err)) return -1;
    progress.step(static_cast<std::int64_t>(k), name);
  }
  progress.finish();
  std::fputs("\ndone.\n", out);
  return output_written(out, err) ? 0 : -1;
}

}  // namespace slice::camsplit
