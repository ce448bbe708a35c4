/*
 * Builds random temporary file names and recognises them later by form alone, so both sides must
 * agree on prefix, length and alphabet.
 */
#include "slicelib/io/own_names.hpp"

#include <unistd.h>

#include <random>

namespace slice {
namespace {

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLength = 10;

bool has_form(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomLength || name.substr(0, prefix.size()) != prefix) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// Nothing is created or checked here; a clash shows only when the caller creates the file
// exclusively.
std::string own_temporary_name(const std::string& dir, std::string_view prefix) {
  // Each thread has its own generator, so no lock is needed.
  thread_local std::minstd_rand random(static_cast<unsigned>(std::random_device{}()) ^
                                       static_cast<unsigned>(::getpid()));
  std::string name = dir;
  name.append("/").append(prefix);
  // Subtracting the terminating zero leaves indices 0 to 35.
  for (std::size_t i = 0; i < kRandomLength; ++i) name.push_back(kLetters[random() % (sizeof kLetters - 1)]);
  return name;
}

bool is_own_temporary_name(std::string_view name) {
  return has_form(name, kPartialPrefix) || has_form(name, kScratchPrefix);
}

}  // namespace slice
