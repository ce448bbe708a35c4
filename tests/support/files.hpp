// Files, directories and streams around a test: written once here for every
// test that needs them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace slicetest {

using Bytes = std::vector<std::uint8_t>;

// A file's bytes (none when it cannot be read), as bytes or as text.
Bytes read_bytes(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
// Writes bytes to a file, replacing it; throws when that fails.
void write_file(const std::filesystem::path& path, const Bytes& bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
// What was written to a stream such as a tmpfile() handed to a program;
// the stream is closed.
std::string read_and_close(std::FILE* stream);

// A fresh empty directory under the system's temporary directory, removed
// with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// While it lives, `dir` is the current directory (a tool's history log lands
// there); the one before is restored by the destructor.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& dir);
  ~CurrentDirectory();
  CurrentDirectory(const CurrentDirectory&) = delete;
  CurrentDirectory& operator=(const CurrentDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

// While it lives, what the process writes to standard error goes to a file;
// text() ends the capture and gives what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text();

 private:
  void restore();
  TempDir dir_;
  int saved_ = -1;
};

}  // namespace slicetest
