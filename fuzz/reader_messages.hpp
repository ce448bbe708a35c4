// The only lines the TIFF reader and its strip decoders may end a read with,
// and the only warnings they may print: the kinds of the message catalogue
// (slicelib/base/messages.hpp) with their texts. A harness that meets any other line has found a fault path
// that nobody documented.
#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

#include "slicelib/base/fault.hpp"

namespace slicefuzz {

// "<name> : <text>\n" of the fault's own kind, status 1; abort otherwise.
inline void check_reader_fault(const slice::Fault& fault, std::string_view name) {
  if (fault.status() != 1 || !fault.kind()) std::abort();
  if (fault.text() != slice::fault_line(name, *fault.kind())) std::abort();
}

// "<name> : <text> (warning).\n" of the warning's kind, which is one of the table.
inline void check_reader_warning(slice::WarningKind kind, std::string_view line, std::string_view name) {
  bool listed = false;
  for (const slice::WarningKind k : slice::kAllWarningKinds) listed = listed || k == kind;
  if (!listed) std::abort();
  if (line != slice::warning_line(name, kind)) std::abort();
}

}  // namespace slicefuzz
