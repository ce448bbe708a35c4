// The rules by which the tools read whole numbers, side by side on one table
// of texts: a request line's slice number (sign and leading white space
// taken, the rest ignored, held just past the 32-bit range), the lenient
// numbers of the arguments (the same, and no digits reads 0), a
// control-group file's number (blanks and digits only, the rest ignored;
// from 2^60 up, no limit) and a SLICETOOLS_THREADS count (digits and
// nothing else).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "slicelib/base/fault.hpp"
#include "slicelib/run/memory_budget.hpp"
#include "slicelib/run/run_settings.hpp"
#include "slicelib/stack/text_scan.hpp"
#include "turnvol.hpp"

namespace {

std::optional<std::uint64_t> setting(const char* name, const std::string& text) {
  try {
    const slice::RunSettings settings = slice::read_run_settings([&](const char* asked) -> const char* {
      return std::string(asked) == name ? text.c_str() : nullptr;
    });
    return std::string(name) == "SLICETOOLS_THREADS" ? std::optional<std::uint64_t>(settings.threads)
                                                      : settings.memory_budget;
  } catch (const slice::Fault&) {
    return std::nullopt;
  }
}

TEST(NumberRules, OneTableOfTexts) {
  constexpr std::int64_t kPast = std::int64_t{1} << 31;  // 2147483648
  constexpr auto kNone = std::nullopt;
  struct Case {
    std::string text;
    std::optional<std::int64_t> slice_number;
    std::int64_t lenient;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> threads;  // empty: refused
  };
  const Case cases[] = {
      {"7", 7, 7, 7, 7},
      {"007", 7, 7, 7, 7},
      {"4096", 4096, 4096, 4096, 4096},
      {"4097", 4097, 4097, 4097, kNone},
      {"  7", 7, 7, 7, kNone},
      {"\t7", 7, 7, 7, kNone},
      {"\n\v\f\r7", 7, 7, kNone, kNone},
      {"+7", 7, 7, kNone, kNone},
      {"-7", -7, -7, kNone, kNone},
      {"  -7", -7, -7, kNone, kNone},
      {"7x", 7, 7, 7, kNone},
      {"7 ", 7, 7, 7, kNone},
      {"7\n", 7, 7, 7, kNone},
      {"x7", kNone, 0, kNone, kNone},
      {"", kNone, 0, kNone, kNone},
      {" ", kNone, 0, kNone, kNone},
      {"-", kNone, 0, kNone, kNone},
      {"+-7", kNone, 0, kNone, kNone},
      {"- 7", kNone, 0, kNone, kNone},
      {"0x10", 0, 0, 0, kNone},
      {"1e3", 1, 1, 1, kNone},
      {"2.5", 2, 2, 2, kNone},
      {"2147483647", 2147483647, 2147483647, 2147483647, kNone},
      {"2147483648", kPast, kPast, 2147483648u, kNone},
      {"2147483649", kPast + 1, kPast, 2147483649u, kNone},
      {"99999999999", kPast + 1, kPast, 99999999999u, kNone},
      {"-2147483648", -kPast, -kPast, kNone, kNone},
      {"-2147483649", -kPast - 1, -kPast - 1, kNone, kNone},
      {"-99999999999", -kPast - 1, -kPast - 1, kNone, kNone},
      {"1152921504606846975", kPast + 1, kPast, 1152921504606846975u, kNone},
      {"1152921504606846976", kPast + 1, kPast, kNone, kNone},
      {"99999999999999999999999", kPast + 1, kPast, kNone, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(slice::turnvol::scan_decimal(c.text), c.slice_number);
    EXPECT_EQ(slice::parse_lenient_int(c.text), c.lenient);
    EXPECT_EQ(slice::parse_limit(c.text), c.limit);
    EXPECT_EQ(setting("SLICETOOLS_THREADS", c.text), c.threads);
  }
  // 0 reads as auto: every usable core.
  EXPECT_EQ(setting("SLICETOOLS_THREADS", "0"), setting("SLICETOOLS_THREADS", "auto"));
  // A count's digits up to the largest 64-bit number, not one past it.
  EXPECT_EQ(setting("SLICETOOLS_MEMORY", "18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(setting("SLICETOOLS_MEMORY", "18446744073709551616"), kNone);
  EXPECT_EQ(setting("SLICETOOLS_MEMORY", "99999999999999999999999"), kNone);
}

// Decimal numbers only: what the C library would also read as hexadecimal,
// an infinity or a NaN reads as the decimal prefix it starts with, or 0.
TEST(NumberRules, LenientDecimalNumbers) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double value;
  };
  const Case cases[] = {
      {" 1.5e1x", 15.0}, {"x", 0.0},      {"", 0.0},         {"\t\n-2.5", -2.5}, {"+.5", 0.5},
      {"-.", 0.0},       {"3.", 3.0},     {"1e", 1.0},       {"1e+", 1.0},       {"2E-1", 0.2},
      {"1e3.5", 1000.0}, {"0x10", 0.0},   {"0X1p3", 0.0},    {"inf", 0.0},       {"-inf", 0.0},
      {"infinity", 0.0}, {"nan", 0.0},    {"NAN(1)", 0.0},   {"-nan", 0.0},      {"1e400", kInf},
      {"-1e400", -kInf}, {"1e-400", 0.0}, {"12abc", 12.0},   {"- 1", 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(slice::parse_lenient_double(c.text), c.value);
  }
}

}  // namespace
