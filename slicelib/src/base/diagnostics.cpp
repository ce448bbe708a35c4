// Fault and warning lines of the stack tools. Texts are assembled as strings
// (never passed through a printf format) so a "%" in a path is just a
// character of it.
#include "slicelib/base/diagnostics.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

namespace slice {

void fail(std::string_view message) {
  std::string text(message);
  text += '\n';
  throw Fault(std::move(text), 1);
}

void fail_named(std::string_view name, std::string_view message) {
  std::string text;
  text.reserve(name.size() + message.size() + 5);
  text.append(name).append(" : ").append(message).append(".\n");
  throw Fault(std::move(text), 1);
}

void fail_file(std::string_view name, FaultKind kind) {
  const std::string_view message = message_of(kind);
  std::string text;
  text.reserve(name.size() + message.size() + 4);
  text.append(name).append(" : ").append(message).append("\n");
  throw Fault(std::move(text), 1, kind);
}

void warn_file(const ReadContext& context, std::string_view name, WarningKind kind) {
  const std::string_view message = message_of(kind);
  std::string line;
  line.reserve(name.size() + message.size() + 16);
  line.append(name).append(" : ").append(message).append(" (warning).\n");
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
