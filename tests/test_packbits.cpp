// The PackBits strip decoder: hand-made runs for each kind of header and each
// end-of-strip outcome, then a byte-at-a-time decoder kept here as the oracle
// against the span decoder on many random and damaged strips.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "slicelib/io/byte_input.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "tiff/strip_decoders.hpp"
#include "slicelib/tiff/tiff_reader.hpp"
#include "fault_capture.hpp"
#include "strip_harness.hpp"
#include "tiff_builder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using slice::ByteInput;
using slice::detail::kFillIdentity;
using slice::detail::kFillReversed;
using slicetest::strips::expect;
using slicetest::strips::Outcome;
using slicetest::strips::place;
using slicetest::strips::random_rows;
using slicetest::strips::run;
using PackBitsSource = slicetest::strips::SpanSource<slice::detail::PackBitsDecoder>;
using slicetest::strips::Strip;
using slicetest::strips::StripReport;
using slicetest::strips::strip_of;

// Bytes after a strip: often the do-nothing header 128, now and then anything.
Strip place_strip(std::mt19937& rng, Bytes data) {
  return place(rng, std::move(data), [](std::mt19937& r) { return static_cast<std::uint8_t>(r() % 2 ? 128 : r()); });
}

// Oracle: one decoded byte per call, one raw byte at a time.
class ReferencePackBits {
 public:
  explicit ReferencePackBits(const slice::FileMessages& messages) : messages_(&messages) {}

  void begin_strip(ByteInput& in, const std::uint8_t* fill, std::uint32_t offset, std::uint32_t count) {
    in_ = &in;
    fill_ = fill;
    in.seek(offset);
    left_ = count;
    run_ = 0;
  }
  void read(std::uint8_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = next_byte();
  }
  void end_strip() {
    if (run_ != 0) {
      messages_->warn(slice::WarningKind::MpbTooManyData);
    } else if (left_ != 0) {
      messages_->warn(slice::WarningKind::MpbTooManyCode);
    }
  }

 private:
  std::uint8_t raw() {
    if (left_ == 0) messages_->fail(slice::FaultKind::MpbTooFewCodes);
    --left_;
    const int b = in_->get();
    if (b < 0) messages_->fail(slice::FaultKind::UnexpectedEndOfFile);
    return fill_[b];
  }
  std::uint8_t next_byte() {
    if (run_ > 0) {
      --run_;
      return raw();
    }
    if (run_ < 0) {
      ++run_;
      return repeat_;
    }
    int h = raw();
    while (h == 128) h = raw();
    if (h < 128) {
      run_ = h;
      return raw();
    }
    run_ = h - 256;
    repeat_ = raw();
    return repeat_;
  }

  const slice::FileMessages* messages_;
  ByteInput* in_ = nullptr;
  const std::uint8_t* fill_ = kFillIdentity;
  std::uint32_t left_ = 0;
  int run_ = 0;
  std::uint8_t repeat_ = 0;
};

Outcome run_packbits(const Strip& strip, std::vector<std::size_t> rows) {
  StripReport report;
  auto source = std::make_unique<PackBitsSource>(report.messages);
  return run(report, *source, strip, rows);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

}  // namespace

TEST(PackBits, Headers) {
  struct Case {
    const char* name;
    Bytes strip;
    std::vector<std::size_t> rows;
    Outcome expected;
  };
  const std::uint8_t E = 0xEE;  // not written
  const Case cases[] = {
      {"header 0: one literal", {0, 9}, {1}, expect({9})},
      {"header 127: 128 literals", cat({{127}, counting(128)}), {100, 28}, expect(counting(128))},
      {"header 255: two copies", {255, 7}, {2}, expect({7, 7})},
      {"header 129: 128 copies", {129, 7}, {50, 78}, expect(Bytes(128, 7))},
      {"header 128 is skipped", {128, 128, 0, 5}, {1}, expect({5})},
      {"runs continue across rows", {2, 1, 2, 3, 253, 4, 0, 5}, {2, 2, 2, 2}, expect({1, 2, 3, 4, 4, 4, 4, 5})},
      {"literal run longer than the rows", {2, 1, 2, 3}, {2}, expect({1, 2}, "", "MPB too many data")},
      {"replicate run longer than the rows", {253, 4}, {3}, expect({4, 4, 4}, "", "MPB too many data")},
      {"header 128 after the last run", {0, 5, 128}, {1}, expect({5}, "", "MPB too many code")},
      {"strip used up before a header", {0, 5}, {2}, expect({5, E}, "MPB too few codes.")},
      {"strip used up inside a literal run", {3, 1, 2}, {4}, expect({1, 2, E, E}, "MPB too few codes.")},
      {"strip used up before a repeat byte", {0, 5, 255}, {3}, expect({5, E, E}, "MPB too few codes.")},
      {"strip of headers 128 only", {128, 128}, {1}, expect({E}, "MPB too few codes.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_packbits(strip_of(c.strip), c.rows), c.expected);
  }
}

TEST(PackBits, CountAndEndOfFile) {
  const Bytes data = {128, 3, 1, 2, 3, 4};
  // A header 128 costs a byte of the strip's count like any other.
  EXPECT_EQ(run_packbits({data, 0, 4}, {4}), expect({1, 2, 0xEE, 0xEE}, "MPB too few codes."));
  // Each raw byte is counted before it is read: a count beyond the file ends
  // with the file; bytes beyond the count are never used.
  EXPECT_EQ(run_packbits({data, 0, 9}, {5}), expect({1, 2, 3, 4, 0xEE}, "unexpected end of file."));
  EXPECT_EQ(run_packbits({data, 0, 9}, {4}), expect({1, 2, 3, 4}, "", "MPB too many code"));
  EXPECT_EQ(run_packbits({data, 0, 6}, {4}), expect({1, 2, 3, 4}));
}

TEST(PackBits, FillOrderReversesHeaders) {
  // Stored 0x01 reads as 128 and is skipped; stored 0x00 is header 0; the
  // literal 0x80 reads as 0x01; stored 0xFF/0x20 is header 255, byte 0x04.
  EXPECT_EQ(run_packbits({{0x01, 0x00, 0x80, 0xFF, 0x20}, 0, 5, kFillReversed}, {3}), expect({0x01, 0x04, 0x04}));
}

// ---------------------------------------------------------------------------
// The span decoder against the oracle.

namespace {

// Runs of equal bytes as replicate runs, the rest as literal runs, with now
// and then a header 128 between them.
Bytes packbits_encode(const Bytes& data, std::mt19937& rng) {
  Bytes out;
  std::size_t i = 0;
  while (i < data.size()) {
    if (rng() % 16 == 0) out.push_back(128);
    std::size_t run = 1;
    while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
    if (run >= 2) {
      out.push_back(static_cast<std::uint8_t>(257 - run));
      out.push_back(data[i]);
      i += run;
      continue;
    }
    std::size_t lit = 1;
    while (i + lit < data.size() && lit < 128 && (i + lit + 1 >= data.size() || data[i + lit] != data[i + lit + 1])) {
      ++lit;
    }
    out.push_back(static_cast<std::uint8_t>(lit - 1));
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i),
               data.begin() + static_cast<std::ptrdiff_t>(i + lit));
    i += lit;
  }
  return out;
}

Bytes sample_data(std::mt19937& rng) {
  Bytes d(1 + rng() % 4000);
  for (std::size_t i = 0; i < d.size();) {
    const std::size_t run = std::min<std::size_t>(d.size() - i, rng() % 2 ? 1 : 1 + rng() % 300);
    std::fill(d.begin() + static_cast<std::ptrdiff_t>(i), d.begin() + static_cast<std::ptrdiff_t>(i + run),
              static_cast<std::uint8_t>(rng()));
    i += run;
  }
  return d;
}

}  // namespace

TEST(PackBits, MatchesByteAtATimeDecoder) {
  std::mt19937 rng(1977);
  StripReport report;
  auto fast = std::make_unique<PackBitsSource>(report.messages);  // one object for every
  ReferencePackBits reference(report.messages);                      // strip, as in a file
  std::map<std::string, int> endings;
  for (int i = 0; i < 2000; ++i) {
    Bytes strip;
    std::size_t total;
    if (i % 3 != 2) {
      const Bytes data = sample_data(rng);
      strip = packbits_encode(data, rng);
      const std::size_t slack = rng() % 3 ? 0 : rng() % 8;
      total = rng() % 2 ? data.size() + slack : data.size() - std::min(data.size() - 1, slack);
    } else {
      strip.resize(rng() % 400);
      for (auto& b : strip) b = static_cast<std::uint8_t>(rng());
      total = 1 + rng() % 3000;
    }
    const Strip s = place_strip(rng, strip);
    const auto rows = random_rows(rng, total);
    const Outcome want = run(report, reference, s, rows);
    const Outcome got = run(report, *fast, s, rows);
    ASSERT_EQ(got, want) << "case " << i;
    ++endings[want.fault + (want.warnings.empty() ? "" : want.warnings[0])];
  }
  // The mix must reach every ending, or the comparison proves little.
  for (const char* ending : {"", "s.tif : MPB too few codes.\n", "s.tif : MPB too many data (warning).\n",
                             "s.tif : MPB too many code (warning).\n", "s.tif : unexpected end of file.\n"}) {
    EXPECT_GE(endings[ending], 5) << ending;
  }
}

// ---------------------------------------------------------------------------
// Through the reader.

TEST(PackBits, ReaderDecodesStrips) {
  std::mt19937 rng(3);
  for (unsigned bits : {8u, 16u}) {
    for (bool big : {false, true}) {
      slicetest::SimpleImage im;
      im.width = 40;
      im.height = 9;
      im.bits = bits;
      im.big_endian = big;
      im.rows_per_strip = 4;
      for (std::uint32_t k = 0; k < im.width * im.height; ++k) {
        im.samples.push_back(static_cast<std::uint16_t>(k % 13 < 6 ? 300 : rng()) & ((1u << bits) - 1));
      }
      slicetest::TiffBuilder b(big);
      std::vector<std::uint32_t> offsets, counts;
      for (std::uint32_t y = 0; y < im.height; y += im.rows_per_strip) {
        const Bytes strip = packbits_encode(slicetest::pack_rows(im, y, std::min(im.rows_per_strip, im.height - y)), rng);
        offsets.push_back(b.blob(strip));
        counts.push_back(static_cast<std::uint32_t>(strip.size()));
      }
      b.long_entry(256, im.width).long_entry(257, im.height).short_entry(258, static_cast<std::uint16_t>(bits));
      b.short_entry(259, 32773).short_entry(262, 1);
      b.raw_entry(273, 4, 3, b.u32(b.longs_blob(offsets))).long_entry(278, im.rows_per_strip);
      b.raw_entry(279, 4, 3, b.u32(b.longs_blob(counts)));
      SCOPED_TRACE(testing::Message() << bits << " bits, big endian " << big);
      slicetest::WarningLog log;
      slice::TiffRequest req;
      req.rows = true;
      const auto image = slice::read_tiff_memory(b.build(), "s.tif", req, log.context);
      EXPECT_TRUE(std::equal(im.samples.begin(), im.samples.end(), image.samples.get()));
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

TEST(PackBits, ReaderAppliesFillOrderToHeaders) {
  // Two rows of 2 samples, one strip: stored 0x01 (header 128 reversed),
  // 0x7F (header 254 reversed: three copies), 0x10 (0x08 reversed), then
  // 0x00 (header 0) and 0xC0 (0x03 reversed). The strip warns on its extra
  // trailing 0x01, which reads as header 128.
  slicetest::TiffBuilder b;
  const std::uint32_t at = b.blob({0x01, 0x7F, 0x10, 0x00, 0xC0, 0x01});
  b.short_entry(256, 2).short_entry(257, 2).short_entry(258, 8).short_entry(259, 32773).short_entry(262, 1);
  b.short_entry(266, 2).long_entry(273, at).long_entry(279, 6);
  slicetest::WarningLog log;
  slice::TiffRequest req;
  req.rows = true;
  const auto image = slice::read_tiff_memory(b.build(), "s.tif", req, log.context);
  EXPECT_EQ(std::vector<std::uint16_t>(image.samples.get(), image.samples.get() + 4),
            (std::vector<std::uint16_t>{8, 8, 8, 3}));
  EXPECT_EQ(log.lines, std::vector<std::string>{"s.tif : MPB too many code (warning).\n"});
}
