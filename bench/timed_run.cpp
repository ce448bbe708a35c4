// Runs one command and reports its wall time, peak resident set, exit status
// and CPU time (user and system) on standard output:
// "SECONDS MAXRSS_KIB STATUS CPU_SECONDS". On a machine shared with other
// work the CPU time moves far less than the wall time, which includes the
// time spent waiting for a core.
//
//   timed_run ERR_FILE PROGRAM [ARG...]
//
// Standard input and output of the command are /dev/null, its standard error
// goes to ERR_FILE. The peak RSS is wait4's ru_maxrss, which also counts the
// resident set of the process that forked the command as it was at the exec;
// this launcher is tiny, so the figure is the command's own, unlike what a
// launch from a Python interpreter of some 30 MiB would report.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: timed_run ERR_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    const int err_fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null_fd < 0 || err_fd < 0) _exit(127);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(err_fd, 2);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 2;
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + 1e-9 * static_cast<double>(end.tv_nsec - start.tv_nsec);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto cpu = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  std::printf("%.6f %ld %d %.6f\n", seconds, usage.ru_maxrss, code, cpu(usage.ru_utime) + cpu(usage.ru_stime));
  return 0;
}
