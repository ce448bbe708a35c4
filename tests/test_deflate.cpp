// Deflate-compressed slices (Compression 8 and 32946) through the reader:
// every depth, byte order, predictor and layout decodes to its samples, and
// each way a stream can be wrong ends with its own line. Streams are made
// with libdeflate's compressor, then spoiled byte by byte where a case needs.
#include <gtest/gtest.h>

#include <libdeflate.h>

#include <algorithm>
#include <functional>

#include "fault_capture.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "tiff_builder.hpp"

using slicetest::capture;
using slicetest::SimpleImage;
using slicetest::Storage;
using slicetest::TiffBuilder;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes zlib(const Bytes& data, int level = 6) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  Bytes out(libdeflate_zlib_compress_bound(c, data.size()));
  out.resize(libdeflate_zlib_compress(c, data.data(), data.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

slice::TiffRequest full_request() {
  slice::TiffRequest r;
  r.size = r.bits = r.rows = true;
  return r;
}

SimpleImage ramp(std::uint32_t w, std::uint32_t h, unsigned bits, bool big_endian, std::uint32_t rows_per_strip) {
  SimpleImage im{w, h, bits, big_endian, rows_per_strip, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) {
    // Runs and noise: both kinds of deflate block content.
    const std::uint32_t v = (i / 7) % 3 == 0 ? i * 2654435761u >> 13 : i / 5;
    im.samples.push_back(static_cast<std::uint16_t>(v & ((1u << bits) - 1)));
  }
  return im;
}

// What a read of these bytes gives: the samples, or the fault; and the warnings.
struct Read {
  std::vector<std::uint16_t> samples;
  std::string fault;
  std::vector<std::string> warnings;
};

Read read(const Bytes& file) {
  Read r;
  slicetest::WarningLog log;
  const auto out = capture([&] {
    const slice::TiffImage im = slice::read_tiff_memory(file, "d.tif", full_request(), log.context);
    r.samples.assign(im.samples.get(), im.samples.get() + static_cast<std::size_t>(im.width) * im.height);
  });
  r.fault = out.text;
  r.warnings = log.lines;
  return r;
}

// One 8-bit strip of w x h samples whose raw bytes are `strip`, its count
// `count` (the strip's length when negative) and the file cut to `file_size`
// bytes after the strip when given.
Bytes one_strip(std::uint32_t w, std::uint32_t h, const Bytes& strip, std::int64_t count = -1,
                std::uint16_t compression = 8) {
  TiffBuilder b;
  const std::uint32_t at = b.blob(strip);
  b.long_entry(256, w).long_entry(257, h).short_entry(258, 8).short_entry(259, compression).short_entry(262, 1);
  b.long_entry(273, at).long_entry(279, static_cast<std::uint32_t>(count < 0 ? strip.size() : count));
  return b.build();
}

}  // namespace

// Every depth, both byte orders, with and without the predictor, in strips
// and in tiles, under both compression numbers.
TEST(Deflate, EveryLayoutDecodesToItsSamples) {
  for (unsigned bits = 1; bits <= 16; ++bits) {
    for (bool big : {false, true}) {
      for (bool predictor : {false, true}) {
        for (std::uint32_t tile : {0u, 16u}) {
          const std::uint16_t compression = big ? 32946 : 8;
          SCOPED_TRACE("bits " + std::to_string(bits) + " big " + std::to_string(big) + " predictor " +
                       std::to_string(predictor) + " tile " + std::to_string(tile));
          const SimpleImage im = ramp(37, 21, bits, big, 4);
          Storage st;
          st.compression = compression;
          st.encode = [](const Bytes& d) { return zlib(d); };
          st.predictor = predictor;
          st.tile_width = st.tile_length = tile;
          const Read r = read(slicetest::make_tiff(im, st));
          EXPECT_EQ(r.fault, "");
          EXPECT_TRUE(r.warnings.empty());
          EXPECT_EQ(r.samples, im.samples);
        }
      }
    }
  }
}

// How each damaged, short, long or padded stream ends. The strip is 6 x 5
// samples of 8 bits (30 bytes); its stream is made from `data`.
TEST(Deflate, EachWayAStreamGoesWrongHasItsLine) {
  Bytes samples(30);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint8_t>(i * 37);
  const Bytes good = zlib(samples);
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes s = good;
    change(s);
    return s;
  };
  auto longer = samples;
  longer.insert(longer.end(), 6, 0xAB);  // a seventh row the strip does not have
  auto shorter = Bytes(samples.begin(), samples.end() - 1);
  struct Case {
    const char* name;
    Bytes file;
    const char* fault;    // nullptr: read
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"a whole stream", one_strip(6, 5, good), nullptr, nullptr},
      {"the old compression number", one_strip(6, 5, good, -1, 32946), nullptr, nullptr},
      {"bytes after the stream's end", one_strip(6, 5, with([](Bytes& s) { s.insert(s.end(), {1, 2, 3}); })), nullptr,
       "deflate too many code"},
      {"a count past the stream's end", one_strip(6, 5, good, static_cast<std::int64_t>(good.size()) + 2), nullptr,
       "deflate too many code"},
      {"more data than the rows take", one_strip(6, 5, zlib(longer)), nullptr, "deflate too many data"},
      {"fewer data than the rows take", one_strip(6, 5, zlib(shorter)), "deflate unexpected end of stream.", nullptr},
      {"not a deflate header", one_strip(6, 5, with([](Bytes& s) { s[0] = 0x79; })), "deflate bad data.", nullptr},
      {"header check bits wrong", one_strip(6, 5, with([](Bytes& s) { s[1] ^= 1; })), "deflate bad data.", nullptr},
      {"a preset dictionary", one_strip(6, 5, Bytes{0x78, 0xBB, 0, 0, 0, 1}), "deflate bad data.", nullptr},
      {"a reserved block type", one_strip(6, 5, Bytes{0x78, 0x9C, 0x07, 0, 0, 0, 0}), "deflate bad data.", nullptr},
      {"checksum wrong", one_strip(6, 5, with([](Bytes& s) { s.back() ^= 0x10; })), "deflate bad checksum.", nullptr},
      {"count cuts the checksum", one_strip(6, 5, good, static_cast<std::int64_t>(good.size()) - 2),
       "deflate bad data.", nullptr},
      {"count cuts the data", one_strip(6, 5, good, static_cast<std::int64_t>(good.size()) / 2), "deflate bad data.",
       nullptr},
      {"count of one byte", one_strip(6, 5, good, 1), "deflate bad data.", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.file);
    EXPECT_EQ(r.fault, c.fault ? "d.tif : " + std::string(c.fault) + "\n" : "");
    EXPECT_EQ(r.warnings,
              c.warning ? std::vector<std::string>{"d.tif : " + std::string(c.warning) + " (warning).\n"}
                        : std::vector<std::string>{});
    if (!c.fault) {
      EXPECT_EQ(std::vector<std::uint16_t>(samples.begin(), samples.end()), r.samples);
    }
  }

  // The stream last in the file, the file cut anywhere inside it: the end
  // of the file, whatever the library made of the bytes before the cut.
  auto stream_last = [&](std::size_t keep) {
    auto build = [&](std::uint32_t at) {
      TiffBuilder b;
      b.long_entry(256, 6).long_entry(257, 5).short_entry(258, 8).short_entry(259, 8).short_entry(262, 1);
      b.long_entry(273, at).long_entry(279, static_cast<std::uint32_t>(good.size()));
      return b.build();
    };
    Bytes file = build(static_cast<std::uint32_t>(build(0).size()));
    file.insert(file.end(), good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
    return file;
  };
  EXPECT_EQ(read(stream_last(good.size())).fault, "");
  for (std::size_t keep = 0; keep < good.size(); ++keep) {
    EXPECT_EQ(read(stream_last(keep)).fault, "d.tif : unexpected end of file.\n") << keep;
  }
}

// The probe measures a deflate strip at 1032 decoded bytes per raw byte, the
// densest that deflate can code: an encoder's densest stream passes, a claim
// beyond the bound is refused before any read.
TEST(Deflate, ClaimedSizeAtTheDensestRatio) {
  slice::TiffRequest probe;
  probe.size = probe.bits = probe.data_claims = true;
  const Bytes zeros(1 << 20, 0);
  const Bytes dense = zlib(zeros, 12);
  ASSERT_GT(zeros.size() / dense.size(), 900u);
  auto file = [&](std::uint32_t h) { return one_strip(1024, h, dense); };
  EXPECT_EQ(capture([&] { slice::read_tiff_memory(file(1024), "d.tif", probe); }).text, "");
  EXPECT_EQ(read(file(1024)).fault, "");
  const auto most = static_cast<std::uint32_t>(dense.size() * 1032 / 1024);
  EXPECT_EQ(capture([&] { slice::read_tiff_memory(file(most), "d.tif", probe); }).text, "");
  EXPECT_EQ(capture([&] { slice::read_tiff_memory(file(most + 2), "d.tif", probe); }).text,
            "d.tif : missing image data.\n");
}
