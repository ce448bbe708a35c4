// Peer of camsplit: plain fread, unpack, fwrite. Each frame's 64-byte header
// and comment are read, its pixels widened to 16 bits, and one IMG file (a
// 64-byte header with data type 2, then the samples) is written under the
// name camsplit gives it.
//
//   peer_his HISFILE HEAD
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "peer_his: %s\n", what);
  std::exit(1);
}

unsigned u16(const std::uint8_t* p) { return p[0] | p[1] << 8; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) die("usage: peer_his HISFILE HEAD");
  std::FILE* in = std::fopen(argv[1], "rb");
  if (in == nullptr) die("cannot open input");
  std::uint8_t head[64];
  std::vector<std::uint8_t> frame;
  std::vector<std::uint16_t> img;  // IMG header (32 words) then the samples
  std::vector<char> comment;
  unsigned long frames = 0;
  int digits = 1;
  for (unsigned long k = 1;; ++k) {
    if (std::fread(head, 1, 64, in) != 64) {
      if (k == 1) die("short header");
      break;
    }
    const unsigned comment_bytes = u16(head + 2), w = u16(head + 4), h = u16(head + 6), type = u16(head + 12);
    if (k == 1) {
      frames = u16(head + 14) | static_cast<unsigned long>(u16(head + 16)) << 16;
      for (unsigned long v = frames; v >= 10 && digits < 7; v /= 10) ++digits;
    }
    if (k > frames) break;
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    const std::size_t bytes = type == 2 ? 2 * pixels : type == 6 ? 3 * pixels / 2 : pixels;
    comment.resize(comment_bytes);
    frame.resize(bytes);
    img.resize(32 + pixels);
    if (std::fread(comment.data(), 1, comment_bytes, in) != comment_bytes) die("short comment");
    if (std::fread(frame.data(), 1, bytes, in) != bytes) die("short frame");
    std::uint16_t* out = img.data() + 32;
    const std::uint8_t* b = frame.data();
    if (type == 2) {
      std::memcpy(out, b, bytes);
    } else if (type == 6) {
      for (std::size_t i = 0; i + 1 < pixels; i += 2, b += 3) {
        out[i] = static_cast<std::uint16_t>(b[0] << 4 | b[1] >> 4);
        out[i + 1] = static_cast<std::uint16_t>((b[1] & 0x0F) << 8 | b[2]);
      }
      if (pixels % 2) out[pixels - 1] = static_cast<std::uint16_t>(b[0] << 4);
    } else {
      for (std::size_t i = 0; i < pixels; ++i) out[i] = b[i];
    }
    // IMG header: "IM", comment length 0, size and offsets copied, type 2.
    std::memset(img.data(), 0, 64);
    auto* ih = reinterpret_cast<std::uint8_t*>(img.data());
    ih[0] = 'I';
    ih[1] = 'M';
    std::memcpy(ih + 4, head + 4, 8);
    ih[12] = 2;
    std::string number = std::to_string(k);
    if (static_cast<int>(number.size()) < digits) number.insert(0, digits - number.size(), '0');
    const std::string name = argv[2] + number + ".img";
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) die("cannot create output");
    if (std::fwrite(img.data(), 2, img.size(), f) != img.size() || std::fclose(f) != 0) die("cannot write output");
  }
  std::fclose(in);
  return 0;
}
