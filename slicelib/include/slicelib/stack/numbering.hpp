// Zero-filled numbers in output names: the stack tools' dir/<i>.tif and
// camsplit's <head><k>.img pad every number to the digits of the largest.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace slice {

// How many decimal digits n is written with (0 takes one).
constexpr int decimal_digits(std::uint64_t n) {
  int digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// n in decimal, zero-filled on the left to `width` digits; a number with
// more digits is written whole.
inline std::string zero_filled(std::uint64_t n, int width) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%0*llu", width, static_cast<unsigned long long>(n));
  return std::string(text, static_cast<std::size_t>(length));
}

// Output names dir/<i zero-filled>.tif; the digit count is that of the
// largest index (at least 1). The directory is used character for character.
class NumberedNames {
 public:
  NumberedNames(std::string_view dir, std::int64_t largest_index);
  std::string name(std::int64_t index) const;
  int digits() const { return digits_; }

 private:
  std::string dir_;
  int digits_;
};
NumberedNames numbered_slice_format(std::string_view dir, std::int64_t largest_index);

}  // namespace slice
