#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "drovane/run/block.hpp"
#include "ylvara/pages.hpp"

namespace drovane::run {
namespace {

template <class T>
class Buffers : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Buffers, Types);

// A field of several MiB sits on its 2 MiB-aligned allocation, shifted by one of the thirteen staggers of five
// lines, and starts zero; buffers made in turn take different staggers.
TYPED_TEST(Buffers, LargeFieldsAreZeroAndStaggeredFromA2MiBBoundary) {
  using T = TypeParam;
  const Index count = 3 * (Index{1} << 20) + 77;  // 6 or 12 MiB of values and an odd tail
  // Dirty memory freed first, so that a reused allocation would show if the zeroing were missing.
  {
    Buffer<T> dirty = buffer<T>(count);
    for (Index n = 0; n < count; ++n) dirty[n] = T(n + 1);
  }
  std::set<std::uintptr_t> shifts;
  for (int k = 0; k < 3; ++k) {
    Buffer<T> b = buffer<T>(count);
    const auto at = reinterpret_cast<std::uintptr_t>(b.get());
    const std::uintptr_t shift = at % ylvara::HUGE_PAGE;
    EXPECT_EQ(shift % 320, 0u);
    EXPECT_LT(shift / 320, 13u);
    shifts.insert(shift);
    Index nonzero = 0;
    for (Index n = 0; n < count; ++n) nonzero += b[n] != T(0);
    EXPECT_EQ(nonzero, 0);
  }
  EXPECT_EQ(shifts.size(), 3u);
}

// Small fields stay on 64-byte lines, zero as well.
TYPED_TEST(Buffers, SmallFieldsStartOnALineAndAreZero) {
  using T = TypeParam;
  for (Index count : {Index{0}, Index{1}, Index{1000}}) {
    Buffer<T> b = buffer<T>(count);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % 64, 0u);
    for (Index n = 0; n < count; ++n) EXPECT_EQ(b[n], T(0));
  }
}

}  // namespace
}  // namespace drovane::run
