#include "slicelib/io/history_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace slice {

std::string history_line(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) line.append(argv[i]).push_back(' ');
  line.push_back('\n');
  return line;
}

namespace {

// A reader of a FIFO log that goes away mid-line must cost the run its -10,
// not the process.
class SigpipeIgnored {
 public:
  SigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    saved_ok_ = sigaction(SIGPIPE, &ignore, &saved_) == 0;
  }
  ~SigpipeIgnored() {
    if (saved_ok_) sigaction(SIGPIPE, &saved_, nullptr);
  }
  SigpipeIgnored(const SigpipeIgnored&) = delete;
  SigpipeIgnored& operator=(const SigpipeIgnored&) = delete;

 private:
  struct sigaction saved_ {};
  bool saved_ok_ = false;
};

}  // namespace

int append_command_history(int argc, char** argv) {
  constexpr int kLogFault = -10;
  const std::string line = history_line(argc, argv);
  int fd;
  do {
    fd = ::open(kHistoryLogName, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kLogFault;
  // Non-blocking was for the open only; a FIFO with a reader is written as a
  // file would be.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

  bool ok;
  {
    SigpipeIgnored guard;
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    // A short write leaves part of a line; the rest could no longer go out
    // in the same write, so the run reports the log as failed.
    ok = n == static_cast<ssize_t>(line.size());
  }
  if (::close(fd) != 0 && errno != EINTR) ok = false;
  return ok ? 0 : kLogFault;
}

}  // namespace slice
