/*
 * Builds TIFF files as byte vectors. Blobs collect in one body shared by all images, entries
 * collect for the current image, and build() joins header, body and IFDs without changing the
 * builder. The header's size is fixed at construction, so an offset returned for a blob is final
 * at once. IFDs follow the body, so their computed offsets hold only once the last blob and the
 * last entry before them are in. The free functions drive the builder from plain samples: they
 * pack rows, store each strip or tile as a blob, then add entries pointing at them.
 */
#include "tiff_builder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace slicetest {

std::vector<std::uint8_t> TiffBuilder::u16(std::uint16_t v) const {
  return big_ ? std::vector<std::uint8_t>{std::uint8_t(v >> 8), std::uint8_t(v)}
              : std::vector<std::uint8_t>{std::uint8_t(v), std::uint8_t(v >> 8)};
}

std::vector<std::uint8_t> TiffBuilder::u32(std::uint32_t v) const {
  std::vector<std::uint8_t> b{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
  // The bytes above are lowest first; reversing them gives big-endian order.
  if (big_) std::reverse(b.begin(), b.end());
  return b;
}

std::vector<std::uint8_t> TiffBuilder::u64(std::uint64_t v) const {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  if (big_) std::reverse(b.begin(), b.end());
  return b;
}

TiffBuilder& TiffBuilder::raw_entry(std::uint16_t tag, std::uint16_t type, std::uint64_t count,
                                    std::vector<std::uint8_t> field) {
  // Padding goes after the bytes, so a short value stays at the start of the field: 5 becomes 00
  // 05 00 00 in a classic big-endian file. A longer field is cut to its first bytes.
  field.resize(big_tiff_ ? 8 : 4, 0);
  entries_.push_back({tag, type, count, std::move(field)});
  return *this;
}

TiffBuilder& TiffBuilder::short_entry(std::uint16_t tag, std::uint16_t value, std::uint64_t count) {
  return raw_entry(tag, 3, count, u16(value));
}

// The count is stored as given and adds no values. With a count above what the field holds, a
// reader takes the value as the offset of a table, such as one from longs_blob.
TiffBuilder& TiffBuilder::long_entry(std::uint16_t tag, std::uint32_t value, std::uint64_t count) {
  return raw_entry(tag, 4, count, u32(value));
}

TiffBuilder& TiffBuilder::long8_entry(std::uint16_t tag, std::uint64_t value, std::uint64_t count) {
  return raw_entry(tag, 16, count, u64(value));
}

std::uint32_t TiffBuilder::blob(const std::vector<std::uint8_t>& bytes) {
  // Taken before the append, so it is where the first new byte lands: 8 for the first blob of a
  // classic file. No alignment is added between blobs.
  const auto offset = static_cast<std::uint32_t>(header_bytes() + body_.size());
  body_.insert(body_.end(), bytes.begin(), bytes.end());
  return offset;
}

std::uint32_t TiffBuilder::shorts_blob(const std::vector<std::uint16_t>& values) {
  std::vector<std::uint8_t> b;
  for (auto v : values) {
    auto e = u16(v);
    b.insert(b.end(), e.begin(), e.end());
  }
  return blob(b);
}

std::uint32_t TiffBuilder::longs_blob(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> b;
  for (auto v : values) {
    auto e = u32(v);
    b.insert(b.end(), e.begin(), e.end());
  }
  return blob(b);
}

TiffBuilder& TiffBuilder::next_image() {
  done_.push_back(std::move(entries_));
  // A moved-from vector has no guaranteed content, so it is emptied before the next image's
  // entries arrive.
  entries_.clear();
  return *this;
}

// An IFD: its entry count, the entries and the link to the next one; every
// field twice as wide in a BigTIFF but the tag and type.
static std::uint32_t ifd_bytes(bool big_tiff, std::size_t entries) {
  // Classic: 2 for the count, 12 per entry, 4 for the link, so 10 entries take 126 bytes. BigTIFF:
  // 8, 20 and 8.
  return static_cast<std::uint32_t>(big_tiff ? 16 + 20 * entries : 6 + 12 * entries);
}

std::uint32_t TiffBuilder::ifd_offset(std::size_t image) const {
  auto at = static_cast<std::uint32_t>(header_bytes() + body_.size());
  // Reads only finished images, so `image` may be at most done_.size(), which is the current one.
  for (std::size_t i = 0; i < image; ++i) at += ifd_bytes(big_tiff_, done_[i].size());
  return at;
}

std::uint32_t TiffBuilder::link_offset(std::size_t image) const {
  const std::size_t n = image < done_.size() ? done_[image].size() : entries_.size();
  // The link is the last field of its IFD. In a classic file with an empty body and one entry, the
  // IFD starts at 8 and takes 18 bytes, so the link is at 22.
  return ifd_offset(image) + ifd_bytes(big_tiff_, n) - (big_tiff_ ? 8 : 4);
}

std::uint32_t TiffBuilder::long8s_blob(const std::vector<std::uint64_t>& values) {
  std::vector<std::uint8_t> b;
  for (auto v : values) {
    auto e = u64(v);
    b.insert(b.end(), e.begin(), e.end());
  }
  return blob(b);
}

std::vector<std::uint8_t> TiffBuilder::build(std::uint32_t ifd_offset_override) const {
  std::vector<std::uint8_t> out;
  out.push_back(big_ ? 'M' : 'I');
  out.push_back(big_ ? 'M' : 'I');
  auto put = [&](const std::vector<std::uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
  // An override changes the header alone; the IFDs stay where ifd_offset() puts them and keep
  // their links.
  const std::uint32_t first = ifd_offset_override == UINT32_MAX ? ifd_offset(0) : ifd_offset_override;
  // The fields must add up to header_bytes(), or every blob offset is wrong: 2+2+2+2+8 = 16 here,
  // 2+2+4 = 8 in the classic branch.
  if (big_tiff_) {
    put(u16(43));
    put(u16(8));
    put(u16(0));
    put(u64(first));
  } else {
    put(u16(42));
    put(u32(first));
  }
  put(body_);
  // Runs one step past done_ to write the current entries, even when there are none. Entries keep
  // the order they were added in, unsorted.
  for (std::size_t i = 0; i <= done_.size(); ++i) {
    const std::vector<Entry>& entries = i < done_.size() ? done_[i] : entries_;
    put(big_tiff_ ? u64(entries.size()) : u16(static_cast<std::uint16_t>(entries.size())));
    for (const auto& e : entries) {
      put(u16(e.tag));
      put(u16(e.type));
      put(big_tiff_ ? u64(e.count) : u32(static_cast<std::uint32_t>(e.count)));
      put(e.value);
    }
    // A link of 0 ends the chain.
    const std::uint32_t next = i < done_.size() ? ifd_offset(i + 1) : 0;
    put(big_tiff_ ? u64(next) : u32(next));
  }
  return out;
}

std::vector<std::uint8_t> pack_rows(const SimpleImage& im, std::uint32_t first_row, std::uint32_t row_count) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t y = first_row; y < first_row + row_count; ++y) {
    if (im.bits == 16) {
      for (std::uint32_t x = 0; x < im.width; ++x) {
        const std::uint16_t v = im.samples[y * im.width + x];
        if (im.big_endian) {
          out.push_back(std::uint8_t(v >> 8));
          out.push_back(std::uint8_t(v));
        } else {
          out.push_back(std::uint8_t(v));
          out.push_back(std::uint8_t(v >> 8));
        }
      }
      continue;
    }
    std::uint32_t acc = 0;
    unsigned have = 0;
    for (std::uint32_t x = 0; x < im.width; ++x) {
      // Old bits are never cleared from acc; the cast to a byte drops them. Two 12-bit samples ABC
      // and DEF (hex) come out as AB, CD, EF.
      acc = (acc << im.bits) | (im.samples[y * im.width + x] & ((1u << im.bits) - 1));
      have += im.bits;
      while (have >= 8) {
        have -= 8;
        out.push_back(std::uint8_t(acc >> have));
      }
    }
    // Each row starts on a fresh byte, so leftover bits move to the top and zeros fill the rest:
    // 1-bit samples 1, 0, 1 give A0 hex.
    if (have > 0) out.push_back(std::uint8_t(acc << (8 - have)));
  }
  return out;
}

std::vector<std::uint8_t> make_tiff(const SimpleImage& im) {
  TiffBuilder b(im.big_endian);
  add_image(b, im);
  return b.build();
}

std::vector<std::uint8_t> make_pages(const std::vector<SimpleImage>& images) {
  // The first image sets the byte order for the whole file, so the others must share it. An empty
  // list throws from at().
  TiffBuilder b(images.at(0).big_endian);
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Called between images only, so no empty IFD trails the last page.
    if (i > 0) b.next_image();
    add_image(b, images[i]);
  }
  return b.build();
}

void add_image(TiffBuilder& b, const SimpleImage& im) {
  const std::uint32_t rps = im.rows_per_strip == 0 ? im.height : im.rows_per_strip;
  const std::uint32_t strips = (im.height + rps - 1) / rps;
  std::vector<std::uint32_t> offsets, counts;
  for (std::uint32_t s = 0; s < strips; ++s) {
    // The last strip may be shorter: 10 rows at 4 per strip give strips of 4, 4 and 2.
    const std::uint32_t n = std::min(rps, im.height - s * rps);
    const auto bytes = pack_rows(im, s * rps, n);
    offsets.push_back(b.blob(bytes));
    counts.push_back(static_cast<std::uint32_t>(bytes.size()));
  }
  // Tags are added in ascending order, as TIFF requires, because build() does not sort them.
  b.long_entry(256, im.width).long_entry(257, im.height).short_entry(258, static_cast<std::uint16_t>(im.bits));
  b.short_entry(259, 1).short_entry(262, 1);
  if (strips == 1) {
    b.long_entry(273, offsets[0]);
  } else {
    // A single offset fits in the entry, but several go to a blob and the field holds that blob's
    // offset.
    b.raw_entry(273, 4, strips, b.u32(b.longs_blob(offsets)));
  }
  b.short_entry(277, 1).long_entry(278, rps);
  if (strips == 1) {
    b.long_entry(279, counts[0]);
  } else {
    b.raw_entry(279, 4, strips, b.u32(b.longs_blob(counts)));
  }
}

std::vector<std::uint8_t> make_tiff(const SimpleImage& im, const Storage& st) {
  const bool tiles = st.tile_width != 0;
  const std::uint32_t seg_w = tiles ? st.tile_width : im.width;
  const std::uint32_t seg_h = tiles ? st.tile_length : (im.rows_per_strip == 0 ? im.height : im.rows_per_strip);
  // Rounded up so that partial tiles count: width 20 with 16-wide tiles gives 2 across. Strips
  // span the full width, so there is 1 across.
  const std::uint32_t across = (im.width + seg_w - 1) / seg_w, down = (im.height + seg_h - 1) / seg_h;
  TiffBuilder b(im.big_endian, st.big_tiff);
  std::vector<std::uint64_t> offsets, counts;
  for (std::uint32_t ty = 0; ty < down; ++ty) {
    for (std::uint32_t tx = 0; tx < across; ++tx) {
      // The segment's samples; a tile past the image's edges holds zeros there.
      const std::uint32_t rows = tiles ? seg_h : std::min(seg_h, im.height - ty * seg_h);
      SimpleImage seg{seg_w, rows, im.bits, im.big_endian, 0, {}};
      for (std::uint32_t y = 0; y < rows; ++y) {
        for (std::uint32_t x = 0; x < seg_w; ++x) {
          const std::uint32_t iy = ty * seg_h + y, ix = tx * seg_w + x;
          seg.samples.push_back(iy < im.height && ix < im.width ? im.samples[iy * im.width + ix] : 0);
        }
        if (st.predictor) {
          const std::uint32_t mask = (1u << im.bits) - 1;
          // Fetched anew for each row, since push_back may have moved the samples.
          std::uint16_t* row = seg.samples.data() + static_cast<std::size_t>(y) * seg_w;
          // Goes right to left so that each difference uses the left neighbour's original value;
          // the first sample stays. At 8 bits, 10, 13, 11 becomes 10, 3, 254, the mask wrapping
          // -2.
          for (std::uint32_t x = seg_w; x-- > 1;) row[x] = static_cast<std::uint16_t>((row[x] - row[x - 1]) & mask);
        }
      }
      std::vector<std::uint8_t> bytes = pack_rows(seg, 0, rows);
      // Each segment is coded on its own, after differencing and packing, and the count below is
      // the coded size. The compression tag is written separately, so the caller must pair it with
      // `encode`.
      if (st.encode) bytes = st.encode(bytes);
      offsets.push_back(b.blob(bytes));
      counts.push_back(bytes.size());
    }
  }
  // A table in the entry when it fits, else in a blob.
  auto table = [&](std::uint16_t tag, const std::vector<std::uint64_t>& values) {
    if (st.big_tiff) {
      b.raw_entry(tag, 16, values.size(), values.size() == 1 ? b.u64(values[0]) : b.u64(b.long8s_blob(values)));
    } else {
      // Narrowing loses nothing from the offsets, as blob() returns 32-bit values.
      std::vector<std::uint32_t> v32(values.begin(), values.end());
      b.raw_entry(tag, 4, values.size(), values.size() == 1 ? b.u32(v32[0]) : b.u32(b.longs_blob(v32)));
    }
  };
  b.long_entry(256, im.width).long_entry(257, im.height).short_entry(258, static_cast<std::uint16_t>(im.bits));
  b.short_entry(259, st.compression).short_entry(262, 1);
  // The strip and tile tags are added in separate places to keep the order ascending around 277
  // and 317.
  if (!tiles) table(273, offsets);
  b.short_entry(277, 1);
  if (!tiles) {
    b.long_entry(278, seg_h);
    table(279, counts);
  }
  if (st.predictor) b.short_entry(317, 2);
  if (tiles) {
    b.long_entry(322, seg_w).long_entry(323, seg_h);
    table(324, offsets);
    table(325, counts);
  }
  return b.build();
}

}  // namespace slicetest
