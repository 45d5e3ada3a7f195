// Values of a block's heat at some nodes, node by node, for what other blocks and the bodies ask of a block: the
// border values of given, what the fluid carries and what crosses a node along an axis, the relaxation times,
// the storing shares, and the sums of entered heat over a side. Inputs are arrays of `count` values in the run's
// type, one entry a node. Plain C++, no Python.
#pragma once

#include <cstdint>
#include <vector>

#include "calvex/heat.hpp"

namespace calvex {

// The ten values of given at each node from its seven heat fields (θ first), its velocity and τ (`tau` null: one
// value `tau_one` for all): θ, then along x, y, z no extra crossing (zero), the odd part over τ and the even part
// over τₑ, where what the fluid carries includes buoyancy's lift.
template <class T>
void given_values(const BlockHeat& c, const T* const heat[7], const T* const velocity[3], const T* tau, double tau_one,
                  T* const out[10], std::int64_t count);

// What the fluid carries along `axis`: θ·(u + ½·lift·θ).
template <class T>
void carried_flow(const BlockHeat& c, int axis, const T* theta, const T* velocity, T* out, std::int64_t count);

// What crosses a node along `axis` in a step: the carried flow plus (τ − ½) times the odd part over τ (`tau` null:
// one value `tau_one` for all).
template <class T>
void crossing_values(const BlockHeat& c, int axis, const T* theta, const T* velocity, const T* odd, const T* tau,
                     double tau_one, T* out, std::int64_t count);

// The odd part's relaxation time for each eddy viscosity.
template <class T>
void relaxation_times(const BlockHeat& c, const T* eddy, T* out, std::int64_t count);

// The even part's relaxation time for each τ.
template <class T>
void even_times(const BlockHeat& c, const T* tau, T* out, std::int64_t count);

// The storing share at each distance from a body's surface (see storing_share).
template <class T>
void storing_shares(const T* outside, bool carries, double edge, T* out, std::int64_t count);

// Entries [a0, a1) × [b0, b1) of a side's layer; parts past the layer's ends are left out.
struct LayerSpan {
  std::int64_t a0, a1, b0, b1;
};

// The sum, in double and in layer order, of the entries of an na × nb layer (b fastest) inside `counted` and
// inside none of `left_out`.
template <class T>
double counted_sum(const T* layer, std::int64_t na, std::int64_t nb, const LayerSpan& counted,
                   const std::vector<LayerSpan>& left_out);

// Whether every index lies in [0, n).
bool all_within(const std::int64_t* index, std::int64_t count, std::int64_t n);

// The flat block index (x slowest, z fastest) of each node from its three indices.
void flat_indices(const Grid& grid, const std::int64_t* const index[3], std::int64_t* flat, std::int64_t count);

}  // namespace calvex
