/*
 * Reads and writes whole files in binary mode and holds three scopes that change process-wide
 * state and undo it when destroyed. The standard error capture writes into a temporary directory
 * of its own, so descriptor 2 is put back in the destructor's body, before that member directory
 * is removed.
 */
#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace slicetest {

namespace fs = std::filesystem;

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const fs::path& path, const std::string& text) { write_file(path, Bytes(text.begin(), text.end())); }

std::string read_and_close(std::FILE* stream) {
  std::fflush(stream);
  std::rewind(stream);
  std::string text;
  // c is an int so that a 0xFF byte, returned as 255, is not taken for EOF.
  for (int c; (c = std::fgetc(stream)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(stream);
  return text;
}

TempDir::TempDir() {
  std::string name = (fs::temp_directory_path() / "slicetest-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, so it needs a mutable buffer.
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

CurrentDirectory::CurrentDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }

CurrentDirectory::~CurrentDirectory() {
  std::error_code failed;
  fs::current_path(old_, failed);
  if (failed) std::abort();  // every later test would run in the wrong place
}

StderrCapture::StderrCapture() {
  // Text still buffered from before the capture must reach the old standard error, not the file.
  std::fflush(stderr);
  saved_ = ::dup(2);
  // O_CLOEXEC stays with fd; the copy dup2 makes on 2 lacks it, so child processes are captured
  // too.
  const int fd = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture standard error");
  ::dup2(fd, 2);
  ::close(fd);
}

StderrCapture::~StderrCapture() { restore(); }

std::string StderrCapture::text() {
  restore();
  return read_text(dir_ / "stderr");
}

void StderrCapture::restore() {
  // A negative saved_ means already restored, so the destructor after text() does nothing.
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  saved_ = -1;
}

}  // namespace slicetest
