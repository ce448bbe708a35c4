// Words, whole numbers and lines of the text the tools read: name files,
// inline lists, arguments, settings, control-group files and turnvol's
// request lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

namespace slice {

// Blank, tab, newline, vertical tab, form feed and carriage return.
constexpr bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr void skip_space(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
}

// The next word from pos: white space skipped, then the run of characters
// that are not white space; empty when the text holds no more. pos ends
// after the word.
constexpr std::string_view next_word(std::string_view text, std::size_t& pos) {
  skip_space(text, pos);
  const std::size_t start = pos;
  while (pos < text.size() && !is_space(text[pos])) ++pos;
  return text.substr(start, pos - start);
}

// The run of decimal digits from pos, however long: how many there are and
// their value, held at `cap` once it would pass it (`capped` then says so).
// No digit at pos is a run of length 0. pos ends after the run.
struct DigitRun {
  std::size_t length = 0;
  std::uint64_t value = 0;
  bool capped = false;
};

constexpr DigitRun scan_digits(std::string_view text, std::size_t& pos,
                               std::uint64_t cap = std::numeric_limits<std::uint64_t>::max()) {
  DigitRun run;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++run.length) {
    const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
    if (run.capped || run.value > (cap - digit) / 10) {
      run.value = cap;
      run.capped = true;
    } else {
      run.value = run.value * 10 + digit;
    }
  }
  return run;
}

// A whole number as arguments and request lines give it: white space
// skipped, an optional sign, then at least one digit, whatever follows them
// left alone. Its size is held at `cap`, so a long number stays a long
// number rather than wrap (`cap` below 2^63). False where no digit follows the sign; pos then
// is past the white space only, else past the digits.
constexpr bool scan_signed(std::string_view text, std::size_t& pos, std::uint64_t cap, std::int64_t& value) {
  skip_space(text, pos);
  std::size_t p = pos;
  const bool negative = p < text.size() && text[p] == '-';
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
  const DigitRun run = scan_digits(text, p, cap);
  if (run.length == 0) return false;
  value = negative ? -static_cast<std::int64_t>(run.value) : static_cast<std::int64_t>(run.value);
  pos = p;
  return true;
}

// One line of at most max_chars characters, its newline included: the line
// ends after a newline, after max_chars characters or at the end of the
// input, so a line without its newline is too long or the last one. False
// when the input ends (or fails) before any character. The line is taken as
// text: a NUL byte ends it there.
inline bool read_bounded_line(std::FILE* in, std::string& line, std::size_t max_chars) {
  line.clear();
  while (line.size() < max_chars) {
    const int c = std::getc(in);
    if (c == EOF) break;
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (line.empty()) return false;
  if (const std::size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
  return true;
}

// Numeric arguments: leading white space and a sign accepted, reading stops at
// the first character that cannot continue the number, no number reads as 0.
std::int64_t parse_lenient_int(std::string_view text);  // saturates at the int32 range
// Decimal only (digits, fraction, exponent): "0x10" reads as 0, "inf" and
// "nan" as 0; a number beyond the double range reads as an infinity.
double parse_lenient_double(std::string_view text);

}  // namespace slice
