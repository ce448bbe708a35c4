// A stack file's chain of image directories on arbitrary file bytes: the
// walk (loops, chains as long as the file allows, pages whose headers lie
// about their data, ImageJ's one directory for many images) and the read of
// every page it gives. Each must end with its pages or a documented fault
// that names the file (faults of the walk's header and loops) or the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "reader_messages.hpp"
#include "slicelib/tiff/tiff_pages.hpp"

namespace {

constexpr const char* kName = "fuzz.tif";
// Slices beyond this many samples read as unallocatable, so the fuzzer
// spends its time in the walk and the parser instead of in page faults.
constexpr std::uint64_t kSampleLimit = 1u << 16;
// Pages read after the walk: an ImageJ description may count billions of
// images, each as cheap to read as the first.
constexpr std::size_t kPagesRead = 64;

// The file alone, or "<file> (page <n>)" for a page the walk reached.
bool names_file_or_page(const slice::Fault& fault) {
  if (!fault.kind()) return false;
  const std::string& text = fault.text();
  if (text == slice::fault_line(kName, *fault.kind())) return true;
  const std::string prefix = std::string(kName) + " (page ";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  std::size_t at = prefix.size(), digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  if (digits == 0 || at >= text.size() || text[at] != ')') return false;
  return text == slice::fault_line(text.substr(0, at + 1), *fault.kind());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const slice::ReadContext context = [] {
    slice::ReadContext c;
    c.limits.max_samples = kSampleLimit;
    c.warnings = [](slice::WarningKind kind, std::string_view line) {
      const std::string_view name = line.substr(0, line.find(" : "));
      if (name != kName && !name.starts_with(std::string(kName) + " (page ")) std::abort();
      slicefuzz::check_reader_warning(kind, line, name);
    };
    return c;
  }();
  const std::span<const std::uint8_t> file(data, size);
  std::shared_ptr<const slice::TiffPages> pages;
  try {
    pages = slice::TiffPages::from_memory(file, kName, context);
  } catch (const slice::Fault& fault) {
    if (fault.status() != 1 || !names_file_or_page(fault)) std::abort();
    return 0;
  }
  slice::TiffRequest full;
  full.size = full.rows = full.description = true;
  for (std::size_t z = 0; z < pages->count() && z < kPagesRead; ++z) {
    const slice::TiffPages::Extents e = pages->extents(z);
    if (e.width < 1 || e.height < 1 || e.bits < 1) std::abort();
    try {
      const slice::TiffImage image = pages->read(z, full, context);
      // The page read is the page probed.
      if (image.width != e.width || image.height != e.height || image.bits != e.bits) std::abort();
    } catch (const slice::Fault& fault) {
      if (fault.status() != 1 || fault.text().rfind(pages->page_name(z) + " : ", 0) != 0) std::abort();
      if (!names_file_or_page(fault)) std::abort();
    }
  }
  return 0;
}
