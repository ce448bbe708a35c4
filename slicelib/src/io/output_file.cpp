#include "slicelib/io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace slice {
namespace {

// The directory of a path as it was spelt ("." for a bare name).
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool may_write(const std::string& path) { return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0; }

int open_retrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A fresh name beside the output: hidden, short (a long output name must not
// make the temporary one too long) and unlikely to meet a concurrent run's.
std::string temporary_name(const std::string& dir) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::minstd_rand random(static_cast<unsigned>(std::random_device{}()) ^
                                       static_cast<unsigned>(::getpid()));
  std::string name = dir + "/.partial-";
  for (int i = 0; i < 10; ++i) name.push_back(kLetters[random() % (sizeof kLetters - 1)]);
  return name;
}

// A name in /proc for an open file, through which linkat can give an
// unnamed file its first name without privileges.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

OutputFile::OutputFile(std::string path, Staging staging) : path_(std::move(path)) {
  if (path_.empty() || path_.back() == '/') return;
  struct stat target {};
  if (::stat(path_.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    // A device or FIFO is the destination itself; a directory fails here.
    direct_ = true;
    fd_ = open_retrying(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return;
  }
  struct stat own {};
  if (::lstat(path_.c_str(), &own) == 0) {
    replaces_ = true;
    // A file that may not be written stays refused, as when it was written
    // over in place; a link is the directory's to replace.
    if (S_ISREG(own.st_mode) && !may_write(path_)) return;
  }
  const std::string dir = directory_of(path_);
  if (staging == Staging::automatic) fd_ = open_retrying(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    // Without /proc an unnamed file could not be given its name.
    if (::access(proc_fd_path(fd_).c_str(), F_OK) == 0) {
      unnamed_ = true;
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_path_ = temporary_name(dir);
      fd_ = open_retrying(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
      temp_path_.clear();
      return;
    }
  }
  // A replaced file keeps its permissions.
  if (S_ISREG(own.st_mode)) ::fchmod(fd_, own.st_mode & 0777);
}

OutputFile::~OutputFile() { abandon(); }

void OutputFile::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

bool OutputFile::write(const void* data, std::size_t n) {
  if (fd_ < 0 || failed_) return false;
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = ::write(fd_, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    p += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

bool OutputFile::commit() {
  if (fd_ < 0 || failed_) {
    abandon();
    return false;
  }
  if (direct_) {
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed;
  }
  if (replaces_ && ::fsync(fd_) != 0) {
    abandon();
    return false;
  }
  if (unnamed_) {
    const std::string proc = proc_fd_path(fd_);
    // A new name is taken in one step; replacing goes through a temporary
    // name, since only rename can take over a name that exists.
    if (!replaces_ && ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      const bool closed = ::close(fd_) == 0;
      fd_ = -1;
      if (!closed) ::unlink(path_.c_str());
      return closed;
    }
    const std::string dir = directory_of(path_);
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
      temp_path_ = temporary_name(dir);
      linked = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp_path_.c_str(), AT_SYMLINK_FOLLOW) == 0;
      if (!linked && errno != EEXIST) break;
    }
    if (!linked) {
      temp_path_.clear();
      abandon();
      return false;
    }
  }
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!closed || ::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    abandon();
    return false;
  }
  temp_path_.clear();
  return true;
}

bool output_possible(const std::string& path) {
  if (path.empty() || path.back() == '/') return false;
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) {
    return !S_ISDIR(target.st_mode) && may_write(path);
  }
  struct stat own {};
  if (::lstat(path.c_str(), &own) == 0 && S_ISREG(own.st_mode) && !may_write(path)) return false;
  const std::string dir = directory_of(path);
  struct stat d {};
  return ::stat(dir.c_str(), &d) == 0 && S_ISDIR(d.st_mode) &&
         ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::optional<FileId> file_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace slice
