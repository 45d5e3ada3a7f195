// The heat of one block in a 3D run without bodies: the momentum with which the fluid carries heat during the
// step, the heat's relaxation time with the eddy viscosity, the heat's fused step and the heat that entered
// through the block's sides. Plain C++, no Python.
#pragma once

#include <array>
#include <vector>

#include "calvex/heat.hpp"
#include "drovane/bodies/ground.hpp"
#include "drovane/lattice/exchange.hpp"

namespace drovane::run {

struct Writes;

// What a block's heat stages read, fixed when the block is prepared.
struct HeatPlan {
  calvex::BlockHeat constants;
  // Per side, the nodes of the side's layer that a block inside this one counts (its covered region, where it
  // is not joined to that side): left out of this block's side heat.
  std::array<std::vector<lattice::NodeBox>, 6> uncounted;
};

// The momentum during the step at every node, (1 + excess)·(u + ½·lift·θ) along each axis, from the flow fields
// (excess, three velocities, after the bodies' push) and θ. With the wall model at the block's walls (`grounds`
// not empty) the second and third layers from each wall side get half of the friction back that the push took off
// them in full, added to u + ½·lift·θ side after side, so that the heat moves with the mean velocity of the step.
template <class T>
void heat_momentum(const HeatPlan& plan, const T* const* flow, const T* theta,
                   const std::vector<bodies::GroundSide<T>>& grounds, T* const* momentum);

// The heat's relaxation time at every node from the flow's 1/τ with the eddy viscosity (1/τ − τ₀)/3 of the
// turbulence model; `tau` is the flow's own relaxation time τ₀.
template <class T>
void heat_relaxation(const HeatPlan& plan, const T* inverse_tau, double tau, T* out);

// The heat's relaxation time of a block without the turbulence model, worked out in the run's type.
template <class T>
T plain_heat_relaxation(const HeatPlan& plan);

// The nodes whose nine border values other blocks passed: those n with marks[n] & bits; the collision works out
// those of the other nodes from their own fields (see calvex::Fields::taken). No marks: every node's are given.
struct Taken {
  const std::uint8_t* marks = nullptr;
  std::uint8_t bits = 0;
};

// Marks with `bit` in `marks` (one entry a node) the nodes that `writes` sets: its zeroed runs and its targets'.
void mark_written(const Writes& writes, std::uint8_t bit, std::uint8_t* marks);

// The collision's inputs: the seven heat fields, θ (the node heat without bodies that conduct), the momentum
// during the step and τ (per node when `tau_nodes` is given, else `tau_one`). With `excess` (the flow's excess
// density) `momentum` is the flow's velocity after the bodies' push, and the collision works out the momentum of
// heat_momentum without the wall model from it and θ node by node, to the bit.
template <class T>
calvex::Fields<T> heat_fields(const HeatPlan& plan, const T* const* heat, const T* theta, const T* const* momentum,
                              const T* tau_nodes, T tau_one, const T* excess = nullptr);

// The nine values at every node that the collision reads in place of its own where other blocks pass theirs:
// no extra crossing, the odd part over τ and the even part over τₑ along x, y, z.
template <class T>
void heat_border(const HeatPlan& plan, const T* const* heat, const T* theta, const T* const* momentum,
                 const T* tau_nodes, T tau_one, T* const* nine, const T* excess = nullptr);

// One heat step of a block without bodies: collision with θ = the node heat, the given momentum and τ (per node
// when `tau_nodes` is given, else `tau_one`), the move across the sides; `out` gets the seven new heat fields,
// `entered` what came in at each node of every side that lets heat through.
// `border`: null, or the nine values of heat_border with those of other blocks written in, or with `taken` only
// those of other blocks, at the nodes it marks. `excess` as for heat_fields.
template <class T>
void heat_step(const HeatPlan& plan, const calvex::Sides<T>& sides, const T* const* heat, const T* const* momentum,
               const T* tau_nodes, T tau_one, const T* const* border, T* const* out,
               std::array<std::vector<T>, 6>& entered, const T* excess = nullptr, Taken taken = {});

// The heat that entered through each side of the block over k·ΔT·D, in side order, without the nodes that the
// blocks inside it count; each side's nodes added in layer order in double precision.
template <class T>
std::array<T, 6> side_heat(const HeatPlan& plan, const lattice::NodeBox& region,
                           const std::array<std::vector<T>, 6>& entered);

}  // namespace drovane::run
