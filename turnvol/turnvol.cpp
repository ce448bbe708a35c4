// The turnvol driver: image list, storage, then one of three modes, then the
// command history log. The volume is read from disk once per run; in
// interactive mode every request line cuts its slice from the same volume.
#include "turnvol.hpp"

#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "axes.hpp"
#include "bounded.hpp"
#include "extract.hpp"
#include "slicelib/base/checked_size.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/base/huge_pages.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/run/memory_budget.hpp"
#include "slicelib/base/parallel.hpp"
#include "slicelib/run/progress.hpp"
#include "slicelib/run/stack_run.hpp"
#include "slicelib/stack/read_ahead.hpp"
#include "slicelib/io/scratch_file.hpp"
#include "slicelib/stack/slice_loader.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/stack/text_scan.hpp"
#include "slicelib/tiff/tiff_writer.hpp"

namespace slice::turnvol {
namespace {

// A request line holds at most 1022 characters before its newline: a read
// takes at most 1023 characters, the newline included.
constexpr std::size_t kMaxRequestRead = 1023;

// A word: white space skipped, then the run of non-space characters.
bool scan_word(std::string_view text, std::size_t& pos, std::string& word) {
  const std::string_view found = next_word(text, pos);
  if (found.empty()) return false;
  word.assign(found);
  return true;
}

// A whole number from pos; all its digits are taken, whatever their count.
// The value saturates just outside the 32-bit range.
bool scan_int(std::string_view text, std::size_t& pos, std::int64_t& value) {
  constexpr std::uint64_t kCap = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 2;
  return scan_signed(text, pos, kCap, value);
}

}  // namespace

bool read_request_line(std::FILE* in, std::string& line) { return read_bounded_line(in, line, kMaxRequestRead); }

namespace {


// Holds the volume and the output buffer for the rest of the run. Both
// blocks come from the heap untouched, so nothing is committed before the
// slices are loaded into it or slices are built in it. Samples are cells T:
// 16 bits for integers, 32 for floats.
template <class T>
struct Storage {
  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::unique_ptr<T[], Free> volume;
  std::unique_ptr<T[], Free> output;
  std::size_t output_samples = 0;  // the largest output slice, or more once grown for a group of slices
};

// The volume starts on a cache line, so that where rows hold a whole number
// of lines a run of x of up to 32 samples from a multiple of its length sits
// in one line.
constexpr std::size_t kVolumeAlignment = 64;

// count x sizeof(T) bytes, or null when that does not fit in memory at
// all. A zero count still gives a live block.
template <class T>
T* allocate_samples(std::uint64_t count, std::size_t alignment = alignof(std::max_align_t)) {
  const std::optional<std::size_t> need = allocation_bytes(count == 0 ? 1 : count, sizeof(T));
  if (!need || *need > std::numeric_limits<std::size_t>::max() - alignment) return nullptr;
  std::size_t bytes = *need;
  if (alignment <= alignof(std::max_align_t)) return static_cast<T*>(std::malloc(bytes));
  bytes = (bytes + alignment - 1) / alignment * alignment;
  return static_cast<T*>(std::aligned_alloc(alignment, bytes));
}

// Samples of the largest output slice the run can cut: that of its triple
// in directory and single-slice mode, the largest face of the stack when
// each request line brings its own triple (or when the triple is bad: that
// is reported after the storage is allocated). Never more than the volume,
// so a long thin stack needs no square buffer of its longest extent.
std::uint64_t largest_output_slice(const char* const* triple, std::int32_t width, std::int32_t height,
                                   std::int32_t depth) {
  if (triple != nullptr) {
    if (const auto geometry = reslice_axes(triple[0], triple[1], triple[2], width, height, depth)) {
      return static_cast<std::uint64_t>(geometry->hExtent) * static_cast<std::uint64_t>(geometry->vExtent);
    }
  }
  const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height),
             d = static_cast<std::uint64_t>(depth);
  return std::max({w * h, w * d, h * d});
}

template <class T>
Storage<T> allocate_storage(std::int32_t width, std::int32_t height, std::int32_t depth,
                            std::uint64_t output_samples) {
  const auto w = static_cast<std::uint64_t>(width);
  const auto h = static_cast<std::uint64_t>(height);
  const auto d = static_cast<std::uint64_t>(depth);
  Storage<T> storage;
  const std::uint64_t volume_samples = saturating_mul(saturating_mul(w, h), d);
  // A volume of a few huge pages or more starts on one and asks the kernel
  // for them: loading the stack then takes one page fault per 2 MiB instead
  // of one per 4 KiB.
  const bool huge = saturating_mul(volume_samples, sizeof(T)) >= 4 * kHugePage;
  storage.volume.reset(allocate_samples<T>(volume_samples, huge ? kHugePage : kVolumeAlignment));
  if (!storage.volume) fail_no_memory_for_cell();
  if (huge) ask_for_huge_pages(storage.volume.get(), static_cast<std::size_t>(volume_samples * sizeof(T)));
  storage.output.reset(allocate_samples<T>(output_samples));
  if (!storage.output) fail_no_memory_for_cell();
  storage.output_samples = static_cast<std::size_t>(output_samples);
  return storage;
}

// A buffer of `count` samples that the walks fill group after group: one
// of a huge page or more starts on one and asks for them, as the volume
// does, where page faults of 4 KiB would cost a fair share of the run.
template <class T>
T* allocate_group_buffer(std::uint64_t count) {
  const bool huge = saturating_mul(count, sizeof(T)) >= kHugePage;
  T* block = allocate_samples<T>(count, huge ? kHugePage : alignof(std::max_align_t));
  if (block != nullptr && huge) ask_for_huge_pages(block, static_cast<std::size_t>(count * sizeof(T)));
  return block;
}

// Grows the output buffer to `samples` (what it held is not kept); false
// (and the buffer as it was) when the heap has no such block.
template <class T>
bool grow_output(Storage<T>& storage, std::size_t samples) {
  if (samples <= storage.output_samples) return true;
  T* grown = allocate_group_buffer<T>(samples);
  if (grown == nullptr) return false;
  storage.output.reset(grown);
  storage.output_samples = samples;
  return true;
}

// Directory mode: every output slice in order. Slices whose rows lie in the
// volume as they are (runs of x, read forward) are written from there.
// Slices that follow x are built several per walk over the volume (see
// extract.cpp) in the output buffer, which may grow beyond one slice by a
// thirty-second of the memory the run holds anyway (volume and buffer); then
// they are written one by one, so the files and the faults come as if each
// slice were built and written in turn. With threads, one thread writes a
// group while the others build the next one in a second buffer: the two share
// the thirty-second, each holding at least one slice. The writes stay in
// order, and a failed write stops the run before any later slice is written.
template <class T>
void write_every_slice(const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t bits, SampleFormat format,
                       const NumberedNames& names, Storage<T>& storage, Progress& progress, WorkerPool& pool) {
  const std::int32_t dExtent = g.dExtent;
  if (rows_in_volume(volume, g, 0, format)) {
    progress.start("writing", dExtent);
    for (std::int32_t s = 0; s < dExtent; ++s) {
      progress.step(s);
      write_tiff(names.name(s), g.hExtent, g.vExtent, bits, *rows_in_volume(volume, g, s, format), std::nullopt);
    }
    return;
  }
  const std::uint64_t held = saturating_mul(saturating_mul(static_cast<std::uint64_t>(volume.width),
                                                           static_cast<std::uint64_t>(volume.height)),
                                            static_cast<std::uint64_t>(volume.depth)) +
                             storage.output_samples;
  const std::size_t allowance = static_cast<std::size_t>(held / 32);
  bool overlap = pool.threads() > 1 && dExtent > 1;
  const std::size_t capacity = overlap ? std::max(storage.output_samples, (storage.output_samples + allowance) / 2)
                                       : storage.output_samples + allowance;
  SliceGroups plan = plan_slice_groups(g, dExtent, capacity, sizeof(T));
  if (!grow_output(storage, static_cast<std::size_t>(plan.size) * plan.pitch)) {
    plan = plan_slice_groups(g, dExtent, storage.output_samples, sizeof(T));
  }
  // Without room for the second buffer the run goes on in one, only slower.
  Storage<T> second;
  if (overlap) {
    second.output.reset(allocate_group_buffer<T>(static_cast<std::uint64_t>(plan.size) * plan.pitch));
    overlap = second.output != nullptr;
  }
  T* const buffers[2] = {storage.output.get(), second.output.get()};
  const auto width = static_cast<std::size_t>(g.hExtent);
  std::int32_t count = plan.first;
  int current = 0;
  WorkerPool::Task written;  // after the buffers: never left running over them
  progress.start("writing", dExtent);
  for (std::int32_t s0 = 0; s0 < dExtent; s0 += count, count = plan.size) {
    progress.step(s0);
    count = std::min(count, dExtent - s0);
    T* const out = buffers[current];
    build_slices(pool, volume, g, s0, count, out, width, plan.pitch);
    written.wait();  // the group before, whose fault comes first
    written = pool.submit([&, out, s0, count] {
      for (std::int32_t k = 0; k < count; ++k) {
        const T* slice = out + static_cast<std::size_t>(k) * plan.pitch;
        write_tiff(names.name(s0 + k), g.hExtent, g.vExtent, bits, SampleRows{slice, width, format}, std::nullopt);
      }
    });
    if (overlap) {
      current ^= 1;
    } else {
      written.wait();
    }
  }
  written.wait();
}

// Every slice into its plane of the volume, the slices shared out among the
// threads a batch at a time.
template <class T>
void load_volume(const ImageList& list, T* samples, const ReadContext& reading, Progress& progress, WorkerPool& pool) {
  const auto plane = static_cast<std::size_t>(list.width) * static_cast<std::size_t>(list.height);
  const std::int32_t batch = slices_per_step(pool);
  const auto dest = [&](std::int32_t z) { return samples + static_cast<std::size_t>(z) * plane; };
  progress.start("reading", list.count());
  for (std::int32_t z = 0; z < list.count(); z += batch) {
    progress.step(z);
    load_slices_padded(list, z, std::min(batch, list.count() - z), dest, static_cast<std::size_t>(list.width),
                       reading, pool);
  }
}

template <class T>
void serve_requests(std::FILE* requests, const ImageList& list, const VolumeOf<T>& volume, Storage<T>& storage,
                    WorkerPool& pool) {
  std::string line;
  while (read_request_line(requests, line)) {
    const CheckedRequest request = check_request_line(line, list.width, list.height, list.count());
    refuse_replacing_stack_file(list, request.fields.newTIFF);
    extract_slice(pool, volume, request.geometry, static_cast<std::int32_t>(request.fields.sliceNo),
                  storage.output.get(),
                  static_cast<std::size_t>(request.geometry.hExtent), list.bits, request.fields.newTIFF, list.format);
  }
}

}  // namespace

CheckedRequest check_request_line(std::string line, std::int32_t W, std::int32_t H, std::int32_t D) {
  // A line cut short by a NUL byte has lost its newline as well.
  if (line.empty() || line.back() != '\n') fail(Message::RequestMissingEndOfLine, {line});
  line.pop_back();
  CheckedRequest request;
  if (scan_request(line, request.fields) != 5) fail(Message::RequestBadParameters, {line});
  const std::optional<ResliceGeometry> geometry =
      reslice_axes(request.fields.hAxis, request.fields.vAxis, request.fields.dAxis, W, H, D);
  if (!geometry) fail(Message::RequestBadAxialDirection, {line});
  request.geometry = *geometry;
  if (request.fields.sliceNo < 0 || request.fields.sliceNo >= request.geometry.dExtent) {
    fail(Message::RequestBadSliceNumber, {line});
  }
  return request;
}

std::optional<std::int64_t> scan_decimal(std::string_view text) {
  std::size_t pos = 0;
  std::int64_t value = 0;
  if (!scan_int(text, pos, value)) return std::nullopt;
  return value;
}

int scan_request(std::string_view line, RequestFields& fields) {
  std::size_t pos = 0;
  if (!scan_word(line, pos, fields.hAxis)) return 0;
  if (!scan_word(line, pos, fields.vAxis)) return 1;
  if (!scan_word(line, pos, fields.dAxis)) return 2;
  // The slice number must be the whole field: "1st out.tif" and
  // "2.5 out.tif" are not slice 1 or 2 with the rest taken as a file name.
  if (!scan_int(line, pos, fields.sliceNo) || (pos < line.size() && !is_space(line[pos]))) return 3;
  if (!scan_word(line, pos, fields.newTIFF)) return 4;
  return 5;
}

// Every numbered output name 0..count-1 in dir, checked as
// check_tiff_storable checks each, with the fault of the lowest index that
// has one. A name that does not exist is as storable as any other missing
// name in the same directory, so only the names present and the first
// missing one are looked at: a triple along a wide axis may have billions
// of names, a directory holds few of them.
// The names present are also the only ones that can be the stack file.
void check_numbered_outputs(const ImageList& list, const NumberedNames& names, std::int32_t count,
                            const std::string& dir) {
  std::vector<std::int32_t> present;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    check_tiff_storable(names.name(0));  // the directory itself is the fault
    for (std::int32_t k = 1; k < count; ++k) check_tiff_storable(names.name(k));
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const auto digits = static_cast<std::size_t>(names.digits());
    if (name.size() != digits + 4 || name.substr(digits) != ".tif") continue;
    std::int64_t index = 0;
    bool number = true;
    for (std::size_t i = 0; i < digits && number; ++i) {
      number = name[i] >= '0' && name[i] <= '9';
      index = index * 10 + (name[i] - '0');
    }
    if (number && index < count) present.push_back(static_cast<std::int32_t>(index));
  }
  ::closedir(listing);
  std::sort(present.begin(), present.end());
  std::int32_t missing = 0;
  for (const std::int32_t k : present) {
    if (missing == k) ++missing;
  }
  bool missing_checked = missing >= count;
  for (const std::int32_t k : present) {
    if (!missing_checked && missing < k) {
      check_tiff_storable(names.name(missing));
      missing_checked = true;
    }
    refuse_replacing_stack_file(list, names.name(k));
    check_tiff_storable(names.name(k));
  }
  if (!missing_checked) check_tiff_storable(names.name(missing));
}

// Bytes of the in-memory run: the volume, the output buffer (the largest
// output slice), and the thirty-second directory mode may add to group slices.
std::uint64_t in_memory_bytes(std::int32_t width, std::int32_t height, std::int32_t depth,
                              std::uint64_t output_samples, std::size_t cell) {
  const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height),
             d = static_cast<std::uint64_t>(depth);
  const std::uint64_t held =
      saturating_mul(saturating_add(saturating_mul(saturating_mul(w, h), d), output_samples), cell);
  return saturating_add(held, held / 32);
}

namespace {

std::uint64_t volume_samples(std::int32_t width, std::int32_t height, std::int32_t depth) {
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(depth);
}

// The modes over cells T (16 bits for integers, 32 for floats).
template <class T>
void run_modes(int argc, char** argv, std::FILE* requests, StackRun& frame) {
  const RunSettings& settings = frame.settings();
  const ImageList& list = frame.list();
  Progress& progress = frame.progress();
  const ReadContext& reading = frame.reading();
  const std::int32_t width = list.width, height = list.height, depth = list.count();
  WorkerPool& pool = frame.pool();
  // Past the budget the run holds only what each mode needs at a time.
  const std::uint64_t budget = frame.budget();
  const std::uint64_t output_samples = largest_output_slice(argc == 3 ? nullptr : argv + 3, width, height, depth);
  const bool bounded = in_memory_bytes(width, height, depth, output_samples, sizeof(T)) > budget;
  std::optional<Storage<T>> storage;
  if (!bounded) storage.emplace(allocate_storage<T>(width, height, depth, output_samples));

  if (argc == 3) {
    if (bounded) {
      const std::uint64_t least = bounded_needs(width, height, depth, 2).interactive;
      if (budget / sizeof(T) < least) fail_over_budget(settings, sizeof(T) * least, Message::NoMemoryForCell);
      const std::string scratch_dir = scratch_directory(settings.scratch_dir, ".");
      const std::uint64_t stack_bytes = sizeof(T) * volume_samples(width, height, depth);
      const std::uint64_t room = budget_beside_scratch(scratch_dir, 3 * stack_bytes, budget, sizeof(T) * least);
      interactive_bounded(list, requests, room, scratch_dir, reading, progress, pool);
    } else {
      const VolumeOf<T> volume{storage->volume.get(), width, height, depth};
      load_volume(list, storage->volume.get(), reading, progress, pool);
      // The requests are served as they come, each one slice: the line is
      // gone before the first one is read.
      progress.finish();
      serve_requests(requests, list, volume, *storage, pool);
    }
  } else {
    const std::optional<ResliceGeometry> geometry = reslice_axes(argv[3], argv[4], argv[5], width, height, depth);
    if (!geometry) fail(Message::BadAxialDirection);
    const BoundedNeeds needs = bounded_needs(width, height, depth, slice_axis(*geometry));
    if (argc == 7) {
      const NumberedNames names = numbered_slice_format(argv[6], std::int64_t{geometry->dExtent} - 1);
      if (bounded && budget / sizeof(T) < needs.directory) {
        fail_over_budget(settings, sizeof(T) * needs.directory, Message::NoMemoryForCell);
      }
      // Outputs that cannot be stored are reported before the volume is read.
      check_numbered_outputs(list, names, geometry->dExtent, argv[6]);
      // Shares of the run's time, measured on 512 x 512 x 128, 256 x 256 x 512
      // and 1024 x 1024 x 64 stacks of 16-bit uncompressed slices for the
      // three kinds of triple: reading took 48-83 % of the time (65 % on
      // average), writing the rest.
      progress.plan({{"reading", 0.65}, {"writing", 0.35}});
      if (bounded) {
        const std::string scratch_dir = scratch_directory(settings.scratch_dir, argv[6]);
        const std::uint64_t stack_bytes = sizeof(T) * volume_samples(width, height, depth);
        const std::uint64_t room =
            budget_beside_scratch(scratch_dir, stack_bytes, budget, sizeof(T) * needs.directory);
        directory_bounded(list, *geometry, names, room, scratch_dir, reading, progress, pool);
      } else {
        const VolumeOf<T> volume{storage->volume.get(), width, height, depth};
        load_volume(list, storage->volume.get(), reading, progress, pool);
        write_every_slice(volume, *geometry, list.bits, list.format, names, *storage, progress, pool);
      }
    } else {
      const std::optional<std::int64_t> sliceNo = scan_decimal(argv[6]);
      if (!sliceNo || *sliceNo < 0 || *sliceNo >= geometry->dExtent) fail(Message::BadSliceNumber);
      if (bounded && budget / sizeof(T) < needs.single) {
        fail_over_budget(settings, sizeof(T) * needs.single, Message::NoMemoryForCell);
      }
      refuse_replacing_stack_file(list, argv[7]);
      check_tiff_storable(argv[7]);
      if (bounded) {
        single_slice_bounded(list, *geometry, static_cast<std::int32_t>(*sliceNo), argv[7], budget, reading,
                             progress, pool);
      } else {
        const VolumeOf<T> volume{storage->volume.get(), width, height, depth};
        load_volume(list, storage->volume.get(), reading, progress, pool);
        progress.finish();
        extract_slice(pool, volume, *geometry, static_cast<std::int32_t>(*sliceNo), storage->output.get(),
                      static_cast<std::size_t>(geometry->hExtent), list.bits, argv[7], list.format);
      }
    }
  }
}

}  // namespace

int run(int argc, char** argv, std::FILE* requests, const RunSettings& settings) {
  StackRun frame("turnvol", Message::TurnvolUsage, {3, 7, 8}, argc, argv, settings);
  if (frame.list().format == SampleFormat::Float) {
    run_modes<std::uint32_t>(argc, argv, requests, frame);
  } else {
    run_modes<std::uint16_t>(argc, argv, requests, frame);
  }
  return frame.finish();
}

}  // namespace slice::turnvol
