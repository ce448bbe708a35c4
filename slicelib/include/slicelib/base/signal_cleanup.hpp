// What a signal that ends a run leaves behind: nothing of the run's own.
//
// SIGTERM, SIGINT and SIGHUP (a scheduler's time limit, Ctrl-C, a terminal
// that went away) still end a run at once with the signal's own status, but
// first their handler removes the names that only the run uses (an output's
// temporary name, the scratch file's name in the moment it has one) and
// erases the progress line, ending it with a newline. The handler calls only
// unlink, write, poll, sigaction and raise, and reads only lock-free atomics
// and the bytes they publish, so it is safe wherever the signal lands. A
// signal that the program was started with ignored (nohup, a background job)
// stays ignored.
#pragma once

#include <functional>
#include <string>

namespace slice {

// Installs the handler for the three signals; the tool frame calls it once
// before any work. Without it the names below are still kept (at the cost of
// a few atomic operations), only nobody removes them.
void clean_up_on_signals();

// One name that a signal removes while it is held here.
class SignalGuardedName {
 public:
  SignalGuardedName() = default;
  ~SignalGuardedName() { release(); }
  SignalGuardedName(const SignalGuardedName&) = delete;
  SignalGuardedName& operator=(const SignalGuardedName&) = delete;

  // Runs `make`, which creates a file under `path` (an open with O_EXCL, a
  // link) and tells whether it did, with the name held from before it
  // starts: a signal that comes meanwhile waits for `make` to return, then
  // removes what it made. After a signal no new name is made: the thread
  // waits here for the process to end. False (nothing held) when `make`
  // failed.
  bool create(const std::string& path, const std::function<bool()>& make);
  // The name is no longer the run's own (renamed over an output, or
  // removed): a signal leaves it alone.
  void release();

 private:
  int slot_ = -1;
};

// The progress line: the descriptor it is drawn on while it shows, -1 once
// it is erased.
void note_progress_line(int fd);

}  // namespace slice
