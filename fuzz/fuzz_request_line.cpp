// turnvol's request lines on arbitrary standard-input text, over a small
// volume whose every sample is its own index. Bytes 0-2 give the volume's
// width, height and depth (1 to 8 each); the rest is standard input, cut into
// lines as the line buffer cuts them. For each whole line: scan the five
// fields, set the axes, check the slice number; a good request then cuts
// every slice of its triple, which together must hold each input sample
// exactly once. Faults must carry the documented heading and the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "slicelib/diagnostics.hpp"
#include "turnvol/axes.hpp"
#include "turnvol/extract.hpp"
#include "turnvol/turnvol.hpp"

namespace tv = slice::turnvol;

namespace {

constexpr std::size_t kLineBuffer = 1024;

void expect_fault_line(const slice::Fault& fault, std::string_view heading, std::string_view line) {
  if (fault.status() != 1 || fault.text() != std::string(heading) + std::string(line) + "\n") std::abort();
}

void cut_every_slice(const tv::Volume& volume, std::int32_t depth_out) {
  const tv::ResliceGeometry& g = tv::reslice_geometry();
  const std::size_t n = static_cast<std::size_t>(std::max({volume.width, volume.height, volume.depth}));
  const std::size_t total = static_cast<std::size_t>(volume.width) * volume.height * volume.depth;
  if (static_cast<std::size_t>(g.hExtent) * g.vExtent * depth_out != total) std::abort();
  std::vector<std::uint16_t> out(n * n);
  std::vector<int> seen(total, 0);
  for (std::int32_t s = 0; s < depth_out; ++s) {
    tv::build_slice(volume, g, s, out.data(), n);
    for (std::int32_t j = 0; j < g.vExtent; ++j) {
      for (std::int32_t i = 0; i < g.hExtent; ++i) {
        const std::uint16_t v = out[static_cast<std::size_t>(j) * n + static_cast<std::size_t>(i)];
        if (v >= total) std::abort();
        ++seen[v];
      }
    }
  }
  for (int c : seen) {
    if (c != 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::int32_t width = data[0] % 8 + 1, height = data[1] % 8 + 1, depth = data[2] % 8 + 1;
  std::vector<std::uint16_t> samples(static_cast<std::size_t>(width) * height * depth);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::uint16_t>(i);
  const tv::Volume volume{samples.data(), width, height, depth};

  const std::string_view input(reinterpret_cast<const char*>(data + 3), size - 3);
  std::size_t at = 0;
  while (at < input.size()) {
    // As the line buffer reads: up to a newline, at most 1023 characters.
    std::size_t len = 0;
    while (at + len < input.size() && len < kLineBuffer - 1) {
      if (input[at + len++] == '\n') break;
    }
    std::string line(input.substr(at, len));
    at += len;
    if (const std::size_t nul = line.find('\0'); nul != std::string::npos) line.resize(nul);
    if (line.empty() || line.back() != '\n') return 0;  // "missing end of line :" ends the run
    line.pop_back();

    tv::RequestFields fields;
    const int converted = tv::scan_request(line, fields);
    if (converted < 0 || converted > 5) std::abort();
    if (converted != 5) continue;  // "bad parameters :" ends the run
    std::int32_t depth_out = 0;
    try {
      depth_out = tv::set_reslice_axes(fields.hAxis, fields.vAxis, fields.dAxis, line, width, height, depth);
    } catch (const slice::Fault& fault) {
      expect_fault_line(fault, "bad axial direction :\n", line);
      continue;
    }
    if (depth_out < 1) std::abort();
    if (fields.sliceNo < 0 || fields.sliceNo >= depth_out) continue;  // "bad slice number :"
    cut_every_slice(volume, depth_out);
  }
  return 0;
}
