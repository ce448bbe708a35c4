/*
 * Loads a run of consecutive slices, on the pool's threads where that can help, while reporting
 * warnings and faults as a one-by-one read would. Each slice's warnings are held apart during the
 * loop, then released in slice order once it has ended.
 */
#include "slicelib/stack/read_ahead.hpp"

#include <cstdio>
#include <exception>
#include <memory>

#include "slicelib/stack/slice_loader.hpp"

namespace slice {

ReadContext HeldWarnings::holding(const ReadContext& base) {
  ReadContext context = base;
  // The text is copied, as a view may not outlive the call. The lambda keeps this object's
  // address, so the object must outlive the returned context.
  context.warnings = [this](WarningKind kind, std::string_view line) { lines_.emplace_back(kind, std::string(line)); };
  return context;
}

void HeldWarnings::release(const ReadContext& base) {
  for (const auto& [kind, line] : lines_) {
    if (base.warnings) {
      base.warnings(kind, line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
  }
  lines_.clear();
}

void load_slices_padded(const ImageList& list, std::int32_t first, std::int32_t count,
                        const std::function<void*(std::int32_t z)>& dest, std::size_t stride,
                        const ReadContext& reading, WorkerPool& pool) {
  const auto load = [&](std::int32_t z, const ReadContext& context) {
    load_slice_padded(list, static_cast<std::size_t>(z), dest(z), stride, context);
  };
  if (pool.threads() == 1 || count < 2) {
    for (std::int32_t z = first; z < first + count; ++z) load(z, reading);
    return;
  }
  const auto n = static_cast<std::size_t>(count);
  std::unique_ptr<HeldWarnings[]> held(new HeldWarnings[n]);
  std::unique_ptr<bool[]> faulty(new bool[n]());
  std::exception_ptr fault;
  try {
    pool.parallel_for(n, 1, [&](std::size_t begin, std::size_t end, unsigned) {
      for (std::size_t i = begin; i < end; ++i) {
        try {
          load(first + static_cast<std::int32_t>(i), held[i].holding(reading));
        } catch (...) {
          // Each slice writes only its own element, so the threads need no lock.
          faulty[i] = true;
          throw;
        }
      }
    });
  } catch (...) {
    fault = std::current_exception();
  }
  // The loop's fault is that of the lowest faulty slice; every slice before
  // it was read to its end.
  for (std::size_t i = 0; i < n; ++i) {
    held[i].release(reading);
    // Warnings of slices after the lowest faulty one are dropped, since a serial read would have
    // stopped there.
    if (faulty[i]) break;
  }
  if (fault) std::rethrow_exception(fault);
}

}  // namespace slice
