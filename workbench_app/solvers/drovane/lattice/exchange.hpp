// Values that pass between nested blocks, and the writes of given values into a box of a block's fields.
// Plain C++ with no Python in it; the passages are quellit's.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "calvex/heat.hpp"
#include "drovane/lattice/sides.hpp"
#include "quellit/passage.hpp"

namespace drovane::lattice {

// Rows of the values that pass per place without heat: excess, u_x, u_y, u_z, then Π′ in PAIRS order.
inline constexpr Index PASSED_ROWS = 10;

// Rows with heat: the flow's ten, then the heat, what more has to cross the border along x, y, z, the heat's
// slope along x, y, z (odd part over τ) and its even part over τₑ along x, y, z.
inline constexpr Index WARM_ROWS = 20;

// The heat lattices of the giving and the receiving block, both or neither.
struct WarmWay {
  const calvex::BlockHeat* gives = nullptr;
  const calvex::BlockHeat* takes = nullptr;
};

// One direction of the exchange between a block and the block inside it (or around it).
struct Way {
  double scale = 1.0;  // 0.5 into the finer block, 2.0 back into the coarser one
  double giver = 1.0;  // the giving block's relaxation time
  double taker = 1.0;  // the receiving block's
  double smagorinsky = 0.0;
};

// The values at every place of `passage` (PASSED_ROWS × places) from the giving block's fields `flow` over its
// grid (ten, and 1/τ eleventh when smagorinsky is non-zero): the interpolated excess density, velocity and flux
// over τ, the mean momentum across each patch's border made equal to the giver's over the same space, and the flux
// in the receiver's units with its own relaxation time (with the eddy viscosity of the passed strain).
template <class T>
void passed(const quellit::Passage& passage, const T* const* flow, const Way& way, T* out);

// The working buffers of `passed`, kept by a caller that passes values every step so that no step allocates them.
template <class T>
struct PassScratch {
  std::vector<T> values, column, taken, missing, tau, warm_given, warm_missing;
  quellit::Scratch<T> passes;
};

// What the last stage of `passed` does at every place, left to a write that reads the values (see `then`) so that
// they are not read and written once more before it. Rows 0–10: per patch the momentum mismatch `missing[p]` added
// to row 1 + axes[p] (the velocity across its border), with heat (`carried`) then shift[b] times row 10 (θ) added
// to every row 1 + b, and the flux rows 4–9 times `scale`, then times the receiver's τ at the place (`tau`, with
// the turbulence model) or `taker`. The heat's rows (see warm_finish): rows 11–13 the heat's mismatch
// `warm_missing[p]` along the patch's axis and zero along the others, rows 14–19 times `scale`. The write's first
// row is row `first` of what passes. The written value is what `passed` alone gives, to the bit.
template <class T>
struct Finish {
  const T* missing = nullptr;
  std::span<const int> axes;
  T scale = T(1), taker = T(1);
  const T* tau = nullptr;
  bool carried = false;
  std::array<T, 3> shift{};
  const T* warm_missing = nullptr;
  Index first = 0;
};

// The same values, in buffers kept between calls. With the seven heat fields `heat` of the giving block and
// both blocks' heat (`warm`), WARM_ROWS rows: the heat's ten values interpolated too, the velocity that carries
// the heat made the same in both blocks for their different buoyancy, the slopes and even parts scaled, and per
// patch the mean heat crossing the border made equal to the giver's over the same space through rows 11–13.
//
// `then`, when given, is called by every thread of the transfer's parallel region once all values are in `out`, to
// share among them work that reads the values (the write into the receiving block) without a region of its own.
// It gets the Finish that rows 0–10 of `out` still need; they stay unfinished in `out`, and with heat so do rows
// 11–19, whose Finish warm_finish gives for as long as `scratch` is not used again.
template <class T>
void passed(const quellit::Passage& passage, const T* const* flow, const Way& way, T* out, PassScratch<T>& scratch,
            const T* const* heat = nullptr, const WarmWay& warm = {},
            const std::function<void(const Finish<T>*)>& then = {});

// The same transfer for every thread of an enclosing parallel region, all calling it with the same arguments once
// passed_ready has sized `scratch` (with `warmed` for heat given): `passed` is these in a region of its own, shared
// among threads when passed_threaded. Its stages wait for one another where they must; it returns without waiting
// for the other threads, so `out` (or what `then` writes) is complete only after the region's next barrier.
template <class T>
void passed_shared(const quellit::Passage& passage, const T* const* flow, const Way& way, T* out,
                   PassScratch<T>& scratch, const T* const* heat = nullptr, const WarmWay& warm = {},
                   const std::function<void(const Finish<T>*)>& then = {});
template <class T>
void passed_ready(const quellit::Passage& passage, PassScratch<T>& scratch, bool warmed);
bool passed_threaded(const quellit::Passage& passage, bool warmed);

// What the heat's rows 11–19 of the values that `passed` handed to its `then` still need, rows 11 on written.
template <class T>
Finish<T> warm_finish(const quellit::Passage& passage, const Way& way, const PassScratch<T>& scratch) {
  return {nullptr, passage.axes(), T(way.scale), T(1), nullptr, false, {}, scratch.warm_missing.data(), WARM_ROWS - 9};
}

// A box of nodes, (first, end) per axis, and a target box given as (start, stop) per axis.
using NodeBox = std::array<std::array<Index, 2>, 3>;

// out[k] = fields[k] but at the chosen nodes (those inside `box`, or outside it with `outside`, and none unless
// `when`): there the sum, over the targets covering the node in order from 0, of row first + k of its stack.
// Stack j holds `rows[j]` rows over target j; row r of it starts at stacks[j] + r · (target j's size).
template <class T>
void replaced(const T* const* fields, Index count, const Grid& grid, const NodeBox& box,
              const std::vector<NodeBox>& targets, const std::vector<const T*>& stacks, Index first, bool outside,
              bool when, T* const* out);

// For each of the 19 directions and each of n nodes (block coordinates x, y, z), whether no side of the block
// decides the population that arrives there from that direction: free[i · n + k].
void reached(const BlockSides& block, const Index* x, const Index* y, const Index* z, Index n, bool* free);

}  // namespace drovane::lattice
