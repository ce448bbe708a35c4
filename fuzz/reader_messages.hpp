// The only lines the TIFF reader and its byte sources may end a read with,
// and the only warnings they may print. A harness that meets any other text
// has found a fault path that nobody documented.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "slicelib/diagnostics.hpp"

namespace slicefuzz {

inline constexpr std::string_view kReaderFaults[] = {
    "file not found.",
    "unexpected end of file.",
    "bad magic number.",
    "no image file directory.",
    "missing image size.",
    "too large image size.",
    "bad bits per sample.",
    "no allocatable memory for image description.",
    "missing image description.",
    "unknown image compression method.",
    "bad photometric interpretation.",
    "unknown fill order.",
    "bad samples per pixel.",
    "bad rows per strip.",
    "bad planar configuration.",
    "unknown differencing predictor.",
    "no allocatable memory for cell.",
    "no allocatable memory for strip offset.",
    "no allocatable memory for strip bytes count.",
    "bad number of strip offset.",
    "bad number of strip bytes count.",
    "missing strip offset.",
    "missing strip bytes count.",
    "too few codes.",
    "LZW too few codes.",
    "LZW unexpected end of code.",
    "LZW bad code after clear code.",
    "LZW missing clear code.",
    "LZW bad code.",
    "MPB too few codes.",
};

inline constexpr std::string_view kReaderWarnings[] = {
    "too many codes",    "LZW too many data", "LZW too many code",
    "LZW missing end of code", "MPB too many data", "MPB too many code",
};

template <std::size_t N>
bool listed(std::string_view text, const std::string_view (&table)[N]) {
  for (std::string_view m : table) {
    if (text == m) return true;
  }
  return false;
}

// "<name> : <message>\n" with a documented message, status 1; abort otherwise.
inline void check_reader_fault(const slice::Fault& fault, std::string_view name) {
  std::string_view text = fault.text();
  const std::string head = std::string(name) + " : ";
  if (fault.status() != 1 || !text.starts_with(head) || !text.ends_with("\n")) std::abort();
  text = text.substr(head.size(), text.size() - head.size() - 1);
  if (!listed(text, kReaderFaults)) std::abort();
}

// "<name> : <message> (warning).\n" with a documented warning.
inline void check_reader_warning(std::string_view line, std::string_view name) {
  const std::string head = std::string(name) + " : ";
  constexpr std::string_view tail = " (warning).\n";
  if (!line.starts_with(head) || !line.ends_with(tail)) std::abort();
  line = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (!listed(line, kReaderWarnings)) std::abort();
}

}  // namespace slicefuzz
