// The image list: the ordered slice paths of a stack and its extents, from
// the two arguments every stack tool takes first (orgDir and nameFile).
//
// nameFile forms: a name file (one name per line, first word only); "-text"
// an inline list of blank-separated names; "-" a sorted directory listing,
// "--r", "--n", "--rn"/"--nr" the other orders. Every slice is probed for its
// size and depth at once, so a built list means every header was readable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace slice {

struct ImageList {
  std::vector<std::string> paths;  // orgDir + "/" + name, in slice order
  std::size_t prefix_length = 0;   // length of orgDir + "/"
  std::int32_t width = 0;          // largest width
  std::int32_t height = 0;         // largest height
  std::int32_t bits = 0;           // largest bits per sample
  std::int32_t count() const { return static_cast<std::int32_t>(paths.size()); }
  // The name a path was listed under: the path without the prefix.
  std::string_view file_name(std::size_t z) const { return std::string_view(paths[z]).substr(prefix_length); }
};

ImageList build_image_list(std::string_view org_dir, std::string_view name_file);

// How each listed slice is probed. By default its TIFF header is read
// (size and bits only); tests and fuzzers of the list parsing install a stub.
struct ProbedSlice {
  std::int32_t width, height, bits;
};
using SliceProbe = std::function<ProbedSlice(const std::string& path)>;
void set_slice_probe(SliceProbe probe);  // empty: back to reading the header

}  // namespace slice
