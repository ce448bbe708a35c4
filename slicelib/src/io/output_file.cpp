#include "slicelib/io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "slicelib/io/own_names.hpp"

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

// Whether a resolved directory is a process's table of open descriptors:
// /proc/<pid>/fd or /proc/<pid>/task/<tid>/fd (/proc/self/fd and /dev/fd
// resolve to the first).
bool is_descriptor_table(std::string_view dir) {
  auto digits = [&](std::size_t& at) {
    const std::size_t start = at;
    while (at < dir.size() && dir[at] >= '0' && dir[at] <= '9') ++at;
    return at > start;
  };
  auto word = [&](std::size_t& at, std::string_view w) {
    if (dir.substr(at, w.size()) != w) return false;
    at += w.size();
    return true;
  };
  std::size_t at = 0;
  if (!word(at, "/proc/") || !digits(at)) return false;
  const std::size_t after_pid = at;
  if (word(at, "/fd") && at == dir.size()) return true;
  at = after_pid;
  return word(at, "/task/") && digits(at) && word(at, "/fd") && at == dir.size();
}

// Whether `path`, its links followed one by one, passes through a table of
// open descriptors (/dev/stdout, /dev/fd/3, /proc/self/fd/1, or a link to
// one of them): the name then stands for a descriptor the caller handed
// over, whatever file that is, and is written through, never replaced.
bool names_a_descriptor(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    char resolved[PATH_MAX];
    if (::realpath(directory_of(path).c_str(), resolved) == nullptr) return false;
    if (is_descriptor_table(resolved)) return true;
    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0 || !S_ISLNK(own.st_mode)) return false;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : std::string(resolved) + "/" + target;
  }
  return false;
}

// Written in place rather than through a temporary name: a descriptor
// handed over by name, or a target that is no regular file (a device, a
// FIFO; a directory then fails to open).
bool written_in_place(const std::string& path) {
  struct stat target {};
  if (::stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode)) return true;
  return names_a_descriptor(path);
}

// A name in /proc for an open file, through which linkat can give an
// unnamed file its first name without privileges.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether such names exist here (/proc mounted): looked at once per process.
bool proc_links_work() {
  static const bool works = ::access("/proc/self/fd", X_OK) == 0;
  return works;
}

}  // namespace

OutputFile::OutputFile(std::string path, Staging staging) : path_(std::move(path)) {
  if (path_.empty() || path_.back() == '/') return;
  if (written_in_place(path_)) {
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
  // Without /proc an unnamed file could not be given its name.
  if (staging == Staging::automatic && proc_links_work()) {
    fd_ = open_retrying(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    unnamed_ = fd_ >= 0;
  }
  if (fd_ < 0) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      temp_path_ = own_temporary_name(dir, kPartialPrefix);
      const bool made = temp_name_.create(temp_path_, [&] {
        fd_ = open_retrying(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd_ >= 0;
      });
      if (!made && errno != EEXIST) break;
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
  temp_name_.release();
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

bool OutputFile::write_pieces(iovec* pieces, std::size_t count) {
  if (fd_ < 0 || failed_) return false;
  while (count > 0) {
    const int batch = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
    const ssize_t done = ::writev(fd_, pieces, batch);
    if (done < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    // Past the pieces written whole, into the one cut short.
    auto left = static_cast<std::size_t>(done);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (left > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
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
      temp_path_ = own_temporary_name(dir, kPartialPrefix);
      linked = temp_name_.create(temp_path_, [&] {
        return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp_path_.c_str(), AT_SYMLINK_FOLLOW) == 0;
      });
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
  temp_name_.release();
  temp_path_.clear();
  return true;
}

bool output_possible(const std::string& path) {
  if (path.empty() || path.back() == '/') return false;
  if (written_in_place(path)) {
    struct stat target {};
    return ::stat(path.c_str(), &target) == 0 && !S_ISDIR(target.st_mode) && may_write(path);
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
