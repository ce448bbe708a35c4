// The one error type of the programs: a fault ends the run with its line on
// standard error (or, for camsplit, wherever its table says) and its status.
//
// The library never exits: it throws `Fault`, and the program's main (see
// `run_main`) prints the text and returns the status. Tests and fuzzers catch
// it instead, so a fault is observable without ending the process.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "slicelib/base/messages.hpp"

namespace slice {

// The exact bytes to print and the exit status to end with; a fault of
// reading a slice also says which one it is.
class Fault : public std::runtime_error {
 public:
  Fault(std::string text, int status, std::optional<FaultKind> kind = std::nullopt)
      : std::runtime_error(text), text_(std::move(text)), status_(status), kind_(kind) {}
  const std::string& text() const noexcept { return text_; }
  int status() const noexcept { return status_; }
  // Set for the reader's faults, empty for every other fault.
  std::optional<FaultKind> kind() const noexcept { return kind_; }

 private:
  std::string text_;
  int status_;
  std::optional<FaultKind> kind_;
};

}  // namespace slice
