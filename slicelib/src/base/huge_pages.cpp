/*
 * Hands out blocks aligned to kHugePage and advises the kernel to back them with huge pages; the
 * advice's result is ignored, and null means an unsuitable size or a failed allocation.
 */
#include "slicelib/base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace slice {

void ask_for_huge_pages(void* block, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  // The start rounds up and the end down, so the advice stays inside the block.
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

void FreeBlock::operator()(void* p) const { std::free(p); }

HugeBlock shared_huge_block(std::size_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // At most a quarter page of padding: 1.5 pages are declined, 1.8 accepted.
  if (rounded - bytes > kHugePage / 4) return nullptr;
  HugeBlock block(static_cast<unsigned char*>(std::aligned_alloc(kHugePage, rounded)));
  if (block) ask_for_huge_pages(block.get(), rounded);
  return block;
}

}  // namespace slice
