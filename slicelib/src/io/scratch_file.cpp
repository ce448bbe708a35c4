#include "slicelib/io/scratch_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/base/signal_cleanup.hpp"
#include "slicelib/io/own_names.hpp"

namespace slice {
namespace {

// Transfers above this are split: Linux moves at most about 2 GiB per call.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A file with no name in dir, or -1 with errno set.
int open_unnamed(const std::string& dir) {
#ifdef O_TMPFILE
  const int unnamed = open_retrying(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (unnamed >= 0) return unnamed;
  // Not every file system can make a nameless file; the fallback below is
  // nameless a moment later, and a signal in that moment removes the name.
#endif
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const std::string name = own_temporary_name(dir, kScratchPrefix);
    SignalGuardedName guard;
    const bool made = guard.create(name, [&] {
      fd = open_retrying(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      return fd >= 0;
    });
    if (made) {
      ::unlink(name.c_str());
    } else if (errno != EEXIST) {
      break;
    }
  }
  return fd;
}

// Why a file could not be made in a directory that exists: it may not be
// written (permissions, a read-only mount), rather than lacking room.
bool refused_writing(int error) { return error == EACCES || error == EPERM || error == EROFS; }

}  // namespace

ScratchFile::ScratchFile(std::string dir, std::uint64_t bytes) : dir_(std::move(dir)), bytes_(bytes) {
  struct statvfs fs;
  if (::statvfs(dir_.c_str(), &fs) == 0 &&
      static_cast<unsigned long long>(fs.f_bavail) < (bytes_ + fs.f_frsize - 1) / std::max<unsigned long>(fs.f_frsize, 1)) {
    fail_scratch();
  }
  fd_ = open_unnamed(dir_);
  if (fd_ < 0) {
    if (refused_writing(errno)) fail(Message::ScratchNotWritable, {dir_});
    fail_scratch();
  }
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

bool held_in_memory(const std::string& dir) {
  // The kernel's numbers for tmpfs (shared memory, /dev/shm, a /tmp held in
  // memory) and ramfs.
  constexpr long kTmpfs = 0x01021994, kRamfs = 0x858458f6;
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  const auto type = static_cast<long>(fs.f_type);
  return type == kTmpfs || type == kRamfs;
}

std::uint64_t budget_beside_scratch(const std::string& dir, std::uint64_t scratch_bytes, std::uint64_t budget,
                                    std::uint64_t smallest) {
  if (!held_in_memory(dir)) return budget;
  if (budget < smallest || budget - smallest < scratch_bytes) {
    fail(Message::ScratchInMemory, {dir, std::to_string(scratch_bytes)});
  }
  return budget - scratch_bytes;
}

}  // namespace slice
