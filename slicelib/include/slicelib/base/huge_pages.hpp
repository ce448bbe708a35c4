// Blocks that take one page fault per 2 MiB instead of one per 4 KiB: a
// fault costs tens of microseconds on a virtual machine, a fair share of a
// run that fills a fresh block of a few MiB once.
#pragma once

#include <cstddef>
#include <memory>

namespace slice {

// The size of a transparent huge page on x86-64.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Asks the kernel for huge pages for the whole huge pages that lie inside
// the block (transparent huge pages, where it grants them on request); the
// rest keeps small pages.
void ask_for_huge_pages(void* block, std::size_t bytes);

struct FreeBlock {
  void operator()(void* p) const;
};
using HugeBlock = std::unique_ptr<unsigned char[], FreeBlock>;

// `bytes` of a few small blocks that share one, rounded up to whole huge
// pages and starting on one, when the rounding costs at most a quarter of a
// huge page more memory (a peak that stays within the blocks' own memory and
// a little); else null, as it is when the heap has no such block: the caller
// then takes separate blocks.
HugeBlock shared_huge_block(std::size_t bytes);

}  // namespace slice
