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
//   make_stack DIR WIDTH HEIGHT SLICES [zero] [KIND]
//
// Writes DIR/slice_0000.tif ... (uncompressed) with the project's own writer.
// KIND: u16 (the default), unsigned 16 bits as made; s16, signed 16 bits, the
// values less 2048 (data centred on zero, as CT data in its usual units);
// f32, 32-bit floats, the values times 0.01. The same volume in every kind
// and the same writer, so a benchmark comparing kinds compares only what the
// samples are.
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
  bool zero_air = false;
  std::string kind = "u16";
  bool usage = argc < 5;
  for (int i = 5; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "zero") {
      zero_air = true;
    } else if (word == "u16" || word == "s16" || word == "f32") {
      kind = word;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: make_stack DIR WIDTH HEIGHT SLICES [zero] [u16|s16|f32]\n");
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
  std::vector<float> f(kind == "f32" ? s.size() : 0);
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
    const std::size_t stride = static_cast<std::size_t>(w);
    if (kind == "f32") {
      for (std::size_t i = 0; i < s.size(); ++i) f[i] = static_cast<float>(s[i]) * 0.01f;
      slice::write_tiff(dir + name, w, h, 32, {f.data(), stride, slice::SampleFormat::Float}, "bench stack");
      continue;
    }
    if (kind == "s16") {
      // Two's complement cells: the value less 2048, modulo 2^16.
      for (std::uint16_t& v : s) v = static_cast<std::uint16_t>(v - 2048);
    }
    slice::write_tiff(dir + name, w, h, 16,
                      {s.data(), stride, kind == "s16" ? slice::SampleFormat::Signed : slice::SampleFormat::Unsigned},
                      "bench stack");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return slice::run_main(argc, argv, make); }
