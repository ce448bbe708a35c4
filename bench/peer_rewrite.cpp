// Peer of `shrinkvol ... 1`: every slice decoded with libtiff and written back
// uncompressed under the numbered name shrinkvol gives it.
//
//   peer_rewrite IN_DIR OUT_DIR
#include "peer_tiff.hpp"

int main(int argc, char** argv) {
  if (argc != 3) peer::die("usage: peer_rewrite IN_DIR OUT_DIR");
  const auto paths = peer::list_slices(argv[1]);
  for (std::size_t z = 0; z < paths.size(); ++z) {
    const peer::Slice s = peer::read_slice(paths[z]);
    peer::write_slice(peer::numbered(argv[2], z, paths.size() - 1), s.width, s.height, s.bits, s.samples.data(),
                      s.width);
  }
  return 0;
}
