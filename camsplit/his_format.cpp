// HIS header and frame reading, widening to 16 bits, IMG writing.
//
// Header layout (little-endian): magic at 0, comment_length 2, width 4,
// height 6, x_offset 8, y_offset 10, data_type 12, image count low/high
// halves at 14/16, 46 further bytes. Pixel data per frame: E bytes (8-bit),
// E 16-bit samples, or E bytes of packed 12-bit pairs (AB CD EF -> ABC DEF).
#include "his_format.hpp"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "slicelib/base/messages.hpp"
#include "slicelib/io/output_file.hpp"

namespace slice::camsplit {
namespace {

std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xFF);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

HisFault fault(int code, HisFault::Stream stream, Message message, std::initializer_list<std::string_view> values = {}) {
  return {code, stream, message_text(message, values)};
}

constexpr auto kOut = HisFault::Stream::Out;
constexpr auto kErr = HisFault::Stream::Err;

bool known_type(std::uint16_t t) { return t == kType8 || t == kType16 || t == kType12Packed; }

// Reasons to refuse a header before anything is sized or allocated from it.
enum class HeaderFault { None, Comment, Size, Type };

HeaderFault check_header(const HisHeader& h) {
  if (h.comment_length < 0) return HeaderFault::Comment;
  if (h.width <= 0 || h.height <= 0) return HeaderFault::Size;
  if (!known_type(h.data_type)) return HeaderFault::Type;
  return HeaderFault::None;
}

// The refusal of a header, with the code of the first header's or a later
// frame's table.
HisFault header_fault(HeaderFault kind, const HisHeader& h, std::uint64_t frame_no, bool first) {
  const std::string n = std::to_string(frame_no);
  switch (kind) {
    case HeaderFault::Comment:
      return fault(first ? kHeaderBadComment : kFrameBadComment, kErr, Message::NegativeCommentLength,
                   {std::to_string(h.comment_length), n});
    case HeaderFault::Size:
      return fault(first ? kHeaderBadSize : kFrameBadSize, kErr, Message::BadFrameSize,
                   {std::to_string(h.width), std::to_string(h.height), n});
    case HeaderFault::Type:
    case HeaderFault::None:
      break;
  }
  return fault(first ? kHeaderBadType : kFrameBadType, kErr, Message::UnknownDataType, {std::to_string(h.data_type), n});
}

// Sizes the zero-terminated comment buffer; false when memory runs out.
bool make_comment_buffer(HisHeader& h) {
  try {
    h.comment.assign(static_cast<std::size_t>(h.comment_length) + 1, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool read_comment(ByteInput& in, HisHeader& h) {
  const auto n = static_cast<std::size_t>(h.comment_length);
  return in.read(reinterpret_cast<std::uint8_t*>(h.comment.data()), n) == n;
}

// The header's comment after its 64 bytes were read and checked: the buffer,
// then the bytes, with the codes of the first header's or a later frame's table.
HisResult read_comment_of(ByteInput& in, HisHeader& h, bool first) {
  if (!make_comment_buffer(h)) {
    return fault(first ? kHeaderNoMemory : kFrameNoMemory, kErr, Message::NoMemoryForComment);
  }
  if (!read_comment(in, h)) return fault(first ? kHeaderCommentEof : kFrameCommentEof, kErr, Message::ShortComment);
  return std::nullopt;
}

}  // namespace

void decode_his_header(const std::uint8_t* b, HisHeader& out) {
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

void encode_his_header(const HisHeader& h, std::uint8_t* b) {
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

SequenceLayout layout_of(const HisHeader& first) {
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

HisFault input_not_opened(const std::string& path) {
  return fault(kHeaderNoFile, kOut, Message::InputNotOpen, {path});
}

HisResult read_his_header(ByteInput& in, HisHeader& his) {
  std::uint8_t raw[kHeaderBytes];
  if (in.read(raw, kHeaderBytes) < kHeaderBytes) return fault(kHeaderShort, kErr, Message::ShortFirstHeader);
  decode_his_header(raw, his);
  if (const HeaderFault kind = check_header(his); kind != HeaderFault::None) return header_fault(kind, his, 1, true);
  return read_comment_of(in, his, true);
}

namespace {

// The frame's header and comment, at the input's position.
HisResult read_frame_header(ByteInput& in, HisHeader& his, const SequenceLayout& seq, std::uint64_t frame_no) {
  std::uint8_t raw[kHeaderBytes];
  if (in.read(raw, kHeaderBytes) < kHeaderBytes) return fault(kFrameEof, kErr, Message::ShortFrameHeader);
  decode_his_header(raw, his);

  // The frame buffer and the sample buffer are sized once from the first
  // header, so a frame that does not repeat it cannot be converted.
  if (const HeaderFault kind = check_header(his); kind != HeaderFault::None) {
    return header_fault(kind, his, frame_no, false);
  }
  if (his.width != seq.width || his.height != seq.height || his.data_type != seq.data_type) {
    return fault(kFrameMismatch, kErr, Message::FrameDiffers,
                 {std::to_string(frame_no), std::to_string(his.width), std::to_string(his.height), std::to_string(his.data_type)});
  }
  return read_comment_of(in, his, false);
}

}  // namespace

HisResult read_his_frame(ByteInput& in, HisHeader& his, HisHeader& img, const SequenceLayout& seq,
                         std::uint8_t* frame_buffer, std::uint64_t frame_no, bool header_read) {
  if (!header_read) {
    if (HisResult r = read_frame_header(in, his, seq, frame_no)) return r;
  }

  // One block per frame; 16-bit data is counted in whole samples.
  const std::size_t element_bytes = his.data_type == kType16 ? 2 : 1;
  const auto wanted = static_cast<std::size_t>(seq.element_count);
  const std::size_t got = in.read(frame_buffer, element_bytes * wanted) / element_bytes;
  if (got < wanted) return fault(kFrameShortPixels, kErr, Message::ShortFramePixels, {std::to_string(static_cast<int>(got))});

  img = HisHeader{};
  img.magic = {'I', 'M'};
  img.comment_length = 0;
  img.width = his.width;
  img.height = his.height;
  img.x_offset = his.x_offset;
  img.y_offset = his.y_offset;
  img.data_type = kType16;
  return std::nullopt;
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
      std::size_t g = 0;
      // Two groups at a time from one 8-byte word (its last two bytes, read
      // only while a third group follows, are not used), as one 8-byte store:
      // the same bytes as the loop below, in a quarter of the stores.
      for (; g + 3 <= groups; g += 2, b += 6, out += 8) {
        std::uint64_t word = 0;
        for (int k = 0; k < 8; ++k) word = word << 8 | b[k];
        const std::uint64_t first = word >> 40, second = word >> 16 & 0xFFFFFF;
        const std::uint64_t samples =
            first >> 12 | (first & 0xFFF) << 16 | (second >> 12) << 32 | (second & 0xFFF) << 48;
        for (int k = 0; k < 8; ++k) out[k] = static_cast<std::uint8_t>(samples >> (8 * k));
      }
      for (; g < groups; ++g, b += 3, out += 4) {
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

HisResult write_img(const std::string& name, const HisHeader& img, std::uint8_t* file_bytes,
                    std::uint64_t frame_index) {
  // The file takes its name only when complete: a failed write never leaves
  // a torn frame, nor damages what the name held before.
  OutputFile f(name);
  if (!f.is_open()) return fault(kImgFailed, kOut, Message::OutputNotOpen, {name});
  const std::size_t samples =
      static_cast<std::size_t>(img.width > 0 ? img.width : 0) * static_cast<std::size_t>(img.height > 0 ? img.height : 0);
  encode_his_header(img, file_bytes);
  // Header and samples lie back to back and go in one write; which of them
  // failed is told by what reached the file.
  if (!f.write(file_bytes, kHeaderBytes + 2 * samples) && f.written() < kHeaderBytes) {
    return fault(kImgFailed, kErr, Message::ImgHeaderNotWritten, {std::to_string(static_cast<long>(frame_index))});
  }
  if (!f.commit()) {
    return fault(kImgFailed, kErr, Message::ImgDataNotWritten, {std::to_string(1L), std::to_string(static_cast<int>(samples))});
  }
  return std::nullopt;
}

}  // namespace slice::camsplit
