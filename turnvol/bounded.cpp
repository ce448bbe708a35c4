#include "bounded.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "extract.hpp"
#include "slicelib/base/checked_size.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/stack/read_ahead.hpp"
#include "slicelib/io/scratch_file.hpp"
#include "slicelib/stack/slice_loader.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "turnvol.hpp"

namespace slice::turnvol {
namespace {

// Columns gathered together when a layout has x slowest: each row piece of
// this many samples read from a slice is one cache line.
constexpr std::int32_t kColumnBlock = 32;

// Samples are cells T: 16 bits for integers, 32 for floats.
struct FreeSamples {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Samples = std::unique_ptr<T[], FreeSamples>;

template <class T>
Samples<T> allocate(std::uint64_t count) {
  const std::optional<std::size_t> bytes = allocation_bytes(std::max<std::uint64_t>(count, 1), sizeof(T));
  Samples<T> block(bytes ? static_cast<T*>(std::malloc(*bytes)) : nullptr);
  if (!block) fail_no_memory_for_cell();
  return block;
}

std::uint64_t u64(std::int32_t v) { return static_cast<std::uint64_t>(v); }

// The stack with input axis `slowest` varying slowest; order[0] varies fastest.
struct Layout {
  int slowest = 2;
  int order[3] = {0, 1, 2};
  std::int32_t width = 0, height = 0, planes = 0;  // extents along order[0], order[1], order[2]
  std::uint64_t plane() const { return u64(width) * u64(height); }
  std::uint64_t samples() const { return plane() * u64(planes); }
};

Layout layout_for(int slowest, std::int32_t W, std::int32_t H, std::int32_t D) {
  static constexpr int kOrders[3][3] = {{1, 2, 0}, {0, 2, 1}, {0, 1, 2}};
  const std::int32_t extents[3] = {W, H, D};
  Layout layout;
  layout.slowest = slowest;
  for (int k = 0; k < 3; ++k) layout.order[k] = kOrders[slowest][k];
  layout.width = extents[layout.order[0]];
  layout.height = extents[layout.order[1]];
  layout.planes = extents[layout.order[2]];
  return layout;
}

int axis_of(const AxisVector& u) { return u.x != 0 ? 0 : u.y != 0 ? 1 : 2; }
bool positive(const AxisVector& u) { return u.x + u.y + u.z > 0; }

// The same signed axis, named in the layout's coordinates.
const AxisVector* permuted(const AxisVector* u, const Layout& layout) {
  const int axis = axis_of(*u);
  int position = 0;
  while (layout.order[position] != axis) ++position;
  return positive(*u) ? &kPositiveAxes[position] : &kNegativeAxes[position];
}

// The plane of the layout that output slice s is.
std::int32_t plane_of(const ResliceGeometry& g, std::int32_t s) {
  return positive(*g.dVec) ? s - g.dStart : g.dStart - s;
}

// The geometry over planes first..(first + count - 1) of the layout, held as
// a volume of their own: the slab's plane 0 is the layout's plane `first`.
ResliceGeometry slab_geometry(const ResliceGeometry& g, const Layout& layout, std::int32_t first) {
  ResliceGeometry slab = g;
  slab.hVec = permuted(g.hVec, layout);
  slab.vVec = permuted(g.vVec, layout);
  slab.dVec = permuted(g.dVec, layout);
  slab.dStart = positive(*g.dVec) ? g.dStart + first : g.dStart - first;
  return slab;
}

// Output slice s (its plane among the slab's) into out, rows hExtent apart.
template <class T>
void build_from_slab(const T* slab, const Layout& layout, std::int32_t first, std::int32_t count,
                     const ResliceGeometry& g, std::int32_t s, T* out) {
  const VolumeOf<T> volume{slab, layout.width, layout.height, count};
  build_slice(volume, slab_geometry(g, layout, first), s, out, static_cast<std::size_t>(g.hExtent));
}

template <class T>
void write_slice(const std::string& path, const ResliceGeometry& g, const ImageList& list, const T* out) {
  write_tiff(path, g.hExtent, g.vExtent, list.bits, SampleRows{out, static_cast<std::size_t>(g.hExtent), list.format},
             std::nullopt);
}

// The part of input slice z (W x H, rows W apart) that lies in planes
// first..(first + count - 1) of the layout, copied into the slab.
template <class T>
void scatter_slice(const Layout& layout, const T* slice, std::int32_t W, std::int32_t H, std::int32_t D,
                   std::int32_t z, std::int32_t first, std::int32_t count, T* slab) {
  const std::uint64_t plane = layout.plane();
  if (layout.slowest == 2) {
    if (z >= first && z < first + count) std::memcpy(slab + u64(z - first) * plane, slice, plane * sizeof(T));
  } else if (layout.slowest == 1) {
    for (std::int32_t y = first; y < first + count; ++y) {
      std::memcpy(slab + u64(y - first) * plane + u64(z) * u64(W), slice + u64(y) * u64(W), u64(W) * sizeof(T));
    }
  } else {
    for (std::int32_t x = first; x < first + count; ++x) {
      T* column = slab + u64(x - first) * plane + u64(z) * u64(H);
      for (std::int32_t y = 0; y < H; ++y) column[y] = slice[u64(y) * u64(W) + u64(x)];
    }
  }
  static_cast<void>(D);
}

// Samples the gather buffer of the staging pass needs per slice of a batch.
std::uint64_t gather_per_slice(int slowest, std::int32_t W, std::int32_t H) {
  if (slowest == 2) return 0;
  if (slowest == 1) return u64(W);
  return u64(std::min(kColumnBlock, W)) * u64(H);
}

// Writes the batch of slices z0..(z0 + k - 1) (W x H each, in order) into
// the layout that starts `base` samples into the scratch file.
template <class T>
void stage_batch(ScratchFile& scratch, std::uint64_t base, const Layout& layout, const T* batch, std::int32_t z0,
                 std::int32_t k, std::int32_t W, std::int32_t H, std::int32_t D, T* gather) {
  const std::uint64_t slice = u64(W) * u64(H);
  if (layout.slowest == 2) {
    scratch.write((base + u64(z0) * slice) * sizeof(T), batch, u64(k) * slice * sizeof(T));
    return;
  }
  if (layout.slowest == 1) {
    // Plane y holds (x, z): rows y of the batch's slices follow each other.
    for (std::int32_t y = 0; y < H; ++y) {
      for (std::int32_t z = 0; z < k; ++z) {
        std::memcpy(gather + u64(z) * u64(W), batch + u64(z) * slice + u64(y) * u64(W), u64(W) * sizeof(T));
      }
      scratch.write((base + (u64(y) * u64(D) + u64(z0)) * u64(W)) * sizeof(T), gather,
                    u64(k) * u64(W) * sizeof(T));
    }
    return;
  }
  // Plane x holds (y, z): column x of the batch's slices, one after another.
  const std::uint64_t run = u64(k) * u64(H);
  for (std::int32_t x0 = 0; x0 < W; x0 += kColumnBlock) {
    const std::int32_t columns = std::min(kColumnBlock, W - x0);
    for (std::int32_t z = 0; z < k; ++z) {
      for (std::int32_t y = 0; y < H; ++y) {
        const T* piece = batch + u64(z) * slice + u64(y) * u64(W) + u64(x0);
        T* dst = gather + u64(z) * u64(H) + u64(y);
        for (std::int32_t c = 0; c < columns; ++c) dst[u64(c) * run] = piece[c];
      }
    }
    for (std::int32_t c = 0; c < columns; ++c) {
      scratch.write((base + (u64(x0 + c) * u64(D) + u64(z0)) * u64(H)) * sizeof(T), gather + u64(c) * run,
                    run * sizeof(T));
    }
  }
}

// How many slices a staging batch holds in `room` samples; 0 when not one.
std::int32_t batch_size(std::uint64_t room, std::int32_t W, std::int32_t H, std::int32_t D, std::uint64_t gather) {
  const std::uint64_t per_slice = u64(W) * u64(H) + gather;
  return static_cast<std::int32_t>(std::min<std::uint64_t>(room / per_slice, u64(D)));
}

// Reads every slice once, in list order (the slices of a batch shared out
// among the threads, with the warnings and the fault of a read in turn), and
// writes it into each layout (layouts[i] starts bases[i] samples into the
// scratch file).
template <class T>
void stage(const ImageList& list, ScratchFile& scratch, const std::vector<Layout>& layouts,
           const std::vector<std::uint64_t>& bases, std::int32_t k, const ReadContext& reading, Progress& progress,
           WorkerPool& pool) {
  const std::int32_t W = list.width, H = list.height, D = list.count();
  std::uint64_t gather_samples = 0;
  for (const Layout& layout : layouts) gather_samples = std::max(gather_samples, gather_per_slice(layout.slowest, W, H));
  Samples<T> batch = allocate<T>(u64(k) * u64(W) * u64(H));
  Samples<T> gather = allocate<T>(u64(k) * gather_samples);
  const std::uint64_t slice = u64(W) * u64(H);
  progress.start("reading", D);
  const std::int32_t step = slices_per_step(pool);
  for (std::int32_t z0 = 0; z0 < D; z0 += k) {
    const std::int32_t count = std::min(k, D - z0);
    for (std::int32_t z1 = z0; z1 < z0 + count; z1 += step) {
      progress.step(z1);
      load_slices_padded(
          list, z1, std::min(step, z0 + count - z1), [&](std::int32_t z) { return batch.get() + u64(z - z0) * slice; },
          static_cast<std::size_t>(W), reading, pool);
    }
    for (std::size_t i = 0; i < layouts.size(); ++i) {
      stage_batch(scratch, bases[i], layouts[i], batch.get(), z0, count, W, H, D, gather.get());
    }
  }
}

template <class T>
std::uint64_t samples_of(std::uint64_t budget) {
  return budget / sizeof(T);
}

}  // namespace

int slice_axis(const ResliceGeometry& geometry) { return axis_of(*geometry.dVec); }

BoundedNeeds bounded_needs(std::int32_t W, std::int32_t H, std::int32_t D, int slowest) {
  const std::uint64_t slice = u64(W) * u64(H);
  const std::uint64_t plane = layout_for(slowest, W, H, D).plane();
  std::uint64_t largest_plane = 0, largest_gather = 0;
  for (int axis = 0; axis < 3; ++axis) {
    largest_plane = std::max(largest_plane, layout_for(axis, W, H, D).plane());
    largest_gather = std::max(largest_gather, gather_per_slice(axis, W, H));
  }
  BoundedNeeds needs;
  needs.single = slice + 2 * plane;
  needs.directory = std::max(slice + gather_per_slice(slowest, W, H), 2 * plane);
  needs.interactive = std::max(slice + largest_gather, 2 * largest_plane);
  return needs;
}

template <class T>
void single_slice_bounded_of(const ImageList& list, const ResliceGeometry& g, std::int32_t sliceNo,
                          const std::string& path, std::uint64_t budget, const ReadContext& reading,
                          Progress& progress, WorkerPool& pool) {
  const std::int32_t W = list.width, H = list.height, D = list.count();
  const Layout layout = layout_for(slice_axis(g), W, H, D);
  const std::uint64_t needs = bounded_needs(W, H, D, layout.slowest).single;
  if (samples_of<T>(budget) < needs) fail_no_memory_for_cell();
  Samples<T> slice = allocate<T>(u64(W) * u64(H));
  Samples<T> plane = allocate<T>(layout.plane());
  Samples<T> out = allocate<T>(layout.plane());
  // With threads, a slice buffer per thread where the budget has room for
  // them (and the heap gives them): the slices of a batch are decoded
  // together, then scattered in order.
  const std::uint64_t slice_samples = u64(W) * u64(H);
  std::int32_t batch = static_cast<std::int32_t>(std::min<std::uint64_t>(
      {pool.threads(), 1 + (samples_of<T>(budget) - needs) / std::max<std::uint64_t>(slice_samples, 1), u64(D)}));
  Samples<T> more;
  if (batch > 1) {
    const std::optional<std::size_t> bytes = allocation_bytes(u64(batch - 1) * slice_samples, sizeof(T));
    more.reset(bytes ? static_cast<T*>(std::malloc(*bytes)) : nullptr);
    if (!more) batch = 1;
  }
  const auto buffer = [&](std::int32_t k) {
    return k == 0 ? slice.get() : more.get() + u64(k - 1) * slice_samples;
  };
  const std::int32_t c = plane_of(g, sliceNo);
  progress.start("reading", D);
  for (std::int32_t z0 = 0; z0 < D; z0 += batch) {
    progress.step(z0);
    const std::int32_t count = std::min(batch, D - z0);
    load_slices_padded(
        list, z0, count, [&](std::int32_t z) { return buffer(z - z0); }, static_cast<std::size_t>(W), reading, pool);
    for (std::int32_t z = z0; z < z0 + count; ++z) scatter_slice(layout, buffer(z - z0), W, H, D, z, c, 1, plane.get());
  }
  progress.finish();
  build_from_slab(plane.get(), layout, c, 1, g, sliceNo, out.get());
  write_slice(path, g, list, out.get());
}

template <class T>
void directory_bounded_of(const ImageList& list, const ResliceGeometry& g, const NumberedNames& names,
                       std::uint64_t budget, const std::string& scratch_dir, const ReadContext& reading,
                       Progress& progress, WorkerPool& pool) {
  const std::int32_t dExtent = g.dExtent;
  const std::int32_t W = list.width, H = list.height, D = list.count();
  const Layout layout = layout_for(slice_axis(g), W, H, D);
  const std::uint64_t room = samples_of<T>(budget);
  if (room < bounded_needs(W, H, D, layout.slowest).directory) fail_no_memory_for_cell();
  const std::int32_t k = batch_size(room, W, H, D, gather_per_slice(layout.slowest, W, H));
  const std::int32_t group =
      static_cast<std::int32_t>(std::min<std::uint64_t>((room - layout.plane()) / layout.plane(), u64(dExtent)));

  ScratchFile scratch(scratch_dir, layout.samples() * sizeof(T));
  stage<T>(list, scratch, {layout}, {0}, k, reading, progress, pool);

  Samples<T> slab = allocate<T>(u64(group) * layout.plane());
  Samples<T> out = allocate<T>(layout.plane());
  const bool forward = positive(*g.dVec);
  progress.start("writing", dExtent);
  for (std::int32_t s0 = 0; s0 < dExtent; s0 += group) {
    const std::int32_t count = std::min(group, dExtent - s0);
    // The group's planes, lowest first: s0.. going forward, down to s0 + count - 1 going back.
    const std::int32_t first = forward ? plane_of(g, s0) : plane_of(g, s0 + count - 1);
    scratch.read(u64(first) * layout.plane() * sizeof(T), slab.get(), u64(count) * layout.plane() * sizeof(T));
    for (std::int32_t s = s0; s < s0 + count; ++s) {
      progress.step(s);
      build_from_slab(slab.get(), layout, first, count, g, s, out.get());
      write_slice(names.name(s), g, list, out.get());
    }
  }
}

template <class T>
void interactive_bounded_of(const ImageList& list, std::FILE* requests, std::uint64_t budget,
                         const std::string& scratch_dir, const ReadContext& reading, Progress& progress,
                         WorkerPool& pool) {
  const std::int32_t W = list.width, H = list.height, D = list.count();
  const std::uint64_t room = samples_of<T>(budget);
  if (room < bounded_needs(W, H, D, 2).interactive) fail_no_memory_for_cell();
  std::vector<Layout> layouts;
  std::vector<std::uint64_t> bases;
  std::uint64_t total = 0, largest_plane = 0, largest_gather = 0;
  for (int axis = 2; axis >= 0; --axis) {
    layouts.push_back(layout_for(axis, W, H, D));
    bases.push_back(total);
    total += layouts.back().samples();
    largest_plane = std::max(largest_plane, layouts.back().plane());
    largest_gather = std::max(largest_gather, gather_per_slice(axis, W, H));
  }
  const std::int32_t k = batch_size(room, W, H, D, largest_gather);

  ScratchFile scratch(scratch_dir, total * sizeof(T));
  stage<T>(list, scratch, layouts, bases, k, reading, progress, pool);
  // The requests are served as they come, each one slice: the line is gone
  // before the first one is read.
  progress.finish();

  Samples<T> plane = allocate<T>(largest_plane);
  Samples<T> out = allocate<T>(largest_plane);
  std::string line;
  while (read_request_line(requests, line)) {
    const CheckedRequest request = check_request_line(line, W, H, D);
    refuse_replacing_stack_file(list, request.fields.newTIFF);
    const ResliceGeometry& g = request.geometry;
    const int axis = slice_axis(g);
    const std::size_t index = static_cast<std::size_t>(2 - axis);
    const Layout& layout = layouts[index];
    const auto s = static_cast<std::int32_t>(request.fields.sliceNo);
    const std::int32_t c = plane_of(g, s);
    scratch.read((bases[index] + u64(c) * layout.plane()) * sizeof(T), plane.get(), layout.plane() * sizeof(T));
    build_from_slab(plane.get(), layout, c, 1, g, s, out.get());
    write_slice(request.fields.newTIFF, g, list, out.get());
  }
}

// The stack's cells: 32-bit words for floats, 16-bit cells for integers.
void single_slice_bounded(const ImageList& list, const ResliceGeometry& geometry, std::int32_t sliceNo,
                          const std::string& path, std::uint64_t budget, const ReadContext& reading,
                          Progress& progress, WorkerPool& pool) {
  if (list.format == SampleFormat::Float) {
    single_slice_bounded_of<std::uint32_t>(list, geometry, sliceNo, path, budget, reading, progress, pool);
  } else {
    single_slice_bounded_of<std::uint16_t>(list, geometry, sliceNo, path, budget, reading, progress, pool);
  }
}

void directory_bounded(const ImageList& list, const ResliceGeometry& geometry, const NumberedNames& names,
                       std::uint64_t budget, const std::string& scratch_dir, const ReadContext& reading,
                       Progress& progress, WorkerPool& pool) {
  if (list.format == SampleFormat::Float) {
    directory_bounded_of<std::uint32_t>(list, geometry, names, budget, scratch_dir, reading, progress, pool);
  } else {
    directory_bounded_of<std::uint16_t>(list, geometry, names, budget, scratch_dir, reading, progress, pool);
  }
}

void interactive_bounded(const ImageList& list, std::FILE* requests, std::uint64_t budget,
                         const std::string& scratch_dir, const ReadContext& reading, Progress& progress,
                         WorkerPool& pool) {
  if (list.format == SampleFormat::Float) {
    interactive_bounded_of<std::uint32_t>(list, requests, budget, scratch_dir, reading, progress, pool);
  } else {
    interactive_bounded_of<std::uint16_t>(list, requests, budget, scratch_dir, reading, progress, pool);
  }
}

}  // namespace slice::turnvol
