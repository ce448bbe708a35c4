// The frame of a stack tool's run: what blurvol, turnvol and shrinkvol each
// do before and after their own work, so that a tool's `run` holds only that.
//
// Opening, in this order: the argument count checked (else the tool's usage
// line), the progress line, the read context every read of the run shares
// (warnings to standard error with the progress line erased first; no
// limit) and the image list of orgDir and nameFile. The worker pool starts,
// and the memory budget is measured, when the tool first asks for them:
// workers take address space, which the budget counts, so each tool keeps
// its own order. Closing: the progress line erased, the list let go, and the
// command line appended to the history log, whose outcome is the status.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "slicelib/base/messages.hpp"
#include "slicelib/base/parallel.hpp"
#include "slicelib/base/read_context.hpp"
#include "slicelib/run/progress.hpp"
#include "slicelib/run/run_settings.hpp"
#include "slicelib/stack/image_list.hpp"

namespace slice {

class StackRun {
 public:
  // `argument_counts`: the values of argc the tool takes.
  StackRun(std::string_view tool, Message usage, std::initializer_list<int> argument_counts, int argc, char** argv,
           const RunSettings& settings);
  StackRun(const StackRun&) = delete;
  StackRun& operator=(const StackRun&) = delete;

  const RunSettings& settings() const { return settings_; }
  Progress& progress() { return progress_; }
  const ReadContext& reading() const { return reading_; }
  const ImageList& list() const { return list_; }
  // The settings' threads.
  WorkerPool& pool();
  // SLICETOOLS_MEMORY, else what this machine and its control groups allow
  // with the pool as it stands.
  std::uint64_t budget();
  // The workers stopped and one thread started in their place; the budget
  // is measured again without them.
  WorkerPool& one_thread();

  // After the tool's work: 0, or -10 when the log cannot be written.
  int finish();

 private:
  int argc_;
  char** argv_;
  const RunSettings& settings_;
  Progress progress_;
  ReadContext reading_;
  ImageList list_;
  std::optional<WorkerPool> pool_;
  std::optional<std::uint64_t> budget_;
};

}  // namespace slice
