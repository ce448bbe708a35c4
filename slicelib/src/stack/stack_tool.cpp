// Helpers of the stack tools' common run: the padded slice loader, numbered
// output names, the command history log and lenient numeric arguments.
#include "slicelib/base/checked_size.hpp"
#include "slicelib/stack/stack_tool.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/io/output_file.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/stack/text_scan.hpp"
#include "slicelib/tiff/tiff_reader.hpp"

namespace slice {

namespace {

TiffRequest into_request(std::int32_t width, std::int32_t height, void* dest, std::size_t stride, SampleFormat format,
                         bool description) {
  TiffRequest request;
  request.size = true;
  request.rows = true;
  request.description = description;
  request.dest = dest;
  request.dest_float = format == SampleFormat::Float;
  request.dest_stride = stride;
  request.dest_width = width;
  request.dest_height = height;
  return request;
}

// Tested after the whole read, so that a damaged file reports its own fault.
void check_read(const TiffImage& image, SampleFormat format, const std::string& name) {
  if (image.format != format) fail_file(name, FaultKind::MixedSampleFormats);
  // A slice that fits was decoded in place.
  if (!image.in_dest) fail(Message::BadImageSize, {name});
}

// Zeros around the slice in the buffer: zero bytes are the sample 0 of every
// kind (+0.0 for floats).
void pad(const TiffImage& image, std::int32_t width, std::int32_t height, void* dest, std::size_t stride,
         SampleFormat format) {
  const std::size_t cell = cell_bytes(format);
  auto* bytes = static_cast<unsigned char*>(dest);
  const auto w = static_cast<std::size_t>(image.width);
  const auto h = static_cast<std::size_t>(image.height);
  const auto W = static_cast<std::size_t>(width);
  const auto H = static_cast<std::size_t>(height);
  if (w < W) {
    for (std::size_t y = 0; y < h; ++y) std::memset(bytes + (y * stride + w) * cell, 0, (W - w) * cell);
  }
  for (std::size_t y = h; y < H; ++y) std::memset(bytes + y * stride * cell, 0, W * cell);
}

}  // namespace

TiffImage read_slice_into(const std::string& path, std::int32_t width, std::int32_t height, void* dest,
                          std::size_t stride, SampleFormat format, bool description, const ReadContext& context) {
  TiffImage image = read_tiff(path, into_request(width, height, dest, stride, format, description), context);
  check_read(image, format, path);
  return image;
}

void load_slice_padded(const std::string& path, std::int32_t width, std::int32_t height, void* dest,
                       std::size_t stride, SampleFormat format, const ReadContext& context) {
  pad(read_slice_into(path, width, height, dest, stride, format, false, context), width, height, dest, stride,
      format);
}

void load_slice_padded(const std::string& path, std::int32_t width, std::int32_t height, std::uint16_t* dest,
                       std::size_t stride, const ReadContext& context) {
  load_slice_padded(path, width, height, dest, stride, SampleFormat::Unsigned, context);
}

TiffImage read_slice_into(const ImageList& list, std::size_t z, void* dest, std::size_t stride, bool description,
                          const ReadContext& context) {
  TiffImage image = read_listed_slice(
      list, z, into_request(list.width, list.height, dest, stride, list.format, description), context);
  check_read(image, list.format, list.slice_name(z));
  return image;
}

void load_slice_padded(const ImageList& list, std::size_t z, void* dest, std::size_t stride,
                       const ReadContext& context) {
  pad(read_slice_into(list, z, dest, stride, false, context), list.width, list.height, dest, stride, list.format);
}

void refuse_replacing_stack_file(const ImageList& list, const std::string& path) {
  if (!list.stack_file) return;
  const std::optional<FileId> stack = list.stack_file->file_id();
  if (stack && file_id(path) == stack) fail(Message::OutputReplacesStackFile, {path});
}

void fail_no_memory_for_cell() { fail(Message::NoMemoryForCell); }

std::unique_ptr<std::uint16_t[]> allocate_cell(std::uint64_t count) {
  if (!allocation_bytes(count, sizeof(std::uint16_t))) fail_no_memory_for_cell();
  std::unique_ptr<std::uint16_t[]> cell(new (std::nothrow) std::uint16_t[static_cast<std::size_t>(count)]);
  if (!cell) fail_no_memory_for_cell();
  return cell;
}

std::unique_ptr<unsigned char[]> allocate_slice_cells(std::uint64_t count, SampleFormat format) {
  const std::optional<std::size_t> bytes = allocation_bytes(count, cell_bytes(format));
  if (!bytes) fail_no_memory_for_cell();
  std::unique_ptr<unsigned char[]> cell(new (std::nothrow) unsigned char[*bytes]);
  if (!cell) fail_no_memory_for_cell();
  return cell;
}

NumberedNames::NumberedNames(std::string_view dir, std::int64_t largest_index)
    : dir_(dir), digits_(decimal_digits(static_cast<std::uint64_t>(largest_index > 0 ? largest_index : 0))) {}

std::string NumberedNames::name(std::int64_t index) const {
  return dir_ + "/" + zero_filled(static_cast<std::uint64_t>(index), digits_) + ".tif";
}

NumberedNames numbered_slice_format(std::string_view dir, std::int64_t largest_index) {
  return NumberedNames(dir, largest_index);
}

std::int64_t parse_lenient_int(std::string_view text) {
  // Out-of-range text saturates one past the 32-bit range; callers test the
  // range they need. No number at all reads 0.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  std::size_t pos = 0;
  std::int64_t v = 0;
  if (!scan_signed(text, pos, kMax + 2, v)) return 0;
  return std::min(v, kMax + 1);
}

double parse_lenient_double(std::string_view text) {
  // Only the decimal form: white space, sign, digits with an optional
  // fraction, an exponent only when digits follow its "e". The conversion
  // sees just that prefix, so hexadecimal ("0x10" is 0), "inf" and "nan"
  // never reach it; a prefix beyond the double range gives an infinity.
  auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
  std::size_t i = 0;
  skip_space(text, i);
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  for (; digit(i); ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; digit(i); ++i) ++digits;
  }
  if (digits == 0) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    if (digit(e)) {
      while (digit(e)) ++e;
      i = e;
    }
  }
  const std::string number(text.substr(start, i - start));
  return std::strtod(number.c_str(), nullptr);
}

}  // namespace slice
