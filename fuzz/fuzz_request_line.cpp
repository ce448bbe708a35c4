// turnvol's request lines on arbitrary standard-input text, over a small
// volume whose every sample is its own index. Bytes 0-2 give the volume's
// width, height and depth (1 to 8 each); the rest is standard input, cut into
// lines by the program's own line reader and checked by its own request
// checks; a good request then cuts every slice of its triple, which together
// must hold each input sample exactly once. Faults must carry the documented
// heading and the line.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "slicelib/base/diagnostics.hpp"
#include "turnvol/axes.hpp"
#include "turnvol/extract.hpp"
#include "turnvol/turnvol.hpp"

namespace tv = slice::turnvol;

namespace {

void cut_every_slice(const tv::Volume& volume, const tv::ResliceGeometry& g) {
  const std::int32_t depth_out = g.dExtent;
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

  // Standard input as the program reads it, line by line, through its own
  // line reader and request checks.
  std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data + 3), size - 3, "rb");
  if (in == nullptr) return 0;
  std::string line;
  while (tv::read_request_line(in, line)) {
    const std::string raw = line;
    tv::CheckedRequest request;
    try {
      request = tv::check_request_line(line, width, height, depth);
    } catch (const slice::Fault& fault) {
      // Every fault names its kind and repeats the line as read.
      std::string shown = raw;
      if (!shown.empty() && shown.back() == '\n') shown.pop_back();
      bool documented = false;
      for (const slice::Message m : {slice::Message::RequestMissingEndOfLine, slice::Message::RequestBadParameters,
                                     slice::Message::RequestBadAxialDirection, slice::Message::RequestBadSliceNumber}) {
        documented = documented || (fault.status() == 1 && (fault.text() == slice::message_text(m, {shown}) ||
                                                          fault.text() == slice::message_text(m, {raw})));
      }
      if (!documented) std::abort();
      break;  // a fault ends the run
    }
    const std::int32_t dExtent = request.geometry.dExtent;
    if (dExtent < 1 || request.fields.sliceNo < 0 || request.fields.sliceNo >= dExtent) std::abort();
    cut_every_slice(volume, request.geometry);
  }
  std::fclose(in);
  return 0;
}
