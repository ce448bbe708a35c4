// HIS sequence frames in, IMG frames out.
//
// Both formats start with a 64-byte little-endian header. An HIS frame adds a
// comment and pixels of 8 bits, 16 bits or packed 12 bits; an IMG file always
// holds 16-bit samples. Headers are assembled byte by byte with shifts, so the
// result is the same on any host. The operations print nothing: each returns
// what went wrong as a HisFault, and the driver prints it and chooses the
// exit status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "slicelib/io/byte_input.hpp"

namespace slice::camsplit {

inline constexpr std::size_t kHeaderBytes = 64;

// Values of `data_type`.
inline constexpr std::uint16_t kType8 = 0;
inline constexpr std::uint16_t kType16 = 2;
inline constexpr std::uint16_t kType12Packed = 6;

// What a failed operation tells: its result code (which the driver prints
// after reading failures), the stream its text belongs on, and the text with
// its own line end where it has one.
struct HisFault {
  enum class Stream { Out, Err };
  int code = 0;
  Stream stream = Stream::Err;
  std::string text;
};
// No value: the operation succeeded.
using HisResult = std::optional<HisFault>;

struct HisHeader {
  std::array<char, 2> magic{'I', 'M'};
  std::int16_t comment_length = 0;
  std::int16_t width = 0;
  std::int16_t height = 0;
  std::uint16_t x_offset = 0;
  std::uint16_t y_offset = 0;
  std::uint16_t data_type = 0;
  std::uint16_t count_low = 0;
  std::uint16_t count_high = 0;
  std::array<std::uint8_t, 46> further{};  // offsets 18..63, carried, never interpreted
  std::vector<char> comment;               // comment_length bytes and a zero byte
};

void decode_his_header(const std::uint8_t* bytes, HisHeader& out);
void encode_his_header(const HisHeader& header, std::uint8_t* bytes);

// What the first header fixes for the whole run; every frame must repeat it.
struct SequenceLayout {
  std::int16_t width = 0;
  std::int16_t height = 0;
  std::uint16_t data_type = 0;
  std::uint32_t image_count = 0;
  std::int64_t element_count = 0;  // pixel-data elements per frame
  std::size_t frame_bytes = 0;     // pixel-data bytes per frame
  std::size_t sample_count = 0;    // width x height
};
SequenceLayout layout_of(const HisHeader& first);

// Results of reading the first header (-24 and below refuse a header we
// cannot convert).
inline constexpr int kHeaderNoFile = -20;
inline constexpr int kHeaderShort = -21;
inline constexpr int kHeaderNoMemory = -22;
inline constexpr int kHeaderCommentEof = -23;
inline constexpr int kHeaderBadComment = -24;
inline constexpr int kHeaderBadSize = -25;
inline constexpr int kHeaderBadType = -26;

// Results of read_his_frame (-15 and below refuse a frame header).
inline constexpr int kFrameEof = -1;
inline constexpr int kFrameNoMemory = -12;
inline constexpr int kFrameCommentEof = -13;
inline constexpr int kFrameShortPixels = -14;
inline constexpr int kFrameBadComment = -15;
inline constexpr int kFrameBadSize = -16;
inline constexpr int kFrameBadType = -17;
inline constexpr int kFrameMismatch = -18;

// Result of write_img.
inline constexpr int kImgFailed = -1;

// The fault of a sequence file that cannot be opened (kHeaderNoFile).
HisFault input_not_opened(const std::string& path);

// Reads the first frame's header and comment into `his` from the start of the
// sequence, which `in` (a file, a pipe or bytes in memory) then leaves at the
// first frame's pixel data.
HisResult read_his_header(ByteInput& in, HisHeader& his);

// Reads frame `frame_no` (counted from 1, for messages) at the input's
// position: header into `his`, comment, then the pixel data into
// `frame_buffer` (seq.frame_bytes long). Builds the frame's IMG header.
// With `header_read`, the input is already past the frame's header and
// comment, which `his` holds (the first frame after read_his_header), so the
// input is read once from start to end and may be a pipe.
HisResult read_his_frame(ByteInput& in, HisHeader& his, HisHeader& img, const SequenceLayout& seq,
                         std::uint8_t* frame_buffer, std::uint64_t frame_no, bool header_read = false);

// Widens `element_count` elements of pixel data to 16-bit samples, stored
// little-endian (two bytes each) exactly as they go into the IMG file.
void unpack_frame(std::uint16_t data_type, const std::uint8_t* frame, std::int64_t element_count,
                  std::uint8_t* samples_le);

// Writes one IMG file in one block. `file_bytes` holds kHeaderBytes of room
// for the header followed by width x height samples as unpack_frame left them.
// `frame_index` counts from 0 and serves only the messages.
HisResult write_img(const std::string& name, const HisHeader& img, std::uint8_t* file_bytes,
                    std::uint64_t frame_index);

}  // namespace slice::camsplit
