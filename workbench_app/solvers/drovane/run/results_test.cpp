#include <gtest/gtest.h>

#include "drovane/run/groups.hpp"
#include "drovane/run/histories.hpp"
#include "drovane/run/mass.hpp"
#include "drovane/run/stops.hpp"
#include "drovane/run/views.hpp"

namespace {

using namespace drovane::run;

TEST(Groups, FreeFixedFreeGiveTwoGroupsInFirstAppearance) {
  const GroupKey free{{9, 9, 9}, std::nullopt, false}, fixed{{9, 9, 9}, std::nullopt, true};
  EXPECT_EQ(group_members({free, fixed, free}), (std::vector<std::vector<int>>{{0, 2}, {1}}));
  EXPECT_TRUE(group_members({}).empty());
}

}  // namespace
