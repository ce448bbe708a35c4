// Fault and warning lines. Texts are assembled as strings (never passed
// through a printf format) so a "%" in a path is just a character of it.
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/base/read_context.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

namespace slice {

void fail(Message message, std::initializer_list<std::string_view> values) {
  throw Fault(message_text(message, values), 1);
}

void fail_file(std::string_view name, FaultKind kind) { throw Fault(fault_line(name, kind), 1, kind); }

void warn_file(const ReadContext& context, std::string_view name, WarningKind kind) {
  const std::string line = warning_line(name, kind);
  if (context.warnings) {
    context.warnings(kind, line);
  } else {
    // One write per line, so lines of concurrent reads never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

int run_main(int argc, char** argv, const std::function<int(int argc, char** argv)>& body) {
  try {
    return body(argc, argv);
  } catch (const Fault& fault) {
    std::fflush(stdout);
    std::fwrite(fault.text().data(), 1, fault.text().size(), stderr);
    std::fflush(stderr);
    return fault.status();
  }
}

}  // namespace slice
