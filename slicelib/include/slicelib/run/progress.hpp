// The progress line: one line on standard error, redrawn in place, for people
// watching a long run on a terminal.
//
// It is drawn only when standard error is a terminal (and SLICETOOLS_PROGRESS
// is not 0), so scripts, logs and pipes see exactly the documented bytes. It
// is erased before any message: call `clear` before writing a warning, and
// the destructor erases it when a fault unwinds the run, before `main` prints
// the fault's line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "slicelib/base/read_context.hpp"
#include "slicelib/run/run_settings.hpp"

namespace slice {

// On when standard error (fd 2) is a terminal, unless the settings turn it off.
bool progress_wanted(const RunSettings& settings);
// Both descriptors are the one terminal (the same device), as when a program's
// standard output and standard error go to the same window.
bool same_terminal(int fd_a, int fd_b);

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    bool enabled = false;
    int fd = 2;
    std::chrono::milliseconds interval{250};   // between two redraws
    std::function<Clock::time_point()> now;    // the clock; empty: steady_clock
    int width = 0;                             // columns; 0: asked of the terminal
  };

  // `tool` leads the line: "blurvol: reading 12/240 slices, 0:04 elapsed, about 1:16 left".
  Progress(std::string_view tool, Options options);
  // For a program: on when progress_wanted(settings).
  Progress(std::string_view tool, const RunSettings& settings);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The phases of the whole run, in order, each with its share of the run's
  // time (weights, taken relative to their sum). With a plan the time left
  // covers the phases still to come: the current phase at its own pace, each
  // later one at the time per share the phases so far took. A phase not in
  // the plan (or no plan) estimates only itself.
  struct PlannedPhase {
    std::string_view phase;
    double share;
  };
  void plan(std::initializer_list<PlannedPhase> phases);
  // A new phase of `total` items (slices, frames), none done yet.
  void start(std::string_view phase, std::int64_t total, std::string_view unit = "slices");
  // `done` items of the phase are done; redraws when the interval has passed
  // since the last drawing (the first step of a run draws at once). `lead`,
  // when given, is shown before the tool's name.
  void step(std::int64_t done, std::string_view lead = {});
  // Erases the line now (before a message); the next step draws it again.
  void clear();
  // Erases the line and draws no more.
  void finish();

  // For a run's ReadContext: each warning line goes to standard error after
  // the line is erased. Empty (straight to standard error) when no line is
  // ever drawn, so the bytes are those of a run without progress.
  WarningSink warning_sink();

  // Whether the line is being drawn (false once finished or the terminal went away).
  bool enabled() const { return active_; }

 private:
  Clock::time_point now() const;
  void draw(Clock::time_point at);
  void erase();
  void write_all(std::string_view bytes);
  std::string line(Clock::time_point at) const;
  std::optional<Clock::duration> time_left(Clock::time_point at) const;

  std::string tool_;
  Options options_;
  std::atomic<bool> active_;
  std::mutex mutex_;
  Clock::time_point run_start_, phase_start_, last_draw_;
  bool drawn_ = false;  // the line is on the terminal now
  bool ever_drawn_ = false;
  std::string phase_, unit_, lead_;
  std::int64_t total_ = 0, done_ = 0;
  // The plan: names and shares; where the current phase stands in it (-1:
  // not planned), and when the first planned phase started.
  std::vector<std::pair<std::string, double>> plan_;
  int planned_ = -1;
  std::optional<Clock::time_point> plan_start_;
};

// "m:ss", or "h:mm:ss" from one hour on.
std::string format_duration(std::chrono::seconds duration);

}  // namespace slice
