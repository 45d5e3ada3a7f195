// Passed values finished as they are written into a block's fields, and the ghost values that the fused sweep
// writes into the rows it stores. Plain C++, no Python.
#pragma once

#include <cstdint>
#include <vector>

#include "drovane/lattice/exchange.hpp"
#include "drovane/lattice/node.hpp"

namespace drovane::lattice {

// `length` values of row k of `values` (rows × places, as `passed` gives them) from place `place` on, written to
// `to` (or with `add` added to what is there), finished first with `finish` (see Finish) as the passage's patch
// `target` needs them; without `finish` as they stand. Every write of passed values goes through here, so that
// each finishes a value alike, to the bit.
template <class T>
DROVANE_NODE void finished_run(T* __restrict to, const T* values, Index places, Index k, Index place, Index length,
                               Index target, bool add, const Finish<T>* finish) {
  const T* __restrict v = values + k * places + place;
  const auto take = [&](auto&& value) DROVANE_NODE_LAMBDA {
    if (add)
      for (Index i = 0; i < length; ++i) to[i] = to[i] + value(v[i], i);
    else
      for (Index i = 0; i < length; ++i) to[i] = T(0) + value(v[i], i);
  };
  const Index row = finish ? finish->first + k : k;
  if (!finish || row == 0 || row == PASSED_ROWS) {
    take([](T x, Index) { return x; });
  } else if (row >= PASSED_ROWS + 4) {
    const T scale = finish->scale;
    take([=](T x, Index) { return scale * x; });
  } else if (row > PASSED_ROWS) {
    // The heat's mismatch along the patch's axis, zero along the others, whatever the values hold.
    const T more = finish->axes[static_cast<std::size_t>(target)] == row - PASSED_ROWS - 1
                       ? finish->warm_missing[target]
                       : T(0);
    take([=](T, Index) { return more; });
  } else if (row >= 4) {
    const T scale = finish->scale;
    if (finish->tau) {
      const T* __restrict tau = finish->tau + place;
      take([=](T x, Index i) { return (scale * x) * tau[i]; });
    } else {
      const T taker = finish->taker;
      take([=](T x, Index) { return (scale * x) * taker; });
    }
  } else {
    // The velocity across the patch's border gets its mismatch; with heat every velocity gets the heat's shift
    // times θ (row 10) after it.
    const bool across = finish->axes[static_cast<std::size_t>(target)] == row - 1;
    const T more = across ? finish->missing[target] : T(0);
    if (finish->carried) {
      const T shift = finish->shift[static_cast<std::size_t>(row - 1)];
      const T* __restrict theta = values + PASSED_ROWS * places + place;
      if (across)
        take([=](T x, Index i) {
          const T moved = x + more;
          return moved + shift * theta[i];
        });
      else
        take([=](T x, Index i) { return x + shift * theta[i]; });
    } else if (across) {
      take([=](T x, Index) { return x + more; });
    } else {
      take([](T x, Index) { return x; });
    }
  }
}

// Where a block's ghost values go, row by row (a row: the nodes along z of one (x, y)), for a write in which no
// node takes two values: runs of consecutive nodes, each zeroed or taking the values of one patch.
struct GhostRows {
  struct Run {
    Index z = 0;       // first node of the run in its row
    Index place = 0;   // its first place in the values (unused when zeroed)
    Index length = 0;
    Index target = 0;  // the patch it belongs to (unused when zeroed)
    bool zeroed = false;
  };
  Grid grid{};                      // the block's grid
  std::vector<Index> first;        // the runs of row r are runs[first[r] .. first[r + 1]), in z order
  std::vector<Run> runs;
  std::vector<std::uint8_t> whole;  // rows all of whose nodes are ghosts
};

// The ghost values of one step for the sweep: the ten flow rows of `values` (`places` a row), finished with
// `finish` (none: as they stand), written at `rows` into the output as the sweep stores each row; the rows wholly
// of ghosts are not arrived at, only written.
template <class T>
struct Ghosts {
  const GhostRows* rows = nullptr;
  const T* values = nullptr;
  Index places = 0;
  const Finish<T>* finish = nullptr;
};

}  // namespace drovane::lattice
