// The signal handler and the table of names it removes.
//
// The table is a fixed array of slots, each a state and the bytes of a path.
// A slot's path is written only inside create(), between entering and
// leaving the count of creating threads, and only while no signal has come.
// The handler first marks the run as ending, then waits until no other
// thread is creating (a thread that enters afterwards sees the mark and
// stops before it writes or makes anything), so the paths it then reads are
// whole and every name made is in the table. A slot released while the
// handler reads it names a file already renamed or removed: its unlink finds
// nothing.
#include "slicelib/base/signal_cleanup.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace slice {
namespace {

enum SlotState : int { kFree = 0, kFilling = 1, kHeld = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[4096]{};
};

// Far more than any run holds at once: each writer thread has one output in
// flight, and a run one scratch file.
constexpr int kSlots = 64;
// Initialised as the program is loaded (all zero), not by a loop at start
// that would touch a page of every slot in every run.
constinit Slot g_slots[kSlots];

std::atomic<int> g_ending{0};    // a signal is being handled
std::atomic<int> g_creating{0};  // threads inside create()
std::atomic<int> g_line_fd{-1};  // the progress line's descriptor while it shows
// Whether this thread is inside create(): the handler, running on such a
// thread, must not wait for itself.
thread_local int tl_creating [[gnu::tls_model("initial-exec")]] = 0;

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads these atomics");

[[noreturn]] void wait_for_the_end() {
  for (;;) ::pause();
}

void on_signal(int signal) {
  // The handler returns before the signal it raises is delivered: the code
  // it interrupted must find errno as it left it.
  const int saved_errno = errno;
  if (g_ending.exchange(1) != 0) wait_for_the_end();  // another thread is cleaning up
  // A thread making a name finishes it first (bounded: a hung network file
  // system must not keep the run alive).
  for (int waited = 0; waited < 2000 && g_creating.load() - tl_creating > 0; ++waited) ::poll(nullptr, 0, 1);
  const int line = g_line_fd.load();
  if (line >= 0) {
    static constexpr char kErase[] = "\r\x1b[K\n";
    [[maybe_unused]] const ssize_t n = ::write(line, kErase, sizeof kErase - 1);
  }
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kHeld) ::unlink(slot.path);
  }
  // The signal's default action, as if no handler had been installed: it is
  // blocked until this handler returns, then ends the process.
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(signal, &plain, nullptr);
  ::raise(signal);
  errno = saved_errno;
}

int claim_slot() {
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (g_slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) return i;
  }
  return -1;
}

}  // namespace

void clean_up_on_signals() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // One handler at a time per thread: the others wait in it.
  for (const int s : kSignals) sigaddset(&action.sa_mask, s);
  for (const int s : kSignals) {
    struct sigaction before {};
    if (::sigaction(s, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}

bool SignalGuardedName::create(const std::string& path, const std::function<bool()>& make) {
  release();
  const int slot = path.size() < sizeof g_slots[0].path ? claim_slot() : -1;
  if (slot < 0) return make();  // no room to hold it: made as before, unguarded
  g_creating.fetch_add(1);
  tl_creating = 1;
  if (g_ending.load() != 0) {
    // Past this point a signal is handled: nothing new may be made.
    wait_for_the_end();
  }
  Slot& s = g_slots[slot];
  std::memcpy(s.path, path.c_str(), path.size() + 1);
  s.state.store(kHeld, std::memory_order_release);
  // Nothing below touches errno: a caller reads why `make` failed.
  const bool made = make();
  if (!made) s.state.store(kFree, std::memory_order_release);
  tl_creating = 0;
  g_creating.fetch_sub(1);
  if (made) slot_ = slot;
  return made;
}

void SignalGuardedName::release() {
  if (slot_ < 0) return;
  g_slots[slot_].state.store(kFree, std::memory_order_release);
  slot_ = -1;
}

void note_progress_line(int fd) { g_line_fd.store(fd, std::memory_order_relaxed); }

}  // namespace slice
