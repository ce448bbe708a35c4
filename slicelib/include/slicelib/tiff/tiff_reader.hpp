// TIFF slice reader: single-channel TIFF or BigTIFF of unsigned integers of
// 1-16 bits, signed integers of 8 or 16 bits or floats of 32 bits a sample
// (sample_format.hpp), in strips or tiles, uncompressed, LZW, PackBits or
// deflate, either byte order, either fill order, with or without the
// horizontal differencing predictor (or, for floats, the floating-point
// one). Only the first IFD is read;
// an information-only read (the probe) of a file that links a further image
// warns that only the first one is read.
//
// Every fault ends the read with a Fault naming the file (fail_file); a strip
// whose length does not match its rows only warns (warn_file). Everything a
// read uses besides its bytes comes in with the call (ReadContext), so reads
// of different slices may run at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "slicelib/base/read_context.hpp"
#include "slicelib/base/sample_format.hpp"

namespace slice {

// What the caller wants; what is not asked for is not looked at, which
// decides which faults can happen (an information-only probe never examines
// the compression, for example).
struct TiffRequest {
  bool size = false;         // ImageWidth / ImageLength
  bool bits = false;         // BitsPerSample and SampleFormat
  bool rows = false;         // the samples (implies size and bits are validated)
  bool description = false;  // ImageDescription
  // With size and bits and without rows (the image list's probe): also
  // refuse a slice whose file cannot hold the data its header claims, with
  // the fault its full read would end with where that is certain, else
  // "missing image data.". A strip's raw bytes are its count, up to the end
  // of the file; each compression decodes at most the densest ratio it can
  // reach (strip_bounds.hpp), so a file that holds its data always passes.
  bool data_claims = false;

  // Optional destination for the samples: when set and the slice fits in
  // dest_width x dest_height, rows are decoded straight into it (row y at
  // dest + y * dest_stride samples) and nothing else is touched. The
  // destination holds 16-bit cells (integer samples of either kind), or
  // floats with dest_float. A slice that does not fit, or whose samples are
  // of the other kind of cell, is decoded into its own storage as usual.
  void* dest = nullptr;
  std::size_t dest_stride = 0;
  bool dest_float = false;
  std::int32_t dest_width = 0;
  std::int32_t dest_height = 0;
};

struct TiffImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bits = 0;
  SampleFormat format = SampleFormat::Unsigned;
  // width x height samples, row 0 first, integers in `samples` (signed ones
  // as two's complement cells) and floats in `floats`; null when rows were
  // not asked for or went to the request's destination.
  std::unique_ptr<std::uint16_t[]> samples;
  std::unique_ptr<float[]> floats;
  bool in_dest = false;
  // The field's bytes as stored (normally the text and its own NUL); absent
  // when the file has no ImageDescription of type ASCII.
  std::optional<std::string> description;

  const std::uint16_t* row(std::int32_t y) const { return samples.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width); }
  const float* float_row(std::int32_t y) const { return floats.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width); }
};

// Messages name the file by its path; the context says where warnings go
// and what a read may allocate (the default: standard error, no limit).
TiffImage read_tiff(const std::string& path, const TiffRequest& request, const ReadContext& context = {});
// The same over bytes in memory; `name` is what the messages call the file.
TiffImage read_tiff_memory(std::span<const std::uint8_t> bytes, std::string_view name, const TiffRequest& request,
                           const ReadContext& context = {});

}  // namespace slice
