// Peer of turnvol's directory mode: the whole stack loaded with libtiff, then
// every output slice cut out cache-blocked and written with libtiff.
//
//   peer_reslice H_AXIS V_AXIS D_AXIS IN_DIR OUT_DIR
//
// Slices of 8 or 16 bits are held as 16-bit samples, 32-bit slices as
// floats (written back as floats). Blocking by case: output rows along +-x
// are row copies; when the output slices follow x, as many of them are built
// at once as a 64-byte cache line holds samples (32 of 16 bits, 16 floats), so
// each line read serves them all; otherwise the gather goes in 64 x 64 tiles.
// Every slice must have the size and depth of the first.
#include <cstring>

#include "peer_tiff.hpp"

namespace {

struct Axis {
  std::ptrdiff_t step;    // signed stride of one output step in the volume
  std::ptrdiff_t origin;  // offset of output index 0
  std::int64_t extent;
};

Axis parse(const char* token, std::int64_t w, std::int64_t h, std::int64_t d) {
  if ((token[0] != '+' && token[0] != '-') || token[1] == 0) peer::die(std::string("bad axis ") + token);
  std::int64_t extent = 0, stride = 0;
  switch (token[1] | 0x20) {
    case 'x': extent = w; stride = 1; break;
    case 'y': extent = h; stride = w; break;
    case 'z': extent = d; stride = w * h; break;
    default: peer::die(std::string("bad axis ") + token);
  }
  if (token[0] == '+') return {stride, 0, extent};
  return {-stride, (extent - 1) * stride, extent};
}

}  // namespace

template <typename T>
void reslice(char** argv, const std::vector<std::string>& paths, std::uint32_t w, std::uint32_t h,
             std::uint16_t bits) {
  const std::string out_dir = argv[5];
  const std::size_t plane = static_cast<std::size_t>(w) * h;
  std::vector<T> volume(plane * paths.size());
  for (std::size_t z = 0; z < paths.size(); ++z) {
    std::uint32_t sw = 0, sh = 0;
    std::uint16_t sbits = 0;
    TIFF* tif = peer::open_slice(paths[z], sw, sh, sbits);
    if (sw != w || sh != h || sbits != bits) peer::die(paths[z] + ": size differs from the first slice");
    peer::read_into(tif, paths[z], w, h, bits, volume.data() + z * plane, w);
    TIFFClose(tif);
  }

  const std::int64_t d = static_cast<std::int64_t>(paths.size());
  const Axis ha = parse(argv[1], w, h, d), va = parse(argv[2], w, h, d), da = parse(argv[3], w, h, d);
  const std::int64_t ow = ha.extent, oh = va.extent, slices = da.extent;
  const std::size_t out_plane = static_cast<std::size_t>(ow * oh);
  const T* base = volume.data() + ha.origin + va.origin + da.origin;

  constexpr std::int64_t kGroup = 64 / sizeof(T);
  constexpr std::int64_t kTile = 64;
  const bool group = (da.step == 1 || da.step == -1) && ha.step != 1 && ha.step != -1;
  std::vector<T> out(out_plane * (group ? kGroup : 1));
  for (std::int64_t s0 = 0; s0 < slices; s0 += group ? kGroup : 1) {
    const std::int64_t count = group ? std::min(kGroup, slices - s0) : 1;
    const T* sbase = base + s0 * da.step;
    if (group) {
      // Output row j of the group's slices reads ow cache lines (one per
      // sample), which stay in L1 while every slice of the group takes its
      // sample from each of them.
      for (std::int64_t j = 0; j < oh; ++j) {
        for (std::int64_t g = 0; g < count; ++g) {
          const T* src = sbase + j * va.step + g * da.step;
          T* dst = out.data() + static_cast<std::size_t>(g) * out_plane + j * ow;
          for (std::int64_t i = 0; i < ow; ++i) dst[i] = src[i * ha.step];
        }
      }
    } else if (ha.step == 1 || ha.step == -1) {
      for (std::int64_t j = 0; j < oh; ++j) {
        const T* src = sbase + j * va.step;
        T* dst = out.data() + j * ow;
        if (ha.step == 1) {
          std::memcpy(dst, src, static_cast<std::size_t>(ow) * sizeof(T));
        } else {
          for (std::int64_t i = 0; i < ow; ++i) dst[i] = src[-i];
        }
      }
    } else {
      for (std::int64_t j0 = 0; j0 < oh; j0 += kTile) {
        for (std::int64_t i0 = 0; i0 < ow; i0 += kTile) {
          for (std::int64_t j = j0; j < std::min(oh, j0 + kTile); ++j) {
            const T* src = sbase + j * va.step;
            T* dst = out.data() + j * ow;
            for (std::int64_t i = i0; i < std::min(ow, i0 + kTile); ++i) dst[i] = src[i * ha.step];
          }
        }
      }
    }
    for (std::int64_t g = 0; g < count; ++g) {
      peer::write_slice(peer::numbered(out_dir, static_cast<std::size_t>(s0 + g), static_cast<std::size_t>(slices - 1)),
                        static_cast<std::uint32_t>(ow), static_cast<std::uint32_t>(oh), bits,
                        out.data() + static_cast<std::size_t>(g) * out_plane, static_cast<std::size_t>(ow));
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 6) peer::die("usage: peer_reslice H V D IN_DIR OUT_DIR");
  const auto paths = peer::list_slices(argv[4]);
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0;
  TIFFClose(peer::open_slice(paths[0], w, h, bits));
  if (bits == 32) {
    reslice<float>(argv, paths, w, h, bits);
  } else {
    reslice<std::uint16_t>(argv, paths, w, h, bits);
  }
  return 0;
}
