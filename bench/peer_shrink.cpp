// Peer of shrinkvol: a streaming block average with libtiff. One slice in,
// integer block sums of one output slice, each output slice written when its
// slab is complete; means rounded half up in integer arithmetic.
//
//   peer_shrink BX BY BZ IN_DIR OUT_DIR
//
// Every slice must have the size and depth of the first (the benchmark
// stacks do); the tools' padding of smaller slices is not reproduced.
#include <cstdlib>

#include "peer_tiff.hpp"

int main(int argc, char** argv) {
  if (argc != 6) peer::die("usage: peer_shrink BX BY BZ IN_DIR OUT_DIR");
  const std::uint32_t bx = std::atoi(argv[1]), by = std::atoi(argv[2]), bz = std::atoi(argv[3]);
  const std::string out_dir = argv[5];
  const auto paths = peer::list_slices(argv[4]);
  const std::size_t n = paths.size();

  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0;
  TIFFClose(peer::open_slice(paths[0], w, h, bits));
  const std::uint32_t ow = (w + bx - 1) / bx, oh = (h + by - 1) / by;
  std::vector<std::uint16_t> slice(static_cast<std::size_t>(w) * h);
  std::vector<std::uint64_t> sums(static_cast<std::size_t>(ow) * oh);
  std::vector<std::uint16_t> out(sums.size());
  for (std::size_t z = 0; z < n; ++z) {
    std::uint32_t sw = 0, sh = 0;
    std::uint16_t sbits = 0;
    TIFF* tif = peer::open_slice(paths[z], sw, sh, sbits);
    if (sw != w || sh != h || sbits != bits) peer::die(paths[z] + ": size differs from the first slice");
    peer::read_into(tif, paths[z], w, h, bits, slice.data(), w);
    TIFFClose(tif);
    if (z % bz == 0) std::fill(sums.begin(), sums.end(), 0);
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint16_t* row = slice.data() + static_cast<std::size_t>(y) * w;
      std::uint64_t* srow = sums.data() + static_cast<std::size_t>(y / by) * ow;
      if (bx == 2 && w % 2 == 0) {
        for (std::uint32_t j = 0; j < ow; ++j) srow[j] += std::uint32_t{row[2 * j]} + row[2 * j + 1];
      } else {
        for (std::uint32_t x = 0; x < w; ++x) srow[x / bx] += row[x];
      }
    }
    if ((z + 1) % bz == 0 || z + 1 == n) {
      const std::uint64_t nz = z % bz + 1;
      for (std::uint32_t i = 0; i < oh; ++i) {
        const std::uint64_t rows = std::min(by, h - i * by);
        for (std::uint32_t j = 0; j < ow; ++j) {
          const std::uint64_t count = nz * rows * std::min(bx, w - j * bx);
          const std::uint64_t sum = sums[static_cast<std::size_t>(i) * ow + j];
          out[static_cast<std::size_t>(i) * ow + j] = static_cast<std::uint16_t>((2 * sum + count) / (2 * count));
        }
      }
      peer::write_slice(peer::numbered(out_dir, z / bz, (n - 1) / bz), ow, oh, bits, out.data(), ow);
    }
  }
  return 0;
}
