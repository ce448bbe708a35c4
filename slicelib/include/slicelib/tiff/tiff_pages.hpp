// The images of one TIFF file taken as a slice stack: the stack file that a
// tool gets as orgDir.
//
// The slices are the images of the file's main chain of directories, in
// file order, leaving out reduced-resolution copies and masks (thumbnails,
// pyramid levels). An ImageJ stack past 4 GB holds one directory and the
// image count in its description, its further images back to back after
// the first: it gives that many slices. The chain is walked once, when the
// file is opened, each image probed as the image list probes a slice file;
// the file then stays open, and its pages are read with positioned reads, so
// pages may be read on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "slicelib/base/read_context.hpp"
#include "slicelib/io/output_file.hpp"
#include "slicelib/tiff/tiff_reader.hpp"

namespace slice {

class TiffPages {
 public:
  struct Extents {
    std::int32_t width = 0, height = 0, bits = 0;
    SampleFormat format = SampleFormat::Unsigned;
  };

  // Whether the file at `path` is one to take as a stack: a regular file
  // that starts with a TIFF header. Null when it is not (a directory, a
  // missing file, any other file); else the walked chain, or the fault of
  // its walk: the reader's faults, named after the file for its header and
  // after the page otherwise, and "image file directories form a loop."
  // for a chain that comes back to a directory it passed.
  static std::shared_ptr<const TiffPages> open_stack_file(const std::string& path, const ReadContext& context);
  // The same over bytes in memory (tests, fuzzing); `name` names the file.
  static std::shared_ptr<const TiffPages> from_memory(std::span<const std::uint8_t> bytes, std::string name,
                                                     const ReadContext& context);

  ~TiffPages();
  TiffPages(const TiffPages&) = delete;
  TiffPages& operator=(const TiffPages&) = delete;

  std::size_t count() const { return back_to_back_ > 0 ? back_to_back_ : chain_.size(); }
  Extents extents(std::size_t page) const;
  const std::string& file_name() const { return name_; }
  // The file itself, to tell an output that would replace it (none for
  // bytes in memory).
  std::optional<FileId> file_id() const { return id_; }
  // What messages call a page: "<file> (page <n>)", pages counted from 0.
  std::string page_name(std::size_t page) const;
  // The page as read_tiff reads a file (its messages name the page).
  TiffImage read(std::size_t page, const TiffRequest& request, const ReadContext& context) const;

 private:
  struct ChainPage {
    std::uint64_t ifd;
    Extents extents;
  };
  TiffPages(std::string name, int fd, std::span<const std::uint8_t> bytes);
  void walk(const ReadContext& context);

  std::string name_;
  std::optional<FileId> id_;
  int fd_ = -1;                          // the open file, or -1 for bytes in memory
  std::span<const std::uint8_t> bytes_;  // the bytes in memory
  bool big_endian_ = false;
  bool big_tiff_ = false;
  std::vector<ChainPage> chain_;
  // An ImageJ stack's image count (0: the chain's pages are the slices),
  // and where its first image's data start and how long each is.
  std::size_t back_to_back_ = 0;
  std::uint64_t image_bytes_ = 0;
};

}  // namespace slice
