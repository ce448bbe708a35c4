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
  std::int32_t dExtent = 0;  // the number of output slices
  std::int32_t hStart = 0, vStart = 0, dStart = 0;
};

// The geometry of a triple over a width x height x depth stack, or nothing
// when the tokens are not three signed axes naming three different axes.
// The caller says what a bad triple is called: "bad axial direction." on the
// command line, the heading and the line for a request line.
std::optional<ResliceGeometry> reslice_axes(std::string_view hAxis, std::string_view vAxis, std::string_view dAxis,
                                            std::int32_t width, std::int32_t height, std::int32_t depth);

}  // namespace slice::turnvol
