// Building the image list from arbitrary name-file text, inline lists and
// directory entries with arbitrary names and sort options. Slices are not
// read: a stub probe gives each path a size from a hash of its bytes, and a
// name holding "#" fails its probe like an unreadable slice would. Byte 0
// picks the form:
//   0: the rest is a name file (written to a memory file)
//   1: the rest, up to a NUL, is an inline list ("-" + text)
//   2: the rest's first line is the sort option after "-", its other lines
//      name up to 16 entries created in a fresh directory
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "slicelib/base/diagnostics.hpp"
#include "slicelib/io/history_log.hpp"
#include "slicelib/io/own_names.hpp"
#include "slicelib/stack/image_list.hpp"

namespace {

// What the stub's refused probe ends with, as the reader would for a file
// that is not a TIFF.
constexpr slice::FaultKind kProbeFault = slice::FaultKind::BadMagicNumber;

std::uint32_t hash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

slice::ProbedSlice stub_probe(const std::string& path) {
  if (path.find('#') != std::string::npos) slice::fail_file(path, kProbeFault);
  const std::uint32_t h = hash(path);
  return {static_cast<std::int32_t>(h % 997 + 1), static_cast<std::int32_t>(h / 997 % 991 + 1),
          static_cast<std::int32_t>(h % 16 + 1)};
}

// The one memory file that stands for the name file.
const std::string& name_file_path(int& fd) {
  static int memfd = memfd_create("namefile", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(memfd);
  if (memfd < 0) std::abort();
  fd = memfd;
  return path;
}

void write_name_file(const std::uint8_t* p, std::size_t n, std::string& path) {
  int fd = -1;
  path = name_file_path(fd);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, p, n, 0) != static_cast<ssize_t>(n)) std::abort();
}

// A list's faults are the probe's own or messages of the catalogue.
void check_fault(const slice::Fault& fault) {
  if (fault.status() != 1 || !slice::is_catalogued(fault.text())) std::abort();
  if (fault.kind() && fault.kind() != kProbeFault) std::abort();
}

struct TempDir {
  std::string path;
  std::vector<std::string> made;
  TempDir() {
    char tmpl[] = "/tmp/fuzz-list-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    for (const std::string& f : made) unlink((path + "/" + f).c_str());
    rmdir(path.c_str());
  }
};

// Entry names of the directory form: one per line, those a directory can hold.
std::vector<std::string> entry_names(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = 0;
  while (at <= text.size() && names.size() < 16) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string name(text.substr(at, end - at));
    at = end + 1;
    if (name.empty() || name == "." || name == ".." || name.size() > 200) continue;
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const slice::SliceProbe probe = stub_probe;
  if (size == 0) return 0;
  const unsigned form = data[0] % 3;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string org_dir = "/fuzz/org";
  std::string name_file;
  TempDir* dir = nullptr;
  std::unique_ptr<TempDir> dir_owner;
  if (form == 0) {
    write_name_file(data + 1, size - 1, name_file);
  } else if (form == 1) {
    name_file = "-" + std::string(rest.substr(0, rest.find('\0')));
  } else {
    const std::size_t nl = rest.find('\n');
    std::string option(rest.substr(0, nl));
    option = option.substr(0, option.find('\0'));
    name_file = "-" + option;
    dir_owner = std::make_unique<TempDir>();
    dir = dir_owner.get();
    org_dir = dir->path;
    const std::vector<std::string> names =
        entry_names(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));
    for (const std::string& n : names) {
      if (std::find(dir->made.begin(), dir->made.end(), n) != dir->made.end()) continue;
      // A listing leaves out the tools' own history log and the temporary
      // names of their unfinished outputs, so neither is a slice.
      if (n == slice::kHistoryLogName || slice::is_own_temporary_name(n)) continue;
      const std::string p = dir->path + "/" + n;
      if (FILE* f = std::fopen(p.c_str(), "w")) {
        std::fclose(f);
        dir->made.push_back(n);
      }
    }
  }

  // The list's one warning: only a listing sorted as text gives it, once,
  // named after orgDir.
  int warnings = 0;
  slice::ReadContext context;
  context.warnings = [&](slice::WarningKind kind, std::string_view line) {
    if (name_file != "-" || ++warnings > 1) std::abort();
    if (kind != slice::WarningKind::NamesSortAsText && kind != slice::WarningKind::NamesSortAsTextMinus) std::abort();
    if (line != slice::warning_line(org_dir, kind)) std::abort();
  };
  try {
    const slice::ImageList list = slice::build_image_list(org_dir, name_file, probe, context);
    if (list.count() < 1 || list.prefix_length != org_dir.size() + 1) std::abort();
    std::int32_t w = 0, h = 0, b = 0;
    for (std::size_t z = 0; z < list.paths.size(); ++z) {
      const std::string& p = list.paths[z];
      if (p.compare(0, list.prefix_length, org_dir + "/") != 0 || list.file_name(z).empty()) std::abort();
      const slice::ProbedSlice s = stub_probe(p);
      w = std::max(w, s.width), h = std::max(h, s.height), b = std::max(b, s.bits);
    }
    if (w != list.width || h != list.height || b != list.bits) std::abort();
    // Form 2 lists the directory only when its option makes "-" or "--...";
    // other options make an inline list.
    if (dir != nullptr && (name_file == "-" || name_file.starts_with("--"))) {
      if (list.paths.size() != dir->made.size()) std::abort();
      // Plain orders: byte-wise unsigned comparison of the names alone.
      const bool plain_up = name_file == "-";
      const bool plain_down = name_file == "--r";
      for (std::size_t z = 1; z < list.paths.size(); ++z) {
        const std::string_view a = list.file_name(z - 1), c = list.file_name(z);
        const int cmp = a.compare(c);
        if ((plain_up && cmp > 0) || (plain_down && cmp < 0)) std::abort();
      }
    }
  } catch (const slice::Fault& fault) {
    check_fault(fault);
  }
  return 0;
}
