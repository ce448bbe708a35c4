// Axis tokens and the reslice geometry of a triple.
#include "axes.hpp"

namespace slice::turnvol {
namespace {

// Extent along the vector's axis, signed by its direction; with one non-zero
// component this is plus or minus W, H or D.
std::int32_t signed_length(const AxisVector& u, std::int32_t width, std::int32_t height, std::int32_t depth) {
  return u.x * width + u.y * height + u.z * depth;
}

}  // namespace

int parse_axis(std::string_view token, const AxisVector*& vector) {
  if (token.size() < 2) return -1;
  const AxisVector* table = nullptr;
  if (token[0] == '+') {
    table = kPositiveAxes;
  } else if (token[0] == '-') {
    table = kNegativeAxes;
  } else {
    return -1;
  }
  int index = -1;
  switch (token[1]) {
    case 'x': case 'X': index = 0; break;
    case 'y': case 'Y': index = 1; break;
    case 'z': case 'Z': index = 2; break;
    default: return -1;
  }
  vector = &table[index];
  return index;
}

std::optional<ResliceGeometry> reslice_axes(std::string_view hAxis, std::string_view vAxis, std::string_view dAxis,
                                            std::int32_t width, std::int32_t height, std::int32_t depth) {
  ResliceGeometry g;
  const int h = parse_axis(hAxis, g.hVec);
  if (h < 0) return std::nullopt;
  const int v = parse_axis(vAxis, g.vVec);
  if (v < 0 || v == h) return std::nullopt;
  const int d = parse_axis(dAxis, g.dVec);
  if (d < 0 || d == v || d == h) return std::nullopt;

  const std::int32_t hl = signed_length(*g.hVec, width, height, depth);
  const std::int32_t vl = signed_length(*g.vVec, width, height, depth);
  const std::int32_t dl = signed_length(*g.dVec, width, height, depth);
  g.hExtent = hl > 0 ? hl : -hl;
  g.hStart = hl > 0 ? 0 : -hl - 1;
  g.vExtent = vl > 0 ? vl : -vl;
  g.vStart = vl > 0 ? 0 : -vl - 1;
  g.dExtent = dl > 0 ? dl : -dl;
  g.dStart = dl > 0 ? 0 : -dl - 1;
  return g;
}

}  // namespace slice::turnvol
