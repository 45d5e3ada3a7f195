#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "ylvara/pages.hpp"

using namespace ylvara;

namespace {
std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
}  // namespace

// From 2 MiB on, whole 2 MiB pages on a 2 MiB boundary; below, the asked alignment and size as before.
TEST(Pages, LargeAllocationsTakeWhole2MiBPagesOnA2MiBBoundary) {
  struct Row { std::size_t bytes, taken, alignment; };
  const std::size_t M = HUGE_PAGE;
  const Row rows[] = {{M - 1, M - 1, 64}, {M, M, M}, {M + 1, 2 * M, M}, {5 * M + 4096, 6 * M, M}, {100, 100, 64}};
  for (const Row& r : rows) {
    EXPECT_EQ(pages_bytes(r.bytes), r.taken) << r.bytes;
    EXPECT_EQ(static_cast<std::size_t>(pages_alignment(r.bytes, std::align_val_t{64})), r.alignment) << r.bytes;
  }
  // An alignment asked above 2 MiB stays.
  EXPECT_EQ(static_cast<std::size_t>(pages_alignment(M, std::align_val_t{2 * M})), 2 * M);
}

TEST(Pages, BuffersAreAlignedWritableAndFreedThroughTheMatchingDelete) {
  for (std::size_t bytes : {std::size_t{6} * HUGE_PAGE + 192, HUGE_PAGE, std::size_t{3000}}) {
    const std::align_val_t line{64};
    auto* p = static_cast<unsigned char*>(allocate_pages(bytes, line));
    const std::size_t alignment = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
    EXPECT_EQ(address(p) % alignment, 0u) << bytes;
    // Every byte asked for (and, for large ones, up to the end of the last page) belongs to the allocation.
    std::memset(p, 0xa5, pages_bytes(bytes));
    EXPECT_EQ(p[0], 0xa5);
    EXPECT_EQ(p[pages_bytes(bytes) - 1], 0xa5);
    free_pages(p, bytes, line);
  }
}
