// Slices read into the buffers of a run, padded to the stack extents, and
// those buffers allocated.
#include "slicelib/stack/slice_loader.hpp"

#include <cstring>
#include <new>
#include <string>

#include "slicelib/base/checked_size.hpp"
#include "slicelib/base/diagnostics.hpp"
#include "slicelib/io/output_file.hpp"
#include "slicelib/tiff/tiff_reader.hpp"

namespace slice {

namespace {

// The stride counts samples, not bytes, and may exceed the width. Width and height are the room
// offered to the decoder, which a smaller slice need not fill.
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
  // The format is tested first, so a slice wrong in both format and size is reported for its
  // format.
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
    // Clears the right margin of the rows the slice covers. With 2-byte cells, stride 8, a slice 4
    // wide and a width of 6, row 1 is cleared from byte (8 + 4) * 2 = 24 for 4 bytes. Samples
    // between the width and the stride are left untouched.
    for (std::size_t y = 0; y < h; ++y) std::memset(bytes + (y * stride + w) * cell, 0, (W - w) * cell);
  }
  // Rows below the slice are cleared over the full width; a slice as tall as the buffer skips this
  // loop.
  for (std::size_t y = h; y < H; ++y) std::memset(bytes + y * stride * cell, 0, W * cell);
}

}  // namespace

TiffImage read_slice_into(const std::string& path, std::int32_t width, std::int32_t height, void* dest,
                          std::size_t stride, SampleFormat format, bool description, const ReadContext& context) {
  TiffImage image = read_tiff(path, into_request(width, height, dest, stride, format, description), context);
  check_read(image, format, path);
  return image;
}

// The read must come first: pad needs the width and height found in the file, and runs only on a
// slice that passed check_read.
void load_slice_padded(const std::string& path, std::int32_t width, std::int32_t height, void* dest,
                       std::size_t stride, SampleFormat format, const ReadContext& context) {
  pad(read_slice_into(path, width, height, dest, stride, format, false, context), width, height, dest, stride,
      format);
}

void load_slice_padded(const std::string& path, std::int32_t width, std::int32_t height, std::uint16_t* dest,
                       std::size_t stride, const ReadContext& context) {
  // The extra format argument selects the untyped overload, so this does not call itself. Samples
  // of any format but Unsigned are refused by check_read.
  load_slice_padded(path, width, height, dest, stride, SampleFormat::Unsigned, context);
}

TiffImage read_slice_into(const ImageList& list, std::size_t z, void* dest, std::size_t stride, bool description,
                          const ReadContext& context) {
  // Extents and format come from the list, so dest must hold list.height rows at the given stride,
  // in cells of the list's format.
  TiffImage image = read_listed_slice(
      list, z, into_request(list.width, list.height, dest, stride, list.format, description), context);
  check_read(image, list.format, list.slice_name(z));
  return image;
}

void load_slice_padded(const ImageList& list, std::size_t z, void* dest, std::size_t stride,
                       const ReadContext& context) {
  pad(read_slice_into(list, z, dest, stride, false, context), list.width, list.height, dest, stride, list.format);
}

// Compares file identities instead of path text, so another spelling of the stack file's path is
// caught too. A list without a stack file has nothing to protect here.
void refuse_replacing_stack_file(const ImageList& list, const std::string& path) {
  if (!list.stack_file) return;
  const std::optional<FileId> stack = list.stack_file->file_id();
  // The stack's id is tested for presence first, because two empty optionals would compare equal.
  if (stack && file_id(path) == stack) fail(Message::OutputReplacesStackFile, {path});
}

void fail_no_memory_for_cell() { fail(Message::NoMemoryForCell); }

std::unique_ptr<std::uint16_t[]> allocate_cell(std::uint64_t count) {
  // The byte size is checked before count is narrowed to size_t below, where a large count could
  // wrap to a small allocation.
  if (!allocation_bytes(count, sizeof(std::uint16_t))) fail_no_memory_for_cell();
  // The nothrow form returns null on failure, so running out of memory gives the same message as
  // an impossible size. The samples are left uninitialised; callers must fill them before reading.
  std::unique_ptr<std::uint16_t[]> cell(new (std::nothrow) std::uint16_t[static_cast<std::size_t>(count)]);
  if (!cell) fail_no_memory_for_cell();
  return cell;
}

// As allocate_cell, but sized by the sample format: count is in samples, and the array returned is
// in bytes, also uninitialised.
std::unique_ptr<unsigned char[]> allocate_slice_cells(std::uint64_t count, SampleFormat format) {
  const std::optional<std::size_t> bytes = allocation_bytes(count, cell_bytes(format));
  if (!bytes) fail_no_memory_for_cell();
  std::unique_ptr<unsigned char[]> cell(new (std::nothrow) unsigned char[*bytes]);
  if (!cell) fail_no_memory_for_cell();
  return cell;
}

}  // namespace slice
