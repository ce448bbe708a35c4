// Driving a strip decoder over a hand-made or random strip, as the reader
// would: begin_strip, one read per row, end_strip. Shared by the decoder
// tests, which compare the library's span decoders with byte-at-a-time
// oracles that pull one raw byte from the input whenever they need it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "slicelib/io/byte_input.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/base/read_context.hpp"
#include "tiff/strip_decoders.hpp"

namespace slicetest::strips {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  // The rows as left behind (0xEE where nothing was written); after a fault
  // an oracle that counts its deliveries cuts them to what it delivered.
  Bytes bytes;
  std::string fault;
  std::vector<std::string> warnings;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "fault '" << o.fault << "' warnings {";
  for (const auto& w : o.warnings) os << "'" << w << "' ";
  os << "} " << o.bytes.size() << " bytes:";
  for (std::size_t i = 0; i < o.bytes.size() && i < 64; ++i) os << ' ' << int(o.bytes[i]);
  return os;
}

struct Strip {
  Bytes file;
  std::uint32_t offset = 0;
  std::uint32_t count = 0;
  const std::uint8_t* fill = slice::detail::kFillIdentity;
  bool from_file = false;  // read through a file's 64 KiB blocks, not memory
};

inline Strip strip_of(const Bytes& data) { return {data, 0, static_cast<std::uint32_t>(data.size())}; }

inline std::unique_ptr<slice::ByteInput> open_input(const Strip& strip) {
  if (!strip.from_file) return std::make_unique<slice::ByteInput>(strip.file);
  std::FILE* f = std::tmpfile();
  if (f == nullptr || std::fwrite(strip.file.data(), 1, strip.file.size(), f) != strip.file.size()) {
    throw std::runtime_error("tmpfile");
  }
  std::rewind(f);
  return std::make_unique<slice::ByteInput>(f);
}

// A library decoder as the reader drives it: the strip's raw bytes loaded
// once, the rows asked for span by span, and its stops turned into messages
// by the library's one rule.
template <class Decoder>
class SpanSource {
 public:
  // args: what the decoder is made with.
  template <class... Args>
  explicit SpanSource(const slice::FileMessages& messages, Args... args) : messages_(&messages), decoder_(args...) {}
  void begin_strip(slice::ByteInput& in, const std::uint8_t* fill, std::uint32_t offset, std::uint32_t count) {
    decoding_.reset();
    raw_ = slice::detail::load_strip(in, offset, count, UINT64_MAX, fill, buffer_);
    decoding_.emplace(decoder_, raw_);
  }
  void read(std::uint8_t* dst, std::size_t n) {
    if (!decoding_->read(dst, n)) messages_->fail(decoding_->fault());
  }
  void end_strip() {
    const slice::detail::StripOutcome outcome = decoding_->finish();
    if (outcome.warning) messages_->warn(*outcome.warning);
    if (outcome.fault) messages_->fail(*outcome.fault);
  }

 private:
  const slice::FileMessages* messages_;
  Decoder decoder_;
  std::vector<std::uint8_t> buffer_;
  slice::detail::RawStrip raw_;
  std::optional<slice::detail::StripDecoding<Decoder>> decoding_;
};

// What the sources of a test report through: messages name the file
// "s.tif", warnings are collected for the run under way.
struct StripReport {
  StripReport() {
    context.warnings = [this](slice::WarningKind, std::string_view line) { warnings.emplace_back(line); };
  }
  StripReport(const StripReport&) = delete;
  StripReport& operator=(const StripReport&) = delete;
  slice::ReadContext context;
  slice::FileMessages messages{"s.tif", context};
  std::vector<std::string> warnings;
};

// `source` must report through `report.messages`.
template <class Source>
Outcome run(StripReport& report, Source& source, const Strip& strip, const std::vector<std::size_t>& rows) {
  report.warnings.clear();
  Outcome out;
  const auto in = open_input(strip);
  std::size_t total = 0;
  for (std::size_t r : rows) total += r;
  out.bytes.assign(total, 0xEE);
  try {
    source.begin_strip(*in, strip.fill, strip.offset, strip.count);
    std::size_t pos = 0;
    for (std::size_t r : rows) {
      source.read(out.bytes.data() + pos, r);
      pos += r;
    }
    source.end_strip();
  } catch (const slice::Fault& f) {
    out.fault = f.text();
    if constexpr (requires { source.delivered(); }) out.bytes.resize(source.delivered());
  }
  out.warnings = report.warnings;
  return out;
}

inline Outcome expect(Bytes bytes, std::string fault = "", std::string warning = "") {
  Outcome o{std::move(bytes), fault.empty() ? "" : "s.tif : " + fault + "\n", {}};
  if (!warning.empty()) o.warnings.push_back("s.tif : " + warning + " (warning).\n");
  return o;
}

// Row lengths adding up to total: equal rows as the reader asks, or ragged.
inline std::vector<std::size_t> random_rows(std::mt19937& rng, std::size_t total) {
  std::vector<std::size_t> rows;
  if (total == 0) total = 1;
  if (rng() % 2) {
    const std::size_t row = 1 + rng() % std::min<std::size_t>(total, 700);
    for (std::size_t done = 0; done < total; done += row) rows.push_back(row);
    return rows;
  }
  for (std::size_t done = 0; done < total;) {
    const std::size_t row = std::min<std::size_t>(total - done, 1 + rng() % 300);
    rows.push_back(row);
    done += row;
  }
  return rows;
}

// Places the strip in a file among other bytes, sometimes with a count that
// differs from its length or a file that ends early, in either fill order,
// now and then across the boundary of two blocks of a file. after_byte makes
// the bytes that may follow the strip.
template <class AfterByte>
Strip place(std::mt19937& rng, Bytes data, AfterByte after_byte) {
  Strip s;
  if (rng() % 4 == 0) {
    s.fill = slice::detail::kFillReversed;
    for (auto& b : data) b = slice::detail::kFillReversed[b];
  }
  s.from_file = rng() % 8 == 0;
  const std::size_t before = s.from_file ? slice::ByteInput::kBlockBytes - rng() % 300 : rng() % 4;
  for (std::size_t i = 0; i < before; ++i) s.file.push_back(static_cast<std::uint8_t>(rng()));
  s.file.insert(s.file.end(), data.begin(), data.end());
  const std::size_t after = rng() % 3;
  for (std::size_t i = 0; i < after; ++i) s.file.push_back(after_byte(rng));
  s.offset = static_cast<std::uint32_t>(before);
  std::int64_t count = static_cast<std::int64_t>(data.size());
  switch (rng() % 6) {
    case 0: count -= rng() % 4; break;
    case 1: count += rng() % 4; break;
    case 2: s.file.resize(before + data.size() - std::min<std::size_t>(data.size(), rng() % 3)); break;
    default: break;
  }
  s.count = static_cast<std::uint32_t>(std::max<std::int64_t>(count, 0));
  return s;
}

}  // namespace slicetest::strips
