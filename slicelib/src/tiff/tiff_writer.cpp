// Writing one slice as an uncompressed little-endian TIFF.
//
//   0      header "II", 42, offset of the IFD
//   8      description text + NUL (+ pad byte), only when it is over 4 bytes
//   D      rows, strip after strip (R rows of B bytes each, the last shorter)
//          pad byte when the data end on an odd offset
//   A      StripOffsets, StripByteCounts (only with more than one strip)
//   I      IFD: count, 10 to 12 entries in tag order, 4 zero bytes
//
// Every offset is known before the first byte is written, so the header gets
// the IFD offset at once and the file is written front to back in large
// blocks. Where the file's bytes of a row are the caller's bytes (16-bit
// samples and floats on a little-endian machine) the rows are not copied:
// header, rows and tables go out in one gathered write, straight from where
// the rows lie. Every write and the close are checked: a short file must never
// pass for a stored slice. The file takes its name only once it is complete
// (see output_file.hpp), so a failed write leaves whatever the name held.
#include "slicelib/tiff/tiff_writer.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/io/output_file.hpp"

namespace slice {
namespace {

struct Layout {
  std::uint64_t row_bytes;       // B
  std::uint64_t rows_per_strip;  // R
  std::uint64_t strips;          // N
  std::uint64_t desc_bytes;      // L, the text and its NUL; 0 without
  std::uint64_t data_offset;     // D
  std::uint64_t tables_offset;   // A
  std::uint64_t ifd_offset;      // I
  std::uint64_t entries;         // E
  std::uint64_t file_size;
};

Layout plan(std::int32_t width, std::int32_t height, std::int32_t bits, SampleFormat format,
            std::optional<std::string_view> desc) {
  Layout l{};
  l.row_bytes = (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(bits) + 7) / 8;
  l.rows_per_strip = l.row_bytes <= 8192 ? 8192 / l.row_bytes : 1;
  l.strips = (static_cast<std::uint64_t>(height) + l.rows_per_strip - 1) / l.rows_per_strip;
  l.desc_bytes = desc ? desc->size() + 1 : 0;
  l.data_offset = l.desc_bytes > 4 ? 8 + l.desc_bytes + (l.desc_bytes % 2) : 8;
  const std::uint64_t data_end = l.data_offset + static_cast<std::uint64_t>(height) * l.row_bytes;
  l.tables_offset = data_end + (data_end % 2);
  l.ifd_offset = l.strips > 1 ? l.tables_offset + 8 * l.strips : l.tables_offset;
  l.entries = (desc ? 11 : 10) + (format != SampleFormat::Unsigned ? 1 : 0);
  l.file_size = l.ifd_offset + 2 + 12 * l.entries + 4;
  return l;
}

// Collects bytes in a block and hands full blocks to a file or memory. Rows
// whose bytes in the file are their bytes in memory can instead be handed
// over where they lie (rows_in_place): they go to the file in one gathered
// write with the bytes collected before and after them, never copied here.
class Output {
 public:
  static constexpr std::size_t kBlock = 1 << 20;

  // capacity: the most bytes collected at once (at most kBlock).
  Output(OutputFile* file, std::vector<std::uint8_t>* memory, std::size_t capacity = kBlock)
      : file_(file), memory_(memory), capacity_(std::clamp<std::size_t>(capacity, 64, kBlock)) {
    buffer_.reset(new (std::nothrow) std::uint8_t[capacity_]);
  }
  bool ready() const { return buffer_ != nullptr; }
  void set_file(OutputFile* file) { file_ = file; }
  bool to_file() const { return memory_ == nullptr; }
  std::size_t capacity() const { return capacity_; }

  // Room for n contiguous bytes (n <= capacity()), to be filled by the caller.
  std::uint8_t* reserve(std::size_t n) {
    if (used_ + n > capacity_) flush();
    std::uint8_t* p = buffer_.get() + used_;
    used_ += n;
    return p;
  }
  void bytes(const void* p, std::size_t n) {
    const auto* src = static_cast<const std::uint8_t*>(p);
    while (n > 0) {
      if (used_ == capacity_) flush();
      const std::size_t take = std::min(n, capacity_ - used_);
      std::memcpy(buffer_.get() + used_, src, take);
      used_ += take;
      src += take;
      n -= take;
    }
  }
  void u16(std::uint32_t v) {
    std::uint8_t* p = reserve(2);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  }
  void u32(std::uint64_t v) {
    std::uint8_t* p = reserve(4);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void zeros(std::size_t n) {
    std::memset(reserve(n), 0, n);
  }
  // `count` rows of `row_bytes` bytes, row y at first + y * stride bytes,
  // to be written as they lie (file output only). They must stay unchanged
  // until the next flush.
  void rows_in_place(const std::uint8_t* first, std::size_t stride, std::size_t count, std::size_t row_bytes) {
    take_collected();
    for (std::size_t y = 0; y < count; ++y) {
      const std::uint8_t* row = first + y * stride;
      // Rows that follow one another are one piece.
      if (!pieces_.empty() && static_cast<const std::uint8_t*>(pieces_.back().iov_base) + pieces_.back().iov_len == row) {
        pieces_.back().iov_len += row_bytes;
      } else {
        pieces_.push_back({const_cast<std::uint8_t*>(row), row_bytes});
      }
    }
  }
  // False when any byte failed to reach the file.
  bool flush() {
    if (pieces_.empty()) {
      if (used_ != 0) {
        if (memory_ != nullptr) {
          memory_->insert(memory_->end(), buffer_.get(), buffer_.get() + used_);
        } else if (!file_->write(buffer_.get(), used_)) {
          ok_ = false;
        }
      }
    } else {
      take_collected();
      if (!file_->write_pieces(pieces_.data(), pieces_.size())) ok_ = false;
      pieces_.clear();
    }
    used_ = 0;
    mark_ = 0;
    return ok_;
  }
  bool ok() const { return ok_; }

 private:
  // The bytes collected since the last piece become a piece of their own.
  void take_collected() {
    if (used_ > mark_) pieces_.push_back({buffer_.get() + mark_, used_ - mark_});
    mark_ = used_;
  }

  OutputFile* file_;
  std::vector<std::uint8_t>* memory_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::size_t mark_ = 0;  // collected bytes before this are in pieces_ already
  std::vector<iovec> pieces_;  // what the next flush writes, in order
  bool ok_ = true;
};

// One row of floats: four bytes each, lowest first.
void encode_float_row(const float* s, std::int32_t width, std::uint8_t* out) {
  const auto w = static_cast<std::size_t>(width);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, s, 4 * w);
    return;
  }
  for (std::size_t i = 0; i < w; ++i) {
    const auto v = std::bit_cast<std::uint32_t>(s[i]);
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(v >> (8 * k));
  }
}

// One row by the sample encoding of its depth.
void encode_row(const std::uint16_t* s, std::int32_t width, std::int32_t bits, std::uint8_t* out, std::size_t row_bytes) {
  const auto w = static_cast<std::size_t>(width);
  switch (bits) {
    case 8:
      for (std::size_t i = 0; i < w; ++i) out[i] = static_cast<std::uint8_t>(s[i]);
      return;
    case 16:
      // Little-endian samples are the file's bytes already.
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, s, 2 * w);
        return;
      }
      for (std::size_t i = 0; i < w; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(s[i]);
        out[2 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
      }
      return;
    case 32:
      for (std::size_t i = 0; i < w; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(s[i]);
        out[4 * i + 1] = static_cast<std::uint8_t>(s[i] >> 8);
        out[4 * i + 2] = 0;
        out[4 * i + 3] = 0;
      }
      return;
    default: break;
  }
  // A bit stream, most significant bit first. Samples are cut to their depth
  // so a stray large value cannot spill into its neighbours.
  const auto b = static_cast<unsigned>(bits);
  const std::uint64_t mask = (std::uint64_t{1} << b) - 1;
  std::uint64_t acc = 0;
  unsigned have = 0;
  std::size_t o = 0;
  for (std::size_t i = 0; i < w; ++i) {
    acc = (acc << b) | (s[i] & mask);
    have += b;
    while (have >= 8) {
      have -= 8;
      out[o++] = static_cast<std::uint8_t>(acc >> have);
    }
  }
  if (have > 0) out[o++] = static_cast<std::uint8_t>(acc << (8 - have));
  while (o < row_bytes) out[o++] = 0;
}

void entry(Output& out, std::uint16_t tag, std::uint16_t type, std::uint64_t count, std::uint64_t value) {
  out.u16(tag);
  out.u16(type);
  out.u32(count);
  if (type == 3) {
    out.u16(static_cast<std::uint32_t>(value));
    out.u16(0);
  } else {
    out.u32(value);
  }
}

// Whether a row's bytes in the file are its bytes in memory: 16-bit cells
// and floats on a little-endian machine.
bool rows_as_stored(std::int32_t bits, SampleFormat format) {
  if constexpr (std::endian::native != std::endian::little) return false;
  return format == SampleFormat::Float || bits == 16;
}

// The rows encoded into the output's block (a row longer than the block
// through a row buffer of its own).
void emit_rows(Output& out, std::int32_t width, std::int32_t height, std::int32_t bits, SampleRows rows,
               std::size_t row_bytes) {
  std::vector<std::uint8_t> big_row;
  if (row_bytes > out.capacity()) big_row.resize(row_bytes);
  const auto encode = [&](std::int32_t y, std::uint8_t* to) {
    if (rows.format == SampleFormat::Float) {
      encode_float_row(rows.float_row(y), width, to);
    } else {
      encode_row(rows.row(y), width, bits, to, row_bytes);
    }
  };
  for (std::int32_t y = 0; y < height; ++y) {
    if (big_row.empty()) {
      encode(y, out.reserve(row_bytes));
    } else {
      encode(y, big_row.data());
      out.bytes(big_row.data(), row_bytes);
    }
  }
}

// Whether the rows go to the file from where they lie rather than through
// the output's block: only rows whose bytes in the file are their bytes in
// memory, and only where that pays. Every separate piece of a gathered write
// costs the kernel some microseconds (about 5 for a 1 KiB row on tmpfs, where
// copying that row takes a few dozen nanoseconds), so short rows apart from
// one another are copied; rows back to back are one piece however short, and
// long rows are worth a piece each.
bool rows_go_in_place(std::int32_t bits, SampleRows rows, std::size_t row_bytes) {
  if (!rows_as_stored(bits, rows.format)) return false;
  constexpr std::size_t kLongRow = 64 << 10;
  const std::size_t cell = rows.format == SampleFormat::Float ? 4 : 2;
  return rows.stride * cell == row_bytes || row_bytes >= kLongRow;
}

void emit(Output& out, const Layout& l, std::int32_t width, std::int32_t height, std::int32_t bits, SampleRows rows,
          std::optional<std::string_view> desc) {
  out.bytes("II", 2);
  out.u16(42);
  out.u32(l.ifd_offset);
  if (l.desc_bytes > 4) {
    out.bytes(desc->data(), desc->size());
    out.zeros(1 + (l.desc_bytes % 2));
  }

  const std::size_t row_bytes = static_cast<std::size_t>(l.row_bytes);
  if (out.to_file() && rows_go_in_place(bits, rows, row_bytes)) {
    const std::size_t cell = rows.format == SampleFormat::Float ? 4 : 2;
    out.rows_in_place(static_cast<const std::uint8_t*>(rows.data), rows.stride * cell, static_cast<std::size_t>(height),
                      row_bytes);
  } else {
    emit_rows(out, width, height, bits, rows, row_bytes);
  }
  if ((l.data_offset + static_cast<std::uint64_t>(height) * l.row_bytes) % 2 != 0) out.zeros(1);

  const std::uint64_t strip_bytes = l.rows_per_strip * l.row_bytes;
  const std::uint64_t last_bytes = (static_cast<std::uint64_t>(height) - (l.strips - 1) * l.rows_per_strip) * l.row_bytes;
  if (l.strips > 1) {
    for (std::uint64_t k = 0; k < l.strips; ++k) out.u32(l.data_offset + k * strip_bytes);
    for (std::uint64_t k = 0; k < l.strips; ++k) out.u32(k + 1 == l.strips ? last_bytes : strip_bytes);
  }

  out.u16(static_cast<std::uint32_t>(l.entries));
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  entry(out, 256, w <= 65535 ? 3 : 4, 1, w);
  entry(out, 257, h <= 65535 ? 3 : 4, 1, h);
  entry(out, 258, 3, 1, static_cast<std::uint32_t>(bits));
  entry(out, 259, 3, 1, 1);
  entry(out, 262, 3, 1, bits == 1 ? 0 : 1);
  if (desc) {
    out.u16(270);
    out.u16(2);
    out.u32(l.desc_bytes);
    if (l.desc_bytes <= 4) {
      std::uint8_t field[4] = {0, 0, 0, 0};
      std::memcpy(field, desc->data(), desc->size());
      out.bytes(field, 4);
    } else {
      out.u32(8);
    }
  }
  entry(out, 273, 4, l.strips, l.strips == 1 ? l.data_offset : l.tables_offset);
  entry(out, 277, 3, 1, 1);
  entry(out, 278, 3, 1, l.rows_per_strip);
  entry(out, 279, 4, l.strips, l.strips == 1 ? last_bytes : l.tables_offset + 4 * l.strips);
  entry(out, 284, 3, 1, 1);
  if (rows.format != SampleFormat::Unsigned) entry(out, 339, 3, 1, sample_format_field(rows.format));
  out.u32(0);
}

std::optional<std::string_view> up_to_nul(std::optional<std::string_view> desc) {
  if (!desc) return desc;
  const std::size_t nul = desc->find('\0');
  return nul == std::string_view::npos ? desc : desc->substr(0, nul);
}

}  // namespace

void write_tiff(const std::string& path, std::int32_t width, std::int32_t height, std::int32_t bits, SampleRows rows,
                std::optional<std::string_view> description) {
  description = up_to_nul(description);
  const Layout layout = plan(width, height, bits, rows.format, description);
  // The writer writes classic TIFF, whose offsets and counts are 32-bit: a
  // larger file cannot be described, and wrapped offsets would be a corrupt
  // slice.
  if (layout.file_size > 0xFFFFFFFFu) fail(Message::SliceTooLargeForTiff, {path});

  // The block holds what is encoded here: all of the file, or what lies
  // around rows written where they are.
  const std::uint64_t encoded =
      layout.file_size - (rows_go_in_place(bits, rows, static_cast<std::size_t>(layout.row_bytes))
                              ? static_cast<std::uint64_t>(height) * layout.row_bytes
                              : 0);
  Output out(nullptr, nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(encoded, Output::kBlock)));
  if (!out.ready()) fail(Message::NoMemoryForSlice, {path});
  OutputFile file(path);
  if (!file.is_open()) fail(Message::FileNotStored, {path});
  out.set_file(&file);
  emit(out, layout, width, height, bits, rows, description);
  if (!out.flush() || !file.commit()) fail(Message::FileNotStored, {path});
}

void check_tiff_storable(const std::string& path) {
  if (!output_possible(path)) fail(Message::FileNotStored, {path});
}

std::vector<std::uint8_t> encode_tiff(std::int32_t width, std::int32_t height, std::int32_t bits, SampleRows rows,
                                      std::optional<std::string_view> description) {
  description = up_to_nul(description);
  const Layout layout = plan(width, height, bits, rows.format, description);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(layout.file_size));
  Output out(nullptr, &bytes);
  emit(out, layout, width, height, bits, rows, description);
  out.flush();
  return bytes;
}

}  // namespace slice
