// One time step of a 3D block: collision, streaming of the 19 populations and the conditions of the six sides.
//
// Order of one step (the fused sweep and the reference give the same bits):
//   1. every population arriving at a node is rebuilt from the fields of the node it comes from: those fields,
//      after buoyancy, are collided there and the population is evaluated (zero fields beyond a side that does
//      not repeat, wrapped along an axis that does);
//   2. slip sides mirror what would come through them, in axis order (recursively across slip edges);
//   3. walls turn it back, sliding walls first, then still walls, with the partial slip of the wall model;
//   4. the moments of the 19 populations are the node's ten new fields;
//   5. outlets, stream sides and inlets, in that order, write their outermost layer from the layer next to it.
// The fused sweep does 1 to 4 for every node in one pass over memory into second buffers, and 5 on the side
// layers alone: within the sweep, line by line, where the flow sides all lie across x or across y, otherwise
// after it; the reference follows the whole-array formulation step by step.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "drovane/lattice/node.hpp"
#include "drovane/lattice/sides.hpp"

namespace drovane::lattice {

// Fields of a block (or of a box of it): pointers to arrays over `shape`, x slowest and z fastest.
template <class T>
struct FieldsIn {
  std::vector<const T*> fields;  // 10, then 1/τ when each node has its own, then θ when lifted
};

// A block's step as fixed when the block is prepared, in the field type T.
template <class T>
struct StepSetup {
  Grid grid{};
  std::array<Kind, 6> kinds{};
  std::array<bool, 3> repeats{};
  bool own_tau = false;  // 1/τ of every node is field 10
  double tau = 1.0;      // otherwise the block's relaxation time
  bool lifted = false;   // θ is the last field, and velocities gain lift·θ before the collision
  std::array<double, 3> lift{};
  std::vector<int> walls;  // sliding walls, then still walls, each in SIDES order
  std::vector<int> flows;  // outlets, stream sides, inlets, each in SIDES order
  std::array<bool, 6> uniform{};
  std::array<double, 6> direction{};                // a wall's sense of sliding
  std::array<std::array<double, 3>, 6> wall_speed{};  // a wall's velocity
  std::array<SideValues<T>, 6> speed{};             // a flow side's velocity over its layer
  std::array<double, 6> pressure{};                 // an outlet's excess density 1.5 · Cp · U²
};

// Line i (along the first of the two other axes) of flow side `side`'s outermost layer, written from the layer
// next to it as `out` holds it: the next layer's fields (zero for a uniform side), an outlet's pressure as excess
// density, the velocity of any other flow side. Along the second other axis, which for a side across x or y is a
// row along z, contiguous.
template <class T>
inline void flow_line(const StepSetup<T>& setup, T* const* out, int side, Index i) {
  const Grid& g = setup.grid;
  const Index stride[3] = {g[1] * g[2], g[2], 1};
  const std::size_t ss = static_cast<std::size_t>(side);
  const int axis = axis_of(side);
  const auto o = others(axis);
  const Index count = g[static_cast<std::size_t>(axis)];
  const Index base = i * stride[o[0]];
  const Index layer = base + (high_of(side) ? count - 1 : 0) * stride[axis];
  const Index next = base + (high_of(side) ? count - 2 : 1) * stride[axis];
  const Index n1 = g[static_cast<std::size_t>(o[1])], step = stride[o[1]];
  const Kind kind = setup.kinds[ss];
  for (std::size_t k = 0; k < TEN; ++k) {
    T* to = out[k] + layer;
    const T* from = out[k] + next;
    if (kind != Kind::outlet && k >= 1 && k <= 3) {
      const SideComponent<T>& c = setup.speed[ss][k - 1];
      if (c.values.empty())
        for (Index j = 0; j < n1; ++j) to[j * step] = c.constant;
      else
        for (Index j = 0; j < n1; ++j) to[j * step] = c.values[static_cast<std::size_t>(i * n1 + j)];
    } else if (setup.uniform[ss]) {
      for (Index j = 0; j < n1; ++j) to[j * step] = T(0);
    } else if (kind == Kind::outlet && k == 0) {
      const T pressure = T(setup.pressure[ss]);
      for (Index j = 0; j < n1; ++j) to[j * step] = pressure;
    } else {
      for (Index j = 0; j < n1; ++j) to[j * step] = from[j * step];
    }
  }
}

// Whether the flow sides of `setup` all lie across one axis, x or y: then no flow side reads another's layer, and
// the sweep writes each line of theirs as soon as the layer next to it has arrived.
template <class T>
bool flows_in_sweep(const StepSetup<T>& setup) {
  if (setup.flows.empty()) return false;
  const int axis = axis_of(setup.flows[0]);
  if (axis == 2) return false;
  for (int side : setup.flows)
    if (axis_of(side) != axis) return false;
  return true;
}

// The per-step inputs besides the fields: the wall model's share on each wall, over the wall's side (the two
// other axes, in axis order, of the whole block), or none at all when the wall model is off.
template <class T>
struct Shares {
  std::array<const T*, 6> side{};
  bool on() const {
    for (const T* s : side)
      if (s) return true;
    return false;
  }
};

// Throws std::invalid_argument when the wall model is on (some side has a share) and a wall of `setup` has none:
// the model gives every wall its share, and a wall left out would be read through a null pointer.
template <class T>
void check_shares(const StepSetup<T>& setup, const Shares<T>& shares);

// Ghost values that the sweep writes as it stores the rows (ghosts.hpp).
template <class T>
struct Ghosts;

// Throws std::invalid_argument when `ghosts` are given to a step with flow sides, which write their layers from
// the streamed rows next to them, before any ghost value, or when they are laid out for another grid.
template <class T>
void check_ghosts(const StepSetup<T>& setup, const Ghosts<T>* ghosts);

// The set-up of a block from its sides; throws std::invalid_argument for a flow side on an axis shorter than 3.
template <class T>
StepSetup<T> step_setup(const BlockSides& block, bool own_tau, double tau, const std::array<double, 3>* lift);

// The streamed step: `in` over the whole grid, ten arrays `out` over the whole grid, never one of `in`. With
// `ghosts`, the ghost nodes of `out` then hold the ghosts' values in place of what streamed there.
template <class T>
void streamed(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out,
              const Ghosts<T>* ghosts = nullptr);

// The same step, as the whole-array formulation gives it (slow; for tests).
template <class T>
void streamed_reference(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out);

}  // namespace drovane::lattice
