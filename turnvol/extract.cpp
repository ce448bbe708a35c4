// Slice extraction by strides. The input offset of output sample (i, j) of
// slice s is linear in i and j:
//
//   offset = origin + i * h_step + j * v_step
//
// where each step is the signed stride of the token's axis in the volume
// (x: 1, y: W, z: W * H) and origin is the offset of output sample (0, 0).
// This is the vector walk hVec * (i - hStart) + vVec * (j - vStart) +
// dVec * (s - dStart) with the dot products done once per slice.
//
// A +x output row is then a plain copy and a -x row a reversed one. Every
// other orientation gathers one sample per cache line along the row; when the
// output rows run along x (v_step of +-1) the gather is a transpose, so it
// goes in square tiles whose input lines stay in the L1 cache until each of
// them has been used for a whole tile of output rows.
#include "extract.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "slicelib/tiff_writer.hpp"

namespace slice::turnvol {
namespace {

constexpr std::int32_t kTile = 64;  // 64 x 64 samples: 8 KiB out, about as much in

std::ptrdiff_t axis_step(const AxisVector& u, std::ptrdiff_t row_stride, std::ptrdiff_t plane_stride) {
  return u.x + u.y * row_stride + u.z * plane_stride;
}

}  // namespace

void build_slice(const Volume& volume, const ResliceGeometry& g, std::int32_t s, std::uint16_t* out,
                 std::size_t out_stride) {
  const std::ptrdiff_t row_stride = volume.width;
  const std::ptrdiff_t plane_stride = row_stride * volume.height;
  const std::ptrdiff_t h_step = axis_step(*g.hVec, row_stride, plane_stride);
  const std::ptrdiff_t v_step = axis_step(*g.vVec, row_stride, plane_stride);
  const std::ptrdiff_t d_step = axis_step(*g.dVec, row_stride, plane_stride);
  const std::ptrdiff_t origin = -static_cast<std::ptrdiff_t>(g.hStart) * h_step -
                                static_cast<std::ptrdiff_t>(g.vStart) * v_step +
                                (static_cast<std::ptrdiff_t>(s) - g.dStart) * d_step;
  const std::uint16_t* base = volume.samples + origin;
  const std::int32_t width = g.hExtent;
  const std::int32_t height = g.vExtent;
  const auto dst_row = [&](std::int32_t j) { return out + static_cast<std::size_t>(j) * out_stride; };

  if (h_step == 1) {
    for (std::int32_t j = 0; j < height; ++j) {
      std::memcpy(dst_row(j), base + j * v_step, static_cast<std::size_t>(width) * sizeof(std::uint16_t));
    }
    return;
  }
  if (h_step == -1) {
    for (std::int32_t j = 0; j < height; ++j) {
      const std::uint16_t* src = base + j * v_step;  // column 0; the row runs to lower addresses
      std::reverse_copy(src - (width - 1), src + 1, dst_row(j));
    }
    return;
  }
  for (std::int32_t j0 = 0; j0 < height; j0 += kTile) {
    const std::int32_t j1 = std::min(height, j0 + kTile);
    for (std::int32_t i0 = 0; i0 < width; i0 += kTile) {
      const std::int32_t count = std::min(width - i0, kTile);
      for (std::int32_t j = j0; j < j1; ++j) {
        const std::uint16_t* src = base + j * v_step + i0 * h_step;
        std::uint16_t* dst = dst_row(j) + i0;
        for (std::int32_t i = 0; i < count; ++i) dst[i] = src[i * h_step];
      }
    }
  }
}

void extract_slice(const Volume& volume, std::int32_t s, std::uint16_t* out, std::size_t out_stride,
                   std::int32_t bits, const std::string& path) {
  const ResliceGeometry& g = reslice_geometry();
  build_slice(volume, g, s, out, out_stride);
  write_tiff(path, g.hExtent, g.vExtent, bits, SampleRows{out, out_stride}, std::nullopt);
}

}  // namespace slice::turnvol
