/*
 * Holds what one stack tool run shares: checked arguments, settings, progress line and slice list,
 * with a worker pool and memory budget made on first use and then kept.
 */
#include "slicelib/run/stack_run.hpp"

#include <algorithm>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/io/history_log.hpp"
#include "slicelib/run/memory_budget.hpp"

namespace slice {
namespace {

int checked_count(int argc, Message usage, std::initializer_list<int> argument_counts) {
  if (std::find(argument_counts.begin(), argument_counts.end(), argc) == argument_counts.end()) fail(usage);
  return argc;
}

ReadContext warnings_through(Progress& progress) {
  ReadContext context;
  context.warnings = progress.warning_sink();
  return context;
}

}  // namespace

// The initialisation order matters: the count check guards argv[1] and argv[2], and list_ is built
// through reading_, whose warnings go through progress_.
StackRun::StackRun(std::string_view tool, Message usage, std::initializer_list<int> argument_counts, int argc,
                   char** argv, const RunSettings& settings)
    : argc_(checked_count(argc, usage, argument_counts)),
      argv_(argv),
      settings_(settings),
      progress_(tool, settings),
      reading_(warnings_through(progress_)),
      list_(build_image_list(argv[1], argv[2], reading_)) {}

WorkerPool& StackRun::pool() {
  if (!pool_) pool_.emplace(settings_.threads);
  return *pool_;
}

std::uint64_t StackRun::budget() {
  if (!budget_) budget_ = memory_budget(settings_);
  return *budget_;
}

// Destroys the old pool, so references from pool() dangle. The next budget() measures again,
// unless the settings fix the budget.
WorkerPool& StackRun::one_thread() {
  pool_.reset();
  pool_.emplace(1);
  budget_.reset();
  return *pool_;
}

int StackRun::finish() {
  progress_.finish();
  list_ = ImageList{};
  return append_command_history(argc_, argv_);
}

}  // namespace slice
