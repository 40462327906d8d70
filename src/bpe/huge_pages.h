// Memory for the tables that encoding probes at random, one or more probes a
// piece: the pair tables, the short-piece table, the vocabulary map and the
// cache of merged pieces. They run to several MiB each, so with ordinary 4 KiB
// pages nearly every probe also misses the TLB and walks the page tables (in a
// virtual machine, two sets of them). Blocks of 2 MiB and more are mapped on
// 2 MiB boundaries and offered to the kernel for huge pages, which then cover
// a whole table with a few TLB entries; smaller blocks come from the heap.
// Where the kernel declines, the pages are ordinary and only the alignment
// remains. Mapped blocks start zeroed, as fresh mappings always do.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace velkorin {

inline constexpr size_t HUGE_PAGE = size_t{2} << 20;
inline constexpr size_t SMALL_PAGE = size_t{4} << 10;

// bytes rounded up to whole small pages when the block is large enough to be
// mapped, else unchanged. Only the whole huge pages in a block are offered
// as such, so the partly used last one costs no more than its used part.
inline size_t huge_block_size(size_t bytes) {
  return bytes >= HUGE_PAGE ? (bytes + SMALL_PAGE - 1) & ~(SMALL_PAGE - 1) : bytes;
}

// A zeroed block of at least bytes; null when the memory cannot be had.
// Release it with release_huge_block and the same size.
inline void* acquire_huge_block(size_t bytes) {
  if (bytes < HUGE_PAGE) return std::calloc(1, bytes == 0 ? 1 : bytes);
  const size_t size = huge_block_size(bytes);
  // Map one huge page more than needed, then give back what lies outside
  // the block aligned to a huge page.
  void* raw = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = aligned + size;
  if (start + size + HUGE_PAGE > tail) munmap(reinterpret_cast<void*>(tail), start + size + HUGE_PAGE - tail);
  void* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(block, size & ~(HUGE_PAGE - 1), MADV_HUGEPAGE);
#endif
  return block;
}

inline void release_huge_block(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < HUGE_PAGE)
    std::free(p);
  else
    munmap(p, huge_block_size(bytes));
}

// The allocator of a table's vector.
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    void* p = acquire_huge_block(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) { release_huge_block(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

template <class T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace velkorin
