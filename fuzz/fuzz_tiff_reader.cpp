// The TIFF reader on arbitrary file bytes. The last input byte picks what is
// asked for (and is not part of the file), so one corpus reaches the probe of
// the image list, blurvol's read with description, and the padded load into a
// caller's buffer. Every read must end with the image or a documented fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "reader_messages.hpp"
#include "slicelib/tiff/tiff_reader.hpp"

namespace {

constexpr const char* kName = "fuzz.tif";
// Slices beyond this many samples read as unallocatable, so the fuzzer spends
// its time in the parser instead of in page faults.
constexpr std::uint64_t kSampleLimit = 1u << 18;
// The caller's buffer of the padded load, with a stride wider than its rows.
constexpr std::int32_t kDestWidth = 48, kDestHeight = 40;
constexpr std::size_t kDestStride = 56;
constexpr std::uint16_t kUntouched = 0xFFFF;

void check_samples_in_range(const std::uint16_t* rows, std::size_t stride, const slice::TiffImage& image) {
  // A sample above the depth's mask was never written by the decode (fresh
  // memory under ASan is filled with 0xBE bytes; the caller's buffer is
  // pre-set to 0xFFFF). Signed 8-bit samples are the cells of -128..127.
  if (image.format == slice::SampleFormat::Float) return;  // every bit pattern is a float
  const unsigned mask = 0xFFFFu >> (16 - image.bits);
  const std::uint16_t offset = image.format == slice::SampleFormat::Signed ? 0x80 : 0;
  for (std::int32_t y = 0; y < image.height; ++y) {
    const std::uint16_t* row = rows + static_cast<std::size_t>(y) * stride;
    for (std::int32_t x = 0; x < image.width; ++x) {
      if (static_cast<std::uint16_t>(row[x] + offset) > mask) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const slice::ReadContext context = [] {
    slice::ReadContext c;
    c.limits.max_samples = kSampleLimit;
    c.warnings = [](slice::WarningKind kind, std::string_view line) {
      slicefuzz::check_reader_warning(kind, line, kName);
    };
    return c;
  }();
  if (size == 0) return 0;
  const unsigned mode = data[size - 1] % 6;
  const std::span<const std::uint8_t> file(data, size - 1);

  slice::TiffRequest request;
  switch (mode) {
    case 0: request.size = request.bits = request.data_claims = true; break;  // image list probe
    case 1: request.description = true; break;                    // description alone
    case 2: request.size = request.bits = request.description = true; break;
    case 3: request.size = request.rows = true; break;            // padded load, own storage
    case 4: request.size = request.rows = request.description = true; break;  // blurvol
    case 5: request.size = request.rows = true; break;            // padded load into a buffer
  }
  std::vector<std::uint16_t> dest;
  if (mode == 5) {
    dest.assign(kDestStride * kDestHeight, kUntouched);
    request.dest = dest.data();
    request.dest_stride = kDestStride;
    request.dest_width = kDestWidth;
    request.dest_height = kDestHeight;
  }

  try {
    const slice::TiffImage image = slice::read_tiff_memory(file, kName, request, context);
    if (request.size && (image.width < 1 || image.height < 1)) std::abort();
    if (request.rows) {
      if (!slice::sample_format_of(slice::sample_format_field(image.format), static_cast<std::uint32_t>(image.bits))) {
        std::abort();
      }
      if (image.in_dest) {
        check_samples_in_range(dest.data(), kDestStride, image);
        // Nothing of the buffer outside the slice may change.
        for (std::size_t y = 0; y < static_cast<std::size_t>(kDestHeight); ++y) {
          for (std::size_t x = 0; x < kDestStride; ++x) {
            const bool inside = y < static_cast<std::size_t>(image.height) && x < static_cast<std::size_t>(image.width);
            if (!inside && dest[y * kDestStride + x] != kUntouched) std::abort();
          }
        }
      } else if (image.format == slice::SampleFormat::Float) {
        if (!image.floats || image.samples) std::abort();
      } else {
        if (!image.samples) std::abort();
        check_samples_in_range(image.samples.get(), static_cast<std::size_t>(image.width), image);
      }
    }
  } catch (const slice::Fault& fault) {
    slicefuzz::check_reader_fault(fault, kName);
    if (mode == 0) {
      // What the probe refuses (its claimed size included), the full read
      // must refuse too.
      slice::TiffRequest full;
      full.size = full.bits = full.rows = true;
      try {
        static_cast<void>(slice::read_tiff_memory(file, kName, full, context));
        std::abort();  // the probe refused a slice that reads
      } catch (const slice::Fault& again) {
        // Which of two faults a damaged file shows first may differ between
        // the probe and the full read (a truncated file can fail the probe's
        // size test before the read reaches a bad tag); what must hold is
        // that nothing the probe refuses would have read.
        static_cast<void>(again);
      }
    }
  }
  return 0;
}
