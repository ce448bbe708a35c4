#include "slicelib/base/checked_size.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/run/memory_budget.hpp"
#include "slicelib/stack/text_scan.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

namespace slice {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kMarginFloor = 8 * kMiB;
constexpr std::uint64_t kMarginShare = 32;
// A worker's stack under an address-space limit (see fit_threads_to_address_space).
constexpr std::uint64_t kWorkerStack = kMiB;
// Limits at or above this mean "none": both cgroup versions write a huge
// page-rounded number rather than a word in some files.
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Blanks, then digits (held at the largest 64-bit number); the rest of the
// line is left alone.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  const DigitRun run = scan_digits(text, pos);
  if (run.length == 0) return std::nullopt;
  return run.value;
}

// Room under one control group's limit: the limit less what is charged to
// it, giving back the page cache the kernel reclaims before it kills.
std::optional<std::uint64_t> group_room(const std::string& limit_file, const std::string& usage_file,
                                        const std::string& stat_file, std::string_view reclaimable_key) {
  const auto limit_text = slurp(limit_file);
  if (!limit_text) return std::nullopt;
  const auto limit = parse_limit(*limit_text);
  if (!limit) return std::nullopt;
  std::uint64_t used = 0;
  if (const auto usage_text = slurp(usage_file)) used = leading_number(*usage_text).value_or(0);
  if (const auto stat_text = slurp(stat_file)) {
    used -= std::min(used, parse_keyed(*stat_text, reclaimable_key).value_or(0));
  }
  return *limit > used ? *limit - used : 0;
}

void take_least(std::optional<std::uint64_t>& least, std::optional<std::uint64_t> value) {
  if (value && (!least || *value < *least)) least = value;
}

}  // namespace

// Every limit from this process's group up to the root, in each hierarchy
// that has a memory controller. A group whose directory is not visible (a
// namespace shows a shorter path) is met again as the path is shortened.
std::optional<std::uint64_t> cgroup_room(const std::string& root_dir) {
  const std::string top = root_dir == "/" ? "" : root_dir;
  const auto groups = slurp(top + "/proc/self/cgroup");
  if (!groups) return std::nullopt;
  std::optional<std::uint64_t> least;
  std::istringstream lines(*groups);
  std::string line;
  while (std::getline(lines, line)) {
    // "id:controllers:path"; version 2 is "0::path".
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    bool has_memory = v2;
    for (std::size_t p = 0; !has_memory && p < controllers.size();) {
      const std::size_t comma = controllers.find(',', p);
      has_memory = controllers.substr(p, comma - p) == "memory";
      p = comma == std::string::npos ? controllers.size() : comma + 1;
    }
    if (!has_memory) continue;
    const std::string root = top + (v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory");
    for (;;) {
      const std::string dir = root + (path == "/" ? "" : path);
      if (v2) {
        take_least(least, group_room(dir + "/memory.max", dir + "/memory.current", dir + "/memory.stat", "inactive_file"));
      } else {
        take_least(least, group_room(dir + "/memory.limit_in_bytes", dir + "/memory.usage_in_bytes",
                                     dir + "/memory.stat", "total_inactive_file"));
      }
      if (path.empty() || path == "/") break;
      const std::size_t slash = path.rfind('/');
      path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
  }
  return least;
}

namespace {

std::optional<std::uint64_t> address_room() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  std::uint64_t used = 0;
  if (const auto status = slurp("/proc/self/status")) used = parse_keyed(*status, "VmSize:").value_or(0) * 1024;
  const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
  return cap > used ? cap - used : 0;
}

}  // namespace

std::optional<std::uint64_t> parse_keyed(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    const std::string_view line = text.substr(pos, end - pos);
    if (line.size() > key.size() && line.substr(0, key.size()) == key &&
        (line[key.size()] == ' ' || line[key.size()] == '\t')) {
      return leading_number(line.substr(key.size()));
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_meminfo_available(std::string_view meminfo) {
  const auto kib = parse_keyed(meminfo, "MemAvailable:");
  if (!kib) return std::nullopt;
  return checked_mul(*kib, 1024);
}

std::optional<std::uint64_t> parse_limit(std::string_view text) {
  const auto value = leading_number(text);
  if (!value || *value >= kNoLimit) return std::nullopt;
  return value;
}

MemoryFacts measure_memory() {
  MemoryFacts facts;
  if (const auto meminfo = slurp("/proc/meminfo")) facts.available = parse_meminfo_available(*meminfo);
  if (!facts.available) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) facts.available = checked_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page));
  }
  facts.cgroup_room = cgroup_room("/");
  facts.address_room = address_room();
  return facts;
}

std::uint64_t budget_from(const MemoryFacts& facts) {
  std::optional<std::uint64_t> least;
  take_least(least, facts.available);
  take_least(least, facts.cgroup_room);
  take_least(least, facts.address_room);
  if (!least) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t margin = budget_margin(*least);
  return *least > margin ? *least - margin : 0;
}

void fail_over_budget(const RunSettings& settings, std::uint64_t least, Message message) {
  if (!settings.memory_budget) fail(message);
  // In whole MiB, rounded up: a spelling the variable takes as it is.
  const std::uint64_t mib = least / kMiB + (least % kMiB != 0 ? 1 : 0);
  fail(Message::BudgetBelowBoundedRun, {std::to_string(mib)});
}

std::uint64_t budget_margin(std::uint64_t room) {
  // What a run holds beyond its planned buffers, measured under control-group
  // limits with runs forced in memory: about 2 MiB for a 256 x 256 x 64
  // stack (a 32 MiB model), 10 MiB (2 %) for 1024 x 1024 x 64 (512 MiB);
  // the program itself is loaded before the room is measured. A thirty-second
  // (3 %) with a floor of 8 MiB keeps a margin over both that grows with
  // the limit, and lets a small stack run in memory under a small limit.
  return std::max(kMarginFloor, room / kMarginShare);
}

std::uint64_t memory_budget(const RunSettings& settings) {
  if (settings.memory_budget) return *settings.memory_budget;
  return budget_from(measure_memory());
}

unsigned fit_threads_to_address_space(unsigned threads) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return threads;
  // One malloc arena for every thread (each further one would reserve
  // 64 MiB of addresses), and stacks of 1 MiB rather than 8: the workers'
  // deepest calls run in a few tens of KiB.
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    if (pthread_attr_setstacksize(&attributes, kWorkerStack) == 0) pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  const std::optional<std::uint64_t> room = address_room();
  if (!room) return threads;
  const std::uint64_t fit = 1 + *room / 8 / kWorkerStack;
  return static_cast<unsigned>(std::min<std::uint64_t>(threads, fit));
}

}  // namespace slice
