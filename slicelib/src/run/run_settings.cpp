#include "slicelib/run/run_settings.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <cstdlib>
#include <limits>
#include <string_view>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/stack/text_scan.hpp"

namespace slice {
namespace {

[[noreturn]] void bad_value(const char* name) { fail(Message::BadSetting, {name}); }

// Digits only: no sign, no space, no base prefix, nothing after.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  std::size_t pos = 0;
  const DigitRun run = scan_digits(text, pos);
  if (run.length == 0 || run.capped || pos != text.size()) return std::nullopt;
  return run.value;
}

unsigned parse_threads(std::string_view text) {
  if (text == "auto") return usable_cores();
  auto count = parse_count(text);
  if (!count || *count > 4096) bad_value("SLICETOOLS_THREADS");
  return *count == 0 ? usable_cores() : static_cast<unsigned>(*count);
}

// A size as people type it: digits, then a unit K, M, G or T in either case,
// alone or with B or iB after it (every unit a power of 1024: 64M, 64MB and
// 64MiB are the same), or B alone, or no unit (bytes); blanks around the
// number and the unit are fine. Zero is no budget.
std::uint64_t parse_size(std::string_view text) {
  std::size_t pos = 0;
  auto blanks = [&] {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  };
  blanks();
  const std::size_t digits_at = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  const auto count = parse_count(text.substr(digits_at, pos - digits_at));
  blanks();
  unsigned shift = 0;
  if (pos < text.size()) {
    switch (text[pos] | 0x20) {  // lower case
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      case 't': shift = 40; break;
      default: break;
    }
    if (shift) ++pos;
    if (shift && pos + 1 < text.size() && (text[pos] | 0x20) == 'i' && (text[pos + 1] | 0x20) == 'b') {
      pos += 2;
    } else if (pos < text.size() && (text[pos] | 0x20) == 'b') {
      ++pos;
    }
  }
  blanks();
  if (pos != text.size() || !count || *count == 0 || *count > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    fail(Message::BadSize);
  }
  return *count << shift;
}

}  // namespace

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return 1;
}

RunSettings read_run_settings(const EnvLookup& lookup) {
  RunSettings settings;
  if (const char* threads = lookup("SLICETOOLS_THREADS")) settings.threads = parse_threads(threads);
  if (const char* memory = lookup("SLICETOOLS_MEMORY")) settings.memory_budget = parse_size(memory);
  if (const char* scratch = lookup("SLICETOOLS_SCRATCH")) {
    struct stat info;
    if (*scratch == '\0' || ::stat(scratch, &info) != 0 || !S_ISDIR(info.st_mode)) bad_value("SLICETOOLS_SCRATCH");
    settings.scratch_dir = scratch;
  }
  if (const char* progress = lookup("SLICETOOLS_PROGRESS")) {
    std::string_view value = progress;
    if (value != "0" && value != "1") bad_value("SLICETOOLS_PROGRESS");
    settings.progress = value == "1";
  }
  return settings;
}

RunSettings read_run_settings() {
  return read_run_settings([](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace slice
