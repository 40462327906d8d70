// Memory for the tables that encoding probes at random, one or more probes a
// piece: the pair tables, the short-piece table, the vocabulary map and the
// cache of merged pieces. They run to several MiB each, so with ordinary 4 KiB
// pages nearly every probe also misses the TLB and walks the page tables (in a
// virtual machine, two sets of them). Blocks of 2 MiB and more are mapped on
// 2 MiB boundaries and offered to the kernel for huge pages, which then cover
// a whole table with a few TLB entries; blocks from 64 KiB are mapped with
// ordinary pages, smaller ones come from the heap. Where the kernel declines
// huge pages, the pages are ordinary and only the alignment remains. Mapped
// blocks start zeroed, as fresh mappings always do. A table that grows in
// place (the cache of merged pieces) reserves the address space of its
// largest size instead and has it backed part by part.
#pragma once

#include <sys/mman.h>

#include <cerrno>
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

namespace huge_pages_detail {

inline size_t whole_small_pages(size_t bytes) { return (bytes + SMALL_PAGE - 1) & ~(SMALL_PAGE - 1); }

// size bytes (whole small pages) of fresh address space, on a huge-page
// boundary when it holds a huge page; null when it cannot be had.
inline void* map_block(size_t size, int flags) {
  if (size < HUGE_PAGE) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  // Map one huge page more than needed, then give back what lies outside
  // the block aligned to a huge page.
  void* raw = mmap(nullptr, size + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | flags, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t tail = aligned + size;
  if (start + size + HUGE_PAGE > tail) munmap(reinterpret_cast<void*>(tail), start + size + HUGE_PAGE - tail);
  return reinterpret_cast<void*>(aligned);
}

// Offers the whole huge pages of [from, to) as such.
inline void offer_huge_pages([[maybe_unused]] unsigned char* from, [[maybe_unused]] unsigned char* to) {
#ifdef MADV_HUGEPAGE
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(from) + HUGE_PAGE - 1) & ~(uintptr_t{HUGE_PAGE} - 1);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(to) & ~(uintptr_t{HUGE_PAGE} - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
}

}  // namespace huge_pages_detail

// A zeroed block of at least bytes; null when the memory cannot be had.
// Release it with release_huge_block and the same size.
inline void* acquire_huge_block(size_t bytes, Pages pages = Pages::OnFirstTouch) {
  using namespace huge_pages_detail;
  if (bytes < MAPPED_FROM) return std::calloc(1, bytes == 0 ? 1 : bytes);
  const size_t size = huge_block_size(bytes);
  if (size < HUGE_PAGE) return map_block(size, pages == Pages::Now ? MAP_POPULATE : 0);
  auto* block = static_cast<unsigned char*>(map_block(size, 0));
  if (block == nullptr) return nullptr;
  offer_huge_pages(block, block + size);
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

// A table that grows in place: the address space of its largest size is
// reserved at once and backed part by part as it grows, so that growing
// neither copies what stays nor gives pages back to the system only to ask
// for new ones. Null when the address space cannot be had. Release it with
// release_reserved_block and the same size.
inline void* reserve_block(size_t bytes) {
  return huge_pages_detail::map_block(huge_pages_detail::whole_small_pages(bytes), MAP_NORESERVE);
}

// Whether the tables this thread grows in place are offered huge pages. The
// workers of a pool turn it off: they grow their caches all at once when a
// batch meets new text, and a huge page the system has to fetch afresh (in
// a virtual machine, from the host) takes milliseconds, while they wait in
// turn. A first batch of the UDHR's 48,000 lines on 15 threads ran at 40 to
// 290 MB/s from run to run with huge pages, at 170 to 250 without, and
// batches met again as fast. A single thread keeps them: its passes over
// text met before ran up to a third slower without.
inline thread_local bool grow_on_huge_pages = true;

// Backs bytes [from, to) of a reserved block now, zeroed, offering the whole
// huge pages among them as such where this thread grows on huge pages.
// False when the memory cannot be had; the block is then as it was, bar the
// pages already backed.
inline bool back_reserved_block(void* block, size_t from, size_t to) {
  auto* p = static_cast<unsigned char*>(block);
  if (grow_on_huge_pages) huge_pages_detail::offer_huge_pages(p + from, p + to);
#ifdef MADV_POPULATE_WRITE
  if (madvise(p + from, to - from, MADV_POPULATE_WRITE) == 0) return true;
  if (errno != EINVAL) return false;
#endif
  // A kernel without the call: one write a page backs it all the same.
  for (size_t at = from; at < to; at += SMALL_PAGE) static_cast<volatile unsigned char*>(p)[at] = 0;
  return true;
}

inline void release_reserved_block(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, huge_pages_detail::whole_small_pages(bytes));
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
