// How many decoded bytes a strip's raw bytes can give at most, per
// compression. The image list uses it to refuse a slice whose file cannot
// hold the data its header claims before any work is done; a bound that is
// ever too small would refuse a good file, so each one is the densest
// encoding the decoders accept, derived in strip_bounds.cpp.
#pragma once

#include <cstdint>
#include <optional>

namespace slice::detail {

// The most decoded bytes `raw` raw bytes can give under the compression
// (1 none, 5 LZW, 32773 PackBits, 8 and 32946 deflate); empty for any other
// compression (no bound known: the full read refuses it in its turn).
std::optional<std::uint64_t> most_decoded_bytes(std::uint16_t compression, std::uint64_t raw);

}  // namespace slice::detail
