#include "slicelib/run/progress.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "slicelib/base/signal_cleanup.hpp"

namespace slice {
namespace {

// Erase: back to the line's start, then clear to its end.
constexpr std::string_view kErase = "\r\x1b[K";

int terminal_width(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

namespace {

Progress::Options wanted_options(const RunSettings& settings) {
  Progress::Options options;
  options.enabled = progress_wanted(settings);
  return options;
}

}  // namespace

bool progress_wanted(const RunSettings& settings) {
  return settings.progress.value_or(true) && ::isatty(STDERR_FILENO) == 1;
}

bool same_terminal(int fd_a, int fd_b) {
  struct stat a {}, b {};
  if (::isatty(fd_a) != 1 || ::isatty(fd_b) != 1) return false;
  if (::fstat(fd_a, &a) != 0 || ::fstat(fd_b, &b) != 0) return false;
  return a.st_rdev == b.st_rdev;
}

std::string format_duration(std::chrono::seconds duration) {
  const long long total = duration.count() < 0 ? 0 : static_cast<long long>(duration.count());
  char text[48];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

Progress::Progress(std::string_view tool, Options options)
    : tool_(tool), options_(std::move(options)), active_(options_.enabled) {
  if (active_ && options_.width <= 0) options_.width = terminal_width(options_.fd);
  run_start_ = phase_start_ = now();
}

Progress::Progress(std::string_view tool, const RunSettings& settings)
    : Progress(tool, wanted_options(settings)) {}

Progress::~Progress() { finish(); }

WarningSink Progress::warning_sink() {
  if (!active_) return {};
  return [this](WarningKind, std::string_view line) {
    clear();
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

Progress::Clock::time_point Progress::now() const { return options_.now ? options_.now() : Clock::now(); }

void Progress::plan(std::initializer_list<PlannedPhase> phases) {
  const std::lock_guard lock(mutex_);
  plan_.clear();
  for (const PlannedPhase& p : phases) plan_.emplace_back(std::string(p.phase), p.share);
  planned_ = -1;
  plan_start_.reset();
}

void Progress::start(std::string_view phase, std::int64_t total, std::string_view unit) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  phase_ = phase;
  unit_ = unit;
  total_ = total;
  done_ = 0;
  phase_start_ = now();
  planned_ = -1;
  for (std::size_t i = 0; i < plan_.size(); ++i) {
    if (plan_[i].first == phase) planned_ = static_cast<int>(i);
  }
  if (planned_ >= 0 && !plan_start_) plan_start_ = phase_start_;
}

void Progress::step(std::int64_t done, std::string_view lead) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  done_ = done;
  lead_ = lead;
  const Clock::time_point at = now();
  if (!ever_drawn_ || at - last_draw_ >= options_.interval) draw(at);
}

void Progress::clear() {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  erase();
}

void Progress::finish() {
  if (!active_) return;
  const std::lock_guard lock(mutex_);
  erase();
  active_ = false;
}

std::string Progress::line(Clock::time_point at) const {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  std::string text;
  if (!lead_.empty()) text.append(lead_).append("  ");
  text.append(tool_).append(": ").append(phase_);
  text.append(" ").append(std::to_string(done_)).append("/").append(std::to_string(total_));
  text.append(" ").append(unit_);
  text.append(", ").append(format_duration(duration_cast<seconds>(at - run_start_))).append(" elapsed");
  if (const auto left = time_left(at)) {
    text.append(", about ").append(format_duration(duration_cast<seconds>(*left) + seconds(1))).append(" left");
  }
  // One column short of the width: a line that fills the last column wraps
  // on some terminals, and a wrapped line cannot be redrawn in place.
  const auto room = static_cast<std::size_t>(options_.width > 1 ? options_.width - 1 : 1);
  if (text.size() > room) text.resize(room);
  return text;
}

std::optional<Progress::Clock::duration> Progress::time_left(Clock::time_point at) const {
  using std::chrono::seconds;
  using Seconds = std::chrono::duration<double>;
  const auto in_phase = at - phase_start_;
  // An estimate from less than a second or nothing done would be noise.
  const bool paced = done_ > 0 && in_phase >= seconds(1);
  if (planned_ < 0) {
    if (!paced || done_ >= total_) return std::nullopt;
    return in_phase * (total_ - done_) / done_;
  }
  double before = 0, after = 0;
  for (int i = 0; i < static_cast<int>(plan_.size()); ++i) {
    if (i < planned_) before += plan_[static_cast<std::size_t>(i)].second;
    if (i > planned_) after += plan_[static_cast<std::size_t>(i)].second;
  }
  const double share = plan_[static_cast<std::size_t>(planned_)].second;
  const double spent = Seconds(phase_start_ - *plan_start_).count();  // in the phases before
  const double here = Seconds(in_phase).count();
  // This phase's whole time: from its own pace, else from the time per share
  // of the phases before it.
  double whole;
  if (paced) {
    whole = done_ >= total_ ? here : here * static_cast<double>(total_) / static_cast<double>(done_);
  } else if (before > 0 && spent >= 1.0) {
    whole = std::max(here, spent / before * share);
  } else {
    return std::nullopt;
  }
  const double per_share = before + share > 0 ? (spent + whole) / (before + share) : 0.0;
  const double left = (whole - here) + after * per_share;
  if (!(left > 0)) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(Seconds(left));
}

void Progress::draw(Clock::time_point at) {
  std::string bytes = "\r";
  bytes.append(line(at)).append("\x1b[K");
  // A signal from here on erases the line and ends it with a newline.
  note_progress_line(options_.fd);
  write_all(bytes);
  drawn_ = ever_drawn_ = true;
  last_draw_ = at;
}

void Progress::erase() {
  if (!drawn_) return;
  write_all(kErase);
  note_progress_line(-1);
  drawn_ = false;
}

void Progress::write_all(std::string_view bytes) {
  // Straight to the descriptor, in one piece where possible: standard error
  // is unbuffered, and a half-drawn line would be worse than none.
  while (!bytes.empty()) {
    const ssize_t n = ::write(options_.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The terminal went away: nothing more to draw on.
      note_progress_line(-1);
      active_ = false;
      drawn_ = false;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace slice
