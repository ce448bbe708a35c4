// A scratch file for a bounded run: the stack in a layout of the tool's
// choosing, on disk instead of in memory.
//
// The file never has a name: it is opened with O_TMPFILE, or, where the file
// system cannot do that, created under a unique name and removed at once, so
// a run that is killed leaves nothing behind. Its whole size is set aside
// before any work (checked against the free space, and reserved where the
// file system can); short of it, or when a read or write fails later, the run
// ends with one line naming the directory and the bytes needed, status 1.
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

}  // namespace slice
