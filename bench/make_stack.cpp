// A slice stack that looks like a reconstructed scan, for the benchmarks:
// zeros outside a circular field of view; inside it a soft background, an
// ellipsoid with a denser core, a few small spheres, and deterministic noise
// of about 25 grey levels. Such data compress the way measured stacks do
// (LZW with the predictor to roughly half); a stack of pure noise would
// not compress at all and one without noise far too well.
//
// With `zero`, the air around the object is exactly zero as well, as in a
// reconstruction masked to its sample: most of each slice is then one long
// run of zeros, which the compressors turn into long strings.
//
//   make_stack DIR WIDTH HEIGHT SLICES [zero]
//
// Writes DIR/slice_0000.tif ... (16 bits, uncompressed) with the project's
// own writer.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/tiff/tiff_writer.hpp"

namespace {

int make(int argc, char** argv) {
  const bool zero_air = argc == 6 && std::string(argv[5]) == "zero";
  if (argc != 5 && !zero_air) {
    std::fprintf(stderr, "usage: make_stack DIR WIDTH HEIGHT SLICES [zero]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), n = std::atoi(argv[4]);
  if (w < 1 || h < 1 || n < 1) return 2;
  struct Sphere {
    double x, y, z, r2, level;
  };
  const Sphere spheres[] = {{0.30, 0.35, 0.3, 0.004, 3900}, {0.68, 0.40, 0.5, 0.006, 600},
                            {0.45, 0.70, 0.7, 0.003, 4000}, {0.60, 0.62, 0.2, 0.005, 3600}};
  std::vector<std::uint16_t> s(static_cast<std::size_t>(w) * h);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto uniform = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  for (int z = 0; z < n; ++z) {
    const double fz = (z + 0.5) / n;
    for (int y = 0; y < h; ++y) {
      const double fy = (y + 0.5) / h;
      for (int x = 0; x < w; ++x) {
        const double fx = (x + 0.5) / w;
        const double cx = fx - 0.5, cy = fy - 0.5;
        std::uint16_t v = 0;
        if (cx * cx + cy * cy < 0.23) {
          const double ex = cx / 0.36, ey = cy / 0.28, ez = (fz - 0.5) / 0.45;
          const double e2 = ex * ex + ey * ey + ez * ez;
          double level = 900 + 300 * fz + 200 * fx;
          bool air = true;
          if (e2 < 1) {
            level = e2 < 0.25 ? 3100 : 2400 + 150 * fy;
            air = false;
          }
          for (const Sphere& b : spheres) {
            const double dx = fx - b.x, dy = fy - b.y, dz = fz - b.z;
            if (dx * dx + dy * dy + dz * dz < b.r2) level = b.level, air = false;
          }
          // Four uniforms: close enough to normal, sigma 25.
          const double noise = (uniform() + uniform() + uniform() + uniform() - 2.0) * 25.0 * std::sqrt(3.0);
          if (!zero_air || !air) v = static_cast<std::uint16_t>(std::lround(std::fmax(0.0, level + noise)));
        }
        s[static_cast<std::size_t>(y) * w + x] = v;
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "/slice_%04d.tif", z);
    slice::write_tiff(dir + name, w, h, 16, {s.data(), static_cast<std::size_t>(w)}, "bench stack");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return slice::run_main(argc, argv, make); }
