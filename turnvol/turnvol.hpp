// The turnvol program: reslices a stack held whole in memory.
//
//   turnvol orgDir nameFile                                  interactive mode
//   turnvol orgDir nameFile hAxis vAxis dAxis newDir         directory mode
//   turnvol orgDir nameFile hAxis vAxis dAxis sliceNo newTIFF single-slice mode
//
// `run` is the whole program with its request stream passed in (main hands it
// stdin), so tests feed request lines in-process. Faults are thrown as
// slice::Fault; the status is that of the command history log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "axes.hpp"
#include "slicelib/run/run_settings.hpp"

namespace slice::turnvol {

int run(int argc, char** argv, std::FILE* requests, const RunSettings& settings = {});

// One request line: up to and including a newline, at most 1023
// characters, so a line that arrives without its newline is too long (or the
// last line of the input). False at the end of input (or a read error)
// before any character. The line is text: a NUL byte ends it there.
bool read_request_line(std::FILE* in, std::string& line);

// The fields of a request line: three words, a whole number and a word,
// separated by white space. The slice number has to fill its whole field (a
// digit run ending in other text does not count as a number there).
struct RequestFields {
  std::string hAxis, vAxis, dAxis;
  std::int64_t sliceNo = 0;  // out-of-int range numbers stay out of range
  std::string newTIFF;
};
// How many fields, from the first, the line holds in that form (0 for a
// blank line); the first that fails ends the count.
int scan_request(std::string_view line, RequestFields& fields);

// A request line as read_request_line gave it, checked in the order of the
// interactive mode: its newline, its five fields, the axis triple, the slice
// number; each fault is the heading and the line. A good request comes with
// the reslice geometry of its triple for the stack extents W, H, D.
struct CheckedRequest {
  RequestFields fields;
  ResliceGeometry geometry;
};
CheckedRequest check_request_line(std::string line, std::int32_t W, std::int32_t H, std::int32_t D);

// A whole number: leading white space, an optional sign, at least one
// digit; what follows the digits is ignored. Values beyond the 32-bit range
// come back beyond it (saturated), never wrapped.
std::optional<std::int64_t> scan_decimal(std::string_view text);

}  // namespace slice::turnvol
