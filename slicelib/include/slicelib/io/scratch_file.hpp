// A scratch file for a bounded run: the stack in a layout of the tool's
// choosing, on disk instead of in memory.
//
// The file never has a name: it is opened with O_TMPFILE, or, where the file
// system cannot do that, created under a unique name and removed at once
// (a signal in between removes it: signal_cleanup.hpp), so a run that is
// killed leaves nothing behind. Its whole size is set aside before any work
// (checked against the free space, and reserved where the file system can);
// short of it, or when a read or write fails later, the run ends with one
// line naming the directory and the bytes needed, status 1. A directory in
// which no file may be made says so instead: "<dir> : scratch directory
// cannot be written.".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace slice {

class ScratchFile {
 public:
  // An empty file of room for `bytes` in `dir`.
  ScratchFile(std::string dir, std::uint64_t bytes);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // Whole transfers at a byte offset inside the file's size; anything short
  // is the scratch fault.
  void write(std::uint64_t offset, const void* data, std::size_t size);
  void read(std::uint64_t offset, void* data, std::size_t size) const;

  std::uint64_t size() const { return bytes_; }
  const std::string& dir() const { return dir_; }

  // "<dir> : no room for <bytes> bytes of scratch data.", status 1.
  [[noreturn]] void fail_scratch() const;

 private:
  template <class Byte, class Call>
  void transfer(std::uint64_t offset, Byte* p, std::size_t size, Call call) const;

  std::string dir_;
  std::uint64_t bytes_;
  int fd_ = -1;
};

// Where a run's scratch file goes: SLICETOOLS_SCRATCH when set, else the
// directory of the outputs (never /tmp by default: it is often in memory).
std::string scratch_directory(const std::string& configured, const std::string& output_dir);

// Whether dir lies on a file system held in memory (tmpfs, ramfs): a scratch
// file there takes memory as the buffers it stands in for would, charged to
// the same control group.
bool held_in_memory(const std::string& dir);

// The budget a bounded run's buffers may use beside a scratch file of
// `scratch_bytes` in dir: all of it on a disk; on a file system held in
// memory, what is left once the scratch file is counted. When that is less
// than the run's `smallest` need, the run stops before any work with
// "<dir> : no room in memory for N bytes of scratch data (set
// SLICETOOLS_SCRATCH to a directory on disk).", status 1, rather than be
// killed by the kernel halfway.
std::uint64_t budget_beside_scratch(const std::string& dir, std::uint64_t scratch_bytes, std::uint64_t budget,
                                    std::uint64_t smallest);

}  // namespace slice
