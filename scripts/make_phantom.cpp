// Writes a synthetic slice stack with the project's own TIFF writer, one of
// two volumes:
//
//   make_phantom DIR WIDTH HEIGHT SLICES BITS [DESCRIPTION]
//   make_phantom --scan DIR WIDTH HEIGHT SLICES [zero] [u16|s16|f32]
//
// The first, the demo's and the tests': a bright ellipsoid with a darker core
// over a gentle gradient and a little deterministic noise, so every tool has
// something visible to work on; BITS 1 to 16, slices DIR/slice_000.tif ...
//
// The second, the benchmarks': a stack that looks like a reconstructed scan.
// Zeros outside a circular field of view; inside it a soft background, an
// ellipsoid with a denser core, a few small spheres, and deterministic noise
// of about 25 grey levels. Such data compress the way measured stacks do (LZW
// with the predictor to roughly half); a stack of pure noise would not
// compress at all and one without noise far too well. With `zero`, the air
// around the object is exactly zero as well, as in a reconstruction masked to
// its sample: most of each slice is then one long run of zeros, which the
// compressors turn into long strings. The samples: u16 (the default) as made;
// s16, signed 16 bits, the values less 2048 (data centred on zero, as CT data
// in its usual units); f32, 32-bit floats, the values times 0.01. The same
// volume in every kind and the same writer, so a benchmark comparing kinds
// compares only what the samples are. Slices DIR/slice_0000.tif ...
//
// Both volumes are made in the order the slices are written, each slice's
// rows from the top, so the noise of every voxel is fixed by its place.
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

struct Extent {
  int w = 0, h = 0, n = 0;
  std::size_t area() const { return static_cast<std::size_t>(w) * static_cast<std::size_t>(h); }
};

std::string slice_name(const std::string& dir, int z, int digits) {
  char name[32];
  std::snprintf(name, sizeof name, "/slice_%0*d.tif", digits, z);
  return dir + name;
}

// The demo's volume: grey levels of `bits` bits.
class DemoVolume {
 public:
  DemoVolume(Extent e, int bits) : e_(e), maxval_(std::ldexp(1.0, bits) - 1) {}

  void fill(int z, std::vector<std::uint16_t>& s) {
    const int w = e_.w, h = e_.h, n = e_.n;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double dx = (x - 0.5 * w) / (0.4 * w), dy = (y - 0.5 * h) / (0.3 * h), dz = (z - 0.5 * n) / (0.45 * n);
        const double r2 = dx * dx + dy * dy + dz * dz;
        double v = 0.1 + 0.1 * x / w;
        if (r2 < 1) v = r2 < 0.2 ? 0.5 : 0.85;
        noise_ = noise_ * 1664525u + 1013904223u;
        v += 0.02 * ((noise_ >> 16) / 65536.0 - 0.5);
        s[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint16_t>(std::lround(std::clamp(v, 0.0, 1.0) * maxval_));
      }
    }
  }

 private:
  Extent e_;
  double maxval_;
  std::uint32_t noise_ = 12345;
};

// The benchmarks' scan-like volume: unsigned levels up to about 4100.
class ScanVolume {
 public:
  ScanVolume(Extent e, bool zero_air) : e_(e), zero_air_(zero_air) {}

  void fill(int z, std::vector<std::uint16_t>& s) {
    struct Sphere {
      double x, y, z, r2, level;
    };
    static constexpr Sphere kSpheres[] = {{0.30, 0.35, 0.3, 0.004, 3900}, {0.68, 0.40, 0.5, 0.006, 600},
                                          {0.45, 0.70, 0.7, 0.003, 4000}, {0.60, 0.62, 0.2, 0.005, 3600}};
    const double fz = (z + 0.5) / e_.n;
    for (int y = 0; y < e_.h; ++y) {
      const double fy = (y + 0.5) / e_.h;
      for (int x = 0; x < e_.w; ++x) {
        const double fx = (x + 0.5) / e_.w;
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
          for (const Sphere& b : kSpheres) {
            const double dx = fx - b.x, dy = fy - b.y, dz = fz - b.z;
            if (dx * dx + dy * dy + dz * dz < b.r2) level = b.level, air = false;
          }
          // Four uniforms: close enough to normal, sigma 25.
          const double noise = (uniform() + uniform() + uniform() + uniform() - 2.0) * 25.0 * std::sqrt(3.0);
          if (!zero_air_ || !air) v = static_cast<std::uint16_t>(std::lround(std::fmax(0.0, level + noise)));
        }
        s[static_cast<std::size_t>(y) * e_.w + x] = v;
      }
    }
  }

 private:
  double uniform() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }

  Extent e_;
  bool zero_air_;
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

std::optional<Extent> extent_of(char** words) {
  const Extent e{std::atoi(words[0]), std::atoi(words[1]), std::atoi(words[2])};
  if (e.w < 1 || e.h < 1 || e.n < 1) return std::nullopt;
  return e;
}

int make_demo(int argc, char** argv) {
  const std::optional<Extent> e = extent_of(argv + 2);
  const int bits = std::atoi(argv[5]);
  if (!e || bits < 1 || bits > 16) {
    std::fprintf(stderr, "make_phantom: bad size or depth\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::optional<std::string_view> description =
      argc > 6 ? std::optional<std::string_view>(argv[6]) : std::nullopt;
  DemoVolume volume(*e, bits);
  std::vector<std::uint16_t> s(e->area());
  for (int z = 0; z < e->n; ++z) {
    volume.fill(z, s);
    slice::write_tiff(slice_name(dir, z, 3), e->w, e->h, bits, {s.data(), static_cast<std::size_t>(e->w)},
                      description);
  }
  return 0;
}

int make_scan(int argc, char** argv) {
  // argv: --scan DIR W H N [zero] [kind]
  bool zero_air = false;
  std::string kind = "u16";
  for (int i = 6; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "zero") {
      zero_air = true;
    } else if (word == "u16" || word == "s16" || word == "f32") {
      kind = word;
    } else {
      return -1;
    }
  }
  const std::optional<Extent> e = extent_of(argv + 3);
  if (!e) return -1;
  const std::string dir = argv[2];
  ScanVolume volume(*e, zero_air);
  std::vector<std::uint16_t> s(e->area());
  std::vector<float> f(kind == "f32" ? s.size() : 0);
  const std::size_t stride = static_cast<std::size_t>(e->w);
  for (int z = 0; z < e->n; ++z) {
    volume.fill(z, s);
    const std::string name = slice_name(dir, z, 4);
    if (kind == "f32") {
      for (std::size_t i = 0; i < s.size(); ++i) f[i] = static_cast<float>(s[i]) * 0.01f;
      slice::write_tiff(name, e->w, e->h, 32, {f.data(), stride, slice::SampleFormat::Float}, "bench stack");
      continue;
    }
    if (kind == "s16") {
      // Two's complement cells: the value less 2048, modulo 2^16.
      for (std::uint16_t& v : s) v = static_cast<std::uint16_t>(v - 2048);
    }
    slice::write_tiff(name, e->w, e->h, 16,
                      {s.data(), stride, kind == "s16" ? slice::SampleFormat::Signed : slice::SampleFormat::Unsigned},
                      "bench stack");
  }
  return 0;
}

int make(int argc, char** argv) {
  int status = -1;
  if (argc >= 6 && std::string(argv[1]) == "--scan") {
    status = make_scan(argc, argv);
  } else if (argc >= 6) {
    status = make_demo(argc, argv);
  }
  if (status == -1) {
    std::fprintf(stderr,
                 "usage: make_phantom DIR WIDTH HEIGHT SLICES BITS [DESCRIPTION]\n"
                 "       make_phantom --scan DIR WIDTH HEIGHT SLICES [zero] [u16|s16|f32]\n");
    return 2;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) { return slice::run_main(argc, argv, make); }
