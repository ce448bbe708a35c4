// An output file that appears under its name only when it is complete.
//
// The bytes go to a file in the output's own directory (unnamed where the
// file system allows, else under a hidden temporary name) which is put in
// place with one rename when the caller commits. A run that fails, or is
// killed, therefore never leaves a torn file under an output name and never
// damages the file that the name held before: that file is replaced whole or
// not at all. Where a file is replaced it is flushed to disk first, so that a
// crash of the machine leaves the old or the new file.
//
// A symbolic link at the output name is replaced like a file, never written
// through, with one exception: a name that leads through a table of open
// descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N, or a link to one)
// stands for a descriptor the caller handed over and is opened and written
// as given, whatever it reaches, even a regular file. So is a name whose
// target (links followed) exists and is not a regular file, such as /dev/null
// or a FIFO, so that pipes keep working and a failing device fails the run.
// Such a name is written as the bytes come: a failed run may leave it short.
//
// The temporary name is held for the signal handler (signal_cleanup.hpp)
// from before it exists until it is renamed or removed.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "slicelib/base/signal_cleanup.hpp"

struct iovec;

namespace slice {

// The directory an output goes into, opened once for many outputs
// (output_file.cpp).
struct OutputDirectory;

class OutputFile {
 public:
  // How the bytes are kept until commit: a file with no name where the file
  // system offers one (nothing is left behind even by a killed run), else a
  // hidden temporary name. Tests choose the second to cover file systems
  // without unnamed files.
  enum class Staging { automatic, named };

  // Opens the output; is_open() tells whether that worked. Nothing is
  // created under `path` until commit().
  explicit OutputFile(std::string path, Staging staging = Staging::automatic);
  ~OutputFile();  // not committed: the partial file is removed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // All n bytes, or false (the output is then lost; commit() will fail).
  bool write(const void* data, std::size_t n);
  // The pieces in order, as one write of their bytes would put them; the
  // array may be changed by the call.
  bool write_pieces(iovec* pieces, std::size_t count);
  // How many bytes reached the file, also after a failed write.
  std::uint64_t written() const { return written_; }

  // Puts the complete file under its name. False when any write, the flush,
  // the close or the rename failed: nothing is stored and the name keeps
  // what it held.
  bool commit();

 private:
  void abandon();
  // What the name holds, looked at by its whole path once the directory
  // opened for it turned out to be gone: a file found now is replaced as
  // one found at the start would be. False when it may not be.
  bool look_again_by_path();

  std::string path_;
  std::shared_ptr<const OutputDirectory> dir_;  // null: names are looked up by whole path
  std::string temp_path_;  // the named temporary file, if one is used
  SignalGuardedName temp_name_;
  int fd_ = -1;
  bool direct_ = false;    // a device or FIFO written in place
  bool unnamed_ = false;   // a file with no name yet (given one at commit)
  bool replaces_ = false;  // the name held something before
  bool failed_ = false;
  std::uint64_t written_ = 0;
};

// Whether an output could be stored under `path` as far as can be told
// without writing: the directory exists and may be written, and a file
// already there may be replaced. Lets a tool refuse before its heavy work.
bool output_possible(const std::string& path);

// The identity of the file a path names (links followed), to compare files
// rather than spellings of paths.
struct FileId {
  std::uint64_t device;
  std::uint64_t inode;
  auto operator<=>(const FileId&) const = default;
};
std::optional<FileId> file_id(const std::string& path);

}  // namespace slice
