// The names the tools give files that are theirs alone: an output's
// temporary name until it is complete, and the scratch file's name in the
// moment before it is removed. A directory listing leaves them out, so that
// one left by a killed run is never taken for a slice.
#pragma once

#include <string>
#include <string_view>

namespace slice {

inline constexpr std::string_view kPartialPrefix = ".partial-";
inline constexpr std::string_view kScratchPrefix = ".slicetools-scratch-";

// dir + "/" + prefix + ten random lower-case letters and digits: hidden,
// short (a long output name must not make it too long) and unlikely to meet
// a concurrent run's.
std::string own_temporary_name(const std::string& dir, std::string_view prefix);

// Whether a file name (no directory) has the form above for either prefix.
bool is_own_temporary_name(std::string_view name);

}  // namespace slice
