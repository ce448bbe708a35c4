// What a user would write with libtiff to read and write 8- and 16-bit
// slices (held as 16-bit samples) and 32-bit float slices (held as floats):
// the shared part of the benchmark peers. Strips are decoded straight into
// the slice buffer (libtiff undoes the byte order, LZW, PackBits and the
// predictor), and written back uncompressed in libtiff's default strip size.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace peer {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "peer: %s\n", what.c_str());
  std::exit(1);
}

struct Slice {
  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0;
  std::vector<std::uint16_t> samples;  // width x height, row 0 first
  std::optional<std::string> description;
};

// The *.tif files of a directory in name order (what the tools' "-" lists).
inline std::vector<std::string> list_slices(const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".tif") paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  if (paths.empty()) die("no slices in " + dir);
  return paths;
}

// Decodes the slice into dest (row y at dest + y * stride), which must hold it.
// T is std::uint16_t for 8- and 16-bit slices, float for 32-bit float ones.
template <typename T>
inline void read_into(TIFF* tif, const std::string& path, std::uint32_t w, std::uint32_t h, std::uint16_t bits,
                      T* dest, std::size_t stride) {
  constexpr bool floats = std::is_same_v<T, float>;
  if (floats ? bits != 32 : (bits != 16 && bits != 8)) {
    die(path + (floats ? ": only 32-bit floats" : ": only 8 and 16 bits"));
  }
  const tmsize_t row_bytes = TIFFScanlineSize(tif);
  std::uint32_t rps = h;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rps);
  rps = std::min(rps, h);
  const bool whole = bits == 8 * sizeof(T);  // a row of the file is a row of T
  const bool packed = whole && stride == w;
  std::vector<std::uint8_t> strip;
  if (!packed) strip.resize(static_cast<std::size_t>(row_bytes) * rps);
  for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
    const std::uint32_t y0 = s * rps;
    const std::uint32_t rows = std::min(rps, h - y0);
    const tmsize_t want = row_bytes * rows;
    if (packed) {
      if (TIFFReadEncodedStrip(tif, s, dest + static_cast<std::size_t>(y0) * w, want) != want) die(path + ": strip");
      continue;
    }
    if (TIFFReadEncodedStrip(tif, s, strip.data(), want) != want) die(path + ": strip");
    for (std::uint32_t r = 0; r < rows; ++r) {
      T* out = dest + static_cast<std::size_t>(y0 + r) * stride;
      const std::uint8_t* in = strip.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(row_bytes);
      if (whole) {
        std::memcpy(out, in, w * sizeof(T));
      } else {
        std::copy_n(in, w, out);
      }
    }
  }
}

inline TIFF* open_slice(const std::string& path, std::uint32_t& w, std::uint32_t& h, std::uint16_t& bits) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) die("cannot open " + path);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  bits = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  return tif;
}

inline Slice read_slice(const std::string& path, bool want_description = false) {
  Slice s;
  TIFF* tif = open_slice(path, s.width, s.height, s.bits);
  if (want_description) {
    char* text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text != nullptr) s.description = text;
  }
  s.samples.resize(static_cast<std::size_t>(s.width) * s.height);
  read_into<std::uint16_t>(tif, path, s.width, s.height, s.bits, s.samples.data(), s.width);
  TIFFClose(tif);
  return s;
}

// Row y of the slice at rows + y * stride; uncompressed, default strips.
// Float samples are written as 32-bit IEEE floats, whatever bits says.
template <typename T>
inline void write_slice(const std::string& path, std::uint32_t w, std::uint32_t h, std::uint16_t bits,
                        const T* rows, std::size_t stride,
                        const std::optional<std::string>& description = std::nullopt) {
  constexpr bool floats = std::is_same_v<T, float>;
  if (floats) bits = 32;
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) die("cannot create " + path);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  if (floats) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (description) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description->c_str());
  const std::uint32_t rps = std::min(h, TIFFDefaultStripSize(tif, 0));
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
  const bool whole = bits == 8 * sizeof(T);  // a row of T is a row of the file
  const std::size_t row_bytes = static_cast<std::size_t>(bits / 8) * w;
  std::vector<std::uint8_t> strip(row_bytes * rps);
  for (std::uint32_t y0 = 0, s = 0; y0 < h; y0 += rps, ++s) {
    const std::uint32_t rows_here = std::min(rps, h - y0);
    if (whole && stride == w) {
      // Contiguous rows go to libtiff as they are.
      if (TIFFWriteEncodedStrip(tif, s, const_cast<T*>(rows + static_cast<std::size_t>(y0) * w),
                                static_cast<tmsize_t>(row_bytes * rows_here)) < 0) {
        die("cannot write " + path);
      }
      continue;
    }
    for (std::uint32_t r = 0; r < rows_here; ++r) {
      const T* in = rows + static_cast<std::size_t>(y0 + r) * stride;
      std::uint8_t* out = strip.data() + r * row_bytes;
      if (whole) {
        std::memcpy(out, in, w * sizeof(T));
      } else {
        for (std::uint32_t x = 0; x < w; ++x) out[x] = static_cast<std::uint8_t>(in[x]);
      }
    }
    if (TIFFWriteEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(row_bytes * rows_here)) < 0) {
      die("cannot write " + path);
    }
  }
  TIFFClose(tif);
}

// dir/<i zero-filled to the digits of last>.tif, as the stack tools name them.
inline std::string numbered(const std::string& dir, std::size_t i, std::size_t last) {
  int digits = 1;
  for (std::size_t v = last; v >= 10; v /= 10) ++digits;
  std::string number = std::to_string(i);
  if (static_cast<int>(number.size()) < digits) number.insert(0, digits - number.size(), '0');
  return dir + "/" + number + ".tif";
}

}  // namespace peer
