// The checks after a chunk that end a run because of a body: too fast for the lattice, too near a side of its
// block, or reaching a finer region inside it. Plain C++, no Python; outputs on the host.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "drovane/lattice/sides.hpp"
#include "drovane/model/room.hpp"

namespace drovane::run {

using lattice::Index;

// A step within the chunk (from 0) and the reason; ordered by step, then by the reason's text.
struct BodyStop {
  Index step = 0;
  std::string reason;

  friend bool operator<(const BodyStop& a, const BodyStop& b) {
    return a.step != b.step ? a.step < b.step : a.reason < b.reason;
  }
  friend bool operator==(const BodyStop& a, const BodyStop& b) { return a.step == b.step && a.reason == b.reason; }
};

// What the checks read of one body of the block, in the block's nodes.
struct StopBody {
  int number = 0;       // index in the case's bodies (texts count from 1)
  bool moves = false;   // spring or free: fixed and prescribed bodies never stop a run
  double center[3]{};   // start centre
  double low[3]{}, high[3]{};  // corners of a box around the body, from its centre
};

// What the checks read of the block: its grid and sides, the covered boxes of its children in their order, its
// bodies in its order, and the case's smallest wall gap.
struct StopBlock {
  BlockLimits limits{};
  std::vector<Covered> children;
  std::vector<StopBody> bodies;
  double min_wall_gap = 0.0;
};

// "the edge of its refined region" at a joined side, else "the {name} side".
std::string place_text(const BlockLimits& block, int side);

// The least finding over the block's moving bodies, or none. velocity and displacement hold steps × bodies × 3
// values in the block's body order and lattice units, one row per root step of the chunk. A speed that is not at
// most MAX_BODY_SPEED (not a number included) is too fast; a gap to a side below its stop distance stops the
// body; so does a box that comes within PADDING of a child's covered box on all three axes.
template <class T>
std::optional<BodyStop> stopped_body(const StopBlock& block, const T* velocity, const T* displacement, Index steps);

}  // namespace drovane::run
