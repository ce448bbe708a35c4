// Filling in and recognising the catalogue's messages.
#include "slicelib/base/messages.hpp"

#include <cstdio>
#include <cstdlib>

namespace slice {
namespace {

constexpr std::string_view kValue = "{}";

// Whether `text` is `form` with some text standing for each "{}": the fixed
// pieces in order, the first at the start and the last at the end.
bool matches(std::string_view form, std::string_view text) {
  const std::size_t hole = form.find(kValue);
  if (hole == std::string_view::npos) return form == text;
  if (text.substr(0, hole) != form.substr(0, hole)) return false;
  const std::string_view rest = form.substr(hole + kValue.size());
  // Each length for the value is tried, the empty one included, because a value may itself contain
  // the next fixed piece: for "{} : x" and "a : b : x" the first " : " leads nowhere and the
  // second matches. The prefix check above ensures text holds at least `hole` characters, so
  // substr cannot throw.
  for (std::size_t skip = hole; skip <= text.size(); ++skip) {
    if (matches(rest, text.substr(skip))) return true;
  }
  return false;
}

}  // namespace

std::string fault_line(std::string_view name, FaultKind kind) {
  std::string line;
  line.reserve(name.size() + message_of(kind).size() + 4);
  line.append(name).append(" : ").append(message_of(kind)).append("\n");
  return line;
}

std::string warning_line(std::string_view name, WarningKind kind) {
  std::string line;
  line.reserve(name.size() + message_of(kind).size() + 16);
  line.append(name).append(" : ").append(message_of(kind)).append(" (warning).\n");
  return line;
}

std::string message_text(Message message, std::initializer_list<std::string_view> values) {
  const std::string_view form = message_of(message);
  std::string text;
  std::size_t at = 0;
  const std::string_view* value = values.begin();
  // The search runs over the form and never over the text built so far, so a "{}" inside a value
  // stays as it is.
  for (std::size_t hole; (hole = form.find(kValue, at)) != std::string_view::npos; at = hole + kValue.size()) {
    if (value == values.end()) internal_error("too few values for a message");
    text.append(form.substr(at, hole - at)).append(*value++);
  }
  if (value != values.end()) internal_error("too many values for a message");
  return text.append(form.substr(at));
}

void internal_error(std::string_view what) {
  // The InternalError form must hold exactly one "{}": any other count would bring message_text
  // back here without end.
  const std::string line = message_text(Message::InternalError, {what});
  // Buffered output goes out first, since abort need not flush it.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

std::vector<std::string> catalogue_forms() {
  std::vector<std::string> forms(kMessageTexts.begin(), kMessageTexts.end());
  // With "{}" as the name, the finished line becomes a form in which any file name matches.
  for (const FaultKind kind : kAllFaultKinds) forms.push_back(fault_line(kValue, kind));
  for (const WarningKind kind : kAllWarningKinds) forms.push_back(warning_line(kValue, kind));
  return forms;
}

bool is_catalogued(std::string_view text) {
  for (const std::string& form : catalogue_forms()) {
    if (matches(form, text)) return true;
  }
  return false;
}

}  // namespace slice
