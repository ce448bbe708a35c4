#include "slicelib/run/progress.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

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

void Progress::start(std::string_view phase, std::int64_t total, std::string_view unit) {
  const std::lock_guard lock(mutex_);
  if (!active_) return;
  phase_ = phase;
  unit_ = unit;
  total_ = total;
  done_ = 0;
  phase_start_ = now();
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
  const auto in_phase = at - phase_start_;
  // An estimate from less than a second or nothing done would be noise.
  if (done_ > 0 && done_ < total_ && in_phase >= seconds(1)) {
    const auto left = in_phase * (total_ - done_) / done_;
    text.append(", about ").append(format_duration(duration_cast<seconds>(left) + seconds(1))).append(" left");
  }
  // One column short of the width: a line that fills the last column wraps
  // on some terminals, and a wrapped line cannot be redrawn in place.
  const auto room = static_cast<std::size_t>(options_.width > 1 ? options_.width - 1 : 1);
  if (text.size() > room) text.resize(room);
  return text;
}

void Progress::draw(Clock::time_point at) {
  std::string bytes = "\r";
  bytes.append(line(at)).append("\x1b[K");
  write_all(bytes);
  drawn_ = ever_drawn_ = true;
  last_draw_ = at;
}

void Progress::erase() {
  if (!drawn_) return;
  write_all(kErase);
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
      active_ = false;
      drawn_ = false;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace slice
