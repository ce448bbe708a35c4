// Building the image list from orgDir and nameFile, and the stack extents.
//
// Every form makes two passes: one to count the names, one to take and probe
// them, so faults of the list itself (a line without its newline, say) are met
// before any slice is probed. A directory listing is sorted only after every
// entry was probed, so a bad sort option is reported last.
#include "slicelib/stack/image_list.hpp"

#include <dirent.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/io/history_log.hpp"
#include "slicelib/io/own_names.hpp"
#include "slicelib/stack/numbering.hpp"
#include "slicelib/stack/text_scan.hpp"
#include "slicelib/tiff/tiff_reader.hpp"

namespace slice {
namespace {

// First word of a line: after leading white space, the run of non-space.
std::string_view first_token(std::string_view line) {
  std::size_t pos = 0;
  return next_word(line, pos);
}

class ListBuilder {
 public:
  ListBuilder(std::string_view org_dir, const SliceProbe& probe) : probe_(probe) {
    list_.paths.clear();
    prefix_.assign(org_dir);
    prefix_ += '/';
    list_.prefix_length = prefix_.size();
  }

  void reserve(std::size_t n) {
    try {
      list_.paths.reserve(n);
    } catch (const std::bad_alloc&) {
      fail(Message::NoMemoryForPaths, {prefix_});
    } catch (const std::length_error&) {
      fail(Message::NoMemoryForPaths, {prefix_});
    }
  }

  void take(std::string_view name) {
    std::string path;
    try {
      path.reserve(prefix_.size() + name.size());
      path.append(prefix_).append(name);
    } catch (const std::bad_alloc&) {
      fail(Message::NoMemoryForPath, {prefix_});
    }
    const ProbedSlice s = probe_(path);
    list_.width = std::max(list_.width, s.width);
    list_.height = std::max(list_.height, s.height);
    list_.bits = std::max(list_.bits, s.bits);
    list_.paths.push_back(std::move(path));
    formats_.push_back(s.format);
  }

  ImageList& list() { return list_; }
  // The sample format of each path, in the order of list().paths.
  std::vector<SampleFormat>& formats() { return formats_; }

  // The stack's kind is its first slice's; the first slice in stack order
  // of another kind ends the build.
  void settle_format() {
    for (std::size_t z = 1; z < formats_.size(); ++z) {
      if (formats_[z] != formats_[0]) fail_file(list_.paths[z], FaultKind::MixedSampleFormats);
    }
    if (!formats_.empty()) list_.format = formats_[0];
  }

 private:
  const SliceProbe& probe_;
  std::string prefix_;
  ImageList list_;
  std::vector<SampleFormat> formats_;
};

// A name-file line holds at most 1021 characters before its newline: a read
// takes at most 1022 characters, the newline included. The line as seen is
// the text up to its first NUL.
class NameFileLines {
 public:
  explicit NameFileLines(std::FILE* file) : file_(file) {}
  ~NameFileLines() { std::fclose(file_); }

  // False at the end of the file (nothing read).
  bool next(std::string& line) { return read_bounded_line(file_, line, kMaxRead); }
  void rewind() { std::rewind(file_); }

 private:
  static constexpr std::size_t kMaxRead = 1022;
  std::FILE* file_;
};

void from_name_file(ListBuilder& builder, const std::string& name_file) {
  std::FILE* file = std::fopen(name_file.c_str(), "r");
  if (file == nullptr) fail(Message::NameFileNotOpen, {name_file});
  NameFileLines lines(file);
  std::string line;
  if (!lines.next(line)) fail(Message::NoImageFileName, {name_file});

  // A line whose first byte is NUL is skipped; any other must end with its
  // newline, which refuses long lines and a last line without one alike.
  auto usable = [&](const std::string& l) {
    if (l.empty()) return false;
    if (l.back() != '\n') fail(Message::TooLongLine, {name_file});
    return true;
  };

  std::size_t counted = 0;
  do {
    if (usable(line) && !first_token(line).empty()) ++counted;
  } while (lines.next(line));
  if (counted == 0) fail(Message::NoImageFileName, {name_file});

  builder.reserve(counted);
  lines.rewind();
  std::size_t taken = 0;
  while (taken < counted && lines.next(line)) {
    if (!usable(line)) continue;
    const std::string_view name = first_token(line);
    if (name.empty()) continue;
    builder.take(name);
    ++taken;
  }
  if (taken < counted) fail(Message::MissingImageFileName, {name_file});
}

void from_inline_list(ListBuilder& builder, std::string_view text) {
  std::vector<std::string_view> tokens;
  for (std::size_t pos = 0;;) {
    const std::string_view token = next_word(text, pos);
    if (token.empty()) break;
    tokens.push_back(token);
  }
  if (tokens.empty()) fail(Message::NoImageFileName, {text});
  builder.reserve(tokens.size());
  for (std::string_view t : tokens) builder.take(t);
}

// The order of a directory listing, from the characters after "--".
enum class Order { Plain, PlainDown, Numeric, NumericDown, Unknown };

Order sort_order(std::string_view name_file) {
  if (name_file.size() == 1) return Order::Plain;  // "-"
  const std::string_view opt = name_file.substr(2);
  auto at = [&](std::size_t i) { return i < opt.size() ? opt[i] : '\0'; };
  if (at(0) == 'r') {
    if (at(1) == '\0') return Order::PlainDown;
    if (at(1) == 'n') return Order::NumericDown;
  } else if (at(0) == 'n') {
    if (at(1) == '\0') return Order::Numeric;
    if (at(1) == 'r') return Order::NumericDown;
  }
  return Order::Unknown;
}

// The number of a file name: read at its first "+", "-" or digit, once.
struct NumberKey {
  bool has = false;
  double value = 0;
};

NumberKey number_of(std::string_view name) {
  NumberKey key;
  const std::size_t at = name.find_first_of("+-0123456789");
  if (at == std::string_view::npos) return key;
  const std::string text(name.substr(at));
  key.has = std::sscanf(text.c_str(), "%lf", &key.value) == 1;
  return key;
}

// Ascending numeric comparison: names without a number first (by name),
// then by number. A "nan" reading sorts after every other number. Equal
// numbers (run5_01.tif and run5_02.tif both read 5) fall back to the plain
// order of the names, so the stack does not depend on the order in which the
// file system lists them; names in a directory differ, so the order is total.
int compare_numeric(const NumberKey& a, std::string_view an, const NumberKey& b, std::string_view bn) {
  if (!a.has && !b.has) return an.compare(bn);
  if (!a.has) return -1;
  if (!b.has) return 1;
  const bool anan = std::isnan(a.value), bnan = std::isnan(b.value);
  if (anan || bnan) return anan == bnan ? an.compare(bn) : (anan ? 1 : -1);
  if (a.value != b.value) return a.value < b.value ? -1 : 1;
  return an.compare(bn);
}

// A listing sorted as text scrambles numbered names that are not zero-padded
// (s10 before s2). Among the names that hold a number, the text order must
// follow their numbers up throughout, or down throughout: padded names with
// a "-" before the number (scan-001, scan-002 read -1, -2) are in order.
// Names without a number, and equal numbers, leave the order as it is.
std::optional<WarningKind> scrambled_by_text_order(const std::vector<std::string>& paths, std::size_t prefix) {
  // By number alone ("nan" after every other number, as --n sorts it).
  auto compare = [](double a, double b) {
    const bool anan = std::isnan(a), bnan = std::isnan(b);
    if (anan || bnan) return anan == bnan ? 0 : (anan ? 1 : -1);
    return a < b ? -1 : (a > b ? 1 : 0);
  };
  bool up = true, down = true, all_negative = true, any = false;
  double last = 0;
  for (const std::string& p : paths) {
    const NumberKey key = number_of(std::string_view(p).substr(prefix));
    if (!key.has) continue;
    if (any) {
      const int c = compare(last, key.value);
      up = up && c <= 0;
      down = down && c >= 0;
    }
    all_negative = all_negative && key.value < 0;
    any = true;
    last = key.value;
  }
  if (up || down) return std::nullopt;
  return all_negative ? WarningKind::NamesSortAsTextMinus : WarningKind::NamesSortAsText;
}

// The list's warning, if the order it was sorted in earns one.
std::optional<WarningKind> from_directory(ListBuilder& builder, std::string_view org_dir_view,
                                          const std::string& name_file) {
  const std::string org_dir(org_dir_view);
  DIR* dir = opendir(org_dir.c_str());
  if (dir == nullptr) fail(Message::DirectoryNotOpen, {org_dir});
  struct Closer {
    DIR* d;
    ~Closer() { closedir(d); }
  } closer{dir};

  // Besides "." and "..", a listing leaves out the tools' own files: the
  // history log (a run from inside the slice directory must not make the
  // next run probe cmd-hst.log as a slice) and the temporary names a killed
  // run may leave (an output not yet complete is not a slice).
  auto left_out = [](const char* n) {
    return std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0 || std::strcmp(n, kHistoryLogName) == 0 ||
           is_own_temporary_name(n);
  };
  std::size_t counted = 0;
  while (const dirent* e = readdir(dir)) {
    if (!left_out(e->d_name)) ++counted;
  }
  if (counted == 0) fail(Message::NoImageFileName, {org_dir});
  builder.reserve(counted);
  rewinddir(dir);
  std::size_t taken = 0;
  while (taken < counted) {
    const dirent* e = readdir(dir);
    if (e == nullptr) break;
    if (left_out(e->d_name)) continue;
    builder.take(e->d_name);
    ++taken;
  }
  if (taken < counted) fail(Message::MissingImageFileName, {org_dir});

  const Order order = sort_order(name_file);
  if (order == Order::Unknown) fail(Message::UnknownSortingOption, {std::string_view(name_file).substr(1)});

  ImageList& list = builder.list();
  std::vector<SampleFormat>& formats = builder.formats();
  struct Entry {
    std::string path;
    NumberKey key;
    SampleFormat format;
  };
  std::vector<Entry> entries;
  entries.reserve(list.paths.size());
  const bool numeric = order == Order::Numeric || order == Order::NumericDown;
  for (std::size_t i = 0; i < list.paths.size(); ++i) {
    std::string& p = list.paths[i];
    NumberKey key = numeric ? number_of(std::string_view(p).substr(list.prefix_length)) : NumberKey{};
    entries.push_back({std::move(p), key, formats[i]});
  }
  const std::size_t prefix = list.prefix_length;
  const bool down = order == Order::PlainDown || order == Order::NumericDown;
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const std::string_view an = std::string_view(a.path).substr(prefix);
    const std::string_view bn = std::string_view(b.path).substr(prefix);
    const int c = numeric ? compare_numeric(a.key, an, b.key, bn) : an.compare(bn);
    return down ? c > 0 : c < 0;
  });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    list.paths[i] = std::move(entries[i].path);
    formats[i] = entries[i].format;
  }
  return order == Order::Plain ? scrambled_by_text_order(list.paths, prefix) : std::nullopt;
}

}  // namespace

SliceProbe tiff_header_probe(const ReadContext& context) {
  return [&context](const std::string& path) {
    TiffRequest request;
    request.size = true;
    request.bits = true;
    request.data_claims = true;
    const TiffImage image = read_tiff(path, request, context);
    return ProbedSlice{image.width, image.height, image.bits, image.format};
  };
}

// The pages of a stack file as the slices: the file is probed page by page
// as it is walked, so only the form of nameFile is left to check.
ImageList stack_file_list(std::string_view org_dir, std::string_view name_file,
                          std::shared_ptr<const TiffPages> pages) {
  if (name_file != "-") fail(Message::StackFileNameFile, {org_dir});
  if (pages->count() == 0) fail(Message::NoImageFileName, {org_dir});
  ImageList list;
  list.format = pages->extents(0).format;
  for (std::size_t z = 0; z < pages->count(); ++z) {
    const TiffPages::Extents e = pages->extents(z);
    if (e.format != list.format) fail_file(pages->page_name(z), FaultKind::MixedSampleFormats);
    list.width = std::max(list.width, e.width);
    list.height = std::max(list.height, e.height);
    list.bits = std::max(list.bits, e.bits);
  }
  list.stack_file = std::move(pages);
  return list;
}

ImageList build_image_list(std::string_view org_dir, std::string_view name_file, const ReadContext& context) {
  if (auto pages = TiffPages::open_stack_file(std::string(org_dir), context)) {
    return stack_file_list(org_dir, name_file, std::move(pages));
  }
  return build_image_list(org_dir, name_file, tiff_header_probe(context), context);
}

std::string ImageList::slice_name(std::size_t z) const { return stack_file ? stack_file->page_name(z) : paths[z]; }

std::string ImageList::output_name(std::size_t z) const {
  if (!stack_file) return std::string(file_name(z));
  std::string_view stem = stack_file->file_name();
  // A name of the file itself: after its last "/"; a trailing "/" cannot
  // follow the name of a file.
  if (const std::size_t slash = stem.rfind('/'); slash != std::string_view::npos) stem.remove_prefix(slash + 1);
  if (const std::size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
  const auto last = static_cast<std::uint64_t>(stack_file->count() - 1);
  return std::string(stem) + "_" + zero_filled(z, decimal_digits(last)) + ".tif";
}

TiffImage read_listed_slice(const ImageList& list, std::size_t z, const TiffRequest& request,
                            const ReadContext& context) {
  if (list.stack_file) return list.stack_file->read(z, request, context);
  return read_tiff(list.paths[z], request, context);
}

ImageList build_image_list(std::string_view org_dir, std::string_view name_file, const SliceProbe& probe,
                           const ReadContext& context) {
  ListBuilder builder(org_dir, probe);
  const std::string name(name_file);
  std::optional<WarningKind> warning;
  if (name.empty() || name[0] != '-') {
    from_name_file(builder, name);
  } else if (name.size() == 1 || name[1] == '-') {
    warning = from_directory(builder, org_dir, name);
  } else {
    from_inline_list(builder, std::string_view(name).substr(1));
  }
  builder.settle_format();
  // Said only of a list that is built: a fault of it comes alone.
  if (warning) warn_file(context, org_dir, *warning);
  return std::move(builder.list());
}

}  // namespace slice
