// Writes a synthetic slice stack with the project's own TIFF writer: a bright
// ellipsoid with a darker core over a gentle gradient and a little
// deterministic noise, so every tool has something visible to work on.
//
//   make_phantom DIR WIDTH HEIGHT SLICES BITS [DESCRIPTION]
//
// Slices are DIR/slice_000.tif ... in the order of their z coordinate.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/tiff/tiff_writer.hpp"

namespace {

int make(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: make_phantom DIR WIDTH HEIGHT SLICES BITS [DESCRIPTION]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), n = std::atoi(argv[4]), bits = std::atoi(argv[5]);
  if (w < 1 || h < 1 || n < 1 || bits < 1 || bits > 16) {
    std::fprintf(stderr, "make_phantom: bad size or depth\n");
    return 2;
  }
  const std::optional<std::string> description = argc > 6 ? std::optional<std::string>(argv[6]) : std::nullopt;
  const double maxval = std::ldexp(1.0, bits) - 1;
  std::vector<std::uint16_t> s(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::uint32_t noise = 12345;
  for (int z = 0; z < n; ++z) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double dx = (x - 0.5 * w) / (0.4 * w), dy = (y - 0.5 * h) / (0.3 * h), dz = (z - 0.5 * n) / (0.45 * n);
        const double r2 = dx * dx + dy * dy + dz * dz;
        double v = 0.1 + 0.1 * x / w;
        if (r2 < 1) v = r2 < 0.2 ? 0.5 : 0.85;
        noise = noise * 1664525u + 1013904223u;
        v += 0.02 * ((noise >> 16) / 65536.0 - 0.5);
        s[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * maxval));
      }
    }
    char name[32];
    std::snprintf(name, sizeof name, "/slice_%03d.tif", z);
    slice::write_tiff(dir + name, w, h, bits, {s.data(), static_cast<std::size_t>(w)},
                      description ? std::optional<std::string_view>(*description) : std::nullopt);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return slice::run_main(argc, argv, make); }
