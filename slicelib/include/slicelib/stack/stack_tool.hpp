// What the three stack tools share around the library: reading one slice
// padded to the stack extents, numbered output names, the command history log
// and the lenient reading of numeric arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "slicelib/io/history_log.hpp"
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

// Output names dir/<i zero-filled>.tif; the digit count is that of the
// largest index (at least 1). The directory is used character for character.
class NumberedNames {
 public:
  NumberedNames(std::string_view dir, std::int64_t largest_index);
  std::string name(std::int64_t index) const;
  int digits() const { return digits_; }

 private:
  std::string dir_;
  int digits_;
};
NumberedNames numbered_slice_format(std::string_view dir, std::int64_t largest_index);

// Numeric arguments: leading white space and a sign accepted, reading stops at
// the first character that cannot continue the number, no number reads as 0.
std::int64_t parse_lenient_int(std::string_view text);  // saturates at the int32 range
// Decimal only (digits, fraction, exponent): "0x10" reads as 0, "inf" and
// "nan" as 0; a number beyond the double range reads as an infinity.
double parse_lenient_double(std::string_view text);

}  // namespace slice
