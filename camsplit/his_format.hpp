// HIS sequence frames in, IMG frames out.
//
// Both formats start with a 64-byte little-endian header. An HIS frame adds a
// comment and pixels of 8 bits, 16 bits or packed 12 bits; an IMG file always
// holds 16-bit samples. Headers are assembled byte by byte with shifts, so the
// result is the same on any host. Every operation prints its own message and
// returns a code; the numbers are part of the output (the driver prints them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace slice::camsplit {

inline constexpr std::size_t kHeaderBytes = 64;

// Values of `data_type`.
inline constexpr std::uint16_t kType8 = 0;
inline constexpr std::uint16_t kType16 = 2;
inline constexpr std::uint16_t kType12Packed = 6;

// Where the converter's messages go; tests pass temporary files.
struct Streams {
  std::FILE* out;
  std::FILE* err;
};

struct HIS_Header {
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

void decode_his_header(const std::uint8_t* bytes, HIS_Header& out);
void encode_his_header(const HIS_Header& header, std::uint8_t* bytes);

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
SequenceLayout layout_of(const HIS_Header& first);

// Results of read_his_header (-24 and below refuse a header we cannot convert).
enum : int {
  kHeaderNoFile = -20,
  kHeaderShort = -21,
  kHeaderNoMemory = -22,
  kHeaderCommentEof = -23,
  kHeaderBadComment = -24,
  kHeaderBadSize = -25,
  kHeaderBadType = -26,
};

// Results of read_his_frame (-15 and below refuse a frame header).
enum : int {
  kFrameEof = -1,
  kFrameNoMemory = -12,
  kFrameCommentEof = -13,
  kFrameShortPixels = -14,
  kFrameBadComment = -15,
  kFrameBadSize = -16,
  kFrameBadType = -17,
  kFrameMismatch = -18,
};

// Reads the first frame's header and comment from `path` into `his`.
int read_his_header(const std::string& path, HIS_Header& his, const Streams& io);
// The same from an open stream at the start of the sequence, which is left
// at the first frame's pixel data. read_his_header(path) is open_his and this.
int read_his_header(std::FILE* in, HIS_Header& his, const Streams& io);
// Opens the sequence for reading, or says "can not open %s for input" and
// gives null.
std::FILE* open_his(const std::string& path, const Streams& io);

// Reads frame `frame_no` (counted from 1, for messages) at the stream's
// position: header into `his`, comment, then the pixel data into
// `frame_buffer` (seq.frame_bytes long). Builds the frame's IMG header.
// With `header_read`, the stream is already past the frame's header and
// comment, which `his` holds (the first frame after read_his_header), so the
// input is read once from start to end and may be a pipe.
int read_his_frame(std::FILE* in, HIS_Header& his, HIS_Header& img, const SequenceLayout& seq,
                   std::uint8_t* frame_buffer, std::uint64_t frame_no, const Streams& io,
                   bool header_read = false);

// Widens `element_count` elements of pixel data to 16-bit samples, stored
// little-endian (two bytes each) exactly as they go into the IMG file.
void unpack_frame(std::uint16_t data_type, const std::uint8_t* frame, std::int64_t element_count,
                  std::uint8_t* samples_le);

// Writes one IMG file in one block. `file_bytes` holds kHeaderBytes of room
// for the header followed by width x height samples as unpack_frame left them.
// `frame_index` counts from 0 and serves only the messages. Returns 0 or -1.
int write_img(const std::string& name, const HIS_Header& img, std::uint8_t* file_bytes, std::uint64_t frame_index,
              const Streams& io);

}  // namespace slice::camsplit
