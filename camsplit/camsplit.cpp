// camsplit hisfile [head]
//
// Reads the first header for the image count and the frame layout, then,
// from the same stream, turns each frame into <head><number>.img,
// printing each name with a carriage return so the names overwrite one
// another on one terminal line. Buffers are sized once: every frame must
// repeat the first header's width, height and data type.
#include "camsplit.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <unordered_set>

#include "his_format.hpp"
#include "slicelib/base/messages.hpp"
#include "slicelib/io/byte_input.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/io/output_file.hpp"
#include "slicelib/run/progress.hpp"

namespace slice::camsplit {
namespace {

void say(std::FILE* stream, Message message, std::initializer_list<std::string_view> values = {}) {
  const std::string text = message_text(message, values);
  std::fwrite(text.data(), 1, text.size(), stream);
}

// False, with a word on standard error, when what was printed on standard
// output did not get out: a success must not hide a lost final word.
bool output_written(std::FILE* out, std::FILE* err, Progress& progress) {
  if (std::fflush(out) == 0 && !std::ferror(out)) return true;
  progress.finish();
  say(err, Message::StandardOutputLost);
  return false;
}

std::optional<FileId> input_id(std::FILE* in) {
  struct stat st {};
  if (::fstat(::fileno(in), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Size of a regular file; none for a pipe, a FIFO or a device.
std::optional<std::uint64_t> regular_file_size(std::FILE* in) {
  struct stat st {};
  if (::fstat(::fileno(in), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// How many frames a regular input file of this size can hold.
std::uint64_t frames_held(std::uint64_t input_size, const SequenceLayout& seq) {
  const std::uint64_t frame_size = kHeaderBytes + seq.frame_bytes;
  return std::min<std::uint64_t>(seq.image_count, input_size / frame_size);
}

// The entries of the directory `dir`, when it can be listed and holds at
// most `limit` of them: a name missing there cannot be the input, so a long
// run's names need not be looked up one by one in a directory that holds
// few, while a crowded directory is not read whole for a few names.
std::optional<std::unordered_set<std::string>> few_entries(const std::string& dir, std::uint64_t limit) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::nullopt;
  std::unordered_set<std::string> names;
  bool few = true;
  while (const dirent* entry = ::readdir(listing)) {
    names.insert(entry->d_name);
    if (names.size() > limit + 2) {  // "." and ".." besides
      few = false;
      break;
    }
  }
  ::closedir(listing);
  if (!few) return std::nullopt;
  return names;
}

// The first output name that is the input file itself (however it is spelt),
// so that the run is refused before anything is written. Only frames the
// file can hold are looked at: a header may claim far more. The names of
// later frames, and every name of a run whose input is not a regular file,
// are checked one by one as they are written.
std::optional<std::string> first_name_of_input(const FileId& input, std::uint64_t input_size,
                                               const std::string& prefix, const SequenceLayout& seq) {
  const std::uint64_t last = frames_held(input_size, seq);
  const std::size_t slash = prefix.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : prefix.substr(0, slash);
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const auto present = last > 16 ? few_entries(dir, last) : std::nullopt;
  for (std::uint64_t k = 1; k <= last; ++k) {
    std::string name = img_name(prefix, k, seq.image_count);
    if (present && present->count(name.substr(base)) == 0) continue;
    if (file_id(name) == input) return name;
  }
  return std::nullopt;
}

}  // namespace

std::string img_name(const std::string& prefix, std::uint64_t frame_no, std::uint32_t image_count) {
  return prefix + zero_filled(frame_no, std::min(decimal_digits(image_count), kMaxNameDigits)) + ".img";
}

int run(int argc, char** argv, std::FILE* out, std::FILE* err, const RunSettings& settings) {
  const auto print = [out, err](const HisFault& fault) {
    const std::string& text = fault.text;
    std::fwrite(text.data(), 1, text.size(), fault.stream == HisFault::Stream::Out ? out : err);
  };
  if (argc < 2) {
    say(out, Message::CamsplitUsage);
    return -1;
  }
  const std::string prefix = argc == 3 ? argv[2] : "a";
  const std::string path = argv[1];

  // One input from start to end: the first header is the first frame's, so
  // a pipe works and nothing is read twice.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    print(input_not_opened(path));
    say(out, Message::HeaderNotRead, {std::to_string(kHeaderNoFile)});
    return -1;
  }
  const std::optional<FileId> input = input_id(file);
  const std::optional<std::uint64_t> input_size = regular_file_size(file);
  ByteInput in(file);
  HisHeader his;
  if (const HisResult fault = read_his_header(in, his)) {
    print(*fault);
    say(out, Message::HeaderNotRead, {std::to_string(fault->code)});
    return -1;
  }
  const SequenceLayout seq = layout_of(his);
  const std::string count = std::to_string(static_cast<long>(seq.image_count));
  switch (seq.data_type) {
    case kType12Packed: say(out, Message::FramesOf12Bits, {count}); break;
    case kType16: say(out, Message::FramesOf16Bits, {count}); break;
    case kType8: say(out, Message::FramesOf8Bits, {count}); break;
    default: break;
  }
  say(out, Message::ReadingSequence, {path});

  // Both buffers live for the whole run: the frame's raw pixels, and the IMG
  // file image (64 header bytes, then the samples) written in one block.
  const std::unique_ptr<std::uint8_t[]> frame(new (std::nothrow) std::uint8_t[seq.frame_bytes]);
  if (!frame) {
    say(err, Message::NoMemoryForFrame);
    return -1;
  }
  const std::unique_ptr<std::uint8_t[]> file_bytes(new (std::nothrow) std::uint8_t[kHeaderBytes + 2 * seq.sample_count]);
  if (!file_bytes) {
    say(err, Message::NoMemoryForSamples);
    return -1;
  }

  // Frames whose names were looked at before the run.
  std::uint64_t checked = 0;
  if (input && input_size) {
    checked = frames_held(*input_size, seq);
    if (const auto clash = first_name_of_input(*input, *input_size, prefix, seq)) {
      say(out, Message::OutputOverInput, {*clash});
      return -1;
    }
  }

  // Standard output on the same terminal shows each name where the line would
  // be drawn: the names are the progress there, and a line drawn over them
  // would only fight with them. Elsewhere the line leads with the name. Every
  // message below is printed after the line is erased for good.
  Progress::Options options;
  options.enabled = progress_wanted(settings) && !same_terminal(::fileno(out), ::fileno(err));
  Progress progress("camsplit", options);
  progress.start("converting", static_cast<std::int64_t>(seq.image_count), "frames");
  HisHeader img;
  // A 16-bit frame's pixels are its IMG samples already (every frame has the
  // first one's type): they are read straight into place.
  const bool read_in_place = seq.data_type == kType16;
  std::uint8_t* const pixels = read_in_place ? file_bytes.get() + kHeaderBytes : frame.get();
  for (std::uint64_t k = 1; k <= seq.image_count; ++k) {
    if (const HisResult fault = read_his_frame(in, his, img, seq, pixels, k, k == 1)) {
      progress.finish();
      print(*fault);
      say(out, Message::FrameNotConverted, {std::to_string(fault->code)});
      return -1;
    }
    if (!read_in_place) unpack_frame(his.data_type, frame.get(), seq.element_count, file_bytes.get() + kHeaderBytes);
    const std::string name = img_name(prefix, k, seq.image_count);
    // An input that is not a regular file was not searched for above, nor
    // were frames beyond what the file held then.
    if (input && k > checked && file_id(name) == input) {
      progress.finish();
      say(out, Message::OutputOverInput, {name});
      return -1;
    }
    if (const HisResult fault = write_img(name, img, file_bytes.get(), k - 1)) {
      progress.finish();
      print(*fault);
      return -1;
    }
    say(out, Message::FrameWritten, {name});
    // A progress line nobody sees until the end is no progress line; and one
    // that cannot be written (a closed pipe, a full device) ends the run.
    if (!output_written(out, err, progress)) return -1;
    progress.step(static_cast<std::int64_t>(k), name);
  }
  progress.finish();
  say(out, Message::SequenceDone);
  return output_written(out, err, progress) ? 0 : -1;
}

}  // namespace slice::camsplit
