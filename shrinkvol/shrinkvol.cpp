// shrinkvol streams the stack: it holds one input slice and the block sums of
// one output slice, and stores each output slice as soon as its slab of Bz
// input slices is complete. Memory is one slice plus one output slice of
// sums, whatever the number of slices (a slice of floats takes 4 bytes a
// sample, of integers 2).
//
// With threads, the next slices are decoded while this one is summed and its
// output written: one slice buffer per thread, each taking the next slice to
// be read as soon as its own slice is done with. Slices are summed and
// outputs written in order, one at a time, by whichever thread is free. A
// slice read ahead shows its warnings, or its fault, only when its turn
// comes, so the run stops where and as the one-thread run does.
#include "shrinkvol.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>
#include <string>

#include "block_sums.hpp"
#include "slicelib/base/checked_size.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/base/huge_pages.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/io/output_file.hpp"
#include "slicelib/base/parallel.hpp"
#include "slicelib/run/progress.hpp"
#include "slicelib/run/stack_run.hpp"
#include "slicelib/stack/read_ahead.hpp"
#include "slicelib/stack/slice_loader.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/stack/text_scan.hpp"
#include "slicelib/tiff/tiff_writer.hpp"

namespace slice::shrinkvol {
namespace {

std::int64_t block_size(const char* word) {
  const std::int64_t v = parse_lenient_int(word);
  if (v < 1) fail(Message::BadBlockSize);
  return v;
}

// Output k is stored once input slice min(k * bz + bz, n) - 1 is read. It
// must not replace a listed input read after that point, or later slabs
// would average its means instead of the input (the same file, however the
// paths are spelt: links, "." and ".." and hard links all count).
void refuse_replacing_unread_inputs(const ImageList& list, const NumberedNames& names,
                                    std::int64_t bz) {
  const std::int64_t n = list.count();
  std::map<FileId, std::int64_t> last_read;
  // A stack file's pages have no files of their own (no output may be it).
  for (std::size_t z = 0; z < list.paths.size(); ++z) {
    if (const auto id = file_id(list.paths[z])) last_read[*id] = static_cast<std::int64_t>(z);
  }
  for (std::int64_t k = 0; k <= (n - 1) / bz; ++k) {
    const std::string name = names.name(k);
    const auto id = file_id(name);
    if (!id) continue;
    const auto input = last_read.find(*id);
    if (input != last_read.end() && input->second > std::min(k * bz + bz, n) - 1) {
      fail(Message::OutputReplacesUnreadInput, {name});
    }
  }
}

// A slice buffer, the warnings of the read that filled it and its fault.
struct Slot {
  unsigned char* samples = nullptr;
  std::unique_ptr<unsigned char[]> own;  // the samples' block, unless shared
  HeldWarnings warnings;
  std::exception_ptr fault;
};

// Slices 0 .. n - 1 through the slots, on every thread of the pool: a thread
// that is free processes the next slice in order once it is read (its
// warnings handed on first), else reads the lowest slice not yet started
// into its slot, free once the slice `slots` before it was processed, else
// waits for one of those to become possible. So the slices are processed in
// order, one at a time, and each thread takes whatever work there is. The
// first fault in slice order, of a read or of processing, stops the run
// after the slices before it were processed, as reading and processing one
// slice after another does; what slices read ahead warned is dropped.
void stream_slices(WorkerPool& pool, std::vector<Slot>& slots, std::int64_t n,
                   const ReadContext& reading,
                   const std::function<void(std::int64_t z, void* dest, const ReadContext&)>& read,
                   const std::function<void(std::int64_t z, void* samples)>& process) {
  const auto count = static_cast<std::int64_t>(slots.size());
  std::mutex mutex;
  std::condition_variable changed;
  // Under the mutex.
  std::int64_t next_read = 0, next_process = 0;
  std::vector<char> ready(slots.size(), 0);  // the slot holds slice next_process, read
  bool processing = false;
  std::exception_ptr fault;
  const auto work = [&](std::size_t, std::size_t, unsigned) {
    std::unique_lock lock(mutex);
    while (!fault && next_process < n) {
      const auto turn = static_cast<std::size_t>(next_process % count);
      if (!processing && ready[turn]) {
        processing = true;
        const std::int64_t z = next_process;
        lock.unlock();
        Slot& slot = slots[turn];
        std::exception_ptr error = slot.fault;
        slot.fault = nullptr;
        slot.warnings.release(reading);
        if (!error) {
          try {
            process(z, slot.samples);
          } catch (...) {
            error = std::current_exception();
          }
        }
        lock.lock();
        processing = false;
        ready[turn] = 0;
        if (error) {
          fault = error;
        } else {
          ++next_process;
        }
        changed.notify_all();
      } else if (next_read < n && next_read < next_process + count) {
        const std::int64_t z = next_read++;
        const auto index = static_cast<std::size_t>(z % count);
        lock.unlock();
        Slot& slot = slots[index];
        try {
          read(z, slot.samples, slot.warnings.holding(reading));
        } catch (...) {
          slot.fault = std::current_exception();
        }
        lock.lock();
        ready[index] = 1;
        changed.notify_all();
      } else {
        changed.wait(lock);
      }
    }
  };
  pool.parallel_for(slots.size(), 1, work);
  if (fault) std::rethrow_exception(fault);
}

// Slot buffers beyond the cell's, up to one per thread (never more than
// slices); fewer when the heap has no more, as threads only save time.
void add_slots(std::vector<Slot>& slots, unsigned threads, std::int64_t n, std::uint64_t bytes) {
  const std::int64_t count = std::min<std::int64_t>(threads, n);
  for (auto i = static_cast<std::int64_t>(slots.size()); i < count; ++i) {
    std::unique_ptr<unsigned char[]> extra(new (std::nothrow) unsigned char[static_cast<std::size_t>(bytes)]);
    if (!extra) break;
    Slot& slot = slots.emplace_back();
    slot.samples = extra.get();
    slot.own = std::move(extra);
  }
}

}  // namespace

int run(int argc, char** argv, const RunSettings& settings) {
  StackRun frame("shrinkvol", Message::ShrinkvolUsage, {5, 7}, argc, argv, settings);
  const ImageList& list = frame.list();
  Progress& progress = frame.progress();

  std::int64_t bx, by, bz;
  if (argc == 5) {
    bx = by = bz = block_size(argv[3]);
  } else {
    bx = block_size(argv[3]);
    by = block_size(argv[4]);
    bz = block_size(argv[5]);
  }
  const std::string new_dir = argv[argc - 1];

  const std::int64_t W = list.width, H = list.height, N = list.count();
  WorkerPool& pool = frame.pool();
  // The cell buffer takes each input slice and then the output slice formed
  // from it; with threads there is one per thread. Not touched here: every
  // sample is written by the loader.
  const Grid grid(W, H, bx, by);
  // The first cell buffer and the sums are one block where that lets them
  // take huge pages: both are filled whole by the first slice, and each of
  // their small pages would cost a fault.
  HugeBlock shared;
  std::size_t shared_sums_at = 0;
  const std::optional<std::size_t> cells_bytes = allocation_bytes(static_cast<std::uint64_t>(W * H), cell_bytes(list.format));
  const std::optional<std::size_t> sums_bytes =
      allocation_bytes(static_cast<std::uint64_t>(grid.out_w * grid.out_h), sizeof(double));
  if (cells_bytes && sums_bytes) {
    const std::size_t cells_room = (*cells_bytes + 63) / 64 * 64;  // the sums start on a cache line
    if (const auto total = checked_add(cells_room, *sums_bytes)) shared = shared_huge_block(static_cast<std::size_t>(*total));
    if (shared) shared_sums_at = cells_room;
  }
  std::vector<Slot> slots(1);
  if (shared) {
    slots[0].samples = shared.get();
  } else {
    slots[0].own = allocate_slice_cells(static_cast<std::uint64_t>(W * H), list.format);
    slots[0].samples = slots[0].own.get();
  }

  std::unique_ptr<BlockSums> sums;
  try {
    sums = std::make_unique<BlockSums>(
        grid, list.format, shared ? reinterpret_cast<double*>(shared.get() + shared_sums_at) : nullptr);
  } catch (const std::bad_alloc&) {
    fail(Message::NoMemoryForSum);
  }
  add_slots(slots, pool.threads(), N, static_cast<std::uint64_t>(W * H) * cell_bytes(list.format));

  const NumberedNames names = numbered_slice_format(new_dir, (N - 1) / bz);
  // Before the first slice is read: a run that cannot end well does no work.
  refuse_replacing_unread_inputs(list, names, bz);
  for (std::int64_t k = 0; k <= (N - 1) / bz; ++k) {
    refuse_replacing_stack_file(list, names.name(k));
    check_tiff_storable(names.name(k));
  }
  const auto stride = static_cast<std::size_t>(W);
  // The means go into the cell buffer row after row, so the writer takes the
  // output slice from where it lies in one piece.
  const auto out_stride = static_cast<std::size_t>(grid.out_w);
  // Blocks of one voxel: every mean is its sample, so the slice is the output.
  // Not for floats: a mean is a sum from 0, which makes -0 the sum +0.
  const bool copy = bx == 1 && by == 1 && bz == 1 && list.format != SampleFormat::Float;
  progress.start("reducing", N);
  stream_slices(
      pool, slots, N, frame.reading(),
      [&](std::int64_t z, void* dest, const ReadContext& context) {
        load_slice_padded(list, static_cast<std::size_t>(z), dest, stride, context);
      },
      [&](std::int64_t z, void* cell) {
        progress.step(z);
        if (!copy) sums->add(cell, stride, z % bz == 0);
        if ((z + 1) % bz == 0 || z + 1 == N) {
          if (!copy) sums->means(z % bz + 1, cell, out_stride);
          write_tiff(names.name(z / bz), static_cast<std::int32_t>(grid.out_w),
                            static_cast<std::int32_t>(grid.out_h), list.bits, {cell, out_stride, list.format},
                            std::nullopt);
        }
      });
  return frame.finish();
}

}  // namespace slice::shrinkvol
