// Slices read into the buffers of a run: one slice, from its file or from
// its place in an image list, straight into a buffer at the stack's
// extents and padded with zeros; the check that an output is not the stack
// file being read; the buffers themselves, whose failed allocation is the
// tools' "no allocatable memory for cell.".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "slicelib/base/read_context.hpp"
#include "slicelib/stack/image_list.hpp"
#include "slicelib/tiff/tiff_reader.hpp"

namespace slice {

// Reads the slice at path straight into a buffer of height rows of width
// samples of the stack's kind `format` (16-bit cells for integers, floats;
// row y at dest + y * stride samples), at row 0 column 0, with its
// description when `description` is set; the rest of the buffer is left as
// it is. Tested after the whole read, so that a damaged file reports its own
// fault: "<path> : sample format differs from the first slice." when the
// slice is not of that kind, "<path> : bad image size." when it is larger
// than the buffer (only a file changed since the image list probed it).
TiffImage read_slice_into(const std::string& path, std::int32_t width, std::int32_t height, void* dest,
                          std::size_t stride, SampleFormat format, bool description, const ReadContext& context);

// read_slice_into, then zeros everywhere else in the buffer.
void load_slice_padded(const std::string& path, std::int32_t width, std::int32_t height, void* dest,
                       std::size_t stride, SampleFormat format, const ReadContext& context);
// The same for a stack of unsigned samples.
void load_slice_padded(const std::string& path, std::int32_t width, std::int32_t height, std::uint16_t* dest,
                       std::size_t stride, const ReadContext& context = {});

// The same for slice z of a list (a slice file or a stack file's page), at
// the list's extents and of its kind; the messages name the slice.
TiffImage read_slice_into(const ImageList& list, std::size_t z, void* dest, std::size_t stride, bool description,
                          const ReadContext& context);
void load_slice_padded(const ImageList& list, std::size_t z, void* dest, std::size_t stride,
                       const ReadContext& context = {});

// Ends the run with "<path> : output would replace the stack file." when the
// slices are the pages of a stack file and `path` names that file (links
// followed): outputs never take the place of the stack they are made from.
void refuse_replacing_stack_file(const ImageList& list, const std::string& path);

// The tools' own "no allocatable memory for cell." (plain form, status 1).
[[noreturn]] void fail_no_memory_for_cell();
// count samples, not initialised, or fail_no_memory_for_cell.
std::unique_ptr<std::uint16_t[]> allocate_cell(std::uint64_t count);
// count samples of a kind (cell_bytes each), the same way.
std::unique_ptr<unsigned char[]> allocate_slice_cells(std::uint64_t count, SampleFormat format);

}  // namespace slice
