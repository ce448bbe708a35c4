// Strips compressed by an independent encoder: uncompressed originals made
// here are recompressed with libtiff's tiffcp (LZW with and without the
// differencing predictor, PackBits, several strips, big-endian, reversed fill
// order) and read back sample for sample. Skipped when tiffcp is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "tiff_builder.hpp"

namespace {

constexpr const char* kTiffcp = "/usr/bin/tiffcp";

// Flat areas, ramps and noise, so LZW meets short and long strings and fills
// its table more than once per strip.
slicetest::SimpleImage original(std::uint32_t width, std::uint32_t height, unsigned bits) {
  slicetest::SimpleImage im;
  im.width = width;
  im.height = height;
  im.bits = bits;
  std::mt19937 rng(width * 31 + bits);
  const std::uint32_t top = (1u << bits) - 1;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t v;
      if (x < width / 3) {
        v = (y / 8) * 1000;
      } else if (x < 2 * width / 3) {
        v = x * 97 + y * 13;
      } else {
        v = rng();
      }
      im.samples.push_back(static_cast<std::uint16_t>(v & top));
    }
  }
  return im;
}

}  // namespace

TEST(TiffcpRoundTrip, ReadsWhatTiffcpCompressed) {
  if (access(kTiffcp, X_OK) != 0) GTEST_SKIP() << kTiffcp << " not installed";
  slicetest::TempDir dir;
  std::vector<std::string> warnings;
  slice::ReadContext context;
  context.warnings = [&](slice::WarningKind, std::string_view line) { warnings.emplace_back(line); };

  struct Size {
    std::uint32_t width, height;
  };
  // The large one spans many 64 KiB blocks of file input.
  for (const Size size : {Size{301, 47}, Size{1200, 180}}) {
    for (unsigned bits : {8u, 16u}) {
      const slicetest::SimpleImage im = original(size.width, size.height, bits);
      const std::string in = dir / "original.tif";
      slicetest::write_file(in, slicetest::make_tiff(im));
      for (const char* options : {"-c lzw", "-c lzw:2", "-c packbits", "-c lzw -r 5", "-c lzw:2 -r 7 -B",
                                  "-c packbits -r 3 -B", "-c lzw -f lsb2msb", "-c packbits -f lsb2msb -r 16"}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height << ", " << bits << " bits, tiffcp "
                                        << options);
        const std::string out = dir / "copy.tif";
        const std::string command = std::string(kTiffcp) + " " + options + " '" + in + "' '" + out + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        warnings.clear();
        slice::TiffRequest req;
        req.rows = true;
        slice::TiffImage got;
        try {
          got = slice::read_tiff(out, req, context);
        } catch (const slice::Fault& f) {
          FAIL() << f.text();
        }
        ASSERT_EQ(got.width, static_cast<std::int32_t>(im.width));
        ASSERT_EQ(got.height, static_cast<std::int32_t>(im.height));
        std::size_t mismatch = 0;
        while (mismatch < im.samples.size() && got.samples[mismatch] == im.samples[mismatch]) ++mismatch;
        EXPECT_EQ(mismatch, im.samples.size()) << "first differing sample";
        EXPECT_TRUE(warnings.empty()) << warnings.front();
      }
    }
  }
}
