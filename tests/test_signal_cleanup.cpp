// A run ended by SIGTERM, SIGINT or SIGHUP leaves none of its own names
// behind, ends with the signal's status, and ends a progress line with a
// newline; a signal that was ignored stays ignored. Each case runs in a
// child process (the handler ends it), the threaded one with writers busy on
// every thread when the signal comes (the ThreadSanitizer run covers it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "slicelib/base/signal_cleanup.hpp"
#include "slicelib/io/output_file.hpp"
#include "slicelib/io/own_names.hpp"
#include "slicelib/run/progress.hpp"
#include "tiff_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Staging = slice::OutputFile::Staging;

// Runs `body` in a child process and returns its wait status.
template <class Body>
int in_child(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (slice::is_own_temporary_name(name)) names.push_back(name);
  }
  return names;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// A signal while an output's temporary name is open, before and after its
// bytes are written: the name is removed and the output keeps what it held.
// (The moments at the rename and at the link of an unnamed file are hit by
// the end-to-end kill points.)
TEST(SignalCleanup, RemovesTheTemporaryName) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (const bool written : {false, true}) {
      SCOPED_TRACE("signal " + std::to_string(signal) + (written ? ", written" : ", open"));
      slicetest::TempDir dir;
      const std::string out = dir / "o.tif";
      std::ofstream(out) << "old";
      const int status = in_child([&] {
        slice::clean_up_on_signals();
        slice::OutputFile file(out, Staging::named);
        if (!file.is_open() || leftovers(dir.path()).size() != 1) ::_exit(3);
        if (written && !file.write("new bytes", 9)) ::_exit(3);
        ::raise(signal);
        ::_exit(4);  // not reached: the signal ends the process
      });
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), signal);
      EXPECT_TRUE(leftovers(dir.path()).empty());
      EXPECT_EQ(read_all(out), "old");
    }
  }
}

// Writers on four threads store outputs one after another while the signal
// comes at a different moment each round: every name left is complete, and
// no temporary name survives.
TEST(SignalCleanup, ThreadsWritingWhenTheSignalComes) {
  const std::string bytes(4096, 'x');
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    slicetest::TempDir dir;
    const int status = in_child([&] {
      slice::clean_up_on_signals();
      std::atomic<int> stored{0};
      std::vector<std::thread> writers;
      for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
          for (int i = 0;; ++i) {
            const std::string path = dir / (std::to_string(t) + "_" + std::to_string(i % 8) + ".tif");
            slice::OutputFile file(path, t % 2 == 0 ? Staging::named : Staging::automatic);
            if (file.is_open() && file.write(bytes.data(), bytes.size()) && file.commit()) ++stored;
          }
        });
      }
      while (stored.load() < 4 * round) std::this_thread::yield();
      ::kill(::getpid(), SIGTERM);
      for (auto& w : writers) w.join();  // never: the signal ends the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(leftovers(dir.path()).empty());
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(read_all(e.path().string()), bytes);
  }
}

// The progress line is erased and ended with a newline, so the shell's
// prompt starts on a line of its own; a signal ignored at start (nohup, a
// background job) stays ignored.
TEST(SignalCleanup, ProgressLineAndIgnoredSignals) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int status = in_child([&] {
    ::close(pipe_fds[0]);
    slice::clean_up_on_signals();
    slice::Progress::Options options;
    options.enabled = true;
    options.fd = pipe_fds[1];
    options.width = 80;
    slice::Progress progress("blurvol", options);
    progress.start("reading", 10);
    progress.step(3);
    ::raise(SIGINT);
  });
  ::close(pipe_fds[1]);
  std::string drawn;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) drawn.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(drawn.rfind("\rblurvol: reading 3/10 slices", 0), 0u) << drawn;
  EXPECT_TRUE(drawn.ends_with("\x1b[K\r\x1b[K\n")) << drawn;

  const int ignored = in_child([] {
    std::signal(SIGHUP, SIG_IGN);
    slice::clean_up_on_signals();
    ::raise(SIGHUP);
  });
  EXPECT_TRUE(WIFEXITED(ignored) && WEXITSTATUS(ignored) == 0) << ignored;
}

// The names a listing leaves out: exactly the two forms the tools make.
TEST(SignalCleanup, OwnTemporaryNames) {
  for (const std::string_view prefix : {slice::kPartialPrefix, slice::kScratchPrefix}) {
    const std::string made = slice::own_temporary_name("d", prefix);
    EXPECT_TRUE(slice::is_own_temporary_name(std::string_view(made).substr(2))) << made;
  }
  for (const char* name : {".partial-", ".partial-abcdefghi", ".partial-abcdefghijk", ".partial-ABCDEFGHIJ",
                           "partial-abcdefghij", ".partial-abcdefghij.tif", ".slicetools-scratch-XXXXXX", "a.tif"}) {
    EXPECT_FALSE(slice::is_own_temporary_name(name)) << name;
  }
}
