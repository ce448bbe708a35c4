// Windowed random-access input. A memory source is one window over all of its
// bytes; a file source keeps one block and refills it at the current position
// with a positioned read, so the descriptor's own offset never matters.
#include "slicelib/io/byte_input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace slice {
namespace {

constexpr std::size_t kSeekBlockBytes = 4096;
static_assert(kSeekBlockBytes <= ByteInput::kBlockBytes);

}  // namespace

ByteInput::ByteInput(std::span<const std::uint8_t> bytes)
    : mem_(bytes.data()), mem_size_(bytes.size()), window_(bytes.data()), cur_(bytes.data()),
      end_(bytes.data() + bytes.size()) {}

ByteInput::ByteInput(std::FILE* file) : ByteInput(::fileno(file), Ownership::borrowed) { stream_ = file; }

ByteInput::ByteInput(int fd, Ownership ownership)
    : fd_(fd), owns_fd_(ownership == Ownership::owned), block_(new std::uint8_t[kBlockBytes]) {
  window_ = cur_ = end_ = block_.get();
}

ByteInput::~ByteInput() {
  if (stream_ != nullptr) std::fclose(stream_);
  if (owns_fd_) ::close(fd_);
}

std::optional<std::uint64_t> ByteInput::size() const {
  if (fd_ < 0) return mem_size_;
  if (!size_) {
    struct stat st {};
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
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
  if (fd_ < 0) {
    // Past the end of a memory source: an empty window there.
    window_pos_ = offset;
    window_ = cur_ = end_ = mem_ + mem_size_;
    return;
  }
  window_pos_ = offset;
  window_ = cur_ = end_ = block_.get();
}

std::size_t ByteInput::read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n, bool whole) {
  std::size_t done = 0;
  while (done < n) {
    const std::uint64_t at = pos + done;
    ::ssize_t got = -1;
    if (!sequential_) {
      if (at > static_cast<std::uint64_t>(INT64_MAX)) break;
      got = ::pread(fd_, dst + done, n - done, static_cast<::off_t>(at));
      // A pipe, a FIFO or a terminal has no positions: it is read in order
      // from here on, and a position other than the next one is its end.
      if (got < 0 && errno == ESPIPE) {
        sequential_ = true;
        continue;
      }
    } else {
      if (at != stream_pos_) break;
      got = ::read(fd_, dst + done, n - done);
      if (got > 0) stream_pos_ += static_cast<std::uint64_t>(got);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
    if (!whole) break;
  }
  return done;
}

bool ByteInput::refill() {
  const std::uint64_t pos = tell();
  if (fd_ < 0) return false;
  // An empty window means a seek just landed here (or nothing was read yet):
  // a header, an IFD at the end of the file, a tag's value. Those take a few
  // hundred bytes, so a small block is read; a whole block would mostly be
  // dropped by the next seek, and every slice is opened twice (probe, read).
  // Running off the end of a window is a scan and gets whole blocks.
  // A window shorter than asked for (the end of the file, most often) is
  // as good as a full one: asking again at once would only find the end.
  const std::size_t want = end_ == window_ ? kSeekBlockBytes : kBlockBytes;
  const std::size_t got = read_at(pos, block_.get(), want, false);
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
      if (fd_ >= 0 && n - done >= kBlockBytes) {
        const std::uint64_t pos = tell();
        const std::size_t got = read_at(pos, dst + done, n - done);
        done += got;
        window_pos_ = pos + got;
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
