#include "slicelib/stack/text_scan.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>

namespace slice {

std::int64_t parse_lenient_int(std::string_view text) {
  // Out-of-range text saturates one past the 32-bit range; callers test the
  // range they need. No number at all reads 0.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::size_t pos = 0;
  std::int64_t v = 0;
  if (!scan_signed(text, pos, kMax + 2, v)) return 0;
  return std::min(v, kMax + 1);
}

double parse_lenient_double(std::string_view text) {
  // Only the decimal form: white space, sign, digits with an optional
  // fraction, an exponent only when digits follow its "e". The conversion
  // sees just that prefix, so hexadecimal ("0x10" is 0), "inf" and "nan"
  // never reach it; a prefix beyond the double range gives an infinity.
  auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::size_t i = 0;
  skip_space(text, i);
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; digit(i); ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; digit(i); ++i) ++digits;
  }
  if (digits == 0) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    if (digit(e)) {
      while (digit(e)) ++e;
      i = e;
    }
  }
  const std::string number(text.substr(start, i - start));
  return std::strtod(number.c_str(), nullptr);
}

}  // namespace slice
