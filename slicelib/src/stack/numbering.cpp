/*
 * Builds slice file paths whose indices are zero-filled to the digit count of the largest index;
 * with a largest index of 120, index 7 gives 007.tif.
 */
#include "slicelib/stack/numbering.hpp"

namespace slice {

NumberedNames::NumberedNames(std::string_view dir, std::int64_t largest_index)
    : dir_(dir), digits_(decimal_digits(static_cast<std::uint64_t>(largest_index > 0 ? largest_index : 0))) {}

std::string NumberedNames::name(std::int64_t index) const {
  return dir_ + "/" + zero_filled(static_cast<std::uint64_t>(index), digits_) + ".tif";
}

NumberedNames numbered_slice_format(std::string_view dir, std::int64_t largest_index) {
  return NumberedNames(dir, largest_index);
}

}  // namespace slice
