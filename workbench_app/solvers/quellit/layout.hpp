// Layout of the nested-block mesh: refined boxes fitted to the domain, joined where they nearly touch, and
// turned into blocks numbered level by level. Plain C++ with no Python in it; any module's C++ may call it.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mesh.hpp"

namespace quellit {

// What a side of the domain means for a refined box: a solid boundary (a wall or a slip side), one end of a
// periodic axis, or an open side through which fluid passes.
enum class Boundary { solid, periodic, open };

// A box of node indices of one level: low ≤ j < high on each axis.
struct Box {
  Vec3 low{};
  Vec3 high{};
  bool operator==(const Box&) const = default;
};

// A problem of the case: a refined box that cannot be fitted into the domain.
struct FitError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A failure of the layout itself, which a correct layout never meets.
struct LayoutError : std::logic_error {
  using std::logic_error::logic_error;
};

// The largest magnitude of a node index the layout works with, far inside 64 bits so that no sum overflows.
inline constexpr Index LIMIT = Index{1} << 60;

// n · 2^level, failing with std::overflow_error beyond LIMIT.
Index scaled(Index n, int level);

// The box made to fit the domain of node counts `size` (nodes of level − 1): at least SMALLEST long on every axis,
// reaching a wall it comes within RIM of, spanning a periodic axis it comes within RIM of either end of, and
// RIM · (2^level − 1) nodes away from every open side. `sides` holds the six sides in SIDES order.
// Throws FitError naming the first axis that cannot hold the box.
Box fitted(int level, const Vec3& size, const Box& box, const std::array<Boundary, 6>& sides);

// Whether boxes a and b come closer than gap nodes along every axis.
bool meet(const Box& a, const Box& b, Index gap);

// The boxes of one level after joining those that nearly touch and growing those that cut through a body box;
// `fit` makes a box fit the domain (it may throw, and the error passes through).
std::vector<Box> joined_boxes(std::vector<Box> boxes, const std::vector<Box>& bodies,
                              const std::function<Box(const Box&)>& fit);

// A box over D (lengths over D from the domain's low corner) in which the spacing is halved `level` times.
struct RefinedRegion {
  Point low{};
  Point high{};
  int level = 1;
};

// A box over D around one body and its path.
struct Extent {
  Point low{};
  Point high{};
};

// What the layout reads of a 3D case.
struct LayoutCase {
  Vec3 grid{};                      // the domain's nodes at level 0
  int levels = 0;                   // the highest region level
  std::vector<RefinedRegion> regions;
  double background = 1.0;          // nodes per D outside all regions
  Point shift{};                    // 0.5 on an axis with a solid side, else 0.0
  std::array<Boundary, 6> sides{};  // in SIDES order
};

// One block of the layout, numbered by its position in the list.
struct PlacedBlock {
  int level = 0;
  std::optional<int> parent;    // none for the whole domain
  Vec3 first{};                 // global index, at the block's own level, of its first node
  Vec3 grid{};                  // node counts, ghost layers included
  Vec3 start{};                 // the parent's node whose cell holds the block's first nodes
  std::array<bool, 6> reaches{};  // per side of SIDES: the block reaches that side of the domain
  Point shift{};                // node i lies at (i + shift) / resolution over D
  double resolution = 1.0;      // nodes per D
  std::vector<int> children;    // numbers of the blocks directly inside it, increasing
  std::vector<int> numbers;     // indices of the bodies whose home it is, increasing
};

// The number of the first block of level − 1 whose nodes hold `box` (in that level's global indices); throws
// LayoutError when there is none.
std::size_t parent_of(const std::vector<PlacedBlock>& placed, int level, const Box& box);

// The blocks of the case's nested mesh, the whole domain first and every block after its parent; `extents` has
// one entry per body in the case's order. Throws FitError for a refined box that cannot be fitted.
std::vector<PlacedBlock> layout(const LayoutCase& mesh, const std::vector<Extent>& extents);

// The text of the error for a box of `level` that cannot be fitted along `axis`.
std::string fit_message(int level, int axis);

}  // namespace quellit
