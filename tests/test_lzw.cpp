// The LZW strip decoder. Hand-made code streams pin the format's switches
// (clear, end, the code being defined, the width growing one code early, the
// full table, the end check); a plain byte-at-a-time decoder kept here as the
// oracle is then compared with the span decoder on many random and damaged
// strips: same bytes, same fault, same warning; both with long strings copied
// from the decoder's earlier output and with every chain walked.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <random>
#include <string>
#include <vector>

#include "slicelib/io/byte_input.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "tiff/strip_bounds.hpp"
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
using LzwSource = slicetest::strips::SpanSource<slice::detail::LzwDecoder>;
using slicetest::strips::Strip;
using slicetest::strips::StripReport;
using slicetest::strips::strip_of;

// Bytes after a strip: mostly zeros, now and then anything.
Strip place_strip(std::mt19937& rng, Bytes data) {
  return place(rng, std::move(data), [](std::mt19937& r) { return static_cast<std::uint8_t>(r() % 3 ? 0 : r()); });
}

// ---------------------------------------------------------------------------
// Oracle: the decoder one byte per call, one raw byte when a code lacks bits,
// a 32-bit bit buffer, and the string of the last code in a ring of 3839
// bytes, stored back to front.
class ReferenceLzw {
 public:
  explicit ReferenceLzw(const slice::FileMessages& messages) : messages_(&messages) {}

  void begin_strip(ByteInput& in, const std::uint8_t* fill, std::uint32_t offset, std::uint32_t count) {
    in_ = &in;
    fill_ = fill;
    in.seek(offset);
    left_ = count;
    delivered_ = 0;
    bit_count_ = 0;
    pending_ = 0;
    prev_ = 256;
    next_ = 258;
    width_ = 9;
    mask_ = 511;
  }

  void read(std::uint8_t* dst, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      dst[i] = next_byte();
      ++delivered_;
    }
  }
  std::size_t delivered() const { return delivered_; }

  void end_strip() {
    if (pending_ > 0) return messages_->warn(slice::WarningKind::LzwTooManyData);
    bit_count_ -= width_;
    while (bit_count_ < 0 && left_ > 0) {
      --left_;
      buffer_ = (buffer_ << 8) | file_byte();
      bit_count_ += 8;
    }
    if (bit_count_ >= 0 && left_ > 0) return messages_->warn(slice::WarningKind::LzwTooManyCode);
    const bool at_width = bit_count_ >= 0 && ((buffer_ >> bit_count_) & mask_) == 257;
    const bool narrower = bit_count_ >= -1 && ((buffer_ >> (bit_count_ + 1)) & (mask_ >> 1)) == 257;
    if (!at_width && !narrower) messages_->warn(slice::WarningKind::LzwMissingEndOfCode);
  }

 private:
  static constexpr unsigned kRing = 3839;

  std::uint8_t file_byte() {
    const int b = in_->get();
    if (b < 0) messages_->fail(slice::FaultKind::UnexpectedEndOfFile);
    return fill_[b];
  }

  std::uint8_t raw() {
    if (left_ == 0) messages_->fail(slice::FaultKind::LzwTooFewCodes);
    --left_;
    return file_byte();
  }

  std::uint8_t next_byte() {
    while (pending_ == 0) {
      bit_count_ -= width_;
      while (bit_count_ < 0) {
        buffer_ = (buffer_ << 8) | raw();
        bit_count_ += 8;
      }
      const unsigned code = (buffer_ >> bit_count_) & mask_;
      if (code == 257) messages_->fail(slice::FaultKind::LzwUnexpectedEndOfCode);
      if (code == 256) {
        width_ = 9;
        mask_ = 511;
        prev_ = 256;
        continue;
      }
      if (prev_ == 256) {
        if (code > 255) messages_->fail(slice::FaultKind::LzwBadCodeAfterClear);
        ring_[0] = static_cast<std::uint8_t>(code);
        start_ = 0;
        length_ = 1;
        first_ = static_cast<std::uint8_t>(code);
        next_ = 258;
        prev_ = code;
        pending_ = 1;
        break;
      }
      if (next_ == 4096) messages_->fail(slice::FaultKind::LzwMissingClearCode);
      if (code > next_) messages_->fail(slice::FaultKind::LzwBadCode);
      if (code < next_) {
        start_ = 0;
        unsigned i = 0, link = code;
        while (link >= 258) {
          ring_[i++] = suffix_[link];
          link = prefix_[link];
        }
        ring_[i] = static_cast<std::uint8_t>(link);
        length_ = i + 1;
        first_ = ring_[i];
      } else {
        start_ = (start_ + kRing - 1) % kRing;
        ring_[start_] = first_;
        ++length_;
      }
      prefix_[next_] = static_cast<std::uint16_t>(prev_);
      suffix_[next_] = first_;
      ++next_;
      if (next_ == mask_ && width_ < 12) {
        ++width_;
        mask_ = 2 * mask_ + 1;
      }
      pending_ = length_;
      prev_ = code;
    }
    --pending_;
    return ring_[(start_ + pending_) % kRing];
  }

  const slice::FileMessages* messages_;
  ByteInput* in_ = nullptr;
  const std::uint8_t* fill_ = kFillIdentity;
  std::uint32_t left_ = 0;
  std::uint32_t buffer_ = 0;
  int bit_count_ = 0;
  unsigned width_ = 9, mask_ = 511, prev_ = 256, next_ = 258;
  std::uint8_t first_ = 0;
  std::uint16_t prefix_[4096] = {};
  std::uint8_t suffix_[4096] = {};
  std::uint8_t ring_[kRing] = {};
  unsigned start_ = 0, length_ = 0, pending_ = 0;
  std::size_t delivered_ = 0;
};

// ---------------------------------------------------------------------------
// Writing code streams.

// Codes most significant bit first at explicit widths; zero bits pad the end.
class BitWriter {
 public:
  void put(unsigned code, unsigned width) {
    for (unsigned i = width; i-- > 0;) {
      acc_ = (acc_ << 1) | ((code >> i) & 1u);
      if (++have_ == 8) {
        out_.push_back(static_cast<std::uint8_t>(acc_));
        acc_ = have_ = 0;
      }
    }
  }
  Bytes finish() {
    Bytes out = out_;
    if (have_ != 0) out.push_back(static_cast<std::uint8_t>(acc_ << (8 - have_)));
    return out;
  }

 private:
  Bytes out_;
  unsigned acc_ = 0, have_ = 0;
};

// Codes at the width a decoder expects for them: the model of the width is
// the encoder's side of the format.
class CodeWriter {
 public:
  unsigned width() const { return width_; }
  void put(unsigned code) {
    bits_.put(code, width_);
    if (code == 256) {
      width_ = 9;
      after_clear_ = true;
    } else if (after_clear_) {
      after_clear_ = false;
      next_ = 258;
    } else if (next_ < 4096 && code != 257) {
      ++next_;
      if (next_ == (1u << width_) - 1 && width_ < 12) ++width_;
    }
  }
  void put(std::initializer_list<unsigned> codes) {
    for (unsigned c : codes) put(c);
  }
  Bytes finish() { return bits_.finish(); }

 private:
  BitWriter bits_;
  unsigned width_ = 9, next_ = 258;
  bool after_clear_ = true;
};

Bytes codes(std::initializer_list<unsigned> list) {
  CodeWriter w;
  w.put(list);
  return w.finish();
}

// A plain LZW encoder: clear first, a clear whenever the next free code would
// pass `limit`, the end code last.
Bytes lzw_encode(const Bytes& data, unsigned limit = 4094) {
  CodeWriter w;
  w.put(256);
  std::map<std::pair<unsigned, unsigned>, unsigned> table;
  unsigned next = 258;
  bool have = false;
  unsigned cur = 0;
  for (std::uint8_t k : data) {
    if (!have) {
      cur = k;
      have = true;
      continue;
    }
    const auto it = table.find({cur, k});
    if (it != table.end()) {
      cur = it->second;
      continue;
    }
    w.put(cur);
    table[{cur, k}] = next++;
    if (next >= limit) {
      w.put(256);
      table.clear();
      next = 258;
    }
    cur = k;
  }
  if (have) w.put(cur);
  w.put(257);
  return w.finish();
}

// ---------------------------------------------------------------------------
// Running a strip through a source.

// Same fault and warnings, and the same bytes: all of them, or after a
// fault the ones delivered before it.
testing::AssertionResult same(const Outcome& got, const Outcome& want) {
  const bool bytes_ok = want.fault.empty()
                            ? got.bytes == want.bytes
                            : got.bytes.size() >= want.bytes.size() &&
                                  std::equal(want.bytes.begin(), want.bytes.end(), got.bytes.begin());
  if (bytes_ok && got.fault == want.fault && got.warnings == want.warnings) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\n got:  " << got << "\n want: " << want;
}

Outcome run_lzw(const Strip& strip, std::size_t total) {
  StripReport report;
  auto source = std::make_unique<LzwSource>(report.messages);
  return run(report, *source, strip, {total});
}

}  // namespace

// ---------------------------------------------------------------------------

// The image list refuses a slice whose strips could not decode to its
// claimed size; its bound for LZW must hold for the densest strip there is:
// a run of one byte, where after each clear code j stands for j bytes. Two
// table cycles of it (3838 codes each: this encoder clears one code early)
// decode in full within the bound, and come within a thousandth of it, so
// the bound refuses no good file and little more than it must.
TEST(Lzw, TheDensestStripMeetsTheImageListsBound) {
  const std::size_t count = 3838u * 3839u / 2u * 2u;
  const Bytes run(count, 42);
  const Bytes encoded = lzw_encode(run, 4096);
  Strip strip;
  strip.file = encoded;
  strip.count = static_cast<std::uint32_t>(encoded.size());
  const Outcome out = run_lzw(strip, count);
  EXPECT_EQ(out.fault, "");
  EXPECT_EQ(out.bytes, run);
  const std::uint64_t bound = *slice::detail::most_decoded_bytes(5, encoded.size());
  EXPECT_LE(count, bound);
  EXPECT_GT(static_cast<double>(count), 0.999 * static_cast<double>(bound));
  // PackBits: 2 bytes give 128, and no more.
  EXPECT_EQ(*slice::detail::most_decoded_bytes(32773, 2), 128u);
  EXPECT_EQ(*slice::detail::most_decoded_bytes(32773, 3), 128u);
  EXPECT_EQ(*slice::detail::most_decoded_bytes(1, 7), 7u);
  EXPECT_FALSE(slice::detail::most_decoded_bytes(7, 7).has_value());
}

TEST(Lzw, FiveByteStripOfTheCodeBeingDefined) {
  // 256, 97, 258, 257 at 9 bits and four zero bits.
  const Bytes strip = {0x80, 0x18, 0x60, 0x50, 0x10};
  EXPECT_EQ(codes({256, 97, 258, 257}), strip);
  EXPECT_TRUE(same(run_lzw(strip_of(strip), 3), expect({97, 97, 97})));
}

TEST(Lzw, HandMadeStrips) {
  struct Case {
    const char* name;
    Bytes strip;
    std::size_t rows;
    Outcome expected;
  };
  const Case cases[] = {
      {"no leading clear code", codes({97, 98, 258, 257}), 4, expect({97, 98, 97, 98})},
      {"code 300 first", codes({300, 257}), 1, expect({}, "LZW bad code after clear code.")},
      {"code 300 after clear", codes({256, 65, 256, 300}), 2, expect({65}, "LZW bad code after clear code.")},
      {"end code first", codes({256, 257}), 1, expect({}, "LZW unexpected end of code.")},
      {"end code while rows need bytes", codes({256, 1, 2, 257}), 3, expect({1, 2}, "LZW unexpected end of code.")},
      {"code beyond the next free one", codes({256, 1, 2, 260}), 4, expect({1, 2}, "LZW bad code.")},
      {"code equal to the next free one", codes({256, 1, 2, 259, 257}), 4, expect({1, 2, 2, 2})},
      {"clear keeps the bytes before it", codes({256, 1, 2, 256, 258, 257}), 3,
       expect({1, 2}, "LZW bad code after clear code.")},
      {"strip used up", codes({256, 1, 2}), 3, expect({1, 2}, "LZW too few codes.")},
      {"last string longer than the rows", codes({256, 5, 258, 257}), 2, expect({5, 5}, "", "LZW too many data")},
      {"string split by the rows is no excess", codes({256, 5, 258, 257}), 3, expect({5, 5, 5})},
      {"zero byte after the end code", [] {
         Bytes s = codes({256, 7, 257});
         s.push_back(0);
         return s;
       }(),
       1, expect({7}, "", "LZW too many code")},
      {"no end code", codes({256, 7, 8}), 2, expect({7, 8}, "", "LZW missing end of code")},
      {"end code cut short", [] {
         Bytes s = codes({256, 7, 257});  // 27 bits in 4 bytes
         s.pop_back();
         return s;
       }(),
       1, expect({7}, "", "LZW missing end of code")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(run_lzw(strip_of(c.strip), c.rows), c.expected));
  }
}

TEST(Lzw, StripCountBeforeEndOfFile) {
  // Each raw byte is counted against the strip before it is read from the
  // file: a strip that claims more bytes than the file has ends with the
  // file, one that claims fewer with its count.
  const Bytes open = codes({256, 1, 2, 3, 4});  // 45 bits: 6 bytes
  EXPECT_TRUE(same(run_lzw({open, 0, 100}, 5), expect({1, 2, 3, 4}, "unexpected end of file.")));
  EXPECT_TRUE(same(run_lzw({open, 0, 4}, 4), expect({1, 2}, "LZW too few codes.")));
  // The end check reads what the strip still holds and meets the file's end.
  const Bytes ended = codes({256, 1, 2, 3, 4, 257});  // 54 bits: 7 bytes
  const Bytes cut(ended.begin(), ended.end() - 1);
  EXPECT_TRUE(same(run_lzw({cut, 0, 7}, 4), expect({1, 2, 3, 4}, "unexpected end of file.")));
  // Bytes beyond the strip's count are never used.
  EXPECT_TRUE(same(run_lzw({ended, 0, 6}, 4), expect({1, 2, 3, 4}, "", "LZW missing end of code")));
}

TEST(Lzw, WidthGrowsOneCodeEarly) {
  // After the first literal each code adds an entry: 252 more make the next
  // free code 510 and the code after is still 9 bits; the 253rd makes it 511
  // and the code after that is 10 bits.
  BitWriter w;
  Bytes expected;
  w.put(256, 9);
  for (unsigned i = 0; i < 254; ++i) {
    w.put(i, 9);
    expected.push_back(static_cast<std::uint8_t>(i));
  }
  BitWriter narrow = w;
  w.put(0xAB, 10);
  expected.push_back(0xAB);
  w.put(257, 10);
  EXPECT_TRUE(same(run_lzw(strip_of(w.finish()), expected.size()), expect(expected)));

  // An end code written at 9 bits before the width grew: it ends on a byte
  // boundary, so the 10-bit place lacks one bit. A zero byte behind it only
  // completes the place; a second one is raw data left over.
  const Bytes first254(expected.begin(), expected.begin() + 254);
  narrow.put(257, 9);
  Bytes narrow_end = narrow.finish();
  ASSERT_EQ(narrow_end.size(), 288u);
  EXPECT_TRUE(same(run_lzw(strip_of(narrow_end), 254), expect(first254)));
  narrow_end.push_back(0);
  EXPECT_TRUE(same(run_lzw(strip_of(narrow_end), 254), expect(first254)));
  narrow_end.push_back(0);
  EXPECT_TRUE(same(run_lzw(strip_of(narrow_end), 254), expect(first254, "", "LZW too many code")));
}

TEST(Lzw, FullTableNeedsClearCode) {
  // 3839 literals fill the table (next free code 4096) with every width
  // change on the way.
  CodeWriter w;
  Bytes expected;
  w.put(256);
  for (unsigned i = 0; i < 3839; ++i) {
    w.put(i % 251);
    expected.push_back(static_cast<std::uint8_t>(i % 251));
  }
  ASSERT_EQ(w.width(), 12u);
  CodeWriter then_data = w;
  w.put({256, 42, 258, 257});
  Bytes after_clear = expected;
  after_clear.insert(after_clear.end(), {42, 42, 42});
  EXPECT_TRUE(same(run_lzw(strip_of(w.finish()), after_clear.size()), expect(after_clear)));

  then_data.put({42, 257});
  EXPECT_TRUE(same(run_lzw(strip_of(then_data.finish()), expected.size() + 1),
                   expect(expected, "LZW missing clear code.")));
}

TEST(Lzw, FillOrderReversesCodeBits) {
  Bytes strip = codes({256, 97, 258, 257});
  for (auto& b : strip) b = kFillReversed[b];
  EXPECT_TRUE(same(run_lzw({strip, 0, 5, kFillReversed}, 3), expect({97, 97, 97})));
}

// ---------------------------------------------------------------------------
// The span decoder against the oracle.

namespace {

Bytes sample_data(std::mt19937& rng) {
  std::uniform_int_distribution<int> kind(0, 4);
  std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3000)(rng);
  if (kind(rng) == 0) n *= 10;  // long enough to fill the table
  Bytes d(n);
  switch (kind(rng)) {
    case 4:  // rows of a scan: zeros around noise
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t x = i % 512;
        d[i] = x > 150 && x < 360 ? static_cast<std::uint8_t>(rng()) : 0;
      }
      break;
    case 0:  // noise
      for (auto& b : d) b = static_cast<std::uint8_t>(rng());
      break;
    case 1:  // few symbols: long strings
      for (auto& b : d) b = static_cast<std::uint8_t>(rng() % 3);
      break;
    case 2:  // one byte: the code being defined, over and over
      std::fill(d.begin(), d.end(), static_cast<std::uint8_t>(rng()));
      break;
    default:  // runs
      for (std::size_t i = 0; i < n;) {
        const std::size_t run = std::min<std::size_t>(n - i, 1 + rng() % 40);
        std::fill(d.begin() + i, d.begin() + i + run, static_cast<std::uint8_t>(rng() % 5));
        i += run;
      }
  }
  return d;
}

// Codes in range for the decoder state they would meet, in some streams
// with a few clears, ends and wild codes among them.
Bytes random_codes(std::mt19937& rng, unsigned count, bool noisy) {
  CodeWriter w;
  unsigned next = 258;
  bool after_clear = rng() % 2 == 0;
  if (after_clear) w.put(256);
  for (unsigned i = 0; i < count; ++i) {
    const unsigned roll = noisy ? rng() % 1000 : 1000;
    unsigned code;
    if (roll < 3) {
      code = 256;
    } else if (roll < 5) {
      code = 257;
    } else if (roll < 7) {
      code = rng() % 4096;
    } else if (after_clear) {
      code = rng() % 256;
    } else {
      code = rng() % 2 ? rng() % 256 : 258 + rng() % (next - 257);
    }
    w.put(code);
    if (code == 256) {
      after_clear = true;
    } else if (after_clear) {
      after_clear = false;
      next = 258;
    } else if (next < 4096) {
      ++next;
    }
  }
  if (rng() % 2) w.put(257);
  return w.finish();
}

}  // namespace

TEST(Lzw, MatchesByteAtATimeDecoder) {
  std::mt19937 rng(20240517);
  StripReport report;
  auto fast = std::make_unique<LzwSource>(report.messages);  // one object for every strip,
  auto walked = std::make_unique<LzwSource>(report.messages, false);  // as within one file
  ReferenceLzw reference(report.messages);
  std::map<std::string, int> endings;
  for (int i = 0; i < 1500; ++i) {
    Bytes data, strip;
    std::size_t total;
    switch (i % 3) {
      case 0: {  // a real encoding, its length asked for, give or take
        data = sample_data(rng);
        strip = lzw_encode(data, rng() % 3 ? 4094 : 4096);
        const std::size_t slack = rng() % 3 ? 0 : rng() % 8;
        total = rng() % 2 ? data.size() + slack : data.size() - std::min(data.size() - 1, slack);
        if (rng() % 5 == 0) strip[rng() % strip.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      }
      case 1: {
        const bool noisy = rng() % 2;
        strip = random_codes(rng, 1 + rng() % 6000, noisy);
        total = 1 + rng() % (noisy ? 8000 : 40000);
        break;
      }
      default:
        strip.resize(rng() % 600);
        for (auto& b : strip) b = static_cast<std::uint8_t>(rng());
        total = 1 + rng() % 2000;
    }
    const Strip s = place_strip(rng, strip);
    const auto rows = random_rows(rng, total);
    const Outcome want = run(report, reference, s, rows);
    const Outcome got = run(report, *fast, s, rows);
    ASSERT_TRUE(same(got, want)) << "case " << i;
    ASSERT_TRUE(same(run(report, *walked, s, rows), want)) << "case " << i << ", chains walked";
    ++endings[want.fault + (want.warnings.empty() ? "" : want.warnings[0])];
  }
  // The mix must reach every ending, or the comparison proves little.
  for (const char* ending :
       {"", "s.tif : LZW too few codes.\n", "s.tif : LZW unexpected end of code.\n",
        "s.tif : LZW bad code after clear code.\n", "s.tif : LZW missing clear code.\n", "s.tif : LZW bad code.\n",
        "s.tif : LZW too many data (warning).\n", "s.tif : LZW too many code (warning).\n",
        "s.tif : LZW missing end of code (warning).\n", "s.tif : unexpected end of file.\n"}) {
    EXPECT_GE(endings[ending], 5) << ending;
  }
}

// ---------------------------------------------------------------------------
// Through the reader.

namespace {

// One LZW strip per `rows_per_strip` rows of the packed image.
Bytes lzw_tiff(const slicetest::SimpleImage& im, bool reversed, bool extra_byte = false) {
  slicetest::TiffBuilder b(im.big_endian);
  const std::uint32_t rps = im.rows_per_strip == 0 ? im.height : im.rows_per_strip;
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t y = 0; y < im.height; y += rps) {
    Bytes strip = lzw_encode(slicetest::pack_rows(im, y, std::min(rps, im.height - y)));
    if (extra_byte) strip.push_back(0);
    if (reversed) {
      for (auto& v : strip) v = kFillReversed[v];
    }
    offsets.push_back(b.blob(strip));
    counts.push_back(static_cast<std::uint32_t>(strip.size()));
  }
  b.long_entry(256, im.width).long_entry(257, im.height).short_entry(258, static_cast<std::uint16_t>(im.bits));
  b.short_entry(259, 5).short_entry(262, 1);
  if (reversed) b.short_entry(266, 2);
  b.raw_entry(273, 4, static_cast<std::uint32_t>(offsets.size()), b.u32(b.longs_blob(offsets)));
  b.long_entry(278, rps);
  b.raw_entry(279, 4, static_cast<std::uint32_t>(counts.size()), b.u32(b.longs_blob(counts)));
  return b.build();
}

}  // namespace

TEST(Lzw, ReaderDecodesStripsInBothOrders) {
  std::mt19937 rng(7);
  for (unsigned bits : {8u, 12u, 16u}) {
    for (bool big : {false, true}) {
      for (bool reversed : {false, true}) {
        slicetest::SimpleImage im;
        im.width = 37;
        im.height = 23;
        im.bits = bits;
        im.big_endian = big;
        im.rows_per_strip = 5;
        for (std::uint32_t k = 0; k < im.width * im.height; ++k) {
          im.samples.push_back(static_cast<std::uint16_t>((k / 7 * 31 + rng() % 3) & ((1u << bits) - 1)));
        }
        SCOPED_TRACE(testing::Message() << bits << " bits, big endian " << big << ", reversed " << reversed);
        slicetest::WarningLog log;
        const auto bytes = lzw_tiff(im, reversed);
        slice::TiffRequest req;
        req.rows = true;
        const auto image = slice::read_tiff_memory(bytes, "s.tif", req, log.context);
        ASSERT_EQ(image.width, 37);
        EXPECT_TRUE(std::equal(im.samples.begin(), im.samples.end(), image.samples.get()));
        EXPECT_TRUE(log.lines.empty());
      }
    }
  }
}

TEST(Lzw, ReaderWarnsOncePerStripAndReadsOn) {
  slicetest::SimpleImage im;
  im.width = 4;
  im.height = 3;
  im.rows_per_strip = 2;
  im.samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  slicetest::WarningLog log;
  slice::TiffRequest req;
  req.rows = true;
  const auto image = slice::read_tiff_memory(lzw_tiff(im, false, true), "s.tif", req, log.context);
  EXPECT_TRUE(std::equal(im.samples.begin(), im.samples.end(), image.samples.get()));
  EXPECT_EQ(log.lines, std::vector<std::string>(2, "s.tif : LZW too many code (warning).\n"));
}
