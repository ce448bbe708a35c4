// What a sample means: the kinds of sample a stack may hold, and how each is
// kept in memory.
//
// A slice says how to read its samples with its depth (BitsPerSample) and
// its SampleFormat field: unsigned integers of 1 to 16 bits (the field
// absent or 1), signed integers of 8 or 16 bits (2), or IEEE floats of 32
// bits (3). Integers of either kind are held in 16-bit cells, signed ones
// as two's complement (an 8-bit -1 is the cell 0xFFFF, so slices of 8 and 16
// bits of one kind share a stack); floats are held as floats. Every other
// pairing is refused by the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace slice {

enum class SampleFormat : std::uint8_t { Unsigned, Signed, Float };

// The kind of sample a SampleFormat field value gives at a depth; nothing
// for a pairing the tools do not read.
constexpr std::optional<SampleFormat> sample_format_of(std::uint32_t field, std::uint32_t bits) {
  if (field == 1 && bits >= 1 && bits <= 16) return SampleFormat::Unsigned;
  if (field == 2 && (bits == 8 || bits == 16)) return SampleFormat::Signed;
  if (field == 3 && bits == 32) return SampleFormat::Float;
  return std::nullopt;
}

// The field value a writer stores for the kind (1 is the format's default,
// which the writer leaves out).
constexpr std::uint16_t sample_format_field(SampleFormat format) {
  return format == SampleFormat::Signed ? 2 : format == SampleFormat::Float ? 3 : 1;
}

// Bytes of one sample in memory.
constexpr std::size_t cell_bytes(SampleFormat format) { return format == SampleFormat::Float ? 4 : 2; }

constexpr std::string_view format_name(SampleFormat format) {
  return format == SampleFormat::Signed ? "signed" : format == SampleFormat::Float ? "float" : "unsigned";
}

}  // namespace slice
