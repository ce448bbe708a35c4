// Peer of blurvol with FFTW (single precision, real-to-complex, one thread):
// the same padded, circular Gaussian. The stack minus the bias goes into a
// zero-padded Nz x Ny x Nx volume (powers of two), is transformed, multiplied
// by exp(-pi^2 r^2 |f|^2) with wrapped frequencies and 1 / (Nx Ny Nz),
// transformed back, and written per slice under the input's name with its
// description, clamped and rounded half up.
//
//   peer_blur_fftw RADIUS BIAS IN_DIR OUT_DIR [measure]
#include <fftw3.h>

#include <cmath>
#include <cstdlib>

#include "peer_tiff.hpp"

namespace {

std::size_t pow2(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p *= 2;
  return p;
}

double wrapped(std::size_t k, std::size_t n) { return 0.5 - std::fabs(0.5 - static_cast<double>(k) / n); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) peer::die("usage: peer_blur_fftw RADIUS BIAS IN_DIR OUT_DIR [measure]");
  const double radius = std::atof(argv[1]), bias = std::atof(argv[2]);
  const std::string out_dir = argv[4];
  const unsigned flags = argc == 6 ? FFTW_MEASURE : FFTW_ESTIMATE;
  const auto paths = peer::list_slices(argv[3]);

  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0;
  TIFFClose(peer::open_slice(paths[0], w, h, bits));
  const std::size_t n = paths.size();
  const std::size_t nx = pow2(w), ny = pow2(h), nz = pow2(n);
  const std::size_t cx = nx / 2 + 1;  // complex values per row
  const std::size_t row = 2 * cx;     // floats per padded real row
  const std::size_t total = nz * ny * row;
  float* data = fftwf_alloc_real(total);
  auto* spectrum = reinterpret_cast<fftwf_complex*>(data);
  const int dims[3] = {static_cast<int>(nz), static_cast<int>(ny), static_cast<int>(nx)};
  // Plans first: FFTW_MEASURE overwrites the array.
  fftwf_plan forward = fftwf_plan_dft_r2c(3, dims, data, spectrum, flags);
  fftwf_plan inverse = fftwf_plan_dft_c2r(3, dims, spectrum, data, flags);

  std::fill(data, data + total, 0.0f);
  std::vector<std::optional<std::string>> descriptions(n);
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(w) * h);
  for (std::size_t z = 0; z < n; ++z) {
    std::uint32_t sw = 0, sh = 0;
    std::uint16_t sbits = 0;
    TIFF* tif = peer::open_slice(paths[z], sw, sh, sbits);
    if (sw != w || sh != h || sbits != bits) peer::die(paths[z] + ": size differs from the first slice");
    char* text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text != nullptr) descriptions[z] = text;
    peer::read_into(tif, paths[z], w, h, bits, samples.data(), w);
    TIFFClose(tif);
    for (std::size_t y = 0; y < h; ++y) {
      float* dst = data + (z * ny + y) * row;
      const std::uint16_t* src = samples.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) dst[x] = static_cast<float>(src[x] - bias);
    }
  }

  fftwf_execute(forward);
  // The gain is separable: exp(-a fx^2) exp(-a fy^2) exp(-a fz^2).
  const double a = 9.869604401089358 * radius * radius;
  const double scale = 1.0 / (static_cast<double>(nx) * static_cast<double>(ny) * static_cast<double>(nz));
  std::vector<float> gx(cx), gy(ny), gz(nz);
  for (std::size_t k = 0; k < cx; ++k) gx[k] = static_cast<float>(std::exp(-a * wrapped(k, nx) * wrapped(k, nx)));
  for (std::size_t k = 0; k < ny; ++k) gy[k] = static_cast<float>(std::exp(-a * wrapped(k, ny) * wrapped(k, ny)));
  for (std::size_t k = 0; k < nz; ++k) {
    gz[k] = static_cast<float>(scale * std::exp(-a * wrapped(k, nz) * wrapped(k, nz)));
  }
  for (std::size_t kz = 0; kz < nz; ++kz) {
    for (std::size_t ky = 0; ky < ny; ++ky) {
      const float gzy = gz[kz] * gy[ky];
      fftwf_complex* c = spectrum + (kz * ny + ky) * cx;
      for (std::size_t kx = 0; kx < cx; ++kx) {
        const float g = gzy * gx[kx];
        c[kx][0] *= g;
        c[kx][1] *= g;
      }
    }
  }
  fftwf_execute(inverse);

  const double maxval = std::ldexp(1.0, bits) - 1;
  for (std::size_t z = 0; z < n; ++z) {
    for (std::size_t y = 0; y < h; ++y) {
      const float* src = data + (z * ny + y) * row;
      std::uint16_t* dst = samples.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        const double v = bias + src[x];
        dst[x] = v > maxval ? static_cast<std::uint16_t>(maxval) : v >= 0 ? static_cast<std::uint16_t>(v + 0.5) : 0;
      }
    }
    const std::string name = paths[z].substr(paths[z].find_last_of('/') + 1);
    peer::write_slice(out_dir + "/" + name, w, h, bits, samples.data(), w, descriptions[z]);
  }
  fftwf_destroy_plan(forward);
  fftwf_destroy_plan(inverse);
  fftwf_free(data);
  return 0;
}
