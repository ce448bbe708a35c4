// TIFF slice writer: uncompressed little-endian, one IFD, one sample per
// pixel. Layout: 8-byte header, the description when it does not fit its
// entry, image data in strips of at most 8192 bytes (one row per strip when a
// row is longer), the strip tables when there is more than one strip, and the
// IFD last. Signed and float slices carry their SampleFormat; unsigned ones
// leave it out (its default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "slicelib/base/sample_format.hpp"

namespace slice {

// Rows of samples: row y starts at data + y * stride samples, 16-bit cells
// for integers (signed ones as two's complement, written at the slice's
// depth by their low bits) or floats (written at 32 bits).
struct SampleRows {
  const void* data;
  std::size_t stride;
  SampleFormat format = SampleFormat::Unsigned;
  const std::uint16_t* row(std::int32_t y) const {
    return static_cast<const std::uint16_t*>(data) + static_cast<std::size_t>(y) * stride;
  }
  const float* float_row(std::int32_t y) const {
    return static_cast<const float*>(data) + static_cast<std::size_t>(y) * stride;
  }
};

// Writes the slice, or ends the run with "<path> : file not stored." (any
// failed create, write, flush, close or rename), "<path> : slice too large
// for a TIFF file (over 4 GiB)." (more than 32-bit offsets can describe) or
// "<path> : no allocatable memory.". The slice replaces
// whatever `path` held only once it is complete (output_file.hpp); after a
// failure the name keeps its old file. The description is taken up to its
// first NUL.
void write_tiff(const std::string& path, std::int32_t width, std::int32_t height, std::int32_t bits,
                SampleRows rows, std::optional<std::string_view> description);

// Ends the run with the message write_tiff would give for `path` when the
// slice could evidently not be stored there (a missing or unwritable
// directory, a file that may not be replaced), so that a tool can refuse
// before its heavy work rather than at the first write.
void check_tiff_storable(const std::string& path);

// The file's bytes in memory, same layout (tests, and the oracle of the writer).
std::vector<std::uint8_t> encode_tiff(std::int32_t width, std::int32_t height, std::int32_t bits, SampleRows rows,
                                      std::optional<std::string_view> description);

}  // namespace slice
