// The one rule for where a strip's data runs out, and loading a strip's raw
// bytes once for its decoder.
#include <algorithm>

#include "slicelib/base/messages.hpp"
#include "tiff/strip_decoders.hpp"

namespace slice::detail {

// Only NeedInput depends on file_ended: the same lack of raw bytes is the file's fault when the
// file ended first, and otherwise the caller's too_few, for a count that was too small.
FaultKind fault_of(StripStop stop, FaultKind too_few, bool file_ended) {
  switch (stop) {
    case StripStop::NeedInput: return file_ended ? FaultKind::UnexpectedEndOfFile : too_few;
    case StripStop::LzwEndCode: return FaultKind::LzwUnexpectedEndOfCode;
    case StripStop::LzwBadCodeAfterClear: return FaultKind::LzwBadCodeAfterClear;
    case StripStop::LzwMissingClearCode: return FaultKind::LzwMissingClearCode;
    case StripStop::LzwBadCode: return FaultKind::LzwBadCode;
    case StripStop::DeflateBadData: return FaultKind::DeflateBadData;
    case StripStop::DeflateBadChecksum: return FaultKind::DeflateBadChecksum;
    case StripStop::DeflateEndOfStream: return FaultKind::DeflateUnexpectedEndOfStream;
    case StripStop::NoMemory: return FaultKind::NoMemoryForCell;
    case StripStop::Filled: break;
  }
  internal_error("a strip decoder that filled its output asked for a fault");
}

// With a size of 1000, offset 900, count 300 and reach 200, want is 200 and the result 100. An
// input without a size gives want, which is then only an upper bound.
std::uint64_t loadable_bytes(const ByteInput& in, std::uint64_t offset, std::uint64_t count, std::uint64_t reach) {
  const std::uint64_t want = std::min(count, reach);
  const std::optional<std::uint64_t> size = in.size();
  if (!size) return want;
  // The comparison comes first because the unsigned difference would wrap for an offset past the
  // end.
  return std::min(want, offset < *size ? *size - offset : 0);
}

// The result owns nothing: its bytes lie in the input's memory, in buffer or at into, and the next
// load into the same place overwrites them. A non-null into needs room for min(count, reach)
// bytes.
RawStrip load_strip(ByteInput& in, std::uint64_t offset, std::uint64_t count, std::uint64_t reach,
                    const std::uint8_t* fill, std::vector<std::uint8_t>& buffer, std::uint8_t* into) {
  RawStrip raw;
  raw.count = count;
  const std::uint64_t want = std::min(count, reach);
  // Other fill tables need a copy, since they rewrite the bytes in place.
  if (in.in_memory() && into == nullptr && fill == kFillIdentity) {
    const std::span<const std::uint8_t> all = in.memory();
    raw.bytes = all.data() + static_cast<std::size_t>(std::min<std::uint64_t>(offset, all.size()));
    raw.size = static_cast<std::size_t>(loadable_bytes(in, offset, count, reach));
    // Measured against want, not count, so stopping at reach does not pass for the end of the
    // file.
    raw.file_ended = raw.size < want;
    return raw;
  }
  in.seek(offset);
  std::size_t got = 0;
  if (into != nullptr) {
    got = in.read(into, static_cast<std::size_t>(loadable_bytes(in, offset, count, reach)));
    raw.bytes = into;
  } else {
    // In bounded pieces when the input has no size: a count that it cannot
    // back ends where it does, without a buffer of the claimed size first.
    constexpr std::size_t kPiece = std::size_t{1} << 22;
    const std::uint64_t first = in.size() ? loadable_bytes(in, offset, count, reach) : std::min<std::uint64_t>(want, kPiece);
    buffer.resize(static_cast<std::size_t>(first));
    for (;;) {
      const std::size_t n = in.read(buffer.data() + got, buffer.size() - got);
      got += n;
      // A short read means the input ended. Without a size, a want of 10 MiB grows the buffer
      // through 4, 8 and 10 MiB.
      if (got < buffer.size() || got == want) break;
      buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, got + kPiece)));
    }
    buffer.resize(got);
    raw.bytes = buffer.data();
  }
  raw.size = got;
  raw.file_ended = got < want;
  if (fill != kFillIdentity) {
    std::uint8_t* bytes = raw.bytes == into ? into : buffer.data();
    for (std::size_t i = 0; i < got; ++i) bytes[i] = fill[bytes[i]];
  }
  return raw;
}

}  // namespace slice::detail
