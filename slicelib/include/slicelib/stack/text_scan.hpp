// Words and lines of the text the tools read: name files, inline lists and
// turnvol's request lines.
#pragma once

#include <cstddef>
#include <cstdio>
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

}  // namespace slice
