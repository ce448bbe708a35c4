// What a read of a slice needs besides its bytes.
//
// `ReadContext` is what every read of one run shares: where warning lines go
// and the limits of a read. `main` (or a test, or a fuzz harness) builds it
// and hands it down; nothing of it is kept in the library, so two runs with
// different contexts, or two slices read on two threads, do not meet.
// `FileMessages` is one read's voice: the name its messages carry (the path,
// or what the caller calls bytes in memory) together with the run's context.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

#include "slicelib/base/fault.hpp"

namespace slice {

// Receives each warning as its kind and the whole line that would go to
// standard error ("<file> : <text> (warning).\n").
using WarningSink = std::function<void(WarningKind kind, std::string_view line)>;

struct ReadLimits {
  // Largest number of samples a slice may claim before the reader treats the
  // allocation as failed. Fuzz harnesses set a small limit so that the
  // fuzzer explores the parser instead of allocating.
  std::uint64_t max_samples = std::numeric_limits<std::uint64_t>::max();
};

struct ReadContext {
  WarningSink warnings;  // empty: standard error
  ReadLimits limits;
};

// "<name> : <text>\n", status 1, thrown as a Fault of that kind.
[[noreturn]] void fail_file(std::string_view name, FaultKind kind);
// "<name> : <text> (warning).\n" to the context's sink, else standard error.
void warn_file(const ReadContext& context, std::string_view name, WarningKind kind);

class FileMessages {
 public:
  FileMessages(std::string_view name, const ReadContext& context) : name_(name), context_(&context) {}
  [[noreturn]] void fail(FaultKind kind) const { fail_file(name_, kind); }
  void warn(WarningKind kind) const { warn_file(*context_, name_, kind); }
  std::string_view name() const { return name_; }
  const ReadContext& context() const { return *context_; }

 private:
  std::string_view name_;
  const ReadContext* context_;
};

}  // namespace slice
