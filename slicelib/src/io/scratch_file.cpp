#include "slicelib/io/scratch_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "slicelib/base/diagnostics.hpp"

namespace slice {
namespace {

// Transfers above this are split: Linux moves at most about 2 GiB per call.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

int open_unnamed(const std::string& dir) {
#ifdef O_TMPFILE
  const int unnamed = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return unnamed;
  // Not every file system can make a nameless file; the fallback below is
  // nameless a moment later.
#endif
  std::string pattern = dir + "/.slicetools-scratch-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  ::unlink(name.data());
  return fd;
}

}  // namespace

ScratchFile::ScratchFile(std::string dir, std::uint64_t bytes) : dir_(std::move(dir)), bytes_(bytes) {
  struct statvfs fs;
  if (::statvfs(dir_.c_str(), &fs) == 0 &&
      static_cast<unsigned long long>(fs.f_bavail) < (bytes_ + fs.f_frsize - 1) / std::max<unsigned long>(fs.f_frsize, 1)) {
    fail_scratch();
  }
  fd_ = open_unnamed(dir_);
  if (fd_ < 0) fail_scratch();
  if (bytes_ == 0) return;
  // Reserving the blocks now turns a disk that fills up later into a fault
  // before any work; where the file system cannot reserve, the size at least
  // has to be reachable (a file-size limit says no here, not halfway).
  int reserved = ::fallocate(fd_, 0, 0, static_cast<off_t>(bytes_)) == 0 ? 0 : errno;
  if (reserved == EOPNOTSUPP) reserved = ::ftruncate(fd_, static_cast<off_t>(bytes_)) == 0 ? 0 : errno;
  if (reserved != 0) {
    ::close(fd_);
    fd_ = -1;
    fail_scratch();
  }
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

void ScratchFile::fail_scratch() const {
  fail(Message::NoRoomForScratch, {dir_, std::to_string(bytes_)});
}

// Moves size bytes at offset through `call` (pread or pwrite), in pieces the
// kernel takes whole; a short or failed transfer is the scratch fault.
template <class Byte, class Call>
void ScratchFile::transfer(std::uint64_t offset, Byte* p, std::size_t size, Call call) const {
  if (offset > bytes_ || size > bytes_ - offset) fail_scratch();
  while (size > 0) {
    const ssize_t done = call(fd_, p, std::min(size, kLargestTransfer), static_cast<off_t>(offset));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) fail_scratch();
    p += done;
    offset += static_cast<std::uint64_t>(done);
    size -= static_cast<std::size_t>(done);
  }
}

void ScratchFile::write(std::uint64_t offset, const void* data, std::size_t size) {
  transfer(offset, static_cast<const char*>(data), size, ::pwrite);
}

void ScratchFile::read(std::uint64_t offset, void* data, std::size_t size) const {
  transfer(offset, static_cast<char*>(data), size, ::pread);
}

std::string scratch_directory(const std::string& configured, const std::string& output_dir) {
  return configured.empty() ? output_dir : configured;
}

}  // namespace slice
