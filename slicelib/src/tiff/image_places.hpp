// Where the images of a TIFF file are, for the reader of a stack file: the
// header, one image read at its directory, the step along the chain of
// directories, and the two rules that decide which directories are slices
// (reduced copies are not; an ImageJ stack past 4 GB holds its further
// images back to back after the first, with no directories of their own).
#pragma once

#include <cstdint>
#include <optional>

#include "slicelib/base/read_context.hpp"
#include "slicelib/io/byte_input.hpp"
#include "slicelib/tiff/tiff_reader.hpp"

namespace slice::detail {

struct ImagePlace {
  bool big_endian = false;
  bool big_tiff = false;
  std::uint64_t ifd = 0;
  // Added to every strip offset of the directory: the image's data lie this
  // far after the data the directory describes.
  std::uint64_t data_shift = 0;
  // False for an image that shares its directory with the one before it:
  // the description belongs to that one.
  bool description = true;
};

// Reads the header: the byte order and the first directory (with the
// reader's faults for a file that is no TIFF).
ImagePlace read_header(ByteInput& in, const FileMessages& messages);

// The image at `place`, read as read_tiff reads a file's first image; an
// information-only read does not look for further images.
TiffImage read_image_at(ByteInput& in, const ImagePlace& place, const TiffRequest& request,
                        const FileMessages& messages);

// The directory that the one at place.ifd links to, when the file holds it
// with at least one entry; 0 otherwise (the end of the chain).
std::uint64_t next_directory(ByteInput& in, const ImagePlace& place);

// Whether the directory holds a reduced-resolution copy of another image
// (a thumbnail, a pyramid level) or a transparency mask rather than an
// image of its own: NewSubfileType bit 0 or 2, or SubfileType 2.
bool reduced_image(ByteInput& in, const ImagePlace& place, const FileMessages& messages);

// The images an ImageJ stack holds back to back: `images` of `image_bytes`
// each from `first_offset`. Only for a directory whose description says
// so ("ImageJ=" first, an "images=" line of more than one) and whose image
// is uncompressed, in strips that follow each other with no gap.
struct BackToBack {
  std::uint64_t images = 0;
  std::uint64_t first_offset = 0;
  std::uint64_t image_bytes = 0;
};
std::optional<BackToBack> imagej_stack(ByteInput& in, const ImagePlace& place, const FileMessages& messages);

}  // namespace slice::detail
