// Core of the 2D heat lattice (D2Q5): node physics, the sweeps of one heat step and the side conditions.
// Plain C++ without Python; fields are structure of arrays over [x, y] with y fastest.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ylvara/parallel.hpp"

namespace ylvara::sarnel {

// D2Q5 directions: 0 rest, 1 +x, 2 +y, 3 −x, 4 −y. A population of axis a carries share/2 of θ at rest each
// (the share per axis comes from the case); the rest population carries σ − 2·share.
inline constexpr int Q = 5;
inline constexpr std::array<int, Q> CX = {0, 1, 0, -1, 0};
inline constexpr std::array<int, Q> CY = {0, 0, 1, 0, -1};
inline constexpr std::array<int, Q> OPPOSITE_WAY = {0, 3, 4, 1, 2};

// (τ_odd − ½)(τ_even − ½): with this product a bounced-back wall lies half a spacing outside the nodes.
inline constexpr double MAGIC = 0.25;
// Half-width, in spacings, of the band across a moving body's surface where its stored heat fades to the fluid's.
inline constexpr double EDGE = 1.5;
// Amplitude of the temperature disturbance with which an enclosed buoyant case starts.
inline constexpr double DISTURBANCE = 0.01;

// Sides in their fixed order: left (x low), right (x high), bottom (y low), top (y high).
inline constexpr int SIDE_COUNT = 4;
inline constexpr std::array<int, SIDE_COUNT> ENTERING = {1, 3, 2, 4};
inline constexpr std::array<int, SIDE_COUNT> LEAVING = {3, 1, 4, 2};

// What a side does to the population that enters through it.
enum class Condition { insulated, temperature, flux, outflow, periodic, inlet };

// A side's condition from its heating and kind: a periodic or outflow heating acts even on an inlet; an inlet's
// other heatings give way to its held θ; heatings other than those named are insulated. The rank orders the
// sides' application.
inline std::pair<Condition, int> condition_of(const std::string& heating, const std::string& kind) {
  const int rank = heating == "outflow" ? 1 : kind == "inlet" ? 2 : 0;
  if (heating == "periodic") return {Condition::periodic, rank};
  if (heating == "outflow") return {Condition::outflow, rank};
  if (kind == "inlet") return {Condition::inlet, rank};
  if (heating == "temperature") return {Condition::temperature, rank};
  if (heating == "flux") return {Condition::flux, rank};
  return {Condition::insulated, rank};
}

struct SideCondition {
  Condition condition = Condition::insulated;
  double temperature = 0.0;             // θ held on a temperature side, or θ of an inlet's fluid
  double flux = 0.0;                    // lattice heat flux entering a flux side
  std::vector<unsigned char> applies;   // per side node: the condition acts there (temperature and flux sides)
};

struct HeatSettings {
  std::int64_t nx = 0, ny = 0;
  double share = 1.0 / 3.0;  // equilibrium share per axis
  double spread = 0.0;       // the diffusivity the fluid's relaxation uses
  std::array<SideCondition, SIDE_COUNT> sides;
  std::array<int, SIDE_COUNT> order = {0, 1, 2, 3};  // the order in which the sides are applied
};

// Throws std::invalid_argument with a sentence when the settings cannot run.
void check_settings(const HeatSettings& settings);

// Nodes along side `side` (ny for left and right, nx for bottom and top).
std::int64_t side_count(const HeatSettings& settings, int side);
// Linear node index of position t along side `side`, `depth` nodes in from it.
std::int64_t side_node(const HeatSettings& settings, int side, std::int64_t t, std::int64_t depth = 0);

// Fields over the lattice that bodies add to a step; null pointers mean pure fluid everywhere.
template <class Real>
struct HeatLayoutView {
  const Real* solid = nullptr;      // solid share (nx, ny)
  const Real* speed = nullptr;      // solid share × matter velocity (2, nx, ny)
  const Real* extra = nullptr;      // heat capacity beyond the fluid's (nx, ny); with conducting bodies only
  const Real* source = nullptr;     // heat made per step (nx, ny); with conducting bodies only
  const Real* diffusivity = nullptr;  // xx, yy, xy tensor (3, nx, ny); with conducting bodies only
  bool conducting() const { return extra != nullptr; }
};

// θ at every node: the population sum, over 1 + extra where bodies conduct.
template <class Real>
void temperature(const Real* heat, std::int64_t nx, std::int64_t ny, const Real* extra, Real* theta);

// Populations at rest equilibrium for θ and capacity σ (null: σ = 1).
template <class Real>
void rest_equilibrium(const Real* theta, const Real* sigma, std::int64_t nx, std::int64_t ny, double share, Real* heat);

// The start disturbance of an enclosed buoyant case: amplitude × wave along the extent across gravity times a
// half sine along gravity.
template <class Real>
void disturbance(std::int64_t nx, std::int64_t ny, bool upright, std::int64_t halves, double amplitude, Real* theta);

// Buoyant force (2, nx, ny): lift × density × (θ − reference), times 1 − solid where a layout is given.
template <class Real>
void buoyancy(const Real* heat, const Real* density, std::int64_t nx, std::int64_t ny, const HeatLayoutView<Real>& layout,
              const std::array<double, 2>& lift, Real* force, double reference = 0.0);

// The fluid's mean θ weighted by its density, Σ ρθ / Σ ρ over the lattice, in a fixed order. Buoyancy measured
// from it exerts no net force, so the flow depends on differences of temperature only, not on their level.
// With a layout, each node weighs ρ(1 − solid) and θ is read over 1 + extra where bodies conduct, as `buoyancy`
// reads them.
template <class Real>
double mean_temperature(const Real* heat, const Real* density, std::int64_t nx, std::int64_t ny,
                        const HeatLayoutView<Real>& layout = {});

// Σ ρθ and Σ ρ, summed together in one pass.
struct Warmth {
  double warmth = 0.0, mass = 0.0;
  Warmth& operator+=(const Warmth& other) {
    warmth += other.warmth, mass += other.mass;
    return *this;
  }
};

// The same mean from θ and ρ of node n (linear index), given by theta(n) and density(n) (the layout's solid
// share weighing ρ where given), so that neither need be stored.
template <class Real, class Theta, class Density>
double mean_temperature_of(std::int64_t size, Theta&& theta, Density&& density, const HeatLayoutView<Real>& layout) {
  const Warmth total = ordered_sum<Warmth>(size, [&](std::int64_t n) {
    double mass = double(Real(density(n)));
    if (layout.solid != nullptr) mass *= double(Real(1) - layout.solid[n]);
    return Warmth{mass * double(Real(theta(n))), mass};
  });
  return total.warmth / total.mass;
}

// The mean of `mean_temperature` with the density of node n given by density(n).
template <class Real, class Density>
double mean_temperature_with(const Real* heat, std::int64_t nx, std::int64_t ny, Density&& density,
                             const HeatLayoutView<Real>& layout = {}) {
  const std::int64_t size = nx * ny;
  const auto theta = [&](std::int64_t n) {
    const Real total = heat[n] + heat[size + n] + heat[2 * size + n] + heat[3 * size + n] + heat[4 * size + n];
    return layout.conducting() ? total / (Real(1) + layout.extra[n]) : total;
  };
  return mean_temperature_of(size, theta, density, layout);
}

// One step's collision of the whole lattice into `after` (5, nx, ny); `carried` (2, nx, ny) and `theta` receive
// u·θ and θ when not null. The readable reference of the fused step.
template <class Real>
void collide(const HeatSettings& settings, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout,
             Real* after, Real* carried = nullptr, Real* theta = nullptr);

// The same collision at the listed nodes only (linear indices), written into lattice-shaped arrays there.
template <class Real>
void collide_nodes(const HeatSettings& settings, const Real* heat, const Real* velocity,
                   const HeatLayoutView<Real>& layout, const std::vector<std::int64_t>& nodes, Real* after,
                   Real* carried, Real* theta);

// Streams the listed nodes' populations of `after` again into `moved`, as `stream` would move them.
template <class Real>
void stream_nodes(std::int64_t nx, std::int64_t ny, const Real* after, const std::vector<std::int64_t>& nodes,
                  Real* moved);

// Periodic streaming of `after` into `moved`, one node along each population's direction.
template <class Real>
void stream(std::int64_t nx, std::int64_t ny, const Real* after, Real* moved);

// Collision and streaming in one pass over memory: pushes every node's collided populations to their neighbours.
// With `theta_after` (nx, ny), each row's population sum once the pushes into it are done.
template <class Real>
void collide_and_stream(const HeatSettings& settings, const Real* heat, const Real* velocity,
                        const HeatLayoutView<Real>& layout, Real* moved, Real* theta_after = nullptr);

// The population that left each side node through the side after the collision (the side's `hits`), per side;
// recomputed from the populations before the step with the node collision of the sweep.
template <class Real>
std::array<std::vector<Real>, SIDE_COUNT> leaving_at_sides(const HeatSettings& settings, const Real* heat,
                                                          const Real* velocity, const HeatLayoutView<Real>& layout);
// The same values read from the collided populations.
template <class Real>
std::array<std::vector<Real>, SIDE_COUNT> leaving_at_sides(const HeatSettings& settings, const Real* after);

// Applies the sides' conditions to the streamed populations in place, in the settings' order, and writes the
// heat that entered at each side node into `entered` (one vector per side, in side order).
template <class Real>
void through_sides(const HeatSettings& settings, const std::array<std::vector<Real>, SIDE_COUNT>& hits, Real* moved,
                   std::array<std::vector<Real>, SIDE_COUNT>& entered);

// One heat step without bodies' windows: fused collision and streaming, then the sides. With `theta_after`
// (nx, ny), the population sum of every node after the step (θ where nothing conducts), summed in the pass.
// Rows a whole number of cache lines long take a pass in vectors of `vector_bytes` (64, 32 or 16; 0: the widest the
// processor runs), every width giving the same bits; std::invalid_argument for a width the processor lacks. That
// pass stores its rows past the caches as `streaming` says: by default where the step moves more than the
// last-level cache holds and no sums are asked for.
enum class Streaming { automatic, always, never };
template <class Real>
void move(const HeatSettings& settings, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout,
          Real* moved, std::array<std::vector<Real>, SIDE_COUNT>& entered, Real* theta_after = nullptr,
          int vector_bytes = 0, Streaming streaming = Streaming::automatic);

// The same step as separate whole-lattice passes: collision, streaming, sides.
template <class Real>
void move_reference(const HeatSettings& settings, const Real* heat, const Real* velocity,
                    const HeatLayoutView<Real>& layout, Real* moved, std::array<std::vector<Real>, SIDE_COUNT>& entered);

}  // namespace ylvara::sarnel
