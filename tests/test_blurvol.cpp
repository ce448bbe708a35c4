// blurvol run in-process on small stacks. The oracle is a plain one-line-at-a-
// time walk through the three passes (forward per slice, filter along z,
// output per slice) with the one-line `fft`; the program moves lines in
// blocks and must give exactly the same samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "blurvol.hpp"
#include "fft.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "slicelib/tiff/tiff_writer.hpp"
#include "tiff_builder.hpp"
#include "tool_runner.hpp"

namespace {

using slice::blurvol::Complex;
using slice::blurvol::FftDirection::Forward;
using slice::blurvol::FftDirection::Inverse;

struct Slice {
  std::int32_t w = 0, h = 0, bits = 8;
  std::vector<std::uint16_t> s;
  std::optional<std::string> description;
  std::uint16_t at(std::int32_t x, std::int32_t y) const { return s[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)]; }
};

Slice random_slice(std::int32_t w, std::int32_t h, std::int32_t bits, std::mt19937& rng) {
  Slice sl{w, h, bits, std::vector<std::uint16_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)), std::nullopt};
  for (auto& v : sl.s) v = static_cast<std::uint16_t>(rng() & ((1u << bits) - 1));
  return sl;
}

Slice flat_slice(std::int32_t w, std::int32_t h, std::int32_t bits, std::uint16_t value) {
  return Slice{w, h, bits, std::vector<std::uint16_t>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), value), std::nullopt};
}

double wrapped(std::int32_t k, std::int32_t length) {
  return 0.5 - std::fabs(0.5 - static_cast<double>(k) / static_cast<double>(length));
}

// The smoothing exactly as documented, one line at a time in one work line.
std::vector<std::vector<std::uint16_t>> reference_blur(const std::vector<Slice>& in, double r, double bias) {
  std::int32_t W = 0, H = 0, bits = 0;
  for (const auto& s : in) {
    W = std::max(W, s.w);
    H = std::max(H, s.h);
    bits = std::max(bits, s.bits);
  }
  const auto N = static_cast<std::int32_t>(in.size());
  const slice::blurvol::FftPlan tx(W), ty(H), tz(N);
  const std::int32_t Nx = tx.length(), Ny = ty.length(), Nz = tz.length();
  const double scale = 1.0 / ((static_cast<double>(Nx) * Ny) * Nz);
  std::vector<float> vol(static_cast<std::size_t>(N) * Ny * Nx * 2);
  auto at = [&](std::int32_t z, std::int32_t y, std::int32_t x) {
    return &vol[((static_cast<std::size_t>(z) * Ny + y) * Nx + x) * 2];
  };
  auto load = [&](std::int32_t z, std::int32_t y, std::int32_t x) { return Complex{at(z, y, x)[0], at(z, y, x)[1]}; };
  auto store = [&](std::int32_t z, std::int32_t y, std::int32_t x, Complex v) {
    at(z, y, x)[0] = static_cast<float>(v.re);
    at(z, y, x)[1] = static_cast<float>(v.im);
  };
  std::vector<Complex> line(static_cast<std::size_t>(std::max({Nx, Ny, Nz})));

  for (std::int32_t z = 0; z < N; ++z) {
    const Slice& s = in[static_cast<std::size_t>(z)];
    for (std::int32_t y = 0; y < s.h; ++y) {
      for (std::int32_t x = 0; x < Nx; ++x) {
        line[x] = x < s.w ? Complex{(static_cast<double>(s.at(x, y)) - bias) * scale, 0} : Complex{0, 0};
      }
      slice::blurvol::fft(Forward, tx, line.data());
      for (std::int32_t x = 0; x < Nx; ++x) store(z, y, x, line[x]);
    }
    for (std::int32_t x = 0; x < Nx; ++x) {
      for (std::int32_t y = 0; y < Ny; ++y) line[y] = y < s.h ? load(z, y, x) : Complex{0, 0};
      slice::blurvol::fft(Forward, ty, line.data());
      for (std::int32_t y = 0; y < Ny; ++y) store(z, y, x, line[y]);
    }
  }
  for (std::int32_t y = 0; y < Ny; ++y) {
    for (std::int32_t x = 0; x < Nx; ++x) {
      for (std::int32_t z = 0; z < Nz; ++z) line[z] = z < N ? load(z, y, x) : Complex{0, 0};
      slice::blurvol::fft(Forward, tz, line.data());
      const double fy = wrapped(y, Ny), fx = wrapped(x, Nx);
      for (std::int32_t z = 0; z < Nz; ++z) {
        const double fz = wrapped(z, Nz);
        const double gain = std::exp(-((fz * fz + (fx * fx + fy * fy)) * ((r * 9.869604401089358) * r)));
        line[z].re *= gain;
        line[z].im *= gain;
      }
      slice::blurvol::fft(Inverse, tz, line.data());
      for (std::int32_t z = 0; z < N; ++z) store(z, y, x, line[z]);
    }
  }
  const double maxval = (1 << bits) - 1;
  std::vector<std::vector<std::uint16_t>> out;
  for (std::int32_t z = 0; z < N; ++z) {
    for (std::int32_t x = 0; x < Nx; ++x) {
      for (std::int32_t y = 0; y < Ny; ++y) line[y] = load(z, y, x);
      slice::blurvol::fft(Inverse, ty, line.data());
      for (std::int32_t y = 0; y < Ny; ++y) store(z, y, x, line[y]);
    }
    std::vector<std::uint16_t> o(static_cast<std::size_t>(W) * H);
    for (std::int32_t y = 0; y < H; ++y) {
      for (std::int32_t x = 0; x < Nx; ++x) line[x] = load(z, y, x);
      slice::blurvol::fft(Inverse, tx, line.data());
      for (std::int32_t x = 0; x < W; ++x) {
        const double v = bias + line[x].re;
        o[static_cast<std::size_t>(y) * W + x] =
            v < 0 ? 0 : v > maxval ? static_cast<std::uint16_t>(maxval) : static_cast<std::uint16_t>(v + 0.5);
      }
    }
    out.push_back(std::move(o));
  }
  return out;
}

slice::TiffImage read_back(const std::string& path) {
  slice::TiffRequest request;
  request.size = true;
  request.bits = true;
  request.rows = true;
  request.description = true;
  return slice::read_tiff(path, request);
}

std::vector<std::uint16_t> samples_of(const slice::TiffImage& image) {
  return std::vector<std::uint16_t>(image.samples.get(),
                                    image.samples.get() + static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
}

// Built piecewise: GCC 12 warns falsely (-Wrestrict) on "s" + to_string(z).
std::string slice_name(std::size_t z) {
  std::string name = "s";
  name += std::to_string(z);
  name += ".tif";
  return name;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class BlurvolRun : public ::testing::Test {
 protected:
  void SetUp() override { fresh_dirs(); }

  void fresh_dirs() {
    std::filesystem::remove_all(dir / "in");
    std::filesystem::remove_all(dir / "out");
    std::filesystem::create_directory(dir / "in");
    std::filesystem::create_directory(dir / "out");
  }

  // Writes the slices as in/<names[z]> and a name file listing them.
  void write_stack(const std::vector<Slice>& stack, std::vector<std::string> names = {}) {
    std::ofstream list(dir / "names.txt");
    for (std::size_t z = 0; z < stack.size(); ++z) {
      if (names.size() <= z) names.push_back(slice_name(z));
      const Slice& s = stack[z];
      slice::write_tiff(dir / ("in/" + names[z]), s.w, s.h, s.bits, {s.s.data(), static_cast<std::size_t>(s.w)},
                        s.description);
      list << names[z] << "\n";
    }
  }

  slicetest::RunResult blur(std::vector<std::string> args) {
    return blur_with(slicetest::environment_settings(), std::move(args));
  }

  slicetest::RunResult blur_with(slice::RunSettings settings, std::vector<std::string> args) {
    args.insert(args.begin(), "blurvol");
    return slicetest::run_tool([&](int argc, char** argv) { return slice::blurvol::run(argc, argv, settings); },
                               args, dir.path());
  }

  std::string log() const { return read_text(dir / "cmd-hst.log"); }

  slicetest::TempDir dir;
};

// Stacks chosen to hit the block edges: extents that are not powers of two
// or are smaller than a block of lines, one slice, mixed sizes and depths,
// and rows long enough that storage spaces them apart.
TEST_F(BlurvolRun, MatchesOneLineReference) {
  struct Case {
    const char* name;
    std::vector<std::array<std::int32_t, 3>> slices;  // w, h, bits
    double radius, bias;
    const char* radius_text;
    const char* bias_text;
  };
  const Case cases[] = {
      {"odd extents", {{13, 7, 8}, {13, 7, 8}, {13, 7, 8}}, 1.5, 0, "1.5", nullptr},
      {"one slice", {{12, 9, 16}}, 2, 0, "2", nullptr},
      {"mixed sizes and depths with bias", {{10, 6, 8}, {17, 11, 12}, {5, 3, 1}, {17, 2, 16}, {1, 11, 4}}, 0.8, 100, "0.8", "100"},
      {"narrower than a block", {{3, 5, 8}, {2, 5, 8}, {3, 1, 8}, {3, 5, 8}, {3, 5, 8}, {3, 5, 8}}, 1, 0, "1", nullptr},
      {"powers of two", {{16, 8, 8}, {16, 8, 8}, {16, 8, 8}, {16, 8, 8}}, 3, 0, "3", nullptr},
      {"one voxel per slice", {{1, 1, 8}, {1, 1, 8}, {1, 1, 8}}, 1, 0, "1", nullptr},
      {"one row per slice", {{9, 1, 16}, {9, 1, 16}}, 1.2, 0, "1.2", nullptr},
      {"rows long enough to be padded in storage", {{300, 11, 16}, {300, 11, 16}, {290, 9, 16}}, 1.5, 0, "1.5", nullptr},
      {"larger, negative bias", {{37, 21, 16}, {30, 21, 16}, {37, 19, 16}, {37, 21, 16}, {37, 21, 16}, {37, 21, 16}, {37, 21, 16}, {37, 21, 16}, {20, 20, 16}}, 2.5, -300.25, "2.5", "-300.25"},
  };
  std::mt19937 rng(1234);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Slice> stack;
    for (const auto& d : c.slices) stack.push_back(random_slice(d[0], d[1], d[2], rng));
    fresh_dirs();
    write_stack(stack);
    std::vector<std::string> args = {"in", "names.txt", c.radius_text};
    if (c.bias_text) args.push_back(c.bias_text);
    args.push_back("out");
    const auto want = reference_blur(stack, c.radius, c.bias);
    std::int32_t W = 0, H = 0, bits = 0;
    for (const auto& s : stack) W = std::max(W, s.w), H = std::max(H, s.h), bits = std::max(bits, s.bits);
    // Lines shared among threads keep their arithmetic: the same samples
    // for every thread count, including more threads than lines.
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      slice::RunSettings settings;
      settings.threads = threads;
      const auto result = blur_with(settings, args);
      ASSERT_EQ(result.status, 0) << result.error;
      for (std::size_t z = 0; z < stack.size(); ++z) {
        const auto got = read_back(dir / ("out/" + slice_name(static_cast<std::size_t>(z))));
        EXPECT_EQ(got.width, W);
        EXPECT_EQ(got.height, H);
        EXPECT_EQ(got.bits, bits);
        EXPECT_EQ(samples_of(got), want[z]) << "slice " << z;
      }
    }
  }
}

// Radius 0 gives gain 1 everywhere: the input comes back, and the padding
// around a smaller slice comes back at the bias level.
TEST_F(BlurvolRun, RadiusZeroReproducesInputAndBiasBorder) {
  std::mt19937 rng(5);
  const std::vector<Slice> stack = {random_slice(9, 6, 12, rng), random_slice(4, 3, 8, rng), random_slice(9, 6, 12, rng)};
  write_stack(stack);
  ASSERT_EQ(blur({"in", "names.txt", "0", "7", "out"}).status, 0);
  for (std::size_t z = 0; z < stack.size(); ++z) {
    const auto got = read_back(dir / ("out/" + slice_name(static_cast<std::size_t>(z))));
    ASSERT_EQ(got.width, 9);
    ASSERT_EQ(got.height, 6);
    for (std::int32_t y = 0; y < 6; ++y) {
      for (std::int32_t x = 0; x < 9; ++x) {
        const Slice& s = stack[z];
        const std::uint16_t want = (x < s.w && y < s.h) ? s.at(x, y) : 7;
        ASSERT_EQ(got.row(y)[x], want) << "slice " << z << " at " << x << "," << y;
      }
    }
  }
}

// The padding is at the bias level, so a flat stack at that level stays flat
// (no darkening towards the edges), and values beyond the sample range clamp.
TEST_F(BlurvolRun, BiasSetsTheBorderLevelAndResultsClamp) {
  const struct {
    std::uint16_t value;
    const char* bias;
    std::uint16_t everywhere;
  } cases[] = {
      {100, "100", 100},   // border at the data's own level
      {255, "1000", 255},  // border far above: everything clamps to 2^8 - 1
      {0, "-1000", 0},     // border far below: everything clamps to 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bias);
    write_stack({flat_slice(5, 5, 8, c.value), flat_slice(5, 5, 8, c.value), flat_slice(5, 5, 8, c.value)});
    ASSERT_EQ(blur({"in", "names.txt", "2", c.bias, "out"}).status, 0);
    for (int z = 0; z < 3; ++z) {
      const auto got = samples_of(read_back(dir / ("out/" + slice_name(static_cast<std::size_t>(z)))));
      EXPECT_EQ(got, std::vector<std::uint16_t>(25, c.everywhere)) << "slice " << z;
    }
  }
  // Without the bias the zero border pulls the corners down.
  write_stack({flat_slice(5, 5, 8, 100), flat_slice(5, 5, 8, 100), flat_slice(5, 5, 8, 100)});
  ASSERT_EQ(blur({"in", "names.txt", "2", "out"}).status, 0);
  EXPECT_LT(read_back(dir / "out/s0.tif").row(0)[0], 60);
}

// Each output keeps its input's description: none, one short enough for the
// IFD entry itself, and a long one stored apart.
TEST_F(BlurvolRun, DescriptionsAreCarriedOver) {
  std::vector<Slice> stack = {flat_slice(4, 4, 8, 1), flat_slice(4, 4, 8, 2), flat_slice(4, 4, 8, 3)};
  stack[1].description = std::string("abc\0", 4);
  stack[2].description = std::string("a description longer than four bytes\0", 37);
  write_stack(stack);
  ASSERT_EQ(blur({"in", "names.txt", "1", "out"}).status, 0);
  EXPECT_FALSE(read_back(dir / "out/s0.tif").description.has_value());
  EXPECT_EQ(read_back(dir / "out/s1.tif").description, stack[1].description);
  EXPECT_EQ(read_back(dir / "out/s2.tif").description, stack[2].description);
}

// Writing over the inputs is safe because every slice is read first: here
// a.tif is listed twice, and its second reading must still see the original.
TEST_F(BlurvolRun, OutputOverInputsReadsEverythingFirst) {
  std::mt19937 rng(9);
  const std::vector<Slice> stack = {random_slice(6, 5, 8, rng), random_slice(6, 5, 8, rng)};
  write_stack(stack, {"a.tif", "b.tif"});
  {
    std::ofstream list(dir / "names.txt");
    list << "a.tif\nb.tif\na.tif\n";
  }
  ASSERT_EQ(blur({"in", "names.txt", "1.2", "in"}).status, 0);
  const auto want = reference_blur({stack[0], stack[1], stack[0]}, 1.2, 0);
  EXPECT_EQ(samples_of(read_back(dir / "in/b.tif")), want[1]);
  EXPECT_EQ(samples_of(read_back(dir / "in/a.tif")), want[2]);
}

TEST_F(BlurvolRun, LogsTheCommandLineOnSuccess) {
  write_stack({flat_slice(3, 3, 8, 9)});
  ASSERT_EQ(blur({"in", "names.txt", "1", "out"}).status, 0);
  ASSERT_EQ(blur({"in", "names.txt", "1", "-2", "out"}).status, 0);
  EXPECT_EQ(log(), "blurvol in names.txt 1 out \nblurvol in names.txt 1 -2 out \n");
}

TEST_F(BlurvolRun, UnopenableLogGivesMinusTenAfterTheOutputs) {
  write_stack({flat_slice(3, 3, 8, 9), flat_slice(3, 3, 8, 9)});
  std::filesystem::create_directory(dir / "cmd-hst.log");
  EXPECT_EQ(blur({"in", "names.txt", "1", "out"}).status, -10);
  EXPECT_TRUE(std::filesystem::exists(dir / "out/s0.tif"));
  EXPECT_TRUE(std::filesystem::exists(dir / "out/s1.tif"));
}

// Faults: their text and status, the image list before the radius, and
// neither outputs nor a log line afterwards.
TEST_F(BlurvolRun, FaultsInTheirOrder) {
  write_stack({flat_slice(3, 3, 8, 9)});
  const std::string usage = "usage : blurvol orgDir nameFile radius {bias} newDir\n";
  const struct {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"in", "names.txt", "1"}, usage},
      {{"in", "names.txt", "1", "2", "3", "out"}, usage},
      {{"in", "names.txt", "-1", "out"}, "bad Gaussian radius.\n"},
      {{"in", "names.txt", "-0.001", "5", "out"}, "bad Gaussian radius.\n"},
      {{"in", "missing.txt", "-1", "out"}, "missing.txt : name file not open.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = blur(c.args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, c.text);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out/s0.tif"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cmd-hst.log"));
}

// Hostile numbers. Text that the C library would read as hexadecimal, an
// infinity or a NaN reads as the decimal number it starts with (0 here), so
// it neither smooths by 16 nor writes zeros; a radius whose gain width
// pi^2 r^2 overflows (from about 4.27e153) and a bias beyond the float range
// are refused, before any output, instead of writing garbage.
TEST_F(BlurvolRun, HostileNumbers) {
  std::mt19937 rng(11);
  const std::vector<Slice> stack = {random_slice(6, 5, 12, rng), random_slice(6, 5, 12, rng)};
  write_stack(stack);
  auto outputs = [&] {
    std::vector<std::vector<std::uint16_t>> out;
    for (std::size_t z = 0; z < stack.size(); ++z) out.push_back(samples_of(read_back(dir / ("out/" + slice_name(z)))));
    return out;
  };
  ASSERT_EQ(blur({"in", "names.txt", "1.5", "out"}).status, 0);
  const auto smoothed = outputs();
  const std::vector<std::vector<std::uint16_t>> unchanged = {stack[0].s, stack[1].s};
  ASSERT_NE(smoothed, unchanged);

  enum Expect { Unchanged, Smoothed, Flat, Fault };
  const struct {
    const char* radius;
    const char* bias;
    Expect expect;
    const char* fault;
  } cases[] = {
      {"0x10", nullptr, Unchanged, nullptr},
      {"0X1P4", nullptr, Unchanged, nullptr},
      {"inf", nullptr, Unchanged, nullptr},
      {"infinity", nullptr, Unchanged, nullptr},
      {"nan", nullptr, Unchanged, nullptr},
      {"-nan", nullptr, Unchanged, nullptr},
      {"1.5", "0x10", Smoothed, nullptr},
      {"1.5", "nan", Smoothed, nullptr},
      {"1.5", "-inf", Smoothed, nullptr},
      {"4.2e153", nullptr, Flat, nullptr},  // only the mean passes, a sound result
      {"4.3e153", nullptr, Fault, "bad Gaussian radius.\n"},
      {"1e154", nullptr, Fault, "bad Gaussian radius.\n"},
      {"1e400", nullptr, Fault, "bad Gaussian radius.\n"},
      {"1e400", "1e400", Fault, "bad Gaussian radius.\n"},  // the radius is judged first
      {"1.5", "3.5e38", Fault, "bad bias.\n"},
      {"1.5", "-1e39", Fault, "bad bias.\n"},
      {"1.5", "1e400", Fault, "bad bias.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("radius ") + c.radius + " bias " + (c.bias ? c.bias : "-"));
    fresh_dirs();
    write_stack(stack);
    std::vector<std::string> args = {"in", "names.txt", c.radius};
    if (c.bias) args.push_back(c.bias);
    args.push_back("out");
    const auto result = blur(args);
    if (c.expect == Fault) {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.error, c.fault);
      EXPECT_FALSE(std::filesystem::exists(dir / "out/s0.tif"));
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.error;
    const auto got = outputs();
    if (c.expect == Unchanged) {
      EXPECT_EQ(got, unchanged);
    } else if (c.expect == Smoothed) {
      EXPECT_EQ(got, smoothed);
    } else {
      EXPECT_NE(got[0][0], 0);
      for (const auto& slice : got) EXPECT_EQ(slice, std::vector<std::uint16_t>(slice.size(), got[0][0]));
    }
  }
  // One log line per run that went through, none for the refused ones.
  const std::string text = log();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'),
            1 + std::count_if(std::begin(cases), std::end(cases), [](const auto& c) { return c.expect != Fault; }));
}

// Extents the program cannot hold are refused before any storage is set up:
// a padded width beyond 2^30, and a volume far beyond any machine (256
// slices of 2^20 x 2^20). The slices are real, so that the image list lets
// them through: 1 bit deep, every strip the same densest PackBits run of
// zeros.
TEST_F(BlurvolRun, RefusesWhatCannotBeAllocated) {
  auto zeros = [](std::uint32_t w, std::uint32_t h, std::uint32_t rows_per_strip) {
    const std::uint64_t strip_bytes = (static_cast<std::uint64_t>(w) + 7) / 8 * rows_per_strip;
    std::vector<std::uint8_t> runs;
    for (std::uint64_t left = strip_bytes; left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, 128);
      if (n == 1) {
        runs.insert(runs.end(), {0x00, 0x00});  // a literal run of one byte
      } else {
        runs.insert(runs.end(), {static_cast<std::uint8_t>(257 - n), 0x00});
      }
      left -= n;
    }
    const std::uint32_t strips = (h + rows_per_strip - 1) / rows_per_strip;
    slicetest::TiffBuilder b;
    const std::uint32_t at = b.blob(runs);
    const auto count = static_cast<std::uint32_t>(runs.size());
    // One strip's offset and count stand in their entries; more stand apart.
    const std::uint32_t offsets = strips == 1 ? at : b.longs_blob(std::vector<std::uint32_t>(strips, at));
    const std::uint32_t counts = strips == 1 ? count : b.longs_blob(std::vector<std::uint32_t>(strips, count));
    b.long_entry(256, w).long_entry(257, h).short_entry(258, 1).short_entry(259, 32773).short_entry(262, 1);
    b.long_entry(278, rows_per_strip).long_entry(273, offsets, strips).long_entry(279, counts, strips);
    return b.build();
  };
  slicetest::write_file(dir / "in/wide.tif", zeros((1u << 30) + 1, 1, 1));
  slicetest::write_file(dir / "in/huge.tif", zeros(1u << 20, 1u << 20, 1u << 10));
  {
    std::ofstream list(dir / "many.txt");
    for (int i = 0; i < 256; ++i) list << "huge.tif\n";
  }
  for (const char* names : {"-wide.tif", "many.txt"}) {
    SCOPED_TRACE(names);
    const auto result = blur({"in", names, "1", "out"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.error, "memory allocation error.\n");
  }
}

}  // namespace

// Under AddressSanitizer a refused allocation must come back as null, as it
// does in the real allocator, instead of aborting the test.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
