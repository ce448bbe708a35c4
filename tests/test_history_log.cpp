// The command history log: the line, its faults (status -10) and lines kept
// whole when runs share one log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "slicelib/io/history_log.hpp"
#include "files.hpp"
#include "tiff_builder.hpp"

namespace {

struct Argv {
  explicit Argv(std::vector<std::string> w) : words(std::move(w)) {
    for (auto& s : words) pointers.push_back(s.data());
  }
  int argc() const { return static_cast<int>(pointers.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

}  // namespace

TEST(HistoryLog, AppendsOneLinePerRun) {
  slicetest::TempDir dir;
  slicetest::CurrentDirectory in(dir.path());
  Argv a({"shrinkvol", "a", "b", "2", "c%s"});
  EXPECT_EQ(slice::append_command_history(a.argc(), a.argv()), 0);
  EXPECT_EQ(slice::append_command_history(2, a.argv()), 0);
  EXPECT_EQ(slicetest::read_text("cmd-hst.log"), "shrinkvol a b 2 c%s \nshrinkvol a \n");
}

// Every way the log can fail gives -10, and none of them blocks the run.
TEST(HistoryLog, FaultsGiveMinusTen) {
  struct Case {
    const char* what;
    void (*plant)();
  };
  const Case cases[] = {
      {"directory", [] { ASSERT_EQ(mkdir("cmd-hst.log", 0700), 0); }},
      {"full device", [] { ASSERT_EQ(symlink("/dev/full", "cmd-hst.log"), 0); }},
      {"FIFO without a reader", [] { ASSERT_EQ(mkfifo("cmd-hst.log", 0600), 0); }},
      {"dangling link into a missing directory", [] { ASSERT_EQ(symlink("no/such/dir/log", "cmd-hst.log"), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    slicetest::TempDir dir;
    slicetest::CurrentDirectory in(dir.path());
    c.plant();
    Argv a({"blurvol", "d", "-", "1", "out"});
    // In a child, so that a blocking open ends as a timeout, not a hung suite.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      _exit(slice::append_command_history(a.argc(), a.argv()) == -10 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

// A log that reaches the file-size limit: the line cannot be stored, -10.
TEST(HistoryLog, FileSizeLimitGivesMinusTen) {
  slicetest::TempDir dir;
  slicetest::CurrentDirectory in(dir.path());
  { std::ofstream("cmd-hst.log") << std::string(4096, 'x'); }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096 + 10, 4096 + 10};
    setrlimit(RLIMIT_FSIZE, &limit);
    Argv a({"turnvol", "orgDir", "nameFile", "+x", "+y", "+z", "newDir"});
    _exit(slice::append_command_history(a.argc(), a.argv()) == -10 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Runs that share a working directory append long lines at the same time;
// every line must come out whole.
TEST(HistoryLog, ConcurrentRunsKeepLinesWhole) {
  slicetest::TempDir dir;
  slicetest::CurrentDirectory in(dir.path());
  constexpr int kWriters = 4;
  constexpr int kLines = 200;
  // All writers start together when the parent closes the pipe.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char byte;
      if (read(start[0], &byte, 1) != 0) _exit(2);
      // Lines well over a stdio buffer, each writer with its own letter.
      Argv a({"shrinkvol", std::string(20000, static_cast<char>('a' + w)), "-", "2", "out"});
      for (int i = 0; i < kLines; ++i) {
        if (slice::append_command_history(a.argc(), a.argv()) != 0) _exit(1);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream log(slicetest::read_text("cmd-hst.log"));
  std::string line;
  int count = 0;
  while (std::getline(log, line)) {
    ++count;
    ASSERT_GT(line.size(), 10u + 20000u);
    const char letter = line[10];
    EXPECT_EQ(line, "shrinkvol " + std::string(20000, letter) + " - 2 out ") << "line " << count << " torn";
  }
  EXPECT_EQ(count, kWriters * kLines);
}
