// Fault and warning lines of the stack tools. Texts are assembled as strings
// (never passed through a printf format) so a "%" in a path is just a
// character of it.
#include "slicelib/diagnostics.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

namespace slice {
namespace {

std::string& tiff_path() {
  static std::string path;
  return path;
}

WarningSink& warning_sink() {
  static WarningSink sink;
  return sink;
}

}  // namespace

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

void fail_file(std::string_view message) {
  std::string text = tiff_path();
  text.append(" : ").append(message).append("\n");
  throw Fault(std::move(text), 1);
}

void warn_file(std::string_view message) {
  std::string line = tiff_path();
  line.append(" : ").append(message).append(" (warning).\n");
  if (warning_sink()) {
    warning_sink()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

const std::string& current_tiff_path() { return tiff_path(); }
void set_current_tiff_path(std::string_view path) { tiff_path().assign(path); }
void set_warning_sink(WarningSink sink) { warning_sink() = std::move(sink); }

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
