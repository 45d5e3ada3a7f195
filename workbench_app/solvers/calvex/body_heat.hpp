// The heat of a block's bodies over their groups' windows: the storing shares and the bodies' speed, the volume
// fit, the heat capacity, the start fields, the values shown, the collision and the streaming in the windows and
// what moving bodies carry along. Shared by calvex.Heat and by the 3D run. Plain C++, no Python.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "calvex/heat.hpp"
#include "calvex/windows.hpp"

namespace calvex {

// One group's window in a block: the distance to the surface at each node (bodies, wx, wy, wz), the flat block
// index of each node and, once prepared, the solid share, the storing share and the bodies' speed there.
template <class T>
struct Place {
  Window w{};
  const T* outside = nullptr;
  const std::int64_t* flat = nullptr;
  const T* solid = nullptr;
  const T* storing = nullptr;
  const T* speed[3] = {nullptr, nullptr, nullptr};

  std::int64_t count() const { return w.nodes(); }
  std::int64_t per_body() const { return w.n[0] * w.n[1] * w.n[2]; }
};

// A group's heat columns, one value per body, in the run's type; a work reads only the columns it names.
template <class T>
struct HeatColumns {
  std::vector<T> warm, held, conducts, flux, area, volume, conductivity, source, capacity, shift;
};

// What the block's bodies are: some conduct, some do not (their surfaces act), some conduct and move.
struct BodyKinds {
  bool conducting = false, surfaces = false, carries = false;
};

// Per body, how far the storing edge moves so that the storing shares of its window add up to its volume.
template <class T>
std::vector<T> fitted_shift(const Place<T>& place, const std::vector<T>& volume, const std::vector<T>& area,
                            bool carries, T edge);

// A group's window for the heat: the solid share, the storing share with the bodies' `shift`, and the bodies'
// speed v + ω × r from velocity and spin (bodies, 3) and the positions r (three window arrays).
template <class T>
void prepare_place(const Place<T>& place, const std::vector<T>& shift, const T* velocity, const T* spin,
                   const T* const position[3], bool carries, T edge, T* solid, T* storing, T* const speed[3]);

// The heat capacity over the fluid's at every node: one, plus the storing share times each body's extra capacity,
// groups in order. `one` is 1, or 0 when the first window's first distance is infinite.
template <class T>
void stored_capacity(const Grid& grid, const std::vector<Place<T>>& places, const std::vector<HeatColumns<T>>& cols,
                     T* capacity);

// The start fields with bodies: the fluid's start θ, the bodies' start temperatures where they store heat, and
// every moving population S/2·θ; the node heat is capacity·θ where some body conducts.
template <class T>
void start_with_bodies(const BlockHeat& c, const BodyKinds& kinds, const std::vector<Place<T>>& places,
                       const std::vector<HeatColumns<T>>& cols, T* const out[7]);

// θ for the results, in place: the held temperature strictly inside held bodies, NaN strictly inside bodies that
// neither conduct nor are held.
template <class T>
void shown_in_bodies(const std::vector<Place<T>>& places, const std::vector<HeatColumns<T>>& cols, T* theta);

// A group's near entry at its window nodes: θ, the window momentum and τ there, and the odd and even parts of
// each axis from the populations before the collision.
template <class T>
struct NearEntry {
  const T* odd[3] = {nullptr, nullptr, nullptr};
  const T* even[3] = {nullptr, nullptr, nullptr};
  const T* theta = nullptr;
  const T* v[3] = {nullptr, nullptr, nullptr};
  const T* tau = nullptr;  // null: one value, `tau_one`
  T tau_one{};
};

// What the fluid carries in a group's windows (momentum × θ) and the odd and even parts of each axis, from the
// populations of `heat` (seven block fields), θ and the window momentum `v` (window arrays).
template <class T>
void near_parts(const BlockHeat& c, const Place<T>& place, const T* const heat[7], const T* theta,
                const T* const v[3], T* const carried[3], T* const odd[3], T* const even[3]);

// The collided populations (seven block fields, changed in place) where a group's bodies are: the surplus
// momentum (three window arrays) taken back, conduction and sources in conducting bodies, the leak given back
// and held nodes set next to surfaces.
template <class T>
void collided_in_place(const BlockHeat& c, const BodyKinds& kinds, const Place<T>& place, const HeatColumns<T>& col,
                       const NearEntry<T>& entry, const T* const surplus[3], T* const pops[7]);

// The six moving populations after the move across the block's sides, and the node heat as streaming gives it.
template <class T>
void moved_fields(const Sides<T>& sides, const Grid& grid, const T* const after[7], T* const out[7],
                  std::array<std::vector<T>, 6>& entered);

// What crosses the surfaces of a group's bodies in a step, from the collided (`after`) and the moved populations
// (seven block fields each), θ at the window nodes and, when bodies carry heat, what the fluid carries (three
// window arrays, else null): the change of populations 1 … 6 at the window nodes, the heat leaving each body over
// k·ΔT·D and its mean temperature.
template <class T>
void surfaces_of(const BlockHeat& c, const BodyKinds& kinds, double edge, const Place<T>& place,
                 const HeatColumns<T>& col, const T* const after[7], const T* const moved[7], const T* theta,
                 const T* const carried[3], T* const change[6], std::vector<T>& leaving, std::vector<T>& mean);

// A group's surface changes added into the streamed fields: the six populations and their sum into the node heat.
template <class T>
void add_surfaces(const Place<T>& place, const T* const change[6], T* const heat[7]);

// What moving bodies store beyond the fluid goes along with them, added to the node heat `total`: from the windows
// before (`before`) and after (`after`) the step, θ there (window arrays), the bodies' mean temperatures.
template <class T>
void carried_along(const Place<T>& before, const Place<T>& after, const std::vector<T>& capacity,
                   const std::vector<T>& mean, const T* theta_after, const T* theta_before, T* total);

}  // namespace calvex
