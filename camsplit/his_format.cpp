// HIS header and frame reading, widening to 16 bits, IMG writing.
//
// Header layout (little-endian): magic at 0, comment_length 2, width 4,
// height 6, x_offset 8, y_offset 10, data_type 12, image count low/high
// halves at 14/16, 46 further bytes. Pixel data per frame: E bytes (8-bit),
// E 16-bit samples, or E bytes of packed 12-bit pairs (AB CD EF -> ABC DEF).
#include "his_format.hpp"

#include <cstring>
#include <new>

#include "slicelib/output_file.hpp"

namespace slice::camsplit {
namespace {

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

bool known_type(std::uint16_t t) { return t == kType8 || t == kType16 || t == kType12Packed; }

// Reasons to refuse a header before anything is sized or allocated from it.
enum class HeaderFault { None, Comment, Size, Type };

HeaderFault check_header(const HIS_Header& h) {
  if (h.comment_length < 0) return HeaderFault::Comment;
  if (h.width <= 0 || h.height <= 0) return HeaderFault::Size;
  if (!known_type(h.data_type)) return HeaderFault::Type;
  return HeaderFault::None;
}

void report_header_fault(HeaderFault fault, const HIS_Header& h, std::uint64_t frame_no, std::FILE* err) {
  const auto n = static_cast<unsigned long long>(frame_no);
  switch (fault) {
    case HeaderFault::Comment:
      std::fprintf(err, "negative comment length %d in header of frame %llu\n", h.comment_length, n);
      break;
    case HeaderFault::Size:
      std::fprintf(err, "bad image size %d x %d in header of frame %llu\n", h.width, h.height, n);
      break;
    case HeaderFault::Type:
      std::fprintf(err, "unknown data type %u in header of frame %llu\n", static_cast<unsigned>(h.data_type), n);
      break;
    case HeaderFault::None:
      break;
  }
}

// Sizes the zero-terminated comment buffer; false when memory runs out.
bool make_comment_buffer(HIS_Header& h) {
  try {
    h.comment.assign(static_cast<std::size_t>(h.comment_length) + 1, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool read_comment(std::FILE* in, HIS_Header& h) {
  const auto n = static_cast<std::size_t>(h.comment_length);
  return std::fread(h.comment.data(), 1, n, in) == n;
}

}  // namespace

void decode_his_header(const std::uint8_t* b, HIS_Header& out) {
  out.magic = {static_cast<char>(b[0]), static_cast<char>(b[1])};
  out.comment_length = static_cast<std::int16_t>(get_u16(b + 2));
  out.width = static_cast<std::int16_t>(get_u16(b + 4));
  out.height = static_cast<std::int16_t>(get_u16(b + 6));
  out.x_offset = get_u16(b + 8);
  out.y_offset = get_u16(b + 10);
  out.data_type = get_u16(b + 12);
  out.count_low = get_u16(b + 14);
  out.count_high = get_u16(b + 16);
  std::memcpy(out.further.data(), b + 18, out.further.size());
}

void encode_his_header(const HIS_Header& h, std::uint8_t* b) {
  b[0] = static_cast<std::uint8_t>(h.magic[0]);
  b[1] = static_cast<std::uint8_t>(h.magic[1]);
  put_u16(b + 2, static_cast<std::uint16_t>(h.comment_length));
  put_u16(b + 4, static_cast<std::uint16_t>(h.width));
  put_u16(b + 6, static_cast<std::uint16_t>(h.height));
  put_u16(b + 8, h.x_offset);
  put_u16(b + 10, h.y_offset);
  put_u16(b + 12, h.data_type);
  put_u16(b + 14, h.count_low);
  put_u16(b + 16, h.count_high);
  std::memcpy(b + 18, h.further.data(), h.further.size());
}

SequenceLayout layout_of(const HIS_Header& first) {
  SequenceLayout s;
  s.width = first.width;
  s.height = first.height;
  s.data_type = first.data_type;
  s.image_count = static_cast<std::uint32_t>(first.count_high) << 16 | first.count_low;
  // 64-bit: 3 x 32767 x 32767 does not fit the 32 bits the counts are printed in.
  const std::int64_t pixels = std::int64_t{first.width > 0 ? first.width : 0} * (first.height > 0 ? first.height : 0);
  s.sample_count = static_cast<std::size_t>(pixels);
  s.element_count = first.data_type == kType12Packed ? 3 * pixels / 2 : pixels;
  switch (first.data_type) {
    case kType8:
    case kType12Packed: s.frame_bytes = static_cast<std::size_t>(s.element_count); break;
    case kType16: s.frame_bytes = 2 * static_cast<std::size_t>(s.element_count); break;
    default: s.frame_bytes = 0; break;
  }
  return s;
}

std::FILE* open_his(const std::string& path, const Streams& io) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::fprintf(io.out, "can not open %s for input\n", path.c_str());
  return f;
}

int read_his_header(const std::string& path, HIS_Header& his, const Streams& io) {
  std::FILE* f = open_his(path, io);
  if (!f) return kHeaderNoFile;
  const int result = read_his_header(f, his, io);
  std::fclose(f);
  return result;
}

int read_his_header(std::FILE* f, HIS_Header& his, const Streams& io) {
  int result = 0;
  std::uint8_t raw[kHeaderBytes];
  if (std::fread(raw, 1, kHeaderBytes, f) < kHeaderBytes) {
    std::fputs("Error [his header 64bytes]t\n", io.err);
    result = kHeaderShort;
  } else {
    decode_his_header(raw, his);
    const HeaderFault fault = check_header(his);
    if (fault != HeaderFault::None) {
      report_header_fault(fault, his, 1, io.err);
      result = fault == HeaderFault::Comment ? kHeaderBadComment
               : fault == HeaderFault::Size  ? kHeaderBadSize
                                             : kHeaderBadType;
    } else if (!make_comment_buffer(his)) {
      std::fputs("Connot allocate memory (HIS_Header.comment)\n", io.err);
      result = kHeaderNoMemory;
    } else if (!read_comment(f, his)) {
      std::fputs("EOF found (comment)\n", io.err);
      result = kHeaderCommentEof;
    }
  }
  return result;
}

namespace {

// The frame's header and comment, at the stream's position.
int read_frame_header(std::FILE* in, HIS_Header& his, const SequenceLayout& seq, std::uint64_t frame_no,
                      const Streams& io) {
  std::uint8_t raw[kHeaderBytes];
  if (std::fread(raw, 1, kHeaderBytes, in) < kHeaderBytes) {
    std::fputs("EOF in input file (header)\n", io.err);
    return kFrameEof;
  }
  decode_his_header(raw, his);

  // The frame buffer and the sample buffer are sized once from the first
  // header, so a frame that does not repeat it cannot be converted.
  const HeaderFault fault = check_header(his);
  if (fault != HeaderFault::None) {
    report_header_fault(fault, his, frame_no, io.err);
    return fault == HeaderFault::Comment ? kFrameBadComment
           : fault == HeaderFault::Size  ? kFrameBadSize
                                         : kFrameBadType;
  }
  if (his.width != seq.width || his.height != seq.height || his.data_type != seq.data_type) {
    std::fprintf(io.err, "header of frame %llu differs from the first one (%d x %d, data type %u)\n",
                 static_cast<unsigned long long>(frame_no), his.width, his.height,
                 static_cast<unsigned>(his.data_type));
    return kFrameMismatch;
  }

  if (!make_comment_buffer(his)) {
    std::fputs("Connot allocate memory (HIS_Header.comment)\n", io.err);
    return kFrameNoMemory;
  }
  if (!read_comment(in, his)) {
    std::fputs("EOF found (comment)\n", io.err);
    return kFrameCommentEof;
  }

  return 0;
}

}  // namespace

int read_his_frame(std::FILE* in, HIS_Header& his, HIS_Header& img, const SequenceLayout& seq,
                   std::uint8_t* frame_buffer, std::uint64_t frame_no, const Streams& io, bool header_read) {
  if (!header_read) {
    if (const int r = read_frame_header(in, his, seq, frame_no, io); r != 0) return r;
  }

  // One block per frame; 16-bit data is counted in whole samples.
  const std::size_t element_bytes = his.data_type == kType16 ? 2 : 1;
  const auto wanted = static_cast<std::size_t>(seq.element_count);
  const std::size_t got = std::fread(frame_buffer, element_bytes, wanted, in);
  if (got < wanted) {
    std::fprintf(io.err, " Error reading at %d\n", static_cast<int>(got));
    return kFrameShortPixels;
  }

  img = HIS_Header{};
  img.magic = {'I', 'M'};
  img.comment_length = 0;
  img.width = his.width;
  img.height = his.height;
  img.x_offset = his.x_offset;
  img.y_offset = his.y_offset;
  img.data_type = kType16;
  return 0;
}

void unpack_frame(std::uint16_t data_type, const std::uint8_t* frame, std::int64_t element_count,
                  std::uint8_t* samples_le) {
  if (element_count <= 0) return;
  const auto n = static_cast<std::size_t>(element_count);
  std::uint8_t* out = samples_le;
  switch (data_type) {
    case kType16:
      // Little-endian in, little-endian out.
      std::memcpy(out, frame, 2 * n);
      break;
    case kType8:
      for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = frame[i];
        out[2 * i + 1] = 0;
      }
      break;
    case kType12Packed: {
      // b0 b1 b2 -> (b0 << 4 | b1 >> 4), ((b1 & 0x0F) << 8 | b2)
      const std::size_t groups = n / 3;
      const std::uint8_t* b = frame;
      for (std::size_t g = 0; g < groups; ++g, b += 3, out += 4) {
        out[0] = static_cast<std::uint8_t>(b[0] << 4 | b[1] >> 4);
        out[1] = static_cast<std::uint8_t>(b[0] >> 4);
        out[2] = b[2];
        out[3] = static_cast<std::uint8_t>(b[1] & 0x0F);
      }
      // An odd pixel count leaves one byte (a lone first pixel): its low
      // nibble would lie past the frame's data, so it is taken as 0.
      // Two bytes left give one first pixel as usual.
      const std::size_t rest = n - 3 * groups;
      if (rest > 0) {
        const std::uint8_t low = rest == 2 ? static_cast<std::uint8_t>(b[1] >> 4) : 0;
        out[0] = static_cast<std::uint8_t>(b[0] << 4 | low);
        out[1] = static_cast<std::uint8_t>(b[0] >> 4);
      }
      break;
    }
    default:
      break;  // nothing to widen for a data type we do not know
  }
}

int write_img(const std::string& name, const HIS_Header& img, std::uint8_t* file_bytes, std::uint64_t frame_index,
              const Streams& io) {
  // The file takes its name only when complete: a failed write never leaves
  // a torn frame, nor damages what the name held before.
  OutputFile f(name);
  if (!f.is_open()) {
    std::fprintf(io.out, "can not open %s for output\n", name.c_str());
    return -1;
  }
  const std::size_t samples =
      static_cast<std::size_t>(img.width > 0 ? img.width : 0) * static_cast<std::size_t>(img.height > 0 ? img.height : 0);
  encode_his_header(img, file_bytes);
  if (!f.write(file_bytes, kHeaderBytes)) {
    std::fprintf(io.err, "something wrong in %ld (header3)\n", static_cast<long>(frame_index));
    return -1;
  }
  if (!f.write(file_bytes + kHeaderBytes, 2 * samples) || !f.commit()) {
    std::fprintf(io.err, "something wrong in data3 area %ld  %d\n", 1L, static_cast<int>(samples));
    return -1;
  }
  return 0;
}

}  // namespace slice::camsplit
