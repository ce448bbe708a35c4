// Peer that only decodes: every strip of every slice read with
// TIFFReadEncodedStrip (libtiff undoes LZW, PackBits and the predictor) into
// one buffer, and nothing written. What reading a stack costs at least, to
// set beside `shrinkvol ... 1`, which decodes the same strips and also
// writes every slice back.
//
//   peer_decode IN_DIR OUT_DIR      (OUT_DIR is left empty)
#include <cstdint>
#include <cstdio>
#include <vector>

#include "peer_tiff.hpp"

int main(int argc, char** argv) {
  if (argc != 3) peer::die("usage: peer_decode IN_DIR OUT_DIR");
  std::vector<std::uint8_t> strip;
  unsigned checksum = 0;  // keeps the decoded bytes observable
  for (const std::string& path : peer::list_slices(argv[1])) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) peer::die("cannot open " + path);
    strip.resize(static_cast<std::size_t>(TIFFStripSize(tif)));
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
      const tmsize_t got = TIFFReadEncodedStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size()));
      if (got < 0) peer::die(path + ": strip");
      if (got > 0) checksum += strip[static_cast<std::size_t>(got) - 1];
    }
    TIFFClose(tif);
  }
  return checksum == 0xFFFFFFFFu ? 2 : 0;
}
