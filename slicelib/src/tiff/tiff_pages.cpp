// Walking a stack file's chain of image directories once, and reading its
// pages through the one open file.
//
// The walk keeps every directory it passed, so a link back to any of them
// ends it with a fault instead of going round for ever; a chain is otherwise
// as long as the file holds directories, each a different place of it. A
// link that the file does not hold, or a directory without entries, ends the
// chain, as it ends the probe's look for further images of a slice file.
#include "slicelib/tiff/tiff_pages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>

#include "slicelib/io/byte_input.hpp"
#include "tiff/image_places.hpp"

namespace slice {
namespace {

// Byte order mark twice, then 42 (or 43, the large-file form) in that order.
bool tiff_signature(const std::uint8_t* b) {
  if (b[0] != b[1] || (b[0] != 'I' && b[0] != 'M')) return false;
  const unsigned version = b[0] == 'I' ? b[2] | (b[3] << 8) : (b[2] << 8) | b[3];
  return version == 42 || version == 43;
}

}  // namespace

TiffPages::TiffPages(std::string name, int fd, std::span<const std::uint8_t> bytes)
    : name_(std::move(name)), fd_(fd), bytes_(bytes) {}

TiffPages::~TiffPages() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const TiffPages> TiffPages::open_stack_file(const std::string& path, const ReadContext& context) {
  // Not blocking: a FIFO named as orgDir is no stack file and must not wait
  // for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  std::uint8_t head[4];
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::pread(fd, head, 4, 0) != 4 || !tiff_signature(head)) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<TiffPages> pages(new TiffPages(path, fd, {}));
  pages->id_ = FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  pages->walk(context);
  return pages;
}

std::shared_ptr<const TiffPages> TiffPages::from_memory(std::span<const std::uint8_t> bytes, std::string name,
                                                       const ReadContext& context) {
  std::shared_ptr<TiffPages> pages(new TiffPages(std::move(name), -1, bytes));
  pages->walk(context);
  return pages;
}

void TiffPages::walk(const ReadContext& context) {
  std::optional<ByteInput> in;
  if (fd_ >= 0) {
    in.emplace(fd_, ByteInput::Ownership::borrowed);
  } else {
    in.emplace(bytes_);
  }
  const FileMessages file_messages(name_, context);
  detail::ImagePlace place = detail::read_header(*in, file_messages);
  big_endian_ = place.big_endian;
  big_tiff_ = place.big_tiff;

  TiffRequest probe;
  probe.size = probe.bits = probe.data_claims = true;
  std::unordered_set<std::uint64_t> passed;
  while (place.ifd != 0) {
    if (!passed.insert(place.ifd).second) file_messages.fail(FaultKind::DirectoryLoop);
    const std::string name = page_name(chain_.size());
    const FileMessages messages(name, context);
    if (!detail::reduced_image(*in, place, messages)) {
      const TiffImage image = detail::read_image_at(*in, place, probe, messages);
      chain_.push_back({place.ifd, {image.width, image.height, image.bits, image.format}});
    }
    place.ifd = detail::next_directory(*in, place);
  }
  if (chain_.size() != 1) return;

  // One image whose description counts more: an ImageJ stack whose further
  // images follow its first. Each must lie in the file whole; the first
  // that does not gets the probe's fault for data cut off by the end.
  place.ifd = chain_[0].ifd;
  const std::string first_name = page_name(0);  // outlives the messages that name it
  const FileMessages first(first_name, context);
  const std::optional<detail::BackToBack> stack = detail::imagej_stack(*in, place, first);
  if (!stack) return;
  const std::uint64_t size = *in->size();
  const std::uint64_t held = stack->first_offset < size ? (size - stack->first_offset) / stack->image_bytes : 0;
  if (held < stack->images) FileMessages(page_name(held), context).fail(FaultKind::UnexpectedEndOfFile);
  back_to_back_ = static_cast<std::size_t>(stack->images);
  image_bytes_ = stack->image_bytes;
}

TiffPages::Extents TiffPages::extents(std::size_t page) const {
  return chain_[back_to_back_ > 0 ? 0 : page].extents;
}

std::string TiffPages::page_name(std::size_t page) const {
  return name_ + " (page " + std::to_string(page) + ")";
}

TiffImage TiffPages::read(std::size_t page, const TiffRequest& request, const ReadContext& context) const {
  std::optional<ByteInput> in;
  if (fd_ >= 0) {
    in.emplace(fd_, ByteInput::Ownership::borrowed);
  } else {
    in.emplace(bytes_);
  }
  detail::ImagePlace place;
  place.big_endian = big_endian_;
  place.big_tiff = big_tiff_;
  if (back_to_back_ > 0) {
    place.ifd = chain_[0].ifd;
    place.data_shift = page * image_bytes_;
    place.description = page == 0;
  } else {
    place.ifd = chain_[page].ifd;
  }
  const std::string name = page_name(page);
  return detail::read_image_at(*in, place, request, FileMessages(name, context));
}

}  // namespace slice
