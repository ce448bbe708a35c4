// The camsplit converter: one HIS sequence in, one numbered IMG file per frame.
//
// `run` is the whole program with its streams passed in, so tests drive it in
// the same process and read back both streams; main() hands it stdout and
// stderr and returns its status (0 or -1).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "slicelib/run/run_settings.hpp"

namespace slice::camsplit {

int run(int argc, char** argv, std::FILE* out, std::FILE* err, const RunSettings& settings = {});

// Output names pad frame numbers to at most this many digits.
inline constexpr int kMaxNameDigits = 7;

// Output name of frame `frame_no` (from 1): the prefix, the frame number
// zero-filled to the digits of `image_count` (1 to kMaxNameDigits), and ".img".
std::string img_name(const std::string& prefix, std::uint64_t frame_no, std::uint32_t image_count);

}  // namespace slice::camsplit
