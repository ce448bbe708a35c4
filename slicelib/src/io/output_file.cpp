#include "slicelib/io/output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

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

int open_retrying(const char* path, int flags, mode_t mode, int dir_fd = AT_FDCWD) {
  int fd;
  do {
    fd = ::openat(dir_fd, path, flags, mode);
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

// Where a kernel refuses to link an open file by its descriptor alone
// (before 6.10 that takes a privilege), the name in /proc is used instead;
// a refusal that the name in /proc then overcomes is remembered for the rest
// of the run.
std::atomic<bool> links_by_descriptor{true};

// Gives the unnamed file `fd` the name `name` relative to `dir_fd`.
bool link_unnamed(int fd, int dir_fd, const char* name) {
  const auto by_proc = [&] {
    return ::linkat(AT_FDCWD, proc_fd_path(fd).c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0;
  };
  if (!links_by_descriptor.load(std::memory_order_relaxed)) return by_proc();
  if (::linkat(fd, "", dir_fd, name, AT_EMPTY_PATH) == 0) return true;
  if ((errno != ENOENT && errno != EPERM) || !by_proc()) return false;
  links_by_descriptor.store(false, std::memory_order_relaxed);
  return true;
}

// A tool writes all its outputs into one directory, often thousands of small
// files: the directory is opened once and every name looked up in it alone,
// instead of walking the whole path for each of several calls per file. The
// last directory used is kept, as spelt; for a relative spelling only while
// the working directory is the same, and one removed since is opened again
// by its path. (A directory renamed during the run keeps the outputs.)
}  // namespace

struct OutputDirectory {
  std::string spelt;
  int fd = -1;
  bool descriptor_table = false;  // /dev/fd and the like: names in it are written through
  dev_t cwd_device = 0;           // the working directory, for a relative spelling
  ino_t cwd_inode = 0;
  ~OutputDirectory() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::mutex directory_mutex;
std::shared_ptr<const OutputDirectory> last_directory;

bool alive(const OutputDirectory& d) {
  struct stat st {};
  return ::fstat(d.fd, &st) == 0 && st.st_nlink > 0;
}

// The directory `dir` as opened for this output, or null where it cannot be
// opened (the path-based calls then fail or succeed as they would). Whether
// it still has its name is not looked at for every output: one removed since
// shows at the commit, where a new name cannot be made in it.
std::shared_ptr<const OutputDirectory> open_directory(const std::string& dir) {
  struct stat cwd {};
  const bool relative = dir.empty() || dir[0] != '/';
  if (relative && ::fstatat(AT_FDCWD, "", &cwd, AT_EMPTY_PATH) != 0) return nullptr;
  const std::lock_guard<std::mutex> lock(directory_mutex);
  const std::shared_ptr<const OutputDirectory>& last = last_directory;
  if (last && last->spelt == dir && (!relative || (last->cwd_device == cwd.st_dev && last->cwd_inode == cwd.st_ino))) {
    return last;
  }
  auto d = std::make_shared<OutputDirectory>();
  d->spelt = dir;
  d->fd = open_retrying(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (d->fd < 0) return nullptr;
  char resolved[PATH_MAX];
  d->descriptor_table = ::realpath(dir.c_str(), resolved) != nullptr && is_descriptor_table(resolved);
  d->cwd_device = cwd.st_dev;
  d->cwd_inode = cwd.st_ino;
  last_directory = d;
  return d;
}

void forget_directory(const std::shared_ptr<const OutputDirectory>& d) {
  const std::lock_guard<std::mutex> lock(directory_mutex);
  if (last_directory == d) last_directory.reset();
}

// The last part of a path (after its last slash).
const char* base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

}  // namespace

OutputFile::OutputFile(std::string path, Staging staging) : path_(std::move(path)) {
  if (path_.empty() || path_.back() == '/') return;
  const std::string dir = directory_of(path_);
  dir_ = open_directory(dir);
  // Names relative to the directory where it is open, else whole paths.
  const int at = dir_ ? dir_->fd : AT_FDCWD;
  const char* const name = dir_ ? base_name(path_) : path_.c_str();
  // What the name holds, looked up once; the whole path is looked at again
  // only for a link, which may lead anywhere.
  struct stat own {};
  const bool exists = ::fstatat(at, name, &own, AT_SYMLINK_NOFOLLOW) == 0;
  const bool in_place = dir_ && !(exists && S_ISLNK(own.st_mode))
                            ? dir_->descriptor_table || (exists && !S_ISREG(own.st_mode))
                            : written_in_place(path_);
  if (in_place) {
    direct_ = true;
    fd_ = open_retrying(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return;
  }
  if (exists) {
    replaces_ = true;
    // A file that may not be written stays refused, as when it was written
    // over in place; a link is the directory's to replace.
    if (S_ISREG(own.st_mode) && ::faccessat(at, name, W_OK, AT_EACCESS) != 0) return;
  }
  // Without /proc an unnamed file could not be given its name.
  if (staging == Staging::automatic && proc_links_work()) {
    fd_ = open_retrying(dir_ ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666, at);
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
    written_ += static_cast<std::uint64_t>(done);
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
    written_ += static_cast<std::uint64_t>(done);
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
  // A named temporary file was made by its path: the directory it was
  // opened as must still be the one the path names for what was seen of
  // the name there to hold.
  if (!unnamed_ && !replaces_ && dir_ && !alive(*dir_) && !look_again_by_path()) {
    abandon();
    return false;
  }
  if (replaces_ && ::fsync(fd_) != 0) {
    abandon();
    return false;
  }
  if (unnamed_ && !replaces_) {
    // A new name is taken in one step; replacing goes through a temporary
    // name, since only rename can take over a name that exists.
    const int at = dir_ ? dir_->fd : AT_FDCWD;
    const char* const name = dir_ ? base_name(path_) : path_.c_str();
    const auto named = [&](int where, const char* as) {
      const bool closed = ::close(fd_) == 0;
      fd_ = -1;
      if (!closed) ::unlinkat(where, as, 0);
      return closed;
    };
    if (link_unnamed(fd_, at, name)) return named(at, name);
    // The directory was removed since it was opened, perhaps made again
    // under its name: the name is looked at again there.
    if (dir_ && errno == ENOENT && !alive(*dir_)) {
      if (!look_again_by_path()) {
        abandon();
        return false;
      }
      if (!replaces_ && link_unnamed(fd_, AT_FDCWD, path_.c_str())) return named(AT_FDCWD, path_.c_str());
      if (replaces_ && ::fsync(fd_) != 0) {
        abandon();
        return false;
      }
    }
  }
  if (unnamed_) {
    const std::string dir = directory_of(path_);
    bool linked = false;
    for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
      temp_path_ = own_temporary_name(dir, kPartialPrefix);
      linked = temp_name_.create(temp_path_, [&] {
        return link_unnamed(fd_, AT_FDCWD, temp_path_.c_str());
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

bool OutputFile::look_again_by_path() {
  forget_directory(dir_);
  dir_.reset();
  struct stat own {};
  if (::lstat(path_.c_str(), &own) != 0) return true;
  replaces_ = true;
  if (!S_ISREG(own.st_mode)) return true;
  if (!may_write(path_)) return false;
  ::fchmod(fd_, own.st_mode & 0777);
  return true;
}

bool output_possible(const std::string& path) {
  if (path.empty() || path.back() == '/') return false;
  // Looked up in the directory opened once, as the outputs will be; a link,
  // which may lead anywhere, and a directory that cannot be opened by the
  // whole path.
  if (const auto dir = open_directory(directory_of(path))) {
    const char* const name = base_name(path);
    struct stat own {};
    const bool exists = ::fstatat(dir->fd, name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    if (!(exists && S_ISLNK(own.st_mode))) {
      const bool writable = exists && ::faccessat(dir->fd, name, W_OK, AT_EACCESS) == 0;
      if (dir->descriptor_table || (exists && !S_ISREG(own.st_mode))) {
        return exists && !S_ISDIR(own.st_mode) && writable;
      }
      if (exists && !writable) return false;
      return ::faccessat(dir->fd, ".", W_OK | X_OK, AT_EACCESS) == 0;
    }
  }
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
