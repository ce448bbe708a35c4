// Random-access byte input over a file or over bytes in memory.
//
// The TIFF reader seeks freely (every tag lookup rescans the IFD; strips may
// lie anywhere), so this is a window over the source: a seek inside the window
// only moves a pointer, a seek outside drops it. Files are read in large
// blocks at explicit positions (pread), so several inputs may share one open
// file, each on its own thread (the pages of a stack file); the per-byte call
// is an inlined pointer compare with a cold refill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace slice {

class ByteInput {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;

  // Memory source: the span must outlive the input.
  explicit ByteInput(std::span<const std::uint8_t> bytes);
  // File source: takes ownership of the stream and closes it.
  explicit ByteInput(std::FILE* file);
  // File source over a descriptor; closed at the end only when owned. The
  // descriptor's own file position is never used or moved.
  enum class Ownership { owned, borrowed };
  ByteInput(int fd, Ownership ownership);
  ~ByteInput();
  ByteInput(const ByteInput&) = delete;
  ByteInput& operator=(const ByteInput&) = delete;

  // How many bytes the source holds: a memory source's length, a regular
  // file's size when first asked; empty for a pipe, a FIFO or a device,
  // which have none.
  std::optional<std::uint64_t> size() const;

  // Absolute position; seeking past the end is allowed, reads there fail.
  void seek(std::uint64_t offset);
  std::uint64_t tell() const { return window_pos_ + static_cast<std::uint64_t>(cur_ - window_); }

  // One byte, or -1 at the end of the source.
  int get() {
    if (cur_ != end_) [[likely]] return *cur_++;
    return refill() ? *cur_++ : -1;
  }
  // Up to n bytes into dst; returns how many arrived (fewer only at the end).
  std::size_t read(std::uint8_t* dst, std::size_t n);
  // Bytes ready in the window from the current position (may be 0); use with
  // advance() to decode straight from the buffer without copying.
  const std::uint8_t* data() const { return cur_; }
  std::size_t buffered() const { return static_cast<std::size_t>(end_ - cur_); }
  void advance(std::size_t n) { cur_ += n; }
  // Loads more bytes at the current position; false at the end of the source.
  bool refill();
  // A memory source's bytes, to be used in place; empty for a file.
  std::span<const std::uint8_t> memory() const { return {mem_, static_cast<std::size_t>(mem_size_)}; }
  bool in_memory() const { return fd_ < 0; }

 private:
  // Up to n bytes at pos; fewer only at the end of the file or on an error,
  // or, unless `whole`, where one read brought fewer.
  std::size_t read_at(std::uint64_t pos, std::uint8_t* dst, std::size_t n, bool whole = true);

  std::FILE* stream_ = nullptr;  // owned stream, closed at the end
  int fd_ = -1;                  // file source: the descriptor read from
  bool owns_fd_ = false;
  bool sequential_ = false;      // no positioned reads: a pipe, read in order
  std::uint64_t stream_pos_ = 0;  // how far a sequential source was read
  std::unique_ptr<std::uint8_t[]> block_;
  const std::uint8_t* mem_ = nullptr;  // memory source
  std::uint64_t mem_size_ = 0;
  const std::uint8_t* window_ = nullptr;  // bytes of the source at window_pos_
  const std::uint8_t* cur_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t window_pos_ = 0;
  mutable std::optional<std::optional<std::uint64_t>> size_;  // once known
};

}  // namespace slice
