// Slice extraction by strides. The input offset of output sample (i, j) of
// slice s is linear in i, j and s:
//
//   offset = origin + i * h_step + j * v_step + s * d_step
//
// where each step is the signed stride of the token's axis in the volume
// (x: 1, y: W, z: W * H) and origin is the offset of sample (0, 0) of slice
// 0. This is the vector walk hVec * (i - hStart) + vVec * (j - vStart) +
// dVec * (s - dStart) with the dot products done once.
//
// Whichever output index runs along x decides the kernel:
// - columns (h_step +-1): each output row is a plain or a reversed copy;
// - rows (v_step +-1): the slice is a transpose of rows of the volume;
// - slices (d_step +-1): a group of consecutive slices is a transpose of
//   short runs of x, one run per output sample position. Built one at a
//   time, every slice would fetch every cache line of the volume for one
//   sample and the next slice would fetch the same lines again, long after
//   they left the cache; built together, each line fetched serves the whole
//   group.
// The transposes go in 8 x 8 blocks: eight runs of eight samples, each run
// read once from one cache line, give eight output pieces of eight samples.
// Power-of-two strides put the lines of a column of the volume in a handful
// of cache sets, so nothing relies on a line staying cached until it is
// needed again: each run is taken whole while its line is at hand.
#include "extract.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "slicelib/tiff/tiff_writer.hpp"

namespace slice::turnvol {
namespace {

constexpr int kBlock = 8;                           // a block is kBlock runs of kBlock samples
constexpr std::ptrdiff_t kPrefetchBlocks = 2;       // how far ahead the next runs are asked for
// Samples of a 64-byte cache line: 32 cells of 16 bits, 16 of 32.
template <class T>
constexpr std::int32_t kLineSamples = 64 / static_cast<std::int32_t>(sizeof(T));
// Output rows per tile of a transpose: a line of x.
template <class T>
constexpr std::int32_t kTileRows = kLineSamples<T>;

std::ptrdiff_t axis_step(const AxisVector& u, std::ptrdiff_t row_stride, std::ptrdiff_t plane_stride) {
  return u.x + u.y * row_stride + u.z * plane_stride;
}

void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// Output piece r, sample q = src[q * src_step + r], for r < samples and
// q < runs; piece r starts at dst + r * dst_step (a negative step walks the
// pieces backwards, which is how reversed axes come out).
template <class T>
void gather_block(const T* src, std::ptrdiff_t src_step, int runs, int samples, T* dst, std::ptrdiff_t dst_step) {
  for (int r = 0; r < samples; ++r) {
    T* piece = dst + r * dst_step;
    for (int q = 0; q < runs; ++q) piece[q] = src[q * src_step + r];
  }
}

#if defined(__has_builtin)
#if __has_builtin(__builtin_shufflevector)
#define TURNVOL_VECTOR_TRANSPOSE 1
#endif
#endif

#if defined(TURNVOL_VECTOR_TRANSPOSE)
typedef std::uint16_t Lanes16 __attribute__((vector_size(16)));
typedef std::uint32_t Lanes32 __attribute__((vector_size(16)));
typedef std::uint64_t Lanes64 __attribute__((vector_size(16)));

// The three interleave stages of an 8 x 8 transpose of 16-bit lanes.
inline void zip16(Lanes16 a, Lanes16 b, Lanes16& lo, Lanes16& hi) {
  lo = __builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
  hi = __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}
inline void zip32(Lanes16 a, Lanes16 b, Lanes16& lo, Lanes16& hi) {
  const auto x = std::bit_cast<Lanes32>(a), y = std::bit_cast<Lanes32>(b);
  lo = std::bit_cast<Lanes16>(__builtin_shufflevector(x, y, 0, 4, 1, 5));
  hi = std::bit_cast<Lanes16>(__builtin_shufflevector(x, y, 2, 6, 3, 7));
}
inline void zip64(Lanes16 a, Lanes16 b, Lanes16& lo, Lanes16& hi) {
  const auto x = std::bit_cast<Lanes64>(a), y = std::bit_cast<Lanes64>(b);
  lo = std::bit_cast<Lanes16>(__builtin_shufflevector(x, y, 0, 2));
  hi = std::bit_cast<Lanes16>(__builtin_shufflevector(x, y, 1, 3));
}
#endif

// gather_block of a whole block, in vector registers where the compiler
// offers them.
void transpose_block(const std::uint16_t* src, std::ptrdiff_t src_step, std::uint16_t* dst, std::ptrdiff_t dst_step) {
#if defined(TURNVOL_VECTOR_TRANSPOSE)
  // Spelt out rather than looped, so that the block stays in registers.
  const auto load = [&](int q) {
    Lanes16 v;
    std::memcpy(&v, src + q * src_step, sizeof v);
    return v;
  };
  const auto store = [&](int r, Lanes16 v) { std::memcpy(dst + r * dst_step, &v, sizeof v); };
  Lanes16 a0, a1, a2, a3, a4, a5, a6, a7;
  zip16(load(0), load(1), a0, a1);  // samples 0-3 and 4-7 of runs 0 and 1, interleaved
  zip16(load(2), load(3), a2, a3);
  zip16(load(4), load(5), a4, a5);
  zip16(load(6), load(7), a6, a7);
  Lanes16 b0, b1, b2, b3, b4, b5, b6, b7;
  zip32(a0, a2, b0, b1);  // b0: samples 0 and 1 of runs 0-3, b1: samples 2 and 3, ...
  zip32(a1, a3, b2, b3);
  zip32(a4, a6, b4, b5);  // ... b4-b7: the same of runs 4-7
  zip32(a5, a7, b6, b7);
  Lanes16 r0, r1;
  zip64(b0, b4, r0, r1);
  store(0, r0);
  store(1, r1);
  zip64(b1, b5, r0, r1);
  store(2, r0);
  store(3, r1);
  zip64(b2, b6, r0, r1);
  store(4, r0);
  store(5, r1);
  zip64(b3, b7, r0, r1);
  store(6, r0);
  store(7, r1);
#else
  gather_block(src, src_step, kBlock, kBlock, dst, dst_step);
#endif
}

// The same for 32-bit samples: four 4 x 4 transposes of 32-bit lanes.
void transpose_block(const std::uint32_t* src, std::ptrdiff_t src_step, std::uint32_t* dst, std::ptrdiff_t dst_step) {
#if defined(TURNVOL_VECTOR_TRANSPOSE)
  for (int q0 = 0; q0 < kBlock; q0 += 4) {
    for (int r0 = 0; r0 < kBlock; r0 += 4) {
      const auto load = [&](int q) {
        Lanes32 v;
        std::memcpy(&v, src + (q0 + q) * src_step + r0, sizeof v);
        return v;
      };
      const Lanes32 a0 = load(0), a1 = load(1), a2 = load(2), a3 = load(3);
      const Lanes32 t0 = __builtin_shufflevector(a0, a1, 0, 4, 1, 5);  // samples 0 and 1 of runs 0 and 1
      const Lanes32 t1 = __builtin_shufflevector(a0, a1, 2, 6, 3, 7);
      const Lanes32 t2 = __builtin_shufflevector(a2, a3, 0, 4, 1, 5);
      const Lanes32 t3 = __builtin_shufflevector(a2, a3, 2, 6, 3, 7);
      const auto x0 = std::bit_cast<Lanes64>(t0), x1 = std::bit_cast<Lanes64>(t1);
      const auto x2 = std::bit_cast<Lanes64>(t2), x3 = std::bit_cast<Lanes64>(t3);
      const Lanes64 pieces[4] = {__builtin_shufflevector(x0, x2, 0, 2), __builtin_shufflevector(x0, x2, 1, 3),
                                 __builtin_shufflevector(x1, x3, 0, 2), __builtin_shufflevector(x1, x3, 1, 3)};
      for (int r = 0; r < 4; ++r) std::memcpy(dst + (r0 + r) * dst_step + q0, &pieces[r], sizeof pieces[r]);
    }
  }
#else
  gather_block(src, src_step, kBlock, kBlock, dst, dst_step);
#endif
}

// One block, whole or cut at an edge.
template <class T>
void block(const T* src, std::ptrdiff_t src_step, int runs, int samples, T* dst, std::ptrdiff_t dst_step) {
  if (runs == kBlock && samples == kBlock) {
    transpose_block(src, src_step, dst, dst_step);
  } else {
    gather_block(src, src_step, runs, samples, dst, dst_step);
  }
}

// Runs of `length` samples, `runs` of them (at most a block), run q at
// src + q * src_step: sample r of every run goes to the output piece at
// dst + r * dst_step, which holds one sample per run.
template <class T>
void transpose_runs(const T* src, std::ptrdiff_t src_step, int runs, std::int32_t length, T* dst,
                    std::ptrdiff_t dst_step) {
  for (std::int32_t r = 0; r < length; r += kBlock) {
    block(src + r, src_step, runs, std::min<std::int32_t>(kBlock, length - r), dst + r * dst_step, dst_step);
  }
}

template <class T>
struct Walk {
  const T* base;  // sample (0, 0) of the first slice built
  std::ptrdiff_t h_step, v_step, d_step;
  std::int32_t width, height;  // hExtent, vExtent
};

// Output rows along x: rows j0.. of the slice are the runs of x at each
// column i. Tiles of kTileRows rows, so each run read is a whole line.
template <class T>
void build_transposed(const Walk<T>& w, T* out, std::size_t out_stride) {
  constexpr std::int32_t kTile = kTileRows<T>;
  const auto stride = static_cast<std::ptrdiff_t>(out_stride);
  const bool reversed = w.v_step < 0;
  for (std::int32_t j0 = 0; j0 < w.height; j0 += kTile) {
    const std::int32_t j1 = std::min(w.height, j0 + kTile);
    for (std::int32_t i0 = 0; i0 < w.width; i0 += kBlock) {
      const int runs = std::min<std::int32_t>(kBlock, w.width - i0);
      const std::int32_t ahead = i0 + kPrefetchBlocks * kBlock;
      if (ahead < w.width) {
        const int count = std::min<std::int32_t>(kBlock, w.width - ahead);
        for (int q = 0; q < count; ++q) {
          const T* run = w.base + (ahead + q) * w.h_step + j0 * w.v_step;
          prefetch(run);
          prefetch(run + (j1 - 1 - j0) * w.v_step);
        }
      }
      // The tile's run at column i0 + q starts (in address order) at row j0,
      // or at row j1 - 1 when the rows run to lower addresses.
      const T* column = w.base + i0 * w.h_step;
      if (!reversed) {
        transpose_runs(column + j0, w.h_step, runs, j1 - j0, out + j0 * stride + i0, stride);
      } else {
        transpose_runs(column - (j1 - 1), w.h_step, runs, j1 - j0, out + (j1 - 1) * stride + i0, -stride);
      }
    }
  }
}

// Slices along x: slice k of the group, row j, column i is sample k of the
// run of x at (i, j).
template <class T>
void build_group(const Walk<T>& w, std::int32_t count, T* out, std::size_t out_stride, std::size_t slice_pitch) {
  const auto stride = static_cast<std::ptrdiff_t>(out_stride);
  const auto pitch = static_cast<std::ptrdiff_t>(slice_pitch);
  const bool reversed = w.d_step < 0;
  // The run of the group at a position starts this far from slice 0's sample.
  const std::ptrdiff_t run_start = reversed ? -(count - 1) : 0;
  for (std::int32_t j = 0; j < w.height; ++j) {
    const T* row = w.base + j * w.v_step + run_start;
    T* dst_row = out + j * stride;
    for (std::int32_t i0 = 0; i0 < w.width; i0 += kBlock) {
      const int runs = std::min<std::int32_t>(kBlock, w.width - i0);
      // The runs a few blocks ahead, in the rows below near the end of a row.
      std::int32_t ahead_i = i0 + kPrefetchBlocks * kBlock, ahead_j = j;
      while (ahead_i >= w.width && ahead_j < w.height) {
        ahead_i -= w.width;
        ++ahead_j;
      }
      if (ahead_j < w.height) {
        const T* ahead = w.base + ahead_i * w.h_step + ahead_j * w.v_step + run_start;
        for (std::int32_t q = 0; q < std::min<std::int32_t>(kBlock, w.width - ahead_i); ++q) {
          prefetch(ahead + q * w.h_step);
          prefetch(ahead + q * w.h_step + count - 1);
        }
      }
      // Sample r of a run belongs to slice r, or to slice count - 1 - r when
      // the slices run to lower addresses.
      const T* src = row + i0 * w.h_step;
      if (!reversed) {
        transpose_runs(src, w.h_step, runs, count, dst_row + i0, pitch);
      } else {
        transpose_runs(src, w.h_step, runs, count, dst_row + (count - 1) * pitch + i0, -pitch);
      }
    }
  }
}

// Offset in the volume of sample (0, 0) of output slice s, and the steps.
struct Steps {
  std::ptrdiff_t origin, h_step, v_step, d_step;
};
template <class T>
Steps steps_of(const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t s) {
  const std::ptrdiff_t row_stride = volume.width;
  const std::ptrdiff_t plane_stride = row_stride * volume.height;
  Steps st{};
  st.h_step = axis_step(*g.hVec, row_stride, plane_stride);
  st.v_step = axis_step(*g.vVec, row_stride, plane_stride);
  st.d_step = axis_step(*g.dVec, row_stride, plane_stride);
  st.origin = -static_cast<std::ptrdiff_t>(g.hStart) * st.h_step - static_cast<std::ptrdiff_t>(g.vStart) * st.v_step +
              (static_cast<std::ptrdiff_t>(s) - g.dStart) * st.d_step;
  return st;
}

// Rows j0 .. j1 - 1 of output slices s0 .. s0 + count - 1.
template <class T>
void build_rows(const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t s0, std::int32_t count, T* out,
                std::size_t out_stride, std::size_t slice_pitch, std::int32_t j0, std::int32_t j1) {
  const Steps st = steps_of(volume, g, s0);
  Walk<T> w{};
  w.h_step = st.h_step;
  w.v_step = st.v_step;
  w.d_step = st.d_step;
  w.base = volume.samples + (st.origin + static_cast<std::ptrdiff_t>(j0) * w.v_step);
  w.width = g.hExtent;
  w.height = j1 - j0;
  out += static_cast<std::size_t>(j0) * out_stride;

  if (w.d_step == 1 || w.d_step == -1) {
    build_group(w, count, out, out_stride, slice_pitch);
    return;
  }
  for (std::int32_t k = 0; k < count; ++k, w.base += w.d_step) {
    T* slice = out + static_cast<std::size_t>(k) * slice_pitch;
    const auto dst_row = [&](std::int32_t j) { return slice + static_cast<std::size_t>(j) * out_stride; };
    if (w.h_step == 1) {
      for (std::int32_t j = 0; j < w.height; ++j) {
        std::memcpy(dst_row(j), w.base + j * w.v_step, static_cast<std::size_t>(w.width) * sizeof(T));
      }
    } else if (w.h_step == -1) {
      for (std::int32_t j = 0; j < w.height; ++j) {
        const T* src = w.base + j * w.v_step;  // column 0; the row runs to lower addresses
        std::reverse_copy(src - (w.width - 1), src + 1, dst_row(j));
      }
    } else {
      build_transposed(w, slice, out_stride);
    }
  }
}

}  // namespace

template <class T>
void build_slices(const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t s0, std::int32_t count, T* out,
                  std::size_t out_stride, std::size_t slice_pitch) {
  build_rows(volume, g, s0, count, out, out_stride, slice_pitch, 0, g.vExtent);
}

template <class T>
void build_slices(WorkerPool& pool, const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t s0,
                  std::int32_t count, T* out, std::size_t out_stride, std::size_t slice_pitch) {
  // A few bands per thread, each a whole number of transpose tiles.
  const auto rows = static_cast<std::size_t>(g.vExtent);
  const std::size_t bands = std::size_t{4} * pool.threads();
  constexpr std::size_t kTile = kTileRows<T>;
  const std::size_t band = std::max<std::size_t>(1, (rows / bands + kTile - 1) / kTile) * kTile;
  pool.parallel_for(rows, band, [&](std::size_t j0, std::size_t j1, unsigned) {
    build_rows(volume, g, s0, count, out, out_stride, slice_pitch, static_cast<std::int32_t>(j0),
               static_cast<std::int32_t>(j1));
  });
}

template <class T>
void build_slice(const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t s, T* out, std::size_t out_stride) {
  build_slices(volume, g, s, 1, out, out_stride, 0);
}

SliceGroups plan_slice_groups(const ResliceGeometry& g, std::int32_t dExtent, std::size_t capacity,
                              std::size_t cell) {
  const auto line = static_cast<std::int32_t>(64 / cell);
  SliceGroups plan;
  plan.pitch = static_cast<std::size_t>(g.hExtent) * static_cast<std::size_t>(g.vExtent);
  if (g.dVec->x == 0 || dExtent < 2) return plan;
  // A line between slices keeps row j of every slice of a group out of one
  // cache set when the slice size is a multiple of the set spacing.
  const std::size_t pitch = plan.pitch + static_cast<std::size_t>(line);
  const std::size_t fit = std::min<std::size_t>(capacity / pitch, std::min(dExtent, line));
  std::int32_t size = 1;
  while (static_cast<std::size_t>(size) * 2 <= fit) size *= 2;
  if (size == 1) return plan;
  plan.size = size;
  plan.pitch = pitch;
  // Groups cover x from a multiple of their size, so that on lines of 32
  // samples a group's run never straddles two lines where the rows start on
  // a line. Slices go along +x from x = 0 and along -x from x = W - 1.
  const std::int32_t rest = g.dVec->x > 0 ? 0 : dExtent % size;
  plan.first = rest == 0 ? size : rest;
  return plan;
}

template <class T>
std::optional<SampleRows> rows_in_volume(const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t s,
                                         SampleFormat format) {
  const Steps st = steps_of(volume, g, s);
  if (st.h_step != 1 || st.v_step <= 0) return std::nullopt;
  return SampleRows{volume.samples + st.origin, static_cast<std::size_t>(st.v_step), format};
}

template <class T>
void extract_slice(const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t s, T* out,
                   std::size_t out_stride, std::int32_t bits, const std::string& path, SampleFormat format) {
  if (const auto rows = rows_in_volume(volume, g, s, format)) {
    write_tiff(path, g.hExtent, g.vExtent, bits, *rows, std::nullopt);
    return;
  }
  build_slice(volume, g, s, out, out_stride);
  write_tiff(path, g.hExtent, g.vExtent, bits, SampleRows{out, out_stride, format}, std::nullopt);
}

template <class T>
void extract_slice(WorkerPool& pool, const VolumeOf<T>& volume, const ResliceGeometry& g, std::int32_t s, T* out,
                   std::size_t out_stride, std::int32_t bits, const std::string& path, SampleFormat format) {
  if (const auto rows = rows_in_volume(volume, g, s, format)) {
    write_tiff(path, g.hExtent, g.vExtent, bits, *rows, std::nullopt);
    return;
  }
  build_slices(pool, volume, g, s, 1, out, out_stride, 0);
  write_tiff(path, g.hExtent, g.vExtent, bits, SampleRows{out, out_stride, format}, std::nullopt);
}

#define TURNVOL_CELL(T)                                                                                          \
  template void build_slice(const VolumeOf<T>&, const ResliceGeometry&, std::int32_t, T*, std::size_t);         \
  template void build_slices(const VolumeOf<T>&, const ResliceGeometry&, std::int32_t, std::int32_t, T*,        \
                             std::size_t, std::size_t);                                                        \
  template void build_slices(WorkerPool&, const VolumeOf<T>&, const ResliceGeometry&, std::int32_t, std::int32_t, \
                             T*, std::size_t, std::size_t);                                                     \
  template std::optional<SampleRows> rows_in_volume(const VolumeOf<T>&, const ResliceGeometry&, std::int32_t,     \
                                                    SampleFormat);                                               \
  template void extract_slice(const VolumeOf<T>&, const ResliceGeometry&, std::int32_t, T*, std::size_t,         \
                              std::int32_t, const std::string&, SampleFormat);                                  \
  template void extract_slice(WorkerPool&, const VolumeOf<T>&, const ResliceGeometry&, std::int32_t, T*,         \
                              std::size_t, std::int32_t, const std::string&, SampleFormat);
TURNVOL_CELL(std::uint16_t)
TURNVOL_CELL(std::uint32_t)
#undef TURNVOL_CELL

}  // namespace slice::turnvol
