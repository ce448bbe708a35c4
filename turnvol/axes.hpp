// Signed axis tokens and the reslice geometry they give.
//
// A token is '+' or '-' followed by x, y or z (either case); characters after
// the second are ignored. Three tokens naming three different axes, each with
// either sign, bind the input axes to the output columns, rows and slice
// order; a negative token walks its axis from the far end.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace slice::turnvol {

// A signed unit vector in input coordinates (x column, y row, z slice).
struct AxisVector {
  std::int32_t x, y, z;
};

inline constexpr AxisVector kPositiveAxes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
inline constexpr AxisVector kNegativeAxes[3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};

// Axis index 0, 1 or 2 with `vector` pointing into the constant tables, or -1
// (and `vector` untouched) when the token is not a signed axis.
int parse_axis(std::string_view token, const AxisVector*& vector);

// Output slice s, row j, column i is input sample
//   hVec * (i - hStart) + vVec * (j - vStart) + dVec * (s - dStart).
struct ResliceGeometry {
  const AxisVector* hVec = &kPositiveAxes[0];
  const AxisVector* vVec = &kPositiveAxes[1];
  const AxisVector* dVec = &kPositiveAxes[2];
  std::int32_t hExtent = 0, vExtent = 0;
  std::int32_t hStart = 0, vStart = 0, dStart = 0;
};

// Checks the triple and replaces the process-wide geometry; gives dExtent,
// the number of output slices. A bad triple fails with "bad axial
// direction." or, for a request line, "bad axial direction :" and the line.
std::int32_t set_reslice_axes(std::string_view hAxis, std::string_view vAxis, std::string_view dAxis,
                              std::optional<std::string_view> request_line, std::int32_t width, std::int32_t height,
                              std::int32_t depth);

// The geometry of the last successful set_reslice_axes.
const ResliceGeometry& reslice_geometry();

}  // namespace slice::turnvol
