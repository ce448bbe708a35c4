// A kill point for the end-to-end checks, loaded with LD_PRELOAD: the
// program is sent a signal at one exact call, so a check can see what a run
// killed there leaves behind.
//
//   SLICE_KILL_AT=call:when:text   call is open, linkat or rename; when is
//                                  before or after the real call; the point
//                                  is the first such call whose path (the
//                                  new name for linkat and rename) holds text
//   SLICE_KILL_SIGNAL=n            the signal (default 15, SIGTERM)
//   SLICE_NO_TMPFILE=1             open with O_TMPFILE fails, as on a file
//                                  system without unnamed files (NFS)
//
// The calling thread sends the signal to its process; the kernel hands it to
// that thread, so the run's handler (if any) runs right at that call, as when
// a scheduler's signal lands there.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> fired{0};

int point(const char* call, const char* when, const char* path) {
  const char* at = std::getenv("SLICE_KILL_AT");
  if (at == nullptr || path == nullptr) return 0;
  size_t n = strlen(call);
  if (strncmp(at, call, n) != 0 || at[n] != ':') return 0;
  at += n + 1;
  n = strlen(when);
  if (strncmp(at, when, n) != 0 || at[n] != ':') return 0;
  return std::strstr(path, at + n + 1) != nullptr;
}

void maybe_kill(const char* call, const char* when, const char* path) {
  if (!point(call, when, path) || fired.exchange(1) != 0) return;
  const char* number = std::getenv("SLICE_KILL_SIGNAL");
  kill(getpid(), number ? std::atoi(number) : SIGTERM);
}

bool no_tmpfile(int flags) {
  const char* no = std::getenv("SLICE_NO_TMPFILE");
  return no != nullptr && no[0] == '1' && (flags & O_TMPFILE) == O_TMPFILE;
}

constexpr int kNoDir = AT_FDCWD - 1;

int open_like(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  if (no_tmpfile(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  maybe_kill("open", "before", path);
  int fd;
  if (dirfd == kNoDir) {
    auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, name));
    fd = real(path, flags, mode);
  } else {
    auto real = reinterpret_cast<int (*)(int, const char*, int, ...)>(dlsym(RTLD_NEXT, name));
    fd = real(dirfd, path, flags, mode);
  }
  if (fd >= 0) maybe_kill("open", "after", path);
  return fd;
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_like("open", kNoDir, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_like("open64", kNoDir, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_like("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  return open_like("openat64", dirfd, path, flags, mode);
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  auto real = reinterpret_cast<int (*)(int, const char*, int, const char*, int)>(dlsym(RTLD_NEXT, "linkat"));
  maybe_kill("linkat", "before", newpath);
  const int done = real(olddirfd, oldpath, newdirfd, newpath, flags);
  if (done == 0) maybe_kill("linkat", "after", newpath);
  return done;
}

int rename(const char* oldpath, const char* newpath) {
  auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  maybe_kill("rename", "before", newpath);
  const int done = real(oldpath, newpath);
  if (done == 0) maybe_kill("rename", "after", newpath);
  return done;
}

}  // extern "C"
