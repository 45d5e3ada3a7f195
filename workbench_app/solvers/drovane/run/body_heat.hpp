// The heat of a block's bodies in a 3D run: the groups' windows on the heat lattice, θ and the buoyancy field with
// the bodies, and one heat step with the collision and the streaming in the bodies' windows, the heat leaving each
// body and its mean temperature. Plain C++, no Python.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "calvex/body_heat.hpp"
#include "drovane/run/bodies_step.hpp"
#include "drovane/run/heat_step.hpp"

namespace drovane::run {

template <class T>
class BodyHeat {
 public:
  // The block's bodies with their heat columns in group order, what they are, and calvex's EDGE. The windows at
  // the start states are placed and the storing edges fitted to the bodies' volumes.
  BodyHeat(const HeatPlan& plan, const BlockBodies<T>& bodies, std::vector<calvex::HeatColumns<T>> columns,
           calvex::BodyKinds kinds, double edge);

  const calvex::BodyKinds& kinds() const { return kinds_; }
  // The heat fields at the start.
  void start(T* const heat[7]) const;
  // θ over the block from the node heat: the node heat itself, or over the heat capacity where bodies conduct.
  const T* theta(const T* node_heat);
  // θ with each node's share inside a body taken off (the factors of overlapping windows multiply).
  void lifted(const T* theta, T* out) const;
  // θ for the results: the held temperature inside held bodies, NaN inside those that the heat does not enter.
  void shown(const T* node_heat, T* out);

  // One heat step after the bodies' `act`: the collision of the whole block with θ, the momentum during the step
  // and τ (per node, or `tau_one`), the bodies' changes in their windows from `velocity` after the push and the
  // fields' `excess`, `lifted` (or null without buoyancy); then the move across the sides and through the bodies'
  // surfaces into `out`, with what entered at the sides in `entered`, and what moving bodies store carried from
  // their windows at the start of the step to those of their new states, which become the windows of the next
  // step. `border`: null, or the nine values from other blocks.
  void step(const HeatPlan& plan, const calvex::Sides<T>& sides, const BlockBodies<T>& bodies, const T* const* heat,
            const T* theta, const T* const* momentum, const T* tau_nodes, T tau_one, const T* const* border,
            const T* const velocity[3], const T* lifted, T* const* out, std::array<std::vector<T>, 6>& entered);
  // The last step's body_heat and body_temperature in the block's body order.
  void record(const BlockBodies<T>& bodies, std::map<std::string, std::vector<T>>& out) const;

 private:
  // A group's windows on the heat lattice and what the heat adds to them.
  struct Windows {
    std::vector<std::int32_t> origin;
    std::array<std::vector<T>, 3> position;  // (bodies, w_a)
    std::vector<T> outside, solid, storing;
    std::array<std::vector<T>, 3> speed;
    std::vector<std::int64_t> flat;
    calvex::Place<T> place() const;
  };
  void place(const BlockBodies<T>& bodies, std::size_t g, Windows& w) const;
  void capacity();

  calvex::BlockHeat constants_;
  std::vector<calvex::HeatColumns<T>> columns_;
  calvex::BodyKinds kinds_;
  double edge_;
  std::array<std::int64_t, 3> grid_{};
  std::vector<Windows> now_, later_;
  std::vector<bool> moving_;  // per group: some body moves
  std::vector<T> capacity_, theta_, collided_;
  std::vector<T> released_, means_;  // group order
};

}  // namespace drovane::run
