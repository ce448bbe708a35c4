// shrinkvol streams the stack: it holds one input slice and the block sums of
// one output slice, and stores each output slice as soon as its slab of Bz
// input slices is complete. Memory is one slice plus one output slice of
// sums, whatever the number of slices.
//
// With threads, the next slices are decoded while this one is summed and its
// output written: one slice buffer per thread, each taking the next slice to
// be read as soon as its own slice is done with. Slices are summed and
// outputs written in order on the run's own thread, which also decodes a
// waiting slice when the one it needs is still under way elsewhere. A slice
// read ahead shows its warnings, or its fault, only when its turn comes, so
// the run stops where and as the one-thread run does.
#include "shrinkvol.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <exception>
#include <vector>
#include <string>

#include "block_sums.hpp"
#include "slicelib/diagnostics.hpp"
#include "slicelib/image_list.hpp"
#include "slicelib/output_file.hpp"
#include "slicelib/parallel.hpp"
#include "slicelib/progress.hpp"
#include "slicelib/read_ahead.hpp"
#include "slicelib/stack_tool.hpp"
#include "slicelib/tiff_writer.hpp"

namespace shrinkvol {
namespace {

std::int64_t block_size(const char* word) {
  const std::int64_t v = slice::parse_lenient_int(word);
  if (v < 1) slice::fail("bad block size.");
  return v;
}

// Output k is stored once input slice min(k * bz + bz, n) - 1 is read. It
// must not replace a listed input read after that point, or later slabs
// would average its means instead of the input (the same file, however the
// paths are spelt: links, "." and ".." and hard links all count).
void refuse_replacing_unread_inputs(const slice::ImageList& list, const slice::NumberedNames& names,
                                    std::int64_t bz) {
  const std::int64_t n = list.count();
  std::map<slice::FileId, std::int64_t> last_read;
  for (std::int64_t z = 0; z < n; ++z) {
    if (const auto id = slice::file_id(list.paths[static_cast<std::size_t>(z)])) last_read[*id] = z;
  }
  for (std::int64_t k = 0; k <= (n - 1) / bz; ++k) {
    const std::string name = names.name(k);
    const auto id = slice::file_id(name);
    if (!id) continue;
    const auto input = last_read.find(*id);
    if (input != last_read.end() && input->second > std::min(k * bz + bz, n) - 1) {
      slice::fail_named(name, "output would replace an input slice not yet read");
    }
  }
}

// A slice buffer and the read that fills it.
struct Slot {
  std::unique_ptr<std::uint16_t[]> samples;
  slice::HeldWarnings warnings;
  slice::WorkerPool::Task read;  // last: never left running over the buffer
};

// Slot buffers beyond the cell's, up to one per thread (never more than
// slices); fewer when the heap has no more, as threads only save time.
void add_slots(std::vector<Slot>& slots, unsigned threads, std::int64_t n, std::uint64_t samples) {
  const std::int64_t count = std::min<std::int64_t>(threads, n);
  for (auto i = static_cast<std::int64_t>(slots.size()); i < count; ++i) {
    std::unique_ptr<std::uint16_t[]> extra(new (std::nothrow) std::uint16_t[static_cast<std::size_t>(samples)]);
    if (!extra) break;
    slots.emplace_back().samples = std::move(extra);
  }
}

}  // namespace

int run(int argc, char** argv, const slice::RunSettings& settings) {
  if (argc != 5 && argc != 7) slice::fail(kUsage);
  slice::Progress progress("shrinkvol", settings);
  // Every read of the run: warnings to standard error (the progress line
  // erased first), no limit.
  slice::ReadContext reading;
  reading.warnings = progress.warning_sink();
  const slice::ImageList list = slice::build_image_list(argv[1], argv[2], reading);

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
  slice::WorkerPool pool(settings.threads);
  // The cell buffer takes each input slice and then the output slice formed
  // from it; with threads there is one per thread. Not touched here: every
  // sample is written by the loader.
  std::vector<Slot> slots(1);
  slots[0].samples = slice::allocate_cell(static_cast<std::uint64_t>(W * H));

  const Grid grid(W, H, bx, by);
  std::unique_ptr<BlockSums> sums;
  try {
    sums = std::make_unique<BlockSums>(grid);
  } catch (const std::bad_alloc&) {
    slice::fail("no allocatable memory for sum.");
  }
  add_slots(slots, pool.threads(), N, static_cast<std::uint64_t>(W * H));

  const slice::NumberedNames names = slice::numbered_slice_format(new_dir, (N - 1) / bz);
  // Before the first slice is read: a run that cannot end well does no work.
  refuse_replacing_unread_inputs(list, names, bz);
  for (std::int64_t k = 0; k <= (N - 1) / bz; ++k) slice::check_tiff_storable(names.name(k));
  const auto stride = static_cast<std::size_t>(W);
  // Blocks of one voxel: every mean is its sample, so the slice is the output.
  const bool copy = bx == 1 && by == 1 && bz == 1;
  const auto ahead = static_cast<std::int64_t>(slots.size());
  const auto slot_of = [&](std::int64_t z) -> Slot& { return slots[static_cast<std::size_t>(z % ahead)]; };
  const auto start_read = [&](std::int64_t z) {
    if (z >= N) return;
    Slot& slot = slot_of(z);
    slot.read = pool.submit([&list, &slot, &reading, z, stride] {
      slice::load_slice_padded(list.paths[static_cast<std::size_t>(z)], list.width, list.height, slot.samples.get(),
                               stride, slot.warnings.holding(reading));
    });
  };
  for (std::int64_t z = 0; z < ahead; ++z) start_read(z);
  progress.start("reducing", N);
  for (std::int64_t z = 0; z < N; ++z) {
    progress.step(z);
    Slot& slot = slot_of(z);
    // While slice z is decoded elsewhere, decode a later one no thread has taken.
    slot.read.try_run();
    for (std::int64_t k = z + 1; k < std::min(z + ahead, N) && !slot.read.ready(); ++k) slot_of(k).read.try_run();
    std::exception_ptr fault;
    try {
      slot.read.wait();
    } catch (...) {
      fault = std::current_exception();
    }
    slot.warnings.release(reading);
    if (fault) std::rethrow_exception(fault);
    std::uint16_t* const cell = slot.samples.get();
    if (!copy) sums->add(cell, stride, z % bz == 0);
    if ((z + 1) % bz == 0 || z + 1 == N) {
      if (!copy) sums->means(z % bz + 1, cell, stride);
      slice::write_tiff(names.name(z / bz), static_cast<std::int32_t>(grid.out_w), static_cast<std::int32_t>(grid.out_h),
                        list.bits, {cell, stride}, std::nullopt);
    }
    start_read(z + ahead);
  }
  progress.finish();
  return slice::append_command_history(argc, argv);
}

}  // namespace shrinkvol
