/*
 * Carries one block's heat through a step, from the flow fields to the heat that came in at the
 * sides. The momentum and the relaxation time are worked out first, or the flow's velocity is
 * handed on with `excess` and the collision forms the momentum itself. The border values and the
 * step both take their inputs from heat_fields, so the two agree on constants and momentum. The
 * step fills `entered`, which side_heat then sums and scales. No state is kept between calls: the
 * caller owns all the arrays.
 */
#include "drovane/run/heat_step.hpp"

#include <algorithm>
#include <utility>

#include "calvex/border.hpp"
#include "calvex/setup.hpp"
#include "drovane/run/block.hpp"

namespace drovane::run {

namespace {

inline constexpr std::int64_t THREADED_HEAT = calvex::PARALLEL_FROM;

// Along each axis u + ½·lift·θ where the lift acts there (`Lifted` bit a for axis a), else u alone, times the
// density (1 + excess) with `Dense`: node by node, in vectors where the compiler can.
template <int Lifted, bool Dense, class T>
void carried_velocity(std::int64_t count, const T* const* flow, const T* theta, const T (&half)[3],
                      T* const* momentum) {
  // Held in locals: a write through `to` could alias `half`, which would then have to be read
  // again at each node.
  const T* const excess = flow[0];
  const T* const u[3] = {flow[1], flow[2], flow[3]};
  T* const to[3] = {momentum[0], momentum[1], momentum[2]};
  const T h[3] = {half[0], half[1], half[2]};
#pragma omp parallel for simd schedule(static) if (count >= THREADED_HEAT)
  for (std::int64_t n = 0; n < count; ++n) {
    const T density = T(1) + excess[n];
    for (int a = 0; a < 3; ++a) {
      // `Lifted` is a compile-time constant, so the choice costs nothing per node. An axis without
      // lift passes u on as it is instead of adding 0·θ, which would turn a non-finite θ into a
      // NaN.
      const T v = (Lifted >> a & 1) ? u[a][n] + h[a] * theta[n] : u[a][n];
      to[a][n] = Dense ? density * v : v;
    }
  }
}

// Calls carried_velocity with the axes that the lift acts along as a compile-time constant.
template <bool Dense, class T>
void carried_velocity_of(const bool (&lifted)[3], std::int64_t count, const T* const* flow, const T* theta,
                         const T (&half)[3], T* const* momentum) {
  // One bit per axis: lift along x and z gives 1 | 4 = 5.
  const int lifts = (lifted[0] ? 1 : 0) | (lifted[1] ? 2 : 0) | (lifted[2] ? 4 : 0);
  // The fold compares `lifts` with 0 to 7; exactly one matches, so a single instantiation runs.
  [&]<int... L>(std::integer_sequence<int, L...>) {
    ((lifts == L ? carried_velocity<L, Dense>(count, flow, theta, half, momentum) : void()), ...);
  }(std::make_integer_sequence<int, 8>{});
}

}  // namespace

template <class T>
void heat_momentum(const HeatPlan& plan, const T* const* flow, const T* theta,
                   const std::vector<bodies::GroundSide<T>>& grounds, T* const* momentum) {
  const calvex::BlockHeat& c = plan.constants;
  const std::int64_t count = c.grid.nodes();
  const T half[3] = {static_cast<T>(0.5 * c.lift[0]), static_cast<T>(0.5 * c.lift[1]), static_cast<T>(0.5 * c.lift[2])};
  // Tested in double, before rounding: a lift too small for float still counts as acting.
  const bool lifted[3] = {c.lift[0] != 0.0, c.lift[1] != 0.0, c.lift[2] != 0.0};
  // Without wall friction one pass is enough, with the density multiplied in the same loop.
  if (grounds.empty()) return carried_velocity_of<true>(lifted, count, flow, theta, half, momentum);
  // The velocity first, the walls' half friction added into it, then the density.
  carried_velocity_of<false>(lifted, count, flow, theta, half, momentum);
  // A node near an edge can be reached from two sides; the contributions add up, and the order of
  // `grounds` fixes the rounding.
  for (const bodies::GroundSide<T>& side : grounds)
    bodies::each_rubbed(side.side, {c.grid.n[0], c.grid.n[1], c.grid.n[2]}, [&](std::int64_t node, std::int64_t l) {
      for (std::size_t a = 0; a < 3; ++a)
        momentum[a][node] += T(0.5) * side.friction[a][static_cast<std::size_t>(l)];
    });
#pragma omp parallel for schedule(static) if (count >= THREADED_HEAT)
  // Kept for last so that the density scales the friction too: excess 0.01, velocity 0.1 and
  // friction 0.002 give 1.01·(0.1 + 0.001) = 0.10201.
  for (std::int64_t n = 0; n < count; ++n) {
    const T density = T(1) + flow[0][n];
    for (int a = 0; a < 3; ++a) momentum[a][n] = density * momentum[a][n];
  }
}

template <class T>
void heat_relaxation(const HeatPlan& plan, const T* inverse_tau, double tau, T* out) {
  const calvex::BlockHeat& c = plan.constants;
  const std::int64_t count = c.grid.nodes();
  const T own = static_cast<T>(tau), prandtl = static_cast<T>(calvex::TURBULENT_PRANDTL);
#pragma omp parallel for schedule(static) if (count >= THREADED_HEAT)
  // With τ₀ = 0.8, a node at 1/τ = 1 has eddy viscosity (1 − 0.8)/3 ≈ 0.067, and one at 1.25 has
  // none, up to rounding. `inverse_tau` must not be zero.
  for (std::int64_t n = 0; n < count; ++n) out[n] = c.relaxation((T(1) / inverse_tau[n] - own) / T(3), prandtl);
}

template <class T>
T plain_heat_relaxation(const HeatPlan& plan) {
  return plan.constants.relaxation(T(0), static_cast<T>(calvex::TURBULENT_PRANDTL));
}

// Bits are only ever set, so runs may overlap and marks made with other bits survive: bit 2 on a
// mark of 1 leaves 3. Clearing old marks is up to the caller.
void mark_written(const Writes& writes, std::uint8_t bit, std::uint8_t* marks) {
  for (const auto* spans : {&writes.zero, &writes.put})
    for (const Writes::Span& s : *spans)
      for (Index i = 0; i < s.length; ++i) marks[s.node + i] |= bit;
}

template <class T>
calvex::Fields<T> heat_fields(const HeatPlan& plan, const T* const* heat, const T* theta, const T* const* momentum,
                              const T* tau_nodes, T tau_one, const T* excess) {
  const calvex::BlockHeat& c = plan.constants;
  calvex::Fields<T> in;
  // Without `excess`, `momentum` already holds density and lift, so `half` and `lifted` keep their
  // defaults.
  if (excess) {
    in.excess = excess;
    for (int a = 0; a < 3; ++a) {
      in.half[a] = static_cast<T>(0.5 * c.lift[a]);
      in.lifted[a] = c.lift[a] != 0.0;
    }
  }
  // With τ per node the 1.0 only fills the argument; the values come through `in.tau`, set below.
  calvex::set_constants(in, c.share, c.magic, tau_nodes ? 1.0 : static_cast<double>(tau_one));
  in.heat = heat[0];
  // Only pointers are stored, so the arrays must outlive the returned Fields. The six populations
  // come in pairs, 1 + 2a and 2 + 2a for the two directions along axis a.
  for (int p = 0; p < 6; ++p) in.f[p] = heat[1 + p];
  in.theta = theta;
  for (int a = 0; a < 3; ++a) in.u[a] = momentum[a];
  in.tau = tau_nodes;
  return in;
}

template <class T>
void heat_border(const HeatPlan& plan, const T* const* heat, const T* theta, const T* const* momentum,
                 const T* tau_nodes, T tau_one, T* const* nine, const T* excess) {
  calvex::border_values(heat_fields(plan, heat, theta, momentum, tau_nodes, tau_one, excess), plan.constants.grid,
                        nine);
}

template <class T>
void heat_step(const HeatPlan& plan, const calvex::Sides<T>& sides, const T* const* heat, const T* const* momentum,
               const T* tau_nodes, T tau_one, const T* const* border, T* const* out,
               std::array<std::vector<T>, 6>& entered, const T* excess, Taken taken) {
  const calvex::BlockHeat& c = plan.constants;
  // The node heat doubles as θ here, which holds only while no body adds capacity to a node.
  calvex::Fields<T> in = heat_fields(plan, heat, heat[0], momentum, tau_nodes, tau_one, excess);
  in.border = border;
  in.taken = taken.marks;
  in.taken_bits = taken.bits;
  T* to[7];
  std::copy(out, out + 7, to);
  calvex::fused_step(in, sides, c.grid, to, entered);
}

template <class T>
std::array<T, 6> side_heat(const HeatPlan& plan, const lattice::NodeBox& region,
                           const std::array<std::vector<T>, 6>& entered) {
  const calvex::BlockHeat& c = plan.constants;
  std::array<T, 6> out{};
  for (int s = 0; s < 6; ++s) {
    // A side with nothing recorded keeps its 0 from the initialisation.
    if (entered[s].empty()) continue;
    // Sides come in pairs per axis, so s = 4 and 5 both give axis 2; the two remaining axes span
    // the layer, the second running fastest.
    const auto o = calvex::Grid::others(s / 2);
    const std::int64_t nb = c.grid.n[o[1]];
    // Boxes are half-open: [2, 5) holds 2, 3 and 4.
    auto within = [](const lattice::NodeBox& box, int axis, std::int64_t i) {
      return box[static_cast<std::size_t>(axis)][0] <= i && i < box[static_cast<std::size_t>(axis)][1];
    };
    double sum = 0.0;
    // One thread and a fixed order, so the sum does not depend on the thread count.
    for (std::int64_t a = 0; a < c.grid.n[o[0]]; ++a)
      for (std::int64_t b = 0; b < nb; ++b) {
        if (!within(region, o[0], a) || !within(region, o[1], b)) continue;
        bool counted = true;
        // A flag instead of a subtraction, so a node lying in two boxes is still left out just
        // once.
        for (const lattice::NodeBox& box : plan.uncounted[static_cast<std::size_t>(s)])
          if (within(box, o[0], a) && within(box, o[1], b)) counted = false;
        if (counted) sum += static_cast<double>(entered[s][static_cast<std::size_t>(a * nb + b)]);
      }
    // With diffusivity 0.03 and height 8, unit is 0.00375 and the divisor 0.00375·64 = 0.24, so a
    // sum of 0.12 gives 0.5.
    out[static_cast<std::size_t>(s)] = static_cast<T>(sum) / static_cast<T>(c.unit * c.height * c.height);
  }
  return out;
}

// The template bodies are visible only in this source file, so other files link against these
// instantiations; a changed signature has to be changed here as well.
#define DROVANE_HEAT_STEP(T)                                                                                       \
  template void heat_momentum<T>(const HeatPlan&, const T* const*, const T*,                                        \
                                  const std::vector<bodies::GroundSide<T>>&, T* const*);                           \
  template void heat_relaxation<T>(const HeatPlan&, const T*, double, T*);                                         \
  template T plain_heat_relaxation<T>(const HeatPlan&);                                                            \
  template calvex::Fields<T> heat_fields<T>(const HeatPlan&, const T* const*, const T*, const T* const*, const T*, \
                                            T, const T*);                                                          \
  template void heat_border<T>(const HeatPlan&, const T* const*, const T*, const T* const*, const T*, T,           \
                               T* const*, const T*);                                                               \
  template void heat_step<T>(const HeatPlan&, const calvex::Sides<T>&, const T* const*, const T* const*, const T*, \
                             T, const T* const*, T* const*, std::array<std::vector<T>, 6>&, const T*, Taken);      \
  template std::array<T, 6> side_heat<T>(const HeatPlan&, const lattice::NodeBox&, const std::array<std::vector<T>, 6>&);
DROVANE_HEAT_STEP(float)
DROVANE_HEAT_STEP(double)
#undef DROVANE_HEAT_STEP

}  // namespace drovane::run
