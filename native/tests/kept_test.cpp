#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "ylvara/kept.hpp"

using namespace ylvara;

// Each key is searched once while it is among the last 16 found; the 17th key drops the first found, even when
// that one was asked for again in between, and only it.
TEST(Kept, RecentSearchesEachKeyOnceAndDropsTheOldestFirst) {
  Recent<std::array<int, 2>, double> recent;
  std::vector<int> searched;
  auto get = [&](int k) {
    return recent.get({k, -k}, [&] {
      searched.push_back(k);
      return 0.5 * k;
    });
  };
  for (int k = 0; k < 16; ++k) EXPECT_EQ(get(k), 0.5 * k);
  for (int k = 15; k >= 0; --k) EXPECT_EQ(get(k), 0.5 * k);
  EXPECT_EQ(searched.size(), 16u);
  EXPECT_EQ(get(16), 8.0);
  EXPECT_EQ(recent.size(), 16u);
  for (int k = 1; k <= 16; ++k) EXPECT_EQ(get(k), 0.5 * k);
  EXPECT_EQ(searched.size(), 17u);
  EXPECT_EQ(get(0), 0.0);
  EXPECT_EQ(searched.back(), 0);
  EXPECT_EQ(searched.size(), 18u);
  // Keys that differ in one entry only are different keys.
  Recent<std::array<int, 2>, int, 2> two;
  int calls = 0;
  EXPECT_EQ(two.get({1, 2}, [&] { return ++calls; }), 1);
  EXPECT_EQ(two.get({1, 3}, [&] { return ++calls; }), 2);
  EXPECT_EQ(two.get({1, 2}, [&] { return ++calls; }), 1);
}

template <class T>
void check_line_buffer() {
  LineBuffer<T> buffer;
  auto address = [](const T* p) { return reinterpret_cast<std::uintptr_t>(p); };
  T* first = buffer.at_least(1000);
  EXPECT_EQ(address(first) % 64, 0u);
  for (std::size_t i = 0; i < 1000; ++i) {
    ASSERT_EQ(first[i], T(0)) << i;
    first[i] = static_cast<T>(i + 1);
  }
  // Kept as written while no more room is asked for.
  for (std::size_t size : {std::size_t{1000}, std::size_t{10}, std::size_t{0}}) EXPECT_EQ(buffer.at_least(size), first);
  EXPECT_EQ(first[999], T(1000));
  // Growing gives zeroed room, again from a line on, all of it writable.
  T* grown = buffer.at_least(100000);
  EXPECT_EQ(address(grown) % 64, 0u);
  for (std::size_t i = 0; i < 100000; ++i) ASSERT_EQ(grown[i], T(0)) << i;
  grown[99999] = T(3);
  EXPECT_EQ(buffer.at_least(5000), grown);
}

TEST(Kept, LineBuffersStartOnALineGrowZeroedAndKeepWhatWasWritten) {
  check_line_buffer<float>();
  check_line_buffer<double>();
}
