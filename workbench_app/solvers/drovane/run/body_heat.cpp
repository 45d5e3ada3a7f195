/*
 * Carries the heat of a block through one time step when bodies sit in it, working in small
 * windows of nodes around each body and writing the results back to the block. Construction places
 * the windows, fits the storing edges and works out the heat capacity. Each step then collides the
 * whole block, corrects the windows, streams, adds the exchange through the surfaces and, where
 * bodies move, shifts the windows and their stored heat. The current windows and the capacity
 * belong together: θ is node heat over capacity, so both change at the end of a step. The bodies
 * must have acted before the step is taken.
 */
#include "drovane/run/body_heat.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "calvex/heat.hpp"
#include "drovane/bodies/motion.hpp"

namespace drovane::run {

// The result is a view that owns nothing: its pointers lead into this object's vectors, so a later
// resize of them leaves it dangling. Extents come from dividing the position lengths by the number
// of bodies, for example 18 positions for 2 bodies give a width of 9. With no bodies the divisor
// is 1 and the extents are 0.
template <class T>
calvex::Place<T> BodyHeat<T>::Windows::place() const {
  calvex::Place<T> p;
  const std::int64_t bodies = static_cast<std::int64_t>(origin.size() / 3);
  p.w = calvex::Window{bodies,
                       {static_cast<std::int64_t>(position[0].size()) / std::max<std::int64_t>(bodies, 1),
                        static_cast<std::int64_t>(position[1].size()) / std::max<std::int64_t>(bodies, 1),
                        static_cast<std::int64_t>(position[2].size()) / std::max<std::int64_t>(bodies, 1)}};
  p.outside = outside.data();
  p.flat = flat.data();
  p.solid = solid.data();
  p.storing = storing.data();
  for (int a = 0; a < 3; ++a) p.speed[a] = speed[static_cast<std::size_t>(a)].data();
  return p;
}

// Group g's windows where its bodies are now, with the solid and storing shares and the bodies' speed.
template <class T>
void BodyHeat<T>::place(const BlockBodies<T>& bodies, std::size_t g, Windows& w) const {
  const GroupColumns<T>& c = bodies.columns(g);
  const std::int64_t n0 = c.window[0], n1 = c.window[1], n2 = c.window[2], size = n0 * n1 * n2;
  const std::size_t count = static_cast<std::size_t>(c.bodies * size);
  w.origin.resize(static_cast<std::size_t>(3 * c.bodies));
  for (std::size_t a = 0; a < 3; ++a) w.position[a].resize(static_cast<std::size_t>(c.bodies * c.window[a]));
  w.outside.resize(count);
  T* position[3] = {w.position[0].data(), w.position[1].data(), w.position[2].data()};
  // The arrays must have their full size before this call, because locate writes through bare
  // pointers.
  bodies.locate(g, w.origin.data(), position, w.outside.data());
  w.flat.resize(count);
  std::array<std::vector<T>, 3> at;
  for (auto& v : at) v.resize(count);
  const std::int64_t ny = grid_[1], nz = grid_[2];
  for (std::int64_t b = 0; b < c.bodies; ++b) {
    const std::int32_t* o = w.origin.data() + 3 * b;
    for (std::int64_t i = 0; i < n0; ++i)
      for (std::int64_t j = 0; j < n1; ++j)
        for (std::int64_t k = 0; k < n2; ++k) {
          const std::size_t n = static_cast<std::size_t>(b * size + (i * n1 + j) * n2 + k);
          // Index of the node in the block, with z running fastest. In a 30 × 20 × 20 block,
          // origin (2, 6, 5) and i = j = k = 1 give (3 × 20 + 7) × 20 + 6 = 1346.
          w.flat[n] = ((o[0] + i) * ny + (o[1] + j)) * nz + (o[2] + k);
          // Positions are stored once per body and axis; here they are spread to one value per
          // window node, the form that prepare_place takes.
          at[0][n] = w.position[0][static_cast<std::size_t>(b * n0 + i)];
          at[1][n] = w.position[1][static_cast<std::size_t>(b * n1 + j)];
          at[2][n] = w.position[2][static_cast<std::size_t>(b * n2 + k)];
        }
  }
  w.solid.resize(count);
  w.storing.resize(count);
  for (auto& v : w.speed) v.resize(count);
  // Before the volume fit only the distances and the nodes are needed.
  if (columns_[g].shift.size() != static_cast<std::size_t>(c.bodies)) return;
  const T* r[3] = {at[0].data(), at[1].data(), at[2].data()};
  T* speed[3] = {w.speed[0].data(), w.speed[1].data(), w.speed[2].data()};
  const GroupState<T>& s = bodies.state(g);
  calvex::prepare_place(w.place(), columns_[g].shift, s.velocity.data(), s.spin.data(), r, kinds_.carries,
                        static_cast<T>(edge_), w.solid.data(), w.storing.data(), speed);
}

template <class T>
BodyHeat<T>::BodyHeat(const HeatPlan& plan, const BlockBodies<T>& bodies, std::vector<calvex::HeatColumns<T>> columns,
                      calvex::BodyKinds kinds, double edge)
    : constants_(plan.constants), columns_(std::move(columns)), kinds_(kinds), edge_(edge) {
  // The grid must be known before the first call of place, which builds the block indices from it.
  for (int a = 0; a < 3; ++a) grid_[static_cast<std::size_t>(a)] = constants_.grid.n[a];
  now_.resize(bodies.groups());
  later_.resize(bodies.groups());
  for (std::size_t g = 0; g < bodies.groups(); ++g) {
    const std::vector<std::int32_t>& code = bodies.columns(g).code;
    // One moving body is enough to have its whole group placed anew in each step.
    moving_.push_back(std::any_of(code.begin(), code.end(), [](std::int32_t c) {
      return c == bodies::SPRING || c == bodies::PRESCRIBED || c == bodies::FREE;
    }));
    // An empty shift makes the first placing stop after distances and nodes, which is what the fit
    // reads. The second placing finds one shift per body and goes on to fill the solid shares, the
    // storing shares and the speeds.
    columns_[g].shift.clear();
    place(bodies, g, now_[g]);
    columns_[g].shift = calvex::fitted_shift(now_[g].place(), columns_[g].volume, columns_[g].area, kinds_.carries,
                                             static_cast<T>(edge_));
    place(bodies, g, now_[g]);
  }
  capacity();
}

// The first call works out the whole block; later calls, made after a move, renew only the nodes
// in windows. Without conducting bodies the capacity stays empty, and theta does not read it.
template <class T>
void BodyHeat<T>::capacity() {
  if (!kinds_.conducting) return;
  std::vector<calvex::Place<T>> places;
  for (const Windows& w : now_) places.push_back(w.place());
  if (capacity_.empty()) {
    capacity_.resize(static_cast<std::size_t>(constants_.grid.nodes()));
    calvex::stored_capacity(constants_.grid, places, columns_, capacity_.data());
    return;
  }
  // Outside every window the capacity is the fluid's: only the nodes of the windows before and after a move
  // change, and they are worked out as stored_capacity does, group after group.
  const T one = places.empty() || std::isinf(places[0].outside[0]) ? T(0) : T(1);
  // After the swap in step, later_ holds the windows that the moved groups have just left, so
  // their old shares are wiped here. For a group that never moves it is empty.
  for (const Windows& w : later_)
    for (std::int64_t n : w.flat) capacity_[static_cast<std::size_t>(n)] = one;
  // All windows are reset before any share is added. Resetting group by group would erase what an
  // earlier group had added at a node where windows overlap.
  for (const calvex::Place<T>& p : places)
    for (std::int64_t n = 0; n < p.count(); ++n) capacity_[static_cast<std::size_t>(p.flat[n])] = one;
  for (std::size_t g = 0; g < places.size(); ++g) {
    const calvex::Place<T>& p = places[g];
    const std::int64_t per_body = std::max<std::int64_t>(p.per_body(), 1);
    // The quotient n / per_body is the body's number in its group. Shares add up: a base of 1, a
    // storing share of 0.5 with capacity 2 and one of 0.25 with capacity 4 give 3.
    for (std::int64_t n = 0; n < p.count(); ++n)
      capacity_[static_cast<std::size_t>(p.flat[n])] += p.storing[n] * columns_[g].capacity[n / per_body];
  }
}

template <class T>
void BodyHeat<T>::start(T* const heat[7]) const {
  std::vector<calvex::Place<T>> places;
  for (const Windows& w : now_) places.push_back(w.place());
  calvex::start_with_bodies(constants_, kinds_, places, columns_, heat);
}

// Without conducting bodies the caller's own pointer comes back and nothing is copied. Otherwise
// the result lies in theta_, which the next call overwrites, including the one made by shown. The
// node heat must belong to the current windows, since their capacity divides it: 3 over 1.5 gives
// 2.
template <class T>
const T* BodyHeat<T>::theta(const T* node_heat) {
  if (!kinds_.conducting) return node_heat;
  const std::int64_t count = constants_.grid.nodes();
  theta_.resize(static_cast<std::size_t>(count));
  T* out = theta_.data();
  const T* capacity = capacity_.data();
#pragma omp parallel for schedule(static) if (count >= calvex::PARALLEL_FROM)
  for (std::int64_t n = 0; n < count; ++n) out[n] = node_heat[n] / capacity[n];
  return out;
}

template <class T>
void BodyHeat<T>::lifted(const T* theta, T* out) const {
  const std::int64_t count = constants_.grid.nodes();
#pragma omp parallel for schedule(static) if (count >= calvex::PARALLEL_FROM)
  for (std::int64_t n = 0; n < count; ++n) out[n] = theta[n];
  // This loop is serial because overlapping windows may write the same node. Two solid shares of
  // 0.5 there leave a quarter of θ.
  for (const Windows& w : now_)
    for (std::size_t n = 0; n < w.flat.size(); ++n) out[w.flat[n]] *= T(1) - w.solid[n];
}

template <class T>
void BodyHeat<T>::shown(const T* node_heat, T* out) {
  const T* th = theta(node_heat);
  // θ is copied first because th may be the caller's node heat, which must not receive the values
  // written for the bodies.
  std::copy(th, th + constants_.grid.nodes(), out);
  std::vector<calvex::Place<T>> places;
  for (const Windows& w : now_) places.push_back(w.place());
  calvex::shown_in_bodies(places, columns_, out);
}

namespace {

// Copies a block field into window order, body after body, so that it can be indexed like the
// other window arrays.
template <class T>
std::vector<T> gathered(const calvex::Place<T>& p, const T* block) {
  std::vector<T> out(static_cast<std::size_t>(p.count()));
  calvex::gather(p.flat, p.count(), block, out.data());
  return out;
}

}  // namespace

template <class T>
void BodyHeat<T>::step(const HeatPlan& plan, const calvex::Sides<T>& sides, const BlockBodies<T>& bodies,
                       const T* const* heat, const T* theta, const T* const* momentum, const T* tau_nodes, T tau_one,
                       const T* const* border, const T* const velocity[3], const T* lifted, T* const* out,
                       std::array<std::vector<T>, 6>& entered) {
  const calvex::BlockHeat& c = constants_;
  const std::int64_t count = c.grid.nodes();
  // Seven components lie one after another in a buffer kept between steps. Streaming and the
  // surfaces both read it, so it stays separate from out.
  collided_.resize(static_cast<std::size_t>(7 * count));
  T* after[7];
  for (int i = 0; i < 7; ++i) after[i] = collided_.data() + i * count;
  calvex::Fields<T> in = heat_fields(plan, heat, theta, momentum, tau_nodes, tau_one);
  in.border = border;
  calvex::collide(in, c.grid, after);
  const T half_lift[3] = {static_cast<T>(0.5 * c.lift[0]), static_cast<T>(0.5 * c.lift[1]),
                          static_cast<T>(0.5 * c.lift[2])};
  // Per group: θ in the windows and what the fluid carries there, kept for the move through the surfaces.
  std::vector<std::vector<T>> thetas(now_.size());
  std::vector<std::array<std::vector<T>, 3>> carried(now_.size());
  for (std::size_t g = 0; g < now_.size(); ++g) {
    const calvex::Place<T> p = now_[g].place();
    const std::int64_t size = p.per_body(), total = p.count();
    const typename BlockBodies<T>::Coupled coupled = bodies.coupled(g);
    thetas[g] = gathered(p, theta);
    std::array<std::vector<T>, 3> near, surplus, odd, even;
    const T* v[3];
    const T* more[3];
    T *cp[3], *op[3], *ep[3];
    for (std::size_t a = 0; a < 3; ++a) {
      for (auto* x : {&near[a], &surplus[a], &odd[a], &even[a], &carried[g][a]}) x->resize(static_cast<std::size_t>(total));
      const bool lifts = lifted != nullptr && c.lift[a] != 0.0;
#pragma omp parallel for schedule(static) if (total >= calvex::PARALLEL_FROM)
      for (std::int64_t n = 0; n < total; ++n) {
        // The coupled arrays run over body, axis, then node, while the window arrays here have no
        // axis. With 27 nodes per body, n = 30 and a = 2 give b = 1 and at = (3 + 2) × 27 + 3 =
        // 138.
        const std::int64_t b = n / size, at = (3 * b + static_cast<std::int64_t>(a)) * size + n % size;
        const T density = coupled.density[n], node = velocity[a][p.flat[n]];
        const T lifting = lifts ? half_lift[a] * lifted[p.flat[n]] : T(0);
        // The mean of the window velocity before and after the push, and the buoyancy's half step.
        near[a][static_cast<std::size_t>(n)] = density * (T(0.5) * (coupled.before[at] + node) + lifting);
        // Half of what the bodies added.
        surplus[a][static_cast<std::size_t>(n)] = T(0.5) * density * coupled.change[at];
      }
      v[a] = near[a].data();
      more[a] = surplus[a].data();
      cp[a] = carried[g][a].data();
      op[a] = odd[a].data();
      ep[a] = even[a].data();
    }
    // The carried parts outlive this loop because the surfaces need them after streaming; the odd
    // and even parts serve only the collision of this group.
    calvex::near_parts(c, p, heat, thetas[g].data(), v, cp, op, ep);
    calvex::NearEntry<T> entry;
    for (int a = 0; a < 3; ++a) entry.odd[a] = op[a], entry.even[a] = ep[a], entry.v[a] = v[a];
    entry.theta = thetas[g].data();
    std::vector<T> tau_window;
    if (tau_nodes) {
      tau_window = gathered(p, tau_nodes);
      entry.tau = tau_window.data();
    } else {
      entry.tau_one = tau_one;
    }
    // This works on the block's collided fields, so it has to follow collide and come before
    // moved_fields streams them.
    calvex::collided_in_place(c, kinds_, p, columns_[g], entry, more, after);
  }
  const T* const* collided = after;
  calvex::moved_fields(sides, c.grid, collided, out, entered);
  // Every group's surfaces see the same moved fields: all are worked out before any is added.
  released_.clear();
  means_.clear();
  std::vector<std::array<std::vector<T>, 6>> changes(now_.size());
  for (std::size_t g = 0; g < now_.size(); ++g) {
    const calvex::Place<T> p = now_[g].place();
    T* to[6];
    for (std::size_t q = 0; q < 6; ++q) {
      changes[g][q].resize(static_cast<std::size_t>(p.count()));
      to[q] = changes[g][q].data();
    }
    const T* along[3] = {carried[g][0].data(), carried[g][1].data(), carried[g][2].data()};
    const T* const* moved = out;
    std::vector<T> leaving, mean;
    // Runs even when no surface exchange is to be added, because it also yields each body's
    // released heat and mean temperature.
    calvex::surfaces_of(c, kinds_, edge_, p, columns_[g], collided, moved, thetas[g].data(), along, to, leaving, mean);
    released_.insert(released_.end(), leaving.begin(), leaving.end());
    means_.insert(means_.end(), mean.begin(), mean.end());
  }
  if (kinds_.surfaces)
    for (std::size_t g = 0; g < now_.size(); ++g) {
      const T* from[6];
      for (std::size_t q = 0; q < 6; ++q) from[q] = changes[g][q].data();
      calvex::add_surfaces(now_[g].place(), from, out);
    }
  // Moving bodies: their windows after the step, what they store carried there, and those windows for the next.
  bool moved = false;
  // Start of the group's bodies in means_. It advances for resting groups too: after a group of 2
  // bodies the next one begins at 2.
  std::size_t first = 0;
  for (std::size_t g = 0; g < now_.size(); ++g) {
    const std::size_t bodies_here = now_[g].origin.size() / 3;
    if (moving_[g]) {
      moved = true;
      // The new windows go to later_ because carried_along still needs those from the start of the
      // step.
      place(bodies, g, later_[g]);
      if (kinds_.carries) {
        const calvex::Place<T> after_step = later_[g].place();
        const std::vector<T> here = gathered(after_step, theta);
        const std::vector<T> mean(means_.begin() + static_cast<std::ptrdiff_t>(first),
                                  means_.begin() + static_cast<std::ptrdiff_t>(first + bodies_here));
        // Only the first of the seven components is changed by this transfer. The θ used in both
        // sets of windows is the one from the start of the step.
        calvex::carried_along(now_[g].place(), after_step, columns_[g].capacity, mean, here.data(),
                              thetas[g].data(), out[0]);
      }
    }
    first += bodies_here;
  }
  if (!moved) return;
  for (std::size_t g = 0; g < now_.size(); ++g)
    if (moving_[g]) std::swap(now_[g], later_[g]);
  // Must follow the swap: now_ then has the new windows and later_ the old ones, and the nodes of
  // both need renewing.
  capacity();
}

template <class T>
void BodyHeat<T>::record(const BlockBodies<T>& bodies, std::map<std::string, std::vector<T>>& out) const {
  // The values change from group order to block order, one per body. With groups {0, 2} and {1},
  // the values a, b, c come out as a, c, b.
  out["body_heat"] = bodies.in_block_order(released_, 1);
  out["body_temperature"] = bodies.in_block_order(means_, 1);
}

// The member definitions are in this source file, so other sources can link only against the
// scalar types instantiated here.
template class BodyHeat<float>;
template class BodyHeat<double>;

}  // namespace drovane::run
