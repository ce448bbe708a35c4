// The progress line's bytes on a descriptor, with a clock the test moves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <chrono>
#include <string>

#include "slicelib/run/progress.hpp"

namespace {

using namespace std::chrono_literals;
using slice::Progress;

// A pipe that collects what the progress line writes, and a clock.
struct Screen {
  int fds[2] = {-1, -1};
  Progress::Clock::time_point t{};
  Screen() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~Screen() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  Progress::Options options(bool enabled = true, int width = 200) {
    return {.enabled = enabled, .fd = fds[1], .interval = 250ms, .now = [this] { return t; }, .width = width};
  }
  std::string take() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all;
  }
};

constexpr const char* kErase = "\r\x1b[K";

TEST(Progress, DrawsAtOnceThenAtMostOncePerInterval) {
  Screen screen;
  Progress progress("shrinkvol", screen.options());
  progress.start("reading", 240);
  progress.step(1);
  EXPECT_EQ(screen.take(), "\rshrinkvol: reading 1/240 slices, 0:00 elapsed\x1b[K");
  screen.t += 100ms;
  progress.step(2);
  screen.t += 100ms;
  progress.step(3);
  EXPECT_EQ(screen.take(), "");  // within the interval: nothing
  screen.t += 100ms;
  progress.step(4);
  // 0.3 s in, under a second of phase: no estimate yet.
  EXPECT_EQ(screen.take(), "\rshrinkvol: reading 4/240 slices, 0:00 elapsed\x1b[K");
  screen.t += 9700ms;  // 10 s for 40 slices: 50 s for the other 200
  progress.step(40);
  EXPECT_EQ(screen.take(), "\rshrinkvol: reading 40/240 slices, 0:10 elapsed, about 0:51 left\x1b[K");
}

TEST(Progress, ElapsedCountsTheRunAndTheEstimateThePhase) {
  Screen screen;
  Progress progress("blurvol", screen.options());
  progress.start("reading", 10);
  screen.t += 70s;
  progress.step(10);
  progress.start("writing", 4);
  screen.t += 2s;
  progress.step(1);
  EXPECT_EQ(screen.take(),
            "\rblurvol: reading 10/10 slices, 1:10 elapsed\x1b[K"
            "\rblurvol: writing 1/4 slices, 1:12 elapsed, about 0:07 left\x1b[K");
}

// A pseudo-terminal, as a person watching the run has: the line's bytes are
// read back from its other side.
struct Terminal {
  int master = -1, slave = -1;
  Progress::Clock::time_point t{};
  Terminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("pty");
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (slave < 0) throw std::runtime_error("pty slave");
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
  }
  ~Terminal() {
    ::close(slave);
    ::close(master);
  }
  Progress::Options options() {
    return {.enabled = true, .fd = slave, .interval = 250ms, .now = [this] { return t; }, .width = 200};
  }
  // The text of the last line drawn.
  std::string last_line() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(master, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = all.rfind("\x1b[K");
    const std::size_t start = all.rfind('\r', end);
    return end == std::string::npos || start == std::string::npos ? "" : all.substr(start + 1, end - start - 1);
  }
};

// With a plan, the time left is the whole run's: the current phase at its
// own pace, the phases to come at the time per share of the phases so far.
TEST(Progress, TimeLeftCoversTheWholeRun) {
  Terminal term;
  Progress progress("blurvol", term.options());
  progress.plan({{"reading", 0.6}, {"filtering", 0.15}, {"writing", 0.25}});
  progress.start("reading", 10);
  term.t += 6s;
  progress.step(3);
  // Reading: 20 s in all, 14 s to go; filtering and writing, 0.4 of the
  // run, at 20 s per 0.6: 13.3 s more. 27.3 s, shown rounded up.
  EXPECT_EQ(term.last_line(), "blurvol: reading 3/10 slices, 0:06 elapsed, about 0:28 left");
  term.t += 24s;  // reading took 30 s: every share now costs 50 s
  progress.step(10);
  progress.start("filtering", 100, "row pairs");
  term.t += 500ms;
  progress.step(1);
  // Too early for the phase's own pace: 0.15 and 0.25 of the run at 50 s
  // per share (7.5 s and 12.5 s), less the half second spent.
  EXPECT_EQ(term.last_line(), "blurvol: filtering 1/100 row pairs, 0:30 elapsed, about 0:20 left");
  term.t += 1500ms;
  progress.step(50);
  // Filtering goes twice as fast as its share said (4 s in all): the
  // phases so far took 34 s for 0.75, writing gets 0.25 of that pace.
  EXPECT_EQ(term.last_line(), "blurvol: filtering 50/100 row pairs, 0:32 elapsed, about 0:14 left");
  progress.start("writing", 10);
  term.t += 2s;
  progress.step(5);
  // The last phase: its own pace alone.
  EXPECT_EQ(term.last_line(), "blurvol: writing 5/10 slices, 0:34 elapsed, about 0:03 left");
}

// A phase the plan does not name estimates itself alone, as without a plan.
TEST(Progress, UnplannedPhaseEstimatesItself) {
  Terminal term;
  Progress progress("turnvol", term.options());
  progress.plan({{"reading", 0.6}, {"writing", 0.4}});
  progress.start("staging", 10);
  term.t += 4s;
  progress.step(2);
  EXPECT_EQ(term.last_line(), "turnvol: staging 2/10 slices, 0:04 elapsed, about 0:17 left");
}

TEST(Progress, ErasedBeforeAMessageAndAtTheEnd) {
  Screen screen;
  {
    Progress progress("turnvol", screen.options());
    progress.clear();  // nothing drawn yet: nothing to erase
    EXPECT_EQ(screen.take(), "");
    progress.start("writing", 3);
    progress.step(1);
    screen.take();
    progress.clear();
    EXPECT_EQ(screen.take(), kErase);
    progress.clear();
    EXPECT_EQ(screen.take(), "");  // erased once only
    screen.t += 1s;
    progress.step(2);
    screen.take();
  }  // the destructor, as when a fault unwinds the run
  EXPECT_EQ(screen.take(), kErase);
}

TEST(Progress, FinishedOrDisabledWritesNothing) {
  Screen screen;
  Progress off("blurvol", screen.options(false));
  off.start("reading", 5);
  off.step(1);
  off.clear();
  off.finish();
  EXPECT_EQ(screen.take(), "");

  Progress on("blurvol", screen.options());
  on.start("reading", 5);
  on.step(1);
  on.finish();
  screen.take();
  screen.t += 1s;
  on.step(2);
  on.clear();
  EXPECT_EQ(screen.take(), "");
  EXPECT_FALSE(on.enabled());
}

TEST(Progress, LeadComesFirstAndTheLineFitsTheWidth) {
  Screen screen;
  Progress progress("camsplit", screen.options(true, 25));
  progress.start("converting", 25, "frames");
  progress.step(6, "a06.img");
  // 24 columns: one short of the width, so the line never wraps.
  EXPECT_EQ(screen.take(), "\ra06.img  camsplit: conve\x1b[K");
}

TEST(Progress, Durations) {
  EXPECT_EQ(slice::format_duration(0s), "0:00");
  EXPECT_EQ(slice::format_duration(59s), "0:59");
  EXPECT_EQ(slice::format_duration(61s), "1:01");
  EXPECT_EQ(slice::format_duration(3599s), "59:59");
  EXPECT_EQ(slice::format_duration(3600s + 62s), "1:01:02");
  EXPECT_EQ(slice::format_duration(-5s), "0:00");
}

}  // namespace
