// Large buffers on 2 MiB pages.
//
// A block's fields are swept in full every step; on 4 KiB pages the sweep's many streams miss the address
// translation caches often enough to slow it measurably (more so in buffers allocated first, whose pages lie
// scattered), while 2 MiB pages keep every stream's translations cached. Buffers of 2 MiB or more are therefore
// taken whole 2 MiB pages at a time, aligned to 2 MiB, and on Linux marked for huge pages before anything touches
// them, so that each first touch maps a whole 2 MiB page (where the kernel grants one; it may refuse, and the
// buffer then stays on 4 KiB pages, which changes nothing but speed). Smaller buffers are allocated as before.
#pragma once

#include <cstddef>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ylvara {

inline constexpr std::size_t HUGE_PAGE = std::size_t{1} << 21;

// The alignment an allocation of `bytes` gets: 2 MiB from 2 MiB on, else `small`.
inline std::align_val_t pages_alignment(std::size_t bytes, std::align_val_t small) {
  return bytes >= HUGE_PAGE && static_cast<std::size_t>(small) < HUGE_PAGE ? std::align_val_t{HUGE_PAGE} : small;
}

// The bytes actually taken for `bytes`: large allocations are rounded up to whole 2 MiB pages, so that the last
// page can be a huge one too and the marking covers only memory of this allocation.
inline std::size_t pages_bytes(std::size_t bytes) {
  return bytes >= HUGE_PAGE ? (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE : bytes;
}

// `bytes` of uninitialised memory aligned to at least `small` (and to 2 MiB when `bytes` is at least 2 MiB);
// throws std::bad_alloc like operator new. Free it with free_pages and the same `bytes` and `small`.
inline void* allocate_pages(std::size_t bytes, std::align_val_t small) {
  const std::size_t taken = pages_bytes(bytes);
  void* p = ::operator new(taken, pages_alignment(bytes, small));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: where the kernel declines, the memory is still there on ordinary pages.
  if (taken >= HUGE_PAGE) (void)::madvise(p, taken, MADV_HUGEPAGE);
#endif
  return p;
}

inline void free_pages(void* p, std::size_t bytes, std::align_val_t small) noexcept {
  ::operator delete(p, pages_alignment(bytes, small));
}

}  // namespace ylvara
