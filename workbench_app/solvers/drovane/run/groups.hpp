// The grouping of a block's bodies: bodies whose arrays have the same sizes, and that are all fixed or all
// moving, are handled together. Plain C++, no Python.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "drovane/lattice/sides.hpp"

namespace drovane::run {

using lattice::Index;

// What decides a body's group: its window's node counts, the shape of its distance samples (none for a sphere)
// and whether it is fixed.
struct GroupKey {
  std::array<Index, 3> window{};
  std::optional<std::array<Index, 3>> samples;
  bool fixed = false;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// The members of every group, as indices into the block's bodies: groups in the order in which their key first
// appears, members ascending. No bodies, no groups.
std::vector<std::vector<int>> group_members(const std::vector<GroupKey>& keys);

// A block's surface law: distances from a body's surface in the block's spacings, increasing, and the solid
// fraction at each; shared by every group of the block.
template <class T>
struct LawTable {
  std::vector<T> places, fractions;
};

}  // namespace drovane::run
