// Memory for the tables that encoding probes at random, one or more probes a
// piece: the pair tables, the short-piece table, the vocabulary map and the
// cache of merged pieces. They run to several MiB each, so with ordinary 4 KiB
// pages nearly every probe also misses the TLB and walks the page tables (in a
// virtual machine, two sets of them). Blocks of 2 MiB and more are mapped on
// 2 MiB boundaries and offered to the kernel for huge pages, which then cover
// a whole table with a few TLB entries; blocks from 64 KiB are mapped with
// ordinary pages, smaller ones come from the heap. Where the kernel declines
// huge pages, the pages are ordinary and only the alignment remains. Mapped
// blocks start zeroed, as fresh mappings always do.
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
// Blocks from this size on are mapped by themselves, smaller ones come from
// the heap.
inline constexpr size_t MAPPED_FROM = size_t{64} << 10;

// When the pages of a mapped block are backed by memory: one fault at a time
// as each is first touched, or all of them before the block is handed out,
// in one call. A block that will be written all over soon (a cache at its
// first use, a table filled as encoding goes) is cheaper to back at once: a
// fault costs a trap into the kernel (two in a virtual machine), and a few
// hundred of them in a first encode pass cost more than the pass itself.
enum class Pages : uint8_t { OnFirstTouch, Now };

// bytes rounded up to whole small pages when the block is large enough to be
// mapped, else unchanged. Only the whole huge pages in a block are offered
// as such, so the partly used last one costs no more than its used part.
inline size_t huge_block_size(size_t bytes) {
  return bytes >= MAPPED_FROM ? (bytes + SMALL_PAGE - 1) & ~(SMALL_PAGE - 1) : bytes;
}

// A zeroed block of at least bytes; null when the memory cannot be had.
// Release it with release_huge_block and the same size.
inline void* acquire_huge_block(size_t bytes, Pages pages = Pages::OnFirstTouch) {
  if (bytes < MAPPED_FROM) return std::calloc(1, bytes == 0 ? 1 : bytes);
  const size_t size = huge_block_size(bytes);
  if (size < HUGE_PAGE) {
    const int populate = pages == Pages::Now ? MAP_POPULATE : 0;
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | populate, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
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
#ifdef MADV_POPULATE_WRITE
  // Where the kernel lacks it, the pages are backed on first touch instead.
  if (pages == Pages::Now) madvise(block, size, MADV_POPULATE_WRITE);
#endif
  return block;
}

inline void release_huge_block(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < MAPPED_FROM)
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
