// The smoothing run: image list, parameters, storage, then three passes over a
// single-precision complex volume of the N real slices.
//
//   forward  each slice as it is read: rows along x, then columns along y
//   filter   every (y, x) column along z: forward, Gaussian gain, inverse
//   output   each slice: columns along y, rows along x, clamp, round, write
//
// Samples of every kind go in as their values: unsigned and signed integers
// (16-bit cells) and floats. Integers come out clamped to the range of the
// output depth, signed or not, and rounded half up; floats come out as the
// nearest float, neither clamped nor rounded. A float slice with a NaN or an
// infinity is refused as it is read, before its transforms: the transforms
// would spread it over every output sample.
//
// With more than one thread, the lines of each pass are shared out in whole
// blocks (each line keeps its own arithmetic, so the bytes do not change),
// slice z + 1 is read while slice z is transformed, and slice z is written
// while slice z + 1 is formed; a fault of a read or a write is met in the
// same order as in a one-thread run.
//
// Every line is transformed with the arithmetic of `fft` in double precision
// and narrowed to float when stored. Lines are moved kLanes at a time: the
// lines of a block are neighbours in memory (adjacent rows, or adjacent
// columns whose values share cache lines), so the large strides of the y and z
// axes are paid once per block instead of once per value.
//
// Storage tricks, both inside the volume block:
//  - with one thread, a slice is decoded into the tail of its own slice
//    storage; complex row y is written only after the samples of rows 0..y
//    have been consumed, and the samples of later rows sit far enough back
//    not to be overwritten. Blocks of rows done at the same time would break
//    that order, so with more threads a slice is decoded into one of two
//    sample buffers of W x H (the one being read, the one being transformed);
//  - output samples are formed in the storage of their own slice, which the
//    output pass has consumed: output row y lies within complex row y,
//    gathered just before.
// Both areas change type between samples and complex floats, so every
// sample access goes through memcpy, which may alias anything. A float
// sample takes 4 bytes of the 8 of a complex value, a 16-bit cell 2: the
// tail and the output rows fit either way.
//
// Beyond the memory budget the run is bounded: the volume lives in a scratch
// file, one slice after another, and memory holds only the slices in work
// (one, or two with threads) in the forward and output passes, and a band of
// rows of every slice in the filter pass. The passes meet the volume one
// slice, one band of rows, one slice at a time anyway, and the values between
// passes are floats either way, so the file gives back the very bits the
// in-memory run keeps: the output bytes are the same.
#include "blurvol.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "fft.hpp"
#include "slicelib/base/checked_size.hpp"
#include "slicelib/base/cpu_copies.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/run/memory_budget.hpp"
#include "slicelib/run/progress.hpp"
#include "slicelib/run/stack_run.hpp"
#include "slicelib/base/parallel.hpp"
#include "slicelib/stack/read_ahead.hpp"
#include "slicelib/io/scratch_file.hpp"
#include "slicelib/stack/slice_loader.hpp"
#include "slicelib/stack/text_scan.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "slicelib/tiff/tiff_writer.hpp"

namespace slice::blurvol {
namespace {

// pi^2 in double precision; the gain is exp(-(pi^2 r^2) f^2).
constexpr double kPiSquared = 9.869604401089358;

using std::size_t;

// Frequency of index k on an axis of padded length `length`, in cycles per
// voxel, folded to 0..0.5. k / length is exact (a power of two divides), so
// k and length - k give bit-identical results.
double wrapped_frequency(std::int32_t k, std::int32_t length) {
  return 0.5 - std::fabs(0.5 - static_cast<double>(k) / static_cast<double>(length));
}

// Uninitialised on purpose: every value is written before it is read, and
// untouched pages of the large blocks cost nothing until then.
template <class T>
std::unique_ptr<T[]> allocate(std::uint64_t count) {
  if (!allocation_bytes(count, sizeof(T))) fail(Message::MemoryAllocationError);
  std::unique_ptr<T[]> p(new (std::nothrow) T[static_cast<size_t>(count)]);
  if (!p) fail(Message::MemoryAllocationError);
  return p;
}

template <class T>
inline T load_sample(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store_sample(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline void zero_record(double* rec) { std::fill(rec, rec + kLaneStride, 0.0); }

// kLanes neighbouring complex values of the volume (`cols` of them real, the
// rest taken as zeros) into one record of the work block, widened to double.
inline void gather_record(const float* src, int cols, double* rec) {
  if (cols == kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      rec[l] = src[2 * l];
      rec[kLanes + l] = src[2 * l + 1];
    }
    return;
  }
  int l = 0;
  for (; l < cols; ++l) {
    rec[l] = src[2 * l];
    rec[kLanes + l] = src[2 * l + 1];
  }
  for (; l < kLanes; ++l) rec[l] = rec[kLanes + l] = 0.0;
}

// The first `cols` values of a record back into the volume, narrowed to the
// nearest float.
inline void scatter_record(const double* rec, int cols, float* dst) {
  if (cols == kLanes) {
    for (int l = 0; l < kLanes; ++l) {
      dst[2 * l] = static_cast<float>(rec[l]);
      dst[2 * l + 1] = static_cast<float>(rec[kLanes + l]);
    }
    return;
  }
  for (int l = 0; l < cols; ++l) {
    dst[2 * l] = static_cast<float>(rec[l]);
    dst[2 * l + 1] = static_cast<float>(rec[kLanes + l]);
  }
}

// Lines of the y and z passes are gathered across rows or slices whose
// power-of-two spacing defeats the hardware prefetcher; asking this many
// steps ahead hides most of the latency.
constexpr std::int32_t kPrefetchRows = 8;

// The y pass takes this many neighbouring blocks of columns per sweep down
// the slice: the rows' cache lines are fetched together.
constexpr int kColumnBlocks = 2;

// One cache line of floats after each slice, and after each row of rows long
// enough for that line to cost little memory (at most 1/64 of the row).
constexpr size_t kSlicePadding = 16;
constexpr size_t row_padding(std::int32_t nx) { return nx >= 512 ? 16 : 0; }

// The passes that move values between the volume and the work block are
// built for wider vectors too and picked at load time; widening, narrowing
// and the gain products are exact IEEE operations per value, so every build
// gives the same bits.
#define SLICE_WIDE SLICE_CPU_COPIES("avx512f", "avx2", "default")

// What one thread transforms in: kLanes lines of the longest axis side by
// side (or kColumnBlocks such blocks of y lines, if that is more), and the
// gains of one block of z lines.
struct Scratch {
  std::unique_ptr<double[]> block;
  std::unique_ptr<double[]> gains;
  double* record(std::int32_t k) const { return block.get() + static_cast<size_t>(k) * kLaneStride; }
};

// Where the filter pass finds the rows of the volume: in memory every row of
// every slice; in a bounded run the band of rows in memory, rows low..low_end-1
// of each slice followed by rows high..high_end-1, slices `plane` floats apart.
struct Band {
  float* base = nullptr;
  size_t plane = 0;
  std::int32_t low = 0, low_end = 0, high = 0, high_end = 0;
  size_t rows() const { return static_cast<size_t>((low_end - low) + (high_end - high)); }
  size_t local(std::int32_t y) const {
    return static_cast<size_t>(y < low_end ? y - low : (low_end - low) + (y - high));
  }
};

struct Smoother {
  // Stack extents and padded lengths.
  std::int32_t width = 0, height = 0, count = 0, bits = 0;
  SampleFormat format = SampleFormat::Unsigned;
  std::int32_t nx = 0, ny = 0, nz = 0;
  double scale = 0.0, bias = 0.0, radius = 0.0;

  WorkerPool* pool = nullptr;
  // The transforms of the three axes.
  FftPlan plan_x, plan_y, plan_z;
  // One per thread of the pool.
  std::vector<Scratch> scratch;
  // count slices of ny rows of nx complex values, real then imaginary, at the
  // padded strides below.
  std::unique_ptr<float[]> volume;
  // A bounded run holds only `slots` slices, slice z in slot z % slots.
  std::int32_t slots = 0;
  Band band;

  // Strides of a row and of a slice in floats: the values, plus padding that
  // keeps the power-of-two spacing of rows and slices from piling every
  // value of a column onto the same few cache sets.
  size_t row_floats() const { return 2 * static_cast<size_t>(nx) + row_padding(nx); }
  size_t slice_floats() const { return row_floats() * static_cast<size_t>(ny); }
  size_t slice_stride() const { return slice_floats() + kSlicePadding; }
  float* slice(std::int32_t z) const {
    return volume.get() + static_cast<size_t>(slots != 0 ? z % slots : z) * slice_stride();
  }
  // Slice z's place in a scratch file of the whole volume, in bytes.
  std::uint64_t file_offset(std::int32_t z) const {
    return static_cast<std::uint64_t>(z) * slice_floats() * sizeof(float);
  }

  // Plans, work blocks and `held` slices of the volume.
  void allocate_storage(std::int32_t w, std::int32_t h, std::int32_t n, std::int32_t held, unsigned threads);
  void allocate_volume(std::int32_t held);
  // Reads slice z into `dest` (W x H samples of the stack's kind, row
  // stride W); its own width and height come back. A float slice must hold
  // finite samples only.
  std::pair<std::int32_t, std::int32_t> read_slice(const ImageList& list, std::int32_t z, unsigned char* dest,
                                                   std::optional<std::string>& description,
                                                   const ReadContext& reading) const;
  // Where slice z is decoded when it is read into its own storage.
  unsigned char* own_tail(std::int32_t z) const {
    return reinterpret_cast<unsigned char*>(slice(z)) +
           (slice_floats() * sizeof(float) -
            static_cast<size_t>(height) * static_cast<size_t>(width) * cell_bytes(format));
  }
  // Rows along x, then columns along y, of slice z from its samples.
  void forward_slice(std::int32_t z, const unsigned char* samples, std::int32_t w, std::int32_t h);
  SLICE_WIDE void forward_rows(const Scratch& work, float* data, const unsigned char* samples, std::int32_t w,
                               std::int32_t y0, int rows);
  void columns(float* data, std::int32_t filled_rows, std::int32_t kept_rows, FftDirection direction);
  SLICE_WIDE void column_span(const Scratch& work, float* data, std::int32_t x0, std::int32_t filled_rows,
                              std::int32_t kept_rows, FftDirection direction);
  // Rows y0..y1-1 of the padded plane (y <= Ny / 2), with their mirrors Ny - y.
  void filter(std::int32_t y0, std::int32_t y1, Progress& progress);
  // The bounded filter pass: bands of `pairs` row pairs, read from and written
  // back to the scratch file.
  void filter_bands(ScratchFile& file, std::int32_t pairs, Progress& progress);
  void move_band(ScratchFile& file, bool store);
  void filter_rows(const Scratch& work, std::int32_t y);
  void fill_gains(const Scratch& work, double fy, std::int32_t x0, int cols, bool mirrored);
  SLICE_WIDE void filter_block(const Scratch& work, std::int32_t y, std::int32_t x0, int cols,
                               const double* block_gains);
  // Forms output slice z in its own storage; writing it is apart, so that no
  // fault unwinds through a function built in several versions.
  void form_output(std::int32_t z);
  SLICE_WIDE void output_rows(const Scratch& work, std::int32_t z, std::int32_t y0, int rows);
  void write_output(std::int32_t z, const std::string& path, const std::optional<std::string>& description) const;
  unsigned char* output_rows_of(std::int32_t z) const { return reinterpret_cast<unsigned char*>(slice(z)); }
  // In samples: a complex row's bytes.
  size_t output_stride() const { return row_floats() * sizeof(float) / cell_bytes(format); }
};

void Smoother::allocate_storage(std::int32_t w, std::int32_t h, std::int32_t n, std::int32_t held,
                                unsigned threads) {
  plan_x = FftPlan(w);
  if (plan_x.empty()) fail(Message::MemoryAllocationError);
  plan_y = FftPlan(h);
  if (plan_y.empty()) fail(Message::MemoryAllocationError);
  plan_z = FftPlan(n);
  if (plan_z.empty()) fail(Message::MemoryAllocationError);
  nx = plan_x.length();
  ny = plan_y.length();
  nz = plan_z.length();

  const std::int32_t longest = std::max({nx, ny, nz});
  try {
    scratch.resize(threads);
  } catch (const std::bad_alloc&) {
    fail(Message::MemoryAllocationError);
  }
  for (Scratch& work : scratch) {
    work.block = allocate<double>(static_cast<std::uint64_t>(std::max(longest, ny * kColumnBlocks)) * kLaneStride);
    work.gains = allocate<double>(static_cast<std::uint64_t>(nz) * 2 * kLanes);
  }

  allocate_volume(held);
}

void Smoother::allocate_volume(std::int32_t held) {
  const std::uint64_t slice_values =
      saturating_add(saturating_mul(ny, 2 * static_cast<std::uint64_t>(nx) + row_padding(nx)), kSlicePadding);
  volume = allocate<float>(saturating_mul(slice_values, static_cast<std::uint64_t>(held)));
  band.base = volume.get();
  band.plane = slice_stride();
  band.low = 0;
  band.low_end = band.high = band.high_end = ny;
}

std::pair<std::int32_t, std::int32_t> Smoother::read_slice(const ImageList& list, std::int32_t z,
                                                           unsigned char* dest, std::optional<std::string>& description,
                                                           const ReadContext& reading) const {
  // Only a file that grew since the image list probed it does not fit.
  TiffImage image = read_slice_into(list, static_cast<size_t>(z), dest, static_cast<size_t>(width), true, reading);
  if (format == SampleFormat::Float) {
    // Exponent bits all set: an infinity or a NaN. Only the slice's own
    // samples: the rest of the buffer holds whatever it held.
    bool finite = true;
    for (std::int32_t y = 0; y < image.height; ++y) {
      const unsigned char* row = dest + static_cast<size_t>(y) * static_cast<size_t>(width) * sizeof(float);
      for (std::int32_t x = 0; x < image.width; ++x) {
        finite &= (load_sample<std::uint32_t>(row + static_cast<size_t>(x) * sizeof(float)) & 0x7F800000u) != 0x7F800000u;
      }
    }
    if (!finite) fail_file(list.slice_name(static_cast<size_t>(z)), FaultKind::NonFiniteSample);
  }
  description = std::move(image.description);
  return {image.width, image.height};
}

// Leaves the two-dimensional spectrum of slice z in its storage.
void Smoother::forward_slice(std::int32_t z, const unsigned char* samples, std::int32_t w, std::int32_t h) {
  float* data = slice(z);
  // In order with one thread: the samples may sit in the slice's own tail.
  pool->parallel_for(static_cast<size_t>(h), kLanes, [&](size_t y0, size_t y1, unsigned worker) {
    forward_rows(scratch[worker], data, samples, w, static_cast<std::int32_t>(y0), static_cast<int>(y1 - y0));
  });
  columns(data, h, ny, FftDirection::Forward);
}

void Smoother::forward_rows(const Scratch& work, float* data, const unsigned char* samples, std::int32_t w,
                            std::int32_t y0, int rows) {
  const size_t stride = static_cast<size_t>(width);
  // One loop per kind of sample; `value` reads the sample at a byte address.
  const auto gather = [&](auto value, size_t cell) {
    for (std::int32_t x = 0; x < w; ++x) {
      double* rec = work.record(plan_x.order()[x]);
      int l = 0;
      for (; l < rows; ++l) {
        rec[l] = (value(samples + (static_cast<size_t>(y0 + l) * stride + static_cast<size_t>(x)) * cell) - bias) *
                 scale;
        rec[kLanes + l] = 0.0;
      }
      for (; l < kLanes; ++l) rec[l] = rec[kLanes + l] = 0.0;
    }
  };
  switch (format) {
    case SampleFormat::Unsigned:
      gather([](const unsigned char* p) { return static_cast<double>(load_sample<std::uint16_t>(p)); }, 2);
      break;
    case SampleFormat::Signed:
      gather([](const unsigned char* p) { return static_cast<double>(load_sample<std::int16_t>(p)); }, 2);
      break;
    case SampleFormat::Float:
      gather([](const unsigned char* p) { return static_cast<double>(load_sample<float>(p)); }, 4);
      break;
  }
  for (std::int32_t x = w; x < nx; ++x) zero_record(work.record(plan_x.order()[x]));
  fft_lanes_stages(FftDirection::Forward, plan_x, work.block.get());
  // Every sample of these rows is in the block now, so their storage may go.
  for (int l = 0; l < rows; ++l) {
    float* row = data + static_cast<size_t>(y0 + l) * row_floats();
    for (std::int32_t k = 0; k < nx; ++k) {
      const double* rec = work.record(k);
      row[2 * k] = static_cast<float>(rec[l]);
      row[2 * k + 1] = static_cast<float>(rec[kLanes + l]);
    }
  }
}

// Transforms every column of one slice along y; rows from `filled_rows` on
// are taken as zeros (they hold no values yet in the forward pass), and only
// rows below `kept_rows` are stored back (the output pass reads no others).
void Smoother::columns(float* data, std::int32_t filled_rows, std::int32_t kept_rows, FftDirection direction) {
  const std::int32_t span = kColumnBlocks * kLanes;
  pool->parallel_for(static_cast<size_t>(nx), span, [&](size_t x0, size_t, unsigned worker) {
    column_span(scratch[worker], data, static_cast<std::int32_t>(x0), filled_rows, kept_rows, direction);
  });
}

void Smoother::column_span(const Scratch& work, float* data, std::int32_t x0, std::int32_t filled_rows,
                           std::int32_t kept_rows, FftDirection direction) {
  const size_t row = row_floats();
  const size_t block_doubles = static_cast<size_t>(ny) * kLaneStride;
  double* const block = work.block.get();
  const int blocks = static_cast<int>(std::min<std::int32_t>(kColumnBlocks, (nx - x0 + kLanes - 1) / kLanes));
  for (std::int32_t y = 0; y < filled_rows; ++y) {
    const float* src = data + static_cast<size_t>(y) * row + 2 * static_cast<size_t>(x0);
    if (y + kPrefetchRows < filled_rows) {
      for (int b = 0; b < blocks; ++b) __builtin_prefetch(src + kPrefetchRows * row + b * kLaneStride);
    }
    const size_t at = static_cast<size_t>(plan_y.order()[y]) * kLaneStride;
    for (int b = 0; b < blocks; ++b) {
      const int cols = std::min(kLanes, nx - x0 - b * kLanes);
      gather_record(src + b * kLaneStride, cols, block + b * block_doubles + at);
    }
  }
  for (int b = 0; b < blocks; ++b) {
    double* base = block + b * block_doubles;
    for (std::int32_t y = filled_rows; y < ny; ++y) zero_record(base + static_cast<size_t>(plan_y.order()[y]) * kLaneStride);
    fft_lanes_stages(direction, plan_y, base);
  }
  for (std::int32_t y = 0; y < kept_rows; ++y) {
    float* dst = data + static_cast<size_t>(y) * row + 2 * static_cast<size_t>(x0);
    for (int b = 0; b < blocks; ++b) {
      const int cols = std::min(kLanes, nx - x0 - b * kLanes);
      scatter_record(block + b * block_doubles + static_cast<size_t>(y) * kLaneStride, cols, dst + b * kLaneStride);
    }
  }
}

// Gains of one or two blocks of lanes for the wrapped y frequency fy.
// Block a holds columns x0 .. x0 + kLanes - 1 (the last real one repeated
// beyond `cols`). With `mirrored`, block b holds the columns
// Nx - x0 - kLanes .. Nx - x0 - 1, whose wrapped frequencies are those of
// x0 + kLanes .. x0 + 1: one more exp per z serves a second block. Along z,
// index z and Nz - z share one exp in the same way. Mirrored frequencies are
// bit-identical (k / L is exact for a power of two L), so each gain is the
// exp that its own (x, y, z) would give.
void Smoother::fill_gains(const Scratch& work, double fy, std::int32_t x0, int cols, bool mirrored) {
  const double width2 = (radius * kPiSquared) * radius;
  double sum_xy[kLanes + 1];
  for (int c = 0; c <= kLanes; ++c) {
    const double fx = wrapped_frequency(x0 + (mirrored ? c : std::min(c, cols - 1)), nx);
    sum_xy[c] = fx * fx + fy * fy;
  }
  const int columns_needed = mirrored ? kLanes + 1 : kLanes;
  double* ga = work.gains.get();
  double* gb = work.gains.get() + static_cast<size_t>(nz) * kLanes;
  double e[kLanes + 1];
  for (std::int32_t z = 0; z <= nz / 2; ++z) {
    const double fz = wrapped_frequency(z, nz);
    for (int c = 0; c < columns_needed; ++c) e[c] = std::exp(-((fz * fz + sum_xy[c]) * width2));
    auto put = [&](std::int32_t at) {
      double* a = ga + static_cast<size_t>(at) * kLanes;
      for (int l = 0; l < kLanes; ++l) a[l] = e[l];
      if (mirrored) {
        double* b = gb + static_cast<size_t>(at) * kLanes;
        for (int l = 0; l < kLanes; ++l) b[l] = e[kLanes - l];
      }
    };
    put(z);
    if (z > 0 && nz - z != z) put(nz - z);
  }
}

// Along z for every (y, x) of the padded plane: forward, gain, inverse. The
// slices N..Nz-1 exist only as zeros in the work block. Rows y and Ny - y,
// and columns x and Nx - x, have the same gains, so each set of gains is
// computed once and used for up to four blocks; the order in which the
// independent z lines are done does not change any of them, so threads take
// the pairs of rows y and Ny - y one by one.
void Smoother::filter(std::int32_t y0, std::int32_t y1, Progress& progress) {
  std::atomic<std::int32_t> done{y0};
  pool->parallel_for(static_cast<size_t>(y1 - y0), 1, [&](size_t i, size_t, unsigned worker) {
    progress.step(done.fetch_add(1, std::memory_order_relaxed));
    filter_rows(scratch[worker], y0 + static_cast<std::int32_t>(i));
  });
}

// Each band is rows y0..y1-1 (y <= Ny / 2) and their mirrors, read from every
// slice in two runs of whole rows and written back in place.
void Smoother::filter_bands(ScratchFile& file, std::int32_t pairs, Progress& progress) {
  const std::int32_t last = ny / 2 + 1;
  std::unique_ptr<float[]> rows =
      allocate<float>(static_cast<std::uint64_t>(count) *
                      (2 * static_cast<std::uint64_t>(pairs) * row_floats() + kSlicePadding));
  for (std::int32_t y0 = 0; y0 < last; y0 += pairs) {
    const std::int32_t y1 = std::min(last, y0 + pairs);
    band.low = y0;
    band.low_end = y1;
    band.high_end = ny - std::max(y0, 1) + 1;
    band.high = std::min(band.high_end, std::max(ny - y1 + 1, ny / 2 + 1));
    band.base = rows.get();
    band.plane = band.rows() * row_floats() + kSlicePadding;
    move_band(file, false);
    filter(y0, y1, progress);
    move_band(file, true);
  }
}

void Smoother::move_band(ScratchFile& file, bool store) {
  const std::uint64_t row_bytes = row_floats() * sizeof(float);
  for (std::int32_t z = 0; z < count; ++z) {
    float* at = band.base + static_cast<size_t>(z) * band.plane;
    const std::pair<std::int32_t, std::int32_t> runs[2] = {{band.low, band.low_end}, {band.high, band.high_end}};
    for (const auto& [first, end] : runs) {
      if (end <= first) continue;
      const std::uint64_t offset = file_offset(z) + static_cast<std::uint64_t>(first) * row_bytes;
      const size_t bytes = static_cast<size_t>(end - first) * row_bytes;
      if (store) {
        file.write(offset, at, bytes);
      } else {
        file.read(offset, at, bytes);
      }
      at += static_cast<size_t>(end - first) * row_floats();
    }
  }
}

void Smoother::filter_rows(const Scratch& work, std::int32_t y) {
  const double* ga = work.gains.get();
  const double* gb = work.gains.get() + static_cast<size_t>(nz) * kLanes;
  const double fy = wrapped_frequency(y, ny);
  const std::int32_t ys[2] = {y, ny - y};
  const int row_count = (y > 0 && ny - y != y) ? 2 : 1;
  if (nx >= 2 * kLanes) {
    for (std::int32_t x0 = 0; x0 < nx / 2; x0 += kLanes) {
      fill_gains(work, fy, x0, kLanes, true);
      for (int i = 0; i < row_count; ++i) {
        filter_block(work, ys[i], x0, kLanes, ga);
        filter_block(work, ys[i], nx - x0 - kLanes, kLanes, gb);
      }
    }
  } else {
    for (std::int32_t x0 = 0; x0 < nx; x0 += kLanes) {
      const int cols = std::min(kLanes, nx - x0);
      fill_gains(work, fy, x0, cols, false);
      for (int i = 0; i < row_count; ++i) filter_block(work, ys[i], x0, cols, ga);
    }
  }
}

void Smoother::filter_block(const Scratch& work, std::int32_t y, std::int32_t x0, int cols,
                            const double* block_gains) {
  double* const block = work.block.get();
  auto record = [block](std::int32_t k) { return block + static_cast<size_t>(k) * kLaneStride; };
  const size_t plane = band.plane;
  const float* column = band.base + band.local(y) * row_floats() + 2 * static_cast<size_t>(x0);
  for (std::int32_t z = 0; z < count; ++z) {
    const float* src = column + static_cast<size_t>(z) * plane;
    if (z + kPrefetchRows < count) __builtin_prefetch(src + kPrefetchRows * plane);
    gather_record(src, cols, record(plan_z.order()[z]));
  }
  for (std::int32_t z = count; z < nz; ++z) zero_record(record(plan_z.order()[z]));
  fft_lanes_stages(FftDirection::Forward, plan_z, block);

  // Gain and the bit-reversal permutation of the inverse in one sweep: the
  // value at index k is multiplied by gain k and moved to its place.
  for (std::int32_t k = 0; k < nz; ++k) {
    const std::int32_t r = plan_z.order()[k];
    if (r < k) continue;
    double* a = record(k);
    double* b = record(r);
    const double* gk = block_gains + static_cast<size_t>(k) * kLanes;
    const double* gr = block_gains + static_cast<size_t>(r) * kLanes;
    for (int l = 0; l < kLanes; ++l) {
      const double ar = a[l] * gk[l];
      const double ai = a[kLanes + l] * gk[l];
      const double br = b[l] * gr[l];
      const double bi = b[kLanes + l] * gr[l];
      a[l] = br;
      a[kLanes + l] = bi;
      b[l] = ar;
      b[kLanes + l] = ai;
    }
  }
  fft_lanes_stages(FftDirection::Inverse, plan_z, block);

  float* out = band.base + band.local(y) * row_floats() + 2 * static_cast<size_t>(x0);
  for (std::int32_t z = 0; z < count; ++z) scatter_record(record(z), cols, out + static_cast<size_t>(z) * plane);
}

void Smoother::form_output(std::int32_t z) {
  columns(slice(z), ny, height, FftDirection::Inverse);
  pool->parallel_for(static_cast<size_t>(height), kLanes, [&](size_t y0, size_t y1, unsigned worker) {
    output_rows(scratch[worker], z, static_cast<std::int32_t>(y0), static_cast<int>(y1 - y0));
  });
}

// Output row y lives in complex row y of the same slice: same start, stride
// of a complex row, W samples of the 4 * Nx that fit. The rows of a block are
// gathered before any of them is overwritten.
void Smoother::output_rows(const Scratch& work, std::int32_t z, std::int32_t y0, int rows) {
  const float* first = slice(z) + static_cast<size_t>(y0) * row_floats();
  unsigned char* out = output_rows_of(z);
  const size_t out_row_bytes = row_floats() * sizeof(float);
  for (std::int32_t k = 0; k < nx; ++k) {
    double* rec = work.record(plan_x.order()[k]);
    int l = 0;
    for (; l < rows; ++l) {
      const float* v = first + static_cast<size_t>(l) * row_floats() + 2 * static_cast<size_t>(k);
      rec[l] = v[0];
      rec[kLanes + l] = v[1];
    }
    for (; l < kLanes; ++l) rec[l] = rec[kLanes + l] = 0.0;
  }
  fft_lanes_stages(FftDirection::Inverse, plan_x, work.block.get());
  // One loop per kind of sample; `put` stores a value at a byte address.
  const auto scatter = [&](auto put, size_t cell) {
    for (int l = 0; l < rows; ++l) {
      unsigned char* dst = out + static_cast<size_t>(y0 + l) * out_row_bytes;
      for (std::int32_t x = 0; x < width; ++x) put(dst + static_cast<size_t>(x) * cell, bias + work.record(x)[l]);
    }
  };
  switch (format) {
    case SampleFormat::Unsigned: {
      const double maxval = static_cast<double>((std::int32_t{1} << bits) - 1);
      const auto top = static_cast<std::uint16_t>((std::int32_t{1} << bits) - 1);
      scatter(
          [&](unsigned char* p, double v) {
            std::uint16_t s;
            if (v > maxval) {
              s = top;
            } else if (v >= 0.0) {
              s = static_cast<std::uint16_t>(v + 0.5);
            } else {
              s = 0;  // below 0, or not a number (a radius or bias of nan)
            }
            store_sample(p, s);
          },
          2);
      break;
    }
    case SampleFormat::Signed: {
      // -2^(bits-1) .. 2^(bits-1) - 1; halves go up: v - low is not negative,
      // so truncating it plus 0.5 rounds it half up. The bound is added back
      // in integers, as cheap as the unsigned store.
      const std::int32_t low_int = -(std::int32_t{1} << (bits - 1));
      const std::int32_t high_int = -low_int - 1;
      const double low = low_int, high = high_int;
      scatter(
          [&](unsigned char* p, double v) {
            std::int32_t s;
            if (v > high) {
              s = high_int;
            } else if (v >= low) {
              s = static_cast<std::int32_t>(v - low + 0.5) + low_int;
            } else {
              s = low_int;  // below the range, or not a number
            }
            store_sample(p, static_cast<std::int16_t>(s));
          },
          2);
      break;
    }
    case SampleFormat::Float:
      scatter([](unsigned char* p, double v) { store_sample(p, static_cast<float>(v)); }, 4);
      break;
  }
}

void Smoother::write_output(std::int32_t z, const std::string& path,
                            const std::optional<std::string>& description) const {
  write_tiff(path, width, height, bits, SampleRows{output_rows_of(z), output_stride(), format},
             description ? std::optional<std::string_view>(*description) : std::nullopt);
}

std::int32_t padded_length(std::int32_t n) {
  std::int32_t length = 1;
  while (length < n && length <= (1 << 29)) length *= 2;
  return length;
}

}  // namespace

MemoryNeeds memory_needs(std::int32_t width, std::int32_t height, std::int32_t count, unsigned threads,
                         std::size_t sample_bytes) {
  const auto nx = static_cast<std::uint64_t>(padded_length(width));
  const auto ny = static_cast<std::uint64_t>(padded_length(height));
  const auto nz = static_cast<std::uint64_t>(padded_length(count));
  const auto n = static_cast<std::uint64_t>(count);
  const std::uint64_t row_floats = 2 * nx + row_padding(static_cast<std::int32_t>(nx));
  const std::uint64_t slice_bytes = saturating_mul(saturating_add(saturating_mul(row_floats, ny), kSlicePadding), sizeof(float));
  const std::uint64_t longest = std::max({nx, nz, saturating_mul(ny, kColumnBlocks)});
  MemoryNeeds needs;
  // Plans (twiddles and orders), each thread's work block and gains, the
  // image list and descriptions (a guess of 256 bytes a slice), and with
  // threads the two sample buffers of slices being read.
  const std::uint64_t per_thread = saturating_mul(saturating_add(saturating_mul(longest, kLaneStride), nz * 2 * kLanes), sizeof(double));
  const std::uint64_t samples =
      threads > 1 ? saturating_mul(2 * sample_bytes, saturating_mul(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height))) : 0;
  needs.fixed = saturating_add(saturating_add(saturating_add((nx + ny + nz) * (2 * sizeof(double) + sizeof(std::int32_t)),
                                        saturating_mul(threads, per_thread)),
                                n * 256),
                        samples);
  needs.in_memory = saturating_add(needs.fixed, saturating_mul(n, slice_bytes));
  needs.slots = threads > 1 ? 2 : 1;
  needs.pair_bytes = saturating_mul(saturating_mul(n, 2 * sizeof(float)), row_floats);
  needs.band_fixed = n * kSlicePadding * sizeof(float);
  needs.smallest = saturating_add(needs.fixed, std::max(saturating_mul(needs.slots, slice_bytes), saturating_add(needs.band_fixed, needs.pair_bytes)));
  needs.scratch = saturating_mul(saturating_mul(n, row_floats), saturating_mul(ny, sizeof(float)));
  return needs;
}

std::int32_t band_pairs(const MemoryNeeds& needs, std::int32_t height, std::uint64_t budget) {
  const std::uint64_t room = budget > needs.fixed + needs.band_fixed ? budget - needs.fixed - needs.band_fixed : 0;
  const auto most = static_cast<std::uint64_t>(padded_length(height) / 2 + 1);
  return static_cast<std::int32_t>(std::clamp<std::uint64_t>(room / needs.pair_bytes, 1, most));
}

int run(int argc, char** argv, const RunSettings& settings) {
  StackRun frame("blurvol", Message::BlurvolUsage, {5, 6}, argc, argv, settings);
  const ImageList& list = frame.list();
  Progress& progress = frame.progress();
  // Slices are read one at a time, in order, with any thread count.
  const ReadContext& reading = frame.reading();

  Smoother s;
  s.radius = parse_lenient_double(argv[3]);
  // A radius so large that the width of the gain, pi^2 r^2, overflows would
  // turn every gain into not-a-number and every output sample into 0.
  if (s.radius < 0 || !std::isfinite((s.radius * kPiSquared) * s.radius)) fail(Message::BadGaussianRadius);
  s.bias = argc == 6 ? parse_lenient_double(argv[4]) : 0.0;
  // The volume holds single-precision values; a bias beyond their range
  // would leave nothing but infinities to write.
  if (!(std::fabs(s.bias) <= std::numeric_limits<float>::max())) fail(Message::BadBias);
  const std::string new_dir = argv[argc - 1];
  s.width = list.width;
  s.height = list.height;
  s.count = list.count();
  s.bits = list.bits;
  s.format = list.format;

  std::vector<std::optional<std::string>> descriptions;
  try {
    descriptions.resize(static_cast<size_t>(s.count));
  } catch (const std::bad_alloc&) {
    fail(Message::MemoryAllocationError);
  }
  WorkerPool* pool_held = &frame.pool();
  // Past the budget the volume goes to a scratch file; below the smallest
  // bounded run the run stops here rather than be killed halfway.
  MemoryNeeds needs = memory_needs(s.width, s.height, s.count, pool_held->threads(), cell_bytes(s.format));
  std::uint64_t budget = frame.budget();
  // Threads hold more (their work lines, two slices being read, their
  // stacks): where the threads' smallest run does not fit, the run takes one
  // thread, measured again without the workers, rather than fail.
  if (needs.in_memory > budget && needs.smallest > budget && pool_held->threads() > 1) {
    pool_held = &frame.one_thread();
    needs = memory_needs(s.width, s.height, s.count, 1, cell_bytes(s.format));
    budget = frame.budget();
  }
  WorkerPool& pool = *pool_held;
  s.pool = &pool;
  const bool bounded = needs.in_memory > budget;
  if (bounded && needs.smallest > budget) fail_over_budget(settings, needs.smallest, Message::MemoryAllocationError);
  s.slots = bounded ? static_cast<std::int32_t>(needs.slots) : 0;
  s.allocate_storage(s.width, s.height, s.count, bounded ? s.slots : s.count, pool.threads());
  // Exact: every padded length is a power of two.
  s.scale = 1.0 / ((static_cast<double>(s.nx) * static_cast<double>(s.ny)) * static_cast<double>(s.nz));
  const bool threaded = pool.threads() > 1;
  // With threads: the slice being transformed and the slice being read.
  std::unique_ptr<unsigned char[]> side;
  const size_t slice_bytes_in = static_cast<size_t>(s.width) * static_cast<size_t>(s.height) * cell_bytes(s.format);
  if (threaded) side = allocate<unsigned char>(2 * static_cast<std::uint64_t>(slice_bytes_in));
  auto samples_of = [&](std::int32_t z) {
    return threaded ? side.get() + static_cast<size_t>(z & 1) * slice_bytes_in : s.own_tail(z);
  };

  // Every output is checked before the first slice is read: a missing or
  // unwritable newDir is reported now, not after all the transforms.
  const auto output_path = [&](std::int32_t z) {
    std::string path = new_dir;
    return path.append("/").append(list.output_name(static_cast<size_t>(z)));
  };
  for (std::int32_t z = 0; z < s.count; ++z) {
    refuse_replacing_stack_file(list, output_path(z));
    check_tiff_storable(output_path(z));
  }
  std::optional<ScratchFile> file;
  std::uint64_t band_budget = budget;
  if (bounded) {
    const std::string scratch_dir = scratch_directory(settings.scratch_dir, new_dir);
    band_budget = budget_beside_scratch(scratch_dir, needs.scratch, budget, needs.smallest);
    file.emplace(scratch_dir, needs.scratch);
  }
  const size_t slice_bytes = s.slice_floats() * sizeof(float);

  // Shares of the run's time, measured on 512 x 512 x 128, 256 x 256 x 512
  // and 1024 x 1024 x 64 stacks of 16-bit uncompressed slices, one and two
  // threads: in memory the forward pass (decoding, the 2-D transforms, the
  // volume's pages touched first) took 65-72 % of the time, the filter pass
  // 8-14 % and the output pass 15-23 %; bounded, with the scratch file's
  // traffic in every pass, 31-50 %, 26-46 % and 20-35 %.
  if (file) {
    progress.plan({{"reading", 0.40}, {"filtering", 0.35}, {"writing", 0.25}});
  } else {
    progress.plan({{"reading", 0.68}, {"filtering", 0.12}, {"writing", 0.20}});
  }
  progress.start("reading", s.count);
  {
    std::pair<std::int32_t, std::int32_t> extent[2];
    // A slice read ahead keeps its warnings until its turn: if this slice's
    // scratch write fails, the next slice's warnings must not show, as they
    // would not on one thread.
    HeldWarnings held[2];
    auto read = [&](std::int32_t z) {
      return pool.submit([&, z] {
        extent[z & 1] = s.read_slice(list, z, samples_of(z),
                                     descriptions[static_cast<size_t>(z)], held[z & 1].holding(reading));
      });
    };
    WorkerPool::Task next = read(0);
    for (std::int32_t z = 0; z < s.count; ++z) {
      progress.step(z);
      try {
        next.wait();
      } catch (...) {
        held[z & 1].release(reading);
        throw;
      }
      held[z & 1].release(reading);
      if (z + 1 < s.count) next = read(z + 1);
      // With one thread the read of z + 1 runs at the next wait, after this.
      s.forward_slice(z, samples_of(z), extent[z & 1].first, extent[z & 1].second);
      if (file) file->write(s.file_offset(z), s.slice(z), slice_bytes);
    }
  }
  side.reset();
  progress.start("filtering", s.ny / 2 + 1, "row pairs");
  if (file) {
    s.volume.reset();
    s.filter_bands(*file, band_pairs(needs, s.height, band_budget), progress);
    s.allocate_volume(s.slots);
  } else {
    s.filter(0, s.ny / 2 + 1, progress);
  }
  progress.start("writing", s.count);
  {
    WorkerPool::Task written;
    for (std::int32_t z = 0; z < s.count; ++z) {
      progress.step(z);
      // The slot of slice z held slice z - slots, whose write was awaited.
      if (file) {
        try {
          file->read(s.file_offset(z), s.slice(z), slice_bytes);
        } catch (...) {
          written.wait();  // a failed write of slice z - 1 is the first fault
          throw;
        }
      }
      s.form_output(z);
      written.wait();  // the fault of slice z - 1 comes before slice z is written
      written = pool.submit([&, z] {
        s.write_output(z, output_path(z), descriptions[static_cast<size_t>(z)]);
        descriptions[static_cast<size_t>(z)].reset();
      });
      if (!threaded) written.wait();
    }
    written.wait();
  }

  progress.finish();
  s = Smoother{};
  descriptions = {};
  return frame.finish();
}

}  // namespace slice::blurvol
