// The other way to reslice in bounded memory, kept only to measure it against
// turnvol's staged layout (docs/benchmarks.md): no scratch file; the output
// slices are built in groups that fit the budget, and every group is one
// more pass over the input stack.
//
//   grouped_reslice BUDGET_BYTES orgDir newDir
//
// Does +y +z -x only (output slice s is input column x = W-1-s, the input
// rows as its columns, the slices as its rows), with turnvol's names, so the
// files can be compared with turnvol's byte for byte. Slices are read whole
// through the library reader: for a column plane every strip of a slice is
// needed anyway.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/stack/slice_loader.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/tiff/tiff_writer.hpp"

namespace {

using u64 = std::uint64_t;

int reslice(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: grouped_reslice BUDGET_BYTES orgDir newDir\n");
    return 2;
  }
  const u64 budget = std::strtoull(argv[1], nullptr, 10) / 2;  // in samples
  const slice::ImageList list = slice::build_image_list(argv[2], "-");
  const std::int32_t W = list.width, H = list.height, D = list.count();
  const u64 slice_samples = u64(W) * u64(H), plane = u64(H) * u64(D);
  if (budget < slice_samples + plane) slice::fail_no_memory_for_cell();
  const auto group = static_cast<std::int32_t>(std::min<u64>((budget - slice_samples) / plane, u64(W)));
  const slice::NumberedNames names(argv[3], W - 1);
  auto slice = slice::allocate_cell(slice_samples);
  auto planes = slice::allocate_cell(u64(group) * plane);
  for (std::int32_t s0 = 0; s0 < W; s0 += group) {
    const std::int32_t count = std::min(group, W - s0);
    // Output slice s0 + g is column x = W - 1 - s0 - g.
    for (std::int32_t z = 0; z < D; ++z) {
      slice::load_slice_padded(list, static_cast<std::size_t>(z), slice.get(),
                               static_cast<std::size_t>(W));
      for (std::int32_t y = 0; y < H; ++y) {
        const std::uint16_t* row = slice.get() + u64(y) * u64(W) + u64(W - 1 - s0);
        std::uint16_t* dst = planes.get() + u64(z) * u64(H) + u64(y);
        for (std::int32_t g = 0; g < count; ++g) dst[u64(g) * plane] = row[-g];
      }
    }
    for (std::int32_t g = 0; g < count; ++g) {
      slice::write_tiff(names.name(s0 + g), H, D, list.bits,
                        slice::SampleRows{planes.get() + u64(g) * plane, static_cast<std::size_t>(H)}, std::nullopt);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return slice::run_main(argc, argv, reslice); }
