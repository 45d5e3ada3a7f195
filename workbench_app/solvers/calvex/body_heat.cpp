/*
 * Couples bodies to the heat lattice by gathering block values at the nodes of a group's windows,
 * working on those dense arrays, and adding the resulting changes back through the window's flat
 * indices. The shift from fitted_shift feeds prepare_place, whose shares and speeds the later
 * passes read. In a step, near_parts must read the populations before collided_in_place changes
 * them; moved_fields then streams the collided fields, surfaces_of compares them with the moved
 * ones, and add_surfaces writes the difference into the streamed fields. carried_along moves
 * stored heat from the old window to the new one.
 */
#include "calvex/body_heat.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "calvex/setup.hpp"

namespace calvex {

namespace {

// Values at the window nodes from a block field.
template <class T>
std::vector<T> gathered(const Place<T>& place, const T* block) {
  std::vector<T> out(static_cast<std::size_t>(place.count()));
  gather(place.flat, place.count(), block, out.data());
  return out;
}

}  // namespace

// Sums the unshifted storing shares of each body's window and turns the mismatch with the wanted
// volume into a distance, in a single linear step without iteration. prepare_place adds that
// distance to `outside` before it takes the storing share again.
template <class T>
std::vector<T> fitted_shift(const Place<T>& place, const std::vector<T>& volume, const std::vector<T>& area,
                            bool carries, T edge) {
  const Window& w = place.w;
  std::vector<T> share(static_cast<std::size_t>(place.count()));
  for (std::int64_t n = 0; n < place.count(); ++n) share[n] = storing_share(place.outside[n], carries, edge);
  std::vector<T> total(static_cast<std::size_t>(w.bodies));
  // The braces give the shape and the strides in values, with z running fastest. A window of 4 × 5
  // × 6 nodes has strides 120, 30, 6 and 1.
  window_sums<T>(share.data(), {w.bodies, w.n[0], w.n[1], w.n[2]}, {place.per_body(), w.n[1] * w.n[2], w.n[2], 1},
                 total.data());
  std::vector<T> shift(static_cast<std::size_t>(w.bodies));
  for (std::int64_t b = 0; b < w.bodies; ++b) {
    const T surplus = total[b] - volume[b];
    // Moving a surface of area A by s changes the enclosed volume by about A·s, hence surplus over
    // area: a sum of 105 against a volume of 100 with area 50 gives 0.1. The divisor is at least
    // 1, so a tiny area cannot blow the shift up, and a body without area gets no shift.
    shift[b] = area[b] > T(0) ? surplus / std::max(area[b], T(1)) : T(0);
  }
  return shift;
}

template <class T>
void prepare_place(const Place<T>& place, const std::vector<T>& shift, const T* velocity, const T* spin,
                   const T* const position[3], bool carries, T edge, T* solid, T* storing, T* const speed[3]) {
  // A body's nodes lie together, so n / per_body is its index: with 120 nodes per body, node 250
  // belongs to body 2. The floor of 1 keeps the divisor from being zero for an empty window.
  const std::int64_t per_body = std::max<std::int64_t>(place.per_body(), 1);
  const T* d = place.outside;
  for (std::int64_t n = 0; n < place.count(); ++n) {
    const std::int64_t b = n / per_body;
    // A linear ramp one node spacing wide, centred on the surface: distance −0.5 gives 1, 0 gives
    // 0.5 and 0.5 gives 0. It takes the plain distance, while the storing share below takes the
    // shifted one.
    solid[n] = std::min(std::max(T(0.5) - d[n], T(0)), T(1));
    storing[n] = storing_share(d[n] + shift[b], carries, edge);
    const T* v = velocity + 3 * b;
    const T* w = spin + 3 * b;
    const T x = position[0][n], y = position[1][n], z = position[2][n];
    speed[0][n] = v[0] + w[1] * z - w[2] * y;
    speed[1][n] = v[1] + w[2] * x - w[0] * z;
    speed[2][n] = v[2] + w[0] * y - w[1] * x;
  }
}

template <class T>
void stored_capacity(const Grid& grid, const std::vector<Place<T>>& places, const std::vector<HeatColumns<T>>& cols,
                     T* capacity) {
  // This reads the first node of the first window, so when there are places that window must not
  // be empty.
  const T one = places.empty() || std::isinf(places[0].outside[0]) ? T(0) : T(1);
  std::fill(capacity, capacity + grid.nodes(), one);
  for (std::size_t g = 0; g < places.size(); ++g) {
    const Place<T>& p = places[g];
    const std::vector<T>& extra = cols[g].capacity;
    const std::int64_t per_body = std::max<std::int64_t>(p.per_body(), 1);
    std::vector<T> add(static_cast<std::size_t>(p.count()));
    // A storing share of 0.5 and an extra capacity of 3 add 1.5, which makes 2.5 at a node that
    // started from one. Contributions add up where windows share a node.
    for (std::int64_t n = 0; n < p.count(); ++n) add[n] = p.storing[n] * extra[n / per_body];
    scatter_add(p.flat, p.count(), add.data(), capacity);
  }
}

// Blends the bodies into the fluid's start heat, then divides by the capacity to recover the θ
// that the moving populations are set from.
template <class T>
void start_with_bodies(const BlockHeat& c, const BodyKinds& kinds, const std::vector<Place<T>>& places,
                       const std::vector<HeatColumns<T>>& cols, T* const out[7]) {
  start_fields(c, out);
  if (places.empty()) return;
  T* t = out[0];
  const std::int64_t count = c.grid.nodes();
  std::vector<T> capacity;
  if (kinds.conducting) {
    capacity.resize(static_cast<std::size_t>(count));
    stored_capacity(c.grid, places, cols, capacity.data());
  }
  for (std::size_t g = 0; g < places.size(); ++g) {
    const Place<T>& p = places[g];
    const std::vector<T>& extra = cols[g].capacity;
    const std::vector<T>& warm = cols[g].warm;
    // Gathered anew for each group, so a later group blends with what earlier groups left. Bodies
    // within one group are all worked out from the same values.
    const std::vector<T> here = gathered(p, t);
    const std::int64_t per_body = std::max<std::int64_t>(p.per_body(), 1);
    std::vector<T> add(static_cast<std::size_t>(p.count()));
    for (std::int64_t n = 0; n < p.count(); ++n) {
      const std::int64_t b = n / per_body;
      // Replaces the stored part of the fluid's heat by the body's. With fluid θ 0, storing share
      // 0.5, extra capacity 3 and start temperature 1, the node heat becomes 0.5 · 4 · 1 = 2; over
      // the capacity of 2.5 that is θ = 0.8.
      add[n] = p.storing[n] * ((T(1) + extra[b]) * warm[b] - here[n]);
    }
    scatter_add(p.flat, p.count(), add.data(), t);
  }
  const T moving = static_cast<T>(c.share / 2);
  for (std::int64_t n = 0; n < count; ++n) {
    const T cap = kinds.conducting ? capacity[n] : T(1);
    // `t` and out[0] are the same array, so θ has to be taken before the node heat is written
    // back.
    const T th = t[n] / cap;
    out[0][n] = cap * th;
    for (int q = 1; q <= 6; ++q) out[q][n] = moving * th;
  }
}

template <class T>
void shown_in_bodies(const std::vector<Place<T>>& places, const std::vector<HeatColumns<T>>& cols, T* theta) {
  for (std::size_t g = 0; g < places.size(); ++g) {
    const Place<T>& p = places[g];
    const HeatColumns<T>& col = cols[g];
    const std::vector<T> here = gathered(p, theta);
    const std::int64_t per_body = std::max<std::int64_t>(p.per_body(), 1);
    std::vector<T> add(static_cast<std::size_t>(p.count()));
    for (std::int64_t n = 0; n < p.count(); ++n) {
      const std::int64_t b = n / per_body;
      const T own = col.held[b] > T(0) ? col.warm[b] : std::numeric_limits<T>::quiet_NaN();
      // The difference is added rather than the value assigned, so nodes that keep their θ simply
      // get zero. A NaN stays NaN whatever is added to it afterwards. Nodes at distance exactly 0
      // count as outside and keep their θ.
      add[n] = col.conducts[b] == T(0) && p.outside[n] < T(0) ? own - here[n] : T(0);
    }
    scatter_add(p.flat, p.count(), add.data(), theta);
  }
}

template <class T>
void near_parts(const BlockHeat& c, const Place<T>& place, const T* const heat[7], const T* theta,
                const T* const v[3], T* const carried[3], T* const odd[3], T* const even[3]) {
  const T share = static_cast<T>(c.share);
  const std::int64_t count = place.count();
  for (int a = 0; a < 3; ++a) {
    // Axis a owns populations 1 + 2a and 2 + 2a, so y reads 3 and 4.
    const std::vector<T> plus = gathered(place, heat[1 + 2 * a]), minus = gathered(place, heat[2 + 2 * a]);
    const T* u = v[a];
#pragma omp parallel for schedule(static) if (count >= PARALLEL_FROM)
    for (std::int64_t n = 0; n < count; ++n) {
      const T t = theta[n], cn = u[n] * t;
      carried[a][n] = cn;
      // Both parts are departures from a resting point: the difference of the pair less what the
      // momentum carries, and the sum of the pair less the share of θ. With 0.3 and 0.1, θ = 1, u
      // = 0.15 and a share of 0.25, odd is 0.05 and even is 0.15.
      odd[a][n] = (plus[n] - minus[n]) - cn;
      even[a][n] = (plus[n] + minus[n]) - share * t;
    }
  }
}

// Collects the inputs of inside_changes, lets it fill seven window arrays and adds those to the
// block. Nothing is written to `pops` until the changes are complete.
template <class T>
void collided_in_place(const BlockHeat& c, const BodyKinds& kinds, const Place<T>& place, const HeatColumns<T>& col,
                       const NearEntry<T>& entry, const T* const surplus[3], T* const pops[7]) {
  const Window& w = place.w;
  const std::int64_t count = place.count();
  InsideInputs<T> in;
  in.outside = place.outside;
  in.solid = place.solid;
  for (int a = 0; a < 3; ++a) {
    in.odd[a] = entry.odd[a];
    in.even[a] = entry.even[a];
    in.v[a] = entry.v[a];
    in.surplus[a] = surplus[a];
  }
  in.theta = entry.theta;
  in.tau = entry.tau;
  in.tau_one = entry.tau_one;
  std::array<std::vector<T>, 7> after;
  for (int i = 0; i < 7; ++i) {
    // These copies must outlive the call to inside_changes, since `in` holds bare pointers into
    // them.
    after[i] = gathered(place, pops[i]);
    in.after[i] = after[i].data();
  }
  std::vector<T> leaks;
  if (kinds.surfaces) {
    // A plain array, because std::vector<bool> packs its bits and cannot hand out a pointer to
    // bool.
    std::unique_ptr<bool[]> closed(new bool[static_cast<std::size_t>(w.bodies)]);
    // A body is closed when it neither conducts nor is held at a temperature; either flag being
    // set opens it.
    for (std::int64_t b = 0; b < w.bodies; ++b) closed[b] = col.conducts[b] + col.held[b] == T(0);
    leaks.resize(static_cast<std::size_t>(count));
    leak(w, closed.get(), place.outside, entry.v, leaks.data());
    in.leak = leaks.data();
  }
  const InsideColumns<T> inside{col.conductivity, col.source, col.held, col.warm};
  const InsideConstants k{c.share, c.magic, c.diffusivity, c.unit, c.height, ALONG, kinds.conducting, kinds.surfaces};
  std::array<std::vector<T>, 7> changes;
  T* to[7];
  for (int i = 0; i < 7; ++i) {
    changes[i].resize(static_cast<std::size_t>(count));
    to[i] = changes[i].data();
  }
  inside_changes(w, inside, in, k, to);
  for (int i = 0; i < 7; ++i) scatter_add(place.flat, count, to[i], pops[i]);
}

template <class T>
void moved_fields(const Sides<T>& sides, const Grid& grid, const T* const after[7], T* const out[7],
                  std::array<std::vector<T>, 6>& entered) {
  // The six arrivals must be in place before the loop below adds them up. The rest population
  // after[0] stays at its node and is read from the collided fields directly.
  through_sides(sides, grid, after, out + 1, entered);
  const std::int64_t count = grid.nodes();
  T* const* to = out;
#pragma omp parallel for schedule(static) if (count >= PARALLEL_FROM)
  for (std::int64_t n = 0; n < count; ++n)
    to[0][n] = node_heat(after[0][n], to[1][n], to[2][n], to[3][n], to[4][n], to[5][n], to[6][n]);
}

template <class T>
void surfaces_of(const BlockHeat& c, const BodyKinds& kinds, double edge, const Place<T>& place,
                 const HeatColumns<T>& col, const T* const after[7], const T* const moved[7], const T* theta,
                 const T* const carried[3], T* const change[6], std::vector<T>& leaving, std::vector<T>& mean) {
  std::array<std::vector<T>, 12> gathered_pops;
  SurfaceInputs<T> in;
  for (int p = 0; p < 12; ++p) {
    // Entries 0 to 5 are the collided populations 1 to 6, entries 6 to 11 the moved ones: p = 8
    // reads moved[3] and lands in in.moved[2].
    gathered_pops[p] = gathered(place, p < 6 ? after[1 + p] : moved[1 + p - 6]);
    (p < 6 ? in.after[p] : in.moved[p - 6]) = gathered_pops[p].data();
  }
  in.theta = theta;
  in.outside = place.outside;
  in.storing = place.storing;
  // `carried` is not touched unless bodies carry heat, so the caller may pass null otherwise. The
  // edge likewise falls back to 0.5 below.
  if (kinds.carries)
    for (int a = 0; a < 3; ++a) in.carried[a] = carried[a];
  const SurfaceColumns<T> surface{col.warm, col.held, col.conducts, col.flux, col.area};
  const SurfaceConstants k{c.share, c.unit, c.diffusivity, c.height, kinds.carries ? edge : 0.5, kinds.carries};
  through_surface(place.w, surface, in, k, change, leaving, mean);
}

template <class T>
void add_surfaces(const Place<T>& place, const T* const change[6], T* const heat[7]) {
  const std::int64_t count = place.count();
  std::vector<T> sum(static_cast<std::size_t>(count));
  // The node heat is the sum of the seven populations, so it has to change by the sum of the six
  // changes. The brackets fix the order of addition, as another order could round differently.
  for (std::int64_t n = 0; n < count; ++n)
    sum[n] = ((((change[0][n] + change[1][n]) + change[2][n]) + change[3][n]) + change[4][n]) + change[5][n];
  scatter_add(place.flat, count, sum.data(), heat[0]);
  for (int p = 0; p < 6; ++p) scatter_add(place.flat, count, change[p], heat[1 + p]);
}

// Hands the stored excess over between two positions of the same bodies: one set of changes goes
// to the nodes of the new window, the other to those of the old. Nodes in both windows receive
// both.
template <class T>
void carried_along(const Place<T>& before, const Place<T>& after, const std::vector<T>& capacity,
                   const std::vector<T>& mean, const T* theta_after, const T* theta_before, T* total) {
  const std::int64_t count = after.count();
  std::vector<T> to_new(static_cast<std::size_t>(count)), to_old(to_new.size());
  // Both results are sized from the new window and worked out with its shape, so `before` must
  // have the same number of bodies and the same extents. The speed is that of the new window.
  carried_changes(after.w, capacity, mean, theta_after, theta_before, after.storing, before.storing, after.speed,
                  to_new.data(), to_old.data());
  scatter_add(after.flat, count, to_new.data(), total);
  scatter_add(before.flat, before.count(), to_old.data(), total);
}

// The templates are defined in this source, so other sources can link only to the types
// instantiated here. A new function or a changed signature needs its line in this list too.
#define CALVEX_BODY_HEAT(T)                                                                                        \
  template std::vector<T> fitted_shift<T>(const Place<T>&, const std::vector<T>&, const std::vector<T>&, bool, T); \
  template void prepare_place<T>(const Place<T>&, const std::vector<T>&, const T*, const T*, const T* const[3],   \
                                 bool, T, T*, T*, T* const[3]);                                                    \
  template void stored_capacity<T>(const Grid&, const std::vector<Place<T>>&, const std::vector<HeatColumns<T>>&,  \
                                   T*);                                                                            \
  template void start_with_bodies<T>(const BlockHeat&, const BodyKinds&, const std::vector<Place<T>>&,             \
                                     const std::vector<HeatColumns<T>>&, T* const[7]);                             \
  template void shown_in_bodies<T>(const std::vector<Place<T>>&, const std::vector<HeatColumns<T>>&, T*);          \
  template void near_parts<T>(const BlockHeat&, const Place<T>&, const T* const[7], const T*, const T* const[3],  \
                              T* const[3], T* const[3], T* const[3]);                                              \
  template void collided_in_place<T>(const BlockHeat&, const BodyKinds&, const Place<T>&, const HeatColumns<T>&,   \
                                     const NearEntry<T>&, const T* const[3], T* const[7]);                         \
  template void moved_fields<T>(const Sides<T>&, const Grid&, const T* const[7], T* const[7],                      \
                                std::array<std::vector<T>, 6>&);                                                   \
  template void surfaces_of<T>(const BlockHeat&, const BodyKinds&, double, const Place<T>&, const HeatColumns<T>&, \
                               const T* const[7], const T* const[7], const T*, const T* const[3], T* const[6],     \
                               std::vector<T>&, std::vector<T>&);                                                  \
  template void add_surfaces<T>(const Place<T>&, const T* const[6], T* const[7]);                                  \
  template void carried_along<T>(const Place<T>&, const Place<T>&, const std::vector<T>&, const std::vector<T>&,   \
                                 const T*, const T*, T*);
CALVEX_BODY_HEAT(float)
CALVEX_BODY_HEAT(double)
#undef CALVEX_BODY_HEAT

}  // namespace calvex
