// The image list: the ordered slice paths of a stack and its extents, from
// the two arguments every stack tool takes first (orgDir and nameFile).
//
// nameFile forms: a name file (one name per line, first word only); "-text"
// an inline list of blank-separated names; "-" a sorted directory listing,
// "--r", "--n", "--rn"/"--nr" the other orders. Every slice is probed for its
// size, depth and sample format at once, so a built list means every header
// was readable; and every slice holds the kind of sample of the first one
// (8- and 16-bit slices of one kind mix), else the list names the first
// slice, in stack order, that does not.
//
// An orgDir that is a TIFF file rather than a directory is a stack file: its
// pages are the slices, in file order (tiff_pages.hpp), and nameFile must
// then be "-".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "slicelib/base/read_context.hpp"
#include "slicelib/base/sample_format.hpp"
#include "slicelib/tiff/tiff_pages.hpp"

namespace slice {

struct ImageList {
  std::vector<std::string> paths;  // orgDir + "/" + name, in slice order; empty for a stack file
  std::size_t prefix_length = 0;   // length of orgDir + "/"
  // Set when orgDir is a stack file: its pages are the slices.
  std::shared_ptr<const TiffPages> stack_file;
  std::int32_t width = 0;          // largest width
  std::int32_t height = 0;         // largest height
  std::int32_t bits = 0;           // largest bits per sample
  SampleFormat format = SampleFormat::Unsigned;  // that of every slice
  std::int32_t count() const {
    return static_cast<std::int32_t>(stack_file ? stack_file->count() : paths.size());
  }
  // The name a path was listed under: the path without the prefix.
  std::string_view file_name(std::size_t z) const { return std::string_view(paths[z]).substr(prefix_length); }
  // What messages call slice z: its path, or the stack file's page.
  std::string slice_name(std::size_t z) const;
  // The name of blurvol's output for slice z, relative to newDir: the name
  // the slice was listed under, or for the page of a stack file the file's
  // name without its directory and extension, "_", the page number with as
  // many digits as the last one has, and ".tif" (scan.tif: scan_000.tif to
  // scan_199.tif).
  std::string output_name(std::size_t z) const;
};

// The samples (and what else `request` asks for) of slice z.
TiffImage read_listed_slice(const ImageList& list, std::size_t z, const TiffRequest& request,
                            const ReadContext& context);

// How each listed slice is probed, as soon as its path is made: the tools
// read its TIFF header (size, bits and sample format only); tests and fuzzers of the list
// parsing pass a stub. A probe that faults ends the build with its fault.
struct ProbedSlice {
  std::int32_t width, height, bits;
  SampleFormat format = SampleFormat::Unsigned;
};
using SliceProbe = std::function<ProbedSlice(const std::string& path)>;

// The tools' probe: read_tiff of the header under `context`, which must
// outlive the probe.
SliceProbe tiff_header_probe(const ReadContext& context);

// Slice files only: an orgDir that is a file is taken for a directory.
// `context` takes the list's one warning: "<orgDir> : names sort differently
// as numbers; ..." when "-" sorts numbered names out of the order of their
// numbers (s1, s10, s2).
ImageList build_image_list(std::string_view org_dir, std::string_view name_file, const SliceProbe& probe,
                           const ReadContext& context = {});
// With the tools' probe, and a stack file taken as such.
ImageList build_image_list(std::string_view org_dir, std::string_view name_file, const ReadContext& context = {});

}  // namespace slice
