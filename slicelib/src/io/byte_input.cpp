// Windowed random-access input. A memory source is one window over all of its
// bytes; a file source keeps one block and refills it at the current position.
#include "slicelib/io/byte_input.hpp"

#include <algorithm>
#include <cstring>

#include <sys/stat.h>

namespace slice {
namespace {

constexpr std::size_t kSeekBlockBytes = 4096;
static_assert(kSeekBlockBytes <= ByteInput::kBlockBytes);

}  // namespace

ByteInput::ByteInput(std::span<const std::uint8_t> bytes)
    : mem_(bytes.data()), mem_size_(bytes.size()), window_(bytes.data()), cur_(bytes.data()),
      end_(bytes.data() + bytes.size()) {}

ByteInput::ByteInput(std::FILE* file) : file_(file), block_(new std::uint8_t[kBlockBytes]) {
  window_ = cur_ = end_ = block_.get();
}

ByteInput::~ByteInput() {
  if (file_ != nullptr) std::fclose(file_);
}

std::optional<std::uint64_t> ByteInput::size() const {
  if (file_ == nullptr) return mem_size_;
  if (!size_) {
    struct stat st {};
    const bool regular = ::fstat(::fileno(file_), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    size_ = regular ? std::optional(static_cast<std::uint64_t>(st.st_size)) : std::nullopt;
  }
  return *size_;
}

void ByteInput::seek(std::uint64_t offset) {
  const std::uint64_t window_len = static_cast<std::uint64_t>(end_ - window_);
  if (offset >= window_pos_ && offset <= window_pos_ + window_len) {
    cur_ = window_ + (offset - window_pos_);
    return;
  }
  if (file_ == nullptr) {
    // Past the end of a memory source: an empty window there.
    window_pos_ = offset;
    window_ = cur_ = end_ = mem_ + mem_size_;
    return;
  }
  window_pos_ = offset;
  window_ = cur_ = end_ = block_.get();
}

bool ByteInput::refill() {
  const std::uint64_t pos = tell();
  if (file_ == nullptr) return false;
  // An empty window means a seek just landed here (or nothing was read yet):
  // a header, an IFD at the end of the file, a tag's value. Those take a few
  // hundred bytes, so a small block is read; a whole block would mostly be
  // dropped by the next seek, and every slice is opened twice (probe, read).
  // Running off the end of a window is a scan and gets whole blocks.
  const std::size_t want = end_ == window_ ? kSeekBlockBytes : kBlockBytes;
  if (file_pos_ != pos) {
    if (pos > static_cast<std::uint64_t>(INT64_MAX) ||
        std::fseek(file_, static_cast<long>(pos), SEEK_SET) != 0) {
      return false;
    }
    file_pos_ = pos;
  }
  const std::size_t got = std::fread(block_.get(), 1, want, file_);
  file_pos_ += got;
  window_pos_ = pos;
  window_ = cur_ = block_.get();
  end_ = block_.get() + got;
  return got != 0;
}

std::size_t ByteInput::read(std::uint8_t* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    std::size_t avail = buffered();
    if (avail == 0) {
      // Large reads bypass the block.
      if (file_ != nullptr && n - done >= kBlockBytes) {
        const std::uint64_t pos = tell();
        if (file_pos_ != pos) {
          if (std::fseek(file_, static_cast<long>(pos), SEEK_SET) != 0) return done;
          file_pos_ = pos;
        }
        const std::size_t got = std::fread(dst + done, 1, n - done, file_);
        file_pos_ += got;
        done += got;
        window_pos_ = file_pos_;
        window_ = cur_ = end_ = block_.get();
        return done;
      }
      if (!refill()) return done;
      avail = buffered();
    }
    const std::size_t take = std::min(avail, n - done);
    std::memcpy(dst + done, cur_, take);
    cur_ += take;
    done += take;
  }
  return done;
}

}  // namespace slice
