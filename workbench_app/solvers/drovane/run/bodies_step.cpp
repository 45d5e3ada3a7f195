/*
 * Moves the bodies of one block through a step and passes their momentum to and from the fluid,
 * for float and double. In act, each group reads the fluid in windows around its bodies, couples
 * to it, sums force, torque and held fluid over each window and moves. Only when all groups have
 * moved are the velocity changes pushed into the fluid, so every group sees the same fluid.
 * Working arrays filled by act are read later by slip, shares and coupled, so act comes first in a
 * step, then streaming, then slip, which adds to the reported load. Bodies are kept in group order
 * inside, and order_ turns rows into block order for output.
 */
#include "drovane/run/bodies_step.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "drovane/bodies/friction.hpp"
#include "drovane/bodies/slide.hpp"
#include "drovane/lattice/exchange.hpp"
#include "drovane/model/lattice.hpp"
#include "ylvara/contact.hpp"
#include "ylvara/parallel.hpp"

namespace drovane::run {

// The view holds bare pointers into these vectors, so it is valid only while the columns live and
// none of them is resized.
template <class T>
GroupView<T> GroupColumns<T>::view() const {
  GroupView<T> v;
  v.bodies = bodies;
  for (int a = 0; a < 3; ++a) v.window[a] = window[static_cast<std::size_t>(a)];
  v.center = center.data(), v.origin = origin.data(), v.radius = radius.data();
  v.turns = turns;
  // Without samples the sample fields keep the defaults of GroupView, so nothing points into empty
  // vectors.
  if (!samples.empty()) {
    v.samples = samples.data(), v.sample_start = sample_start.data(), v.sample_step = sample_step.data();
    for (int a = 0; a < 3; ++a) v.count[a] = count[static_cast<std::size_t>(a)];
  }
  return v;
}

// Like view, this lends pointers and copies no per-body values; the columns must outlive the
// motion step that reads them.
template <class T>
bodies::MotionGroup<T> GroupColumns<T>::motion() const {
  bodies::MotionGroup<T> m;
  m.bodies = bodies;
  m.mass = mass.data(), m.volume = volume.data(), m.code = code.data(), m.stiffness = stiffness.data();
  m.damping = damping.data(), m.angular = angular.data(), m.amplitude = amplitude.data(), m.axis = axis.data();
  m.inertia = inertia.data(), m.inverse_inertia = inverse_inertia.data(), m.rotates = rotates.data();
  m.turns = turns;
  return m;
}

// The other vectors are copied from displacement to get its size and zeros. Members are
// initialised in the order of their declaration, so displacement must stay declared before them.
template <class T>
GroupState<T>::GroupState(std::int64_t bodies)
    : displacement(static_cast<std::size_t>(3 * bodies)), velocity(displacement), acceleration(displacement),
      residual(displacement), spin(displacement), spin_rate(displacement),
      orientation(static_cast<std::size_t>(4 * bodies)) {
  // Each orientation starts as (1, 0, 0, 0), which for a quaternion with its scalar first means no
  // turn. The other values start at zero.
  for (std::int64_t b = 0; b < bodies; ++b) orientation[static_cast<std::size_t>(4 * b)] = T(1);
}

// The pointers are filled in by position, so their order here must follow the fields of
// MotionState; a swap of two would compile without complaint.
template <class T>
bodies::MotionState<T> GroupState<T>::writable() {
  return {displacement.data(), velocity.data(), acceleration.data(), residual.data(), spin.data(), spin_rate.data(),
          orientation.data()};
}

template <class T>
bodies::MotionRead<T> GroupState<T>::read() const {
  return {displacement.data(), velocity.data(), acceleration.data(), residual.data(), spin.data(), spin_rate.data(),
          orientation.data()};
}

// Cuts each body's window into tiles, sums the tiles in parallel and then adds them up in tile
// order. Products are formed in T and only the sums are kept in double, so a large window in float
// does not lose its small terms.
template <class T>
void window_sums(const bodies::WindowView<T>& place, const T* change, const T* solid, const T* density,
                 const T* outside_mask, double* out) {
  const std::int64_t w0 = place.window[0], w1 = place.window[1], w2 = place.window[2], size = w0 * w1 * w2;
  // Rounded up, so the last tile may be short. With tiles of 100 nodes, a window of 250 would take
  // 3 tiles, the last with 50 nodes.
  const std::int64_t tiles = (size + ylvara::REDUCTION_TILE - 1) / ylvara::REDUCTION_TILE;
  const std::int64_t bodies = place.bodies;
  // One row of sums per tile of each body. Each thread writes only the rows of its own tiles, so
  // no lock or reduction is needed.
  std::vector<double> partial(static_cast<std::size_t>(bodies * tiles * WINDOW_SUMS), 0.0);
#pragma omp parallel for schedule(static) if (bodies * size >= bodies::PARALLEL_NODES)
  for (std::int64_t t = 0; t < bodies * tiles; ++t) {
    // The flat t holds body and tile together. With 3 tiles of 100 nodes per body, t = 4 is body
    // 1, tile 1, nodes 100 to 199 of its window.
    const std::int64_t b = t / tiles, first = (t % tiles) * ylvara::REDUCTION_TILE;
    const std::int64_t end = std::min(first + ylvara::REDUCTION_TILE, size);
    // Positions are stored per axis, not per node, so each body's part begins after b windows'
    // length along that axis.
    const T *p0 = place.position[0] + b * w0, *p1 = place.position[1] + b * w1, *p2 = place.position[2] + b * w2;
    const T* c = change + 3 * b * size;
    double sum[WINDOW_SUMS] = {};
    for (std::int64_t n = first; n < end; ++n) {
      // Splits n back into window indices, z fastest. In a window of 2 × 3 × 4, n = 17 gives 17 /
      // 12 = 1, 17 / 4 % 3 = 1 and 17 % 4 = 1, and (1 · 3 + 1) · 4 + 1 is 17 again.
      const T r[3] = {p0[n / (w1 * w2)], p1[n / w2 % w1], p2[n % w2]};
      // The mask weighs only the reaction, and with it force and torque. The held fraction and the
      // inertia sums below still count the nodes it leaves out.
      const T weight = outside_mask ? outside_mask[b * size + n] : T(1);
      const T d = density[b * size + n];
      T reaction[3];
      // What the fluid gains, the body loses: the velocity change times the density, with its sign
      // turned.
      for (int a = 0; a < 3; ++a) reaction[a] = -(weight * c[a * size + n]) * d;
      for (int a = 0; a < 3; ++a) sum[a] += double(reaction[a]);
      // These three are the cross product r × reaction, with r taken from the body's centre.
      sum[3] += double(r[1] * reaction[2] - r[2] * reaction[1]);
      sum[4] += double(r[2] * reaction[0] - r[0] * reaction[2]);
      sum[5] += double(r[0] * reaction[1] - r[1] * reaction[0]);
      const T s = solid[b * size + n];
      const T far = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
      sum[6] += double(s);
      for (std::size_t k = 0; k < PAIRS.size(); ++k) {
        const int a = PAIRS[k][0], e = PAIRS[k][1];
        // With s = 0.5 and r = (1, 2, 2), far is 9: the pair (0, 0) adds 0.5 · (9 − 1) = 4 and the
        // pair (0, 1) adds 0.5 · (0 − 2) = −1.
        sum[7 + k] += double(s * ((a == e ? far : T(0)) - r[a] * r[e]));
      }
    }
    // The tile is summed in a local array and stored once, so threads do not keep writing to
    // neighbouring rows of the shared array.
    std::copy(sum, sum + WINDOW_SUMS, partial.begin() + t * WINDOW_SUMS);
  }
  // This pass is serial and in tile order. Adding the tiles as threads finish them would make the
  // rounding change from run to run.
  for (std::int64_t b = 0; b < bodies; ++b) {
    double* total = out + b * WINDOW_SUMS;
    std::fill(total, total + WINDOW_SUMS, 0.0);
    for (std::int64_t t = 0; t < tiles; ++t)
      for (int k = 0; k < WINDOW_SUMS; ++k) total[k] += partial[static_cast<std::size_t>((b * tiles + t) * WINDOW_SUMS + k)];
  }
}

// Checks that groups, states, members and windows fit together before anything is indexed with
// them, and sizes every working array once, so that act can reuse them at each step.
template <class T>
BlockBodies<T>::BlockBodies(std::vector<GroupColumns<T>> groups, std::vector<GroupState<T>> states,
                            std::vector<std::vector<int>> members, BodySettings<T> settings,
                            std::array<std::int64_t, 3> grid)
    : groups_(std::move(groups)), states_(std::move(states)), settings_(std::move(settings)), grid_(grid) {
  if (states_.size() != groups_.size() || members.size() != groups_.size())
    throw std::invalid_argument("Every body group needs its state and its members.");
  // A block without bodies passes with an empty law, since no coupling will read it.
  if (!groups_.empty() && (settings_.places.size() < 2 || settings_.places.size() != settings_.fractions.size()))
    throw std::invalid_argument("The surface law needs at least two places, each with its fraction.");
  std::vector<int> concat;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const GroupColumns<T>& c = groups_[g];
    if (static_cast<std::int64_t>(members[g].size()) != c.bodies)
      throw std::invalid_argument("A body group's members do not match its columns.");
    // A window wider than the grid could not be placed anywhere without indexing nodes outside it.
    for (int a = 0; a < 3; ++a)
      if (c.window[static_cast<std::size_t>(a)] < 1 || c.window[static_cast<std::size_t>(a)] > grid_[static_cast<std::size_t>(a)])
        throw std::invalid_argument("A body's window does not fit in its block's grid. Use a larger box.");
    concat.insert(concat.end(), members[g].begin(), members[g].end());
    // The second state has the same shape as the first: act writes the new motion here while it
    // still reads the old one.
    next_.emplace_back(c.bodies);
    Work w;
    const std::int64_t size = c.window[0] * c.window[1] * c.window[2];
    w.origin.resize(static_cast<std::size_t>(3 * c.bodies));
    for (int a = 0; a < 3; ++a) w.position[static_cast<std::size_t>(a)].resize(static_cast<std::size_t>(c.bodies * c.window[static_cast<std::size_t>(a)]));
    w.outside.resize(static_cast<std::size_t>(c.bodies * size));
    // Copied only for the size: one value per window node of each body. The vectors with three
    // components are sized the same way below.
    w.solid = w.density = w.outside;
    w.fluid.resize(static_cast<std::size_t>(3 * c.bodies * size));
    w.change = w.fluid;
    w.force.resize(static_cast<std::size_t>(3 * c.bodies));
    w.torque = w.force;
    w.held.resize(static_cast<std::size_t>(c.bodies));
    w.turning.resize(static_cast<std::size_t>(9 * c.bodies));
    work_.push_back(std::move(w));
    // The group's members are already appended, so taking their number off again gives its first
    // row. Groups of 2 and 3 bodies begin at rows 0 and 2.
    rows_.push_back(concat.size() - members[g].size());
    // The code of the first body decides for the whole group, so a group should not mix fixed
    // bodies with moving ones. The skin is built after work_ has received the group's entry,
    // because make_skin stores it there.
    if (settings_.wall_model && c.bodies > 0 && c.code[0] != bodies::SPRING && c.code[0] != bodies::PRESCRIBED &&
        c.code[0] != bodies::FREE)
      make_skin(g);
    for (std::int64_t b = 0; b < c.bodies; ++b) {
      reach_.push_back(c.reach[static_cast<std::size_t>(b)]);
      // The inverse mass for free bodies and zero for all others. Both this and reach_ grow in
      // group order, the row order keep_apart uses.
      lightness_.push_back(c.code[static_cast<std::size_t>(b)] == bodies::FREE ? T(1) / c.mass[static_cast<std::size_t>(b)] : T(0));
    }
  }
  count_ = static_cast<std::int64_t>(concat.size());
  order_.assign(concat.size(), -1);
  for (std::size_t p = 0; p < concat.size(); ++p) {
    const int body = concat[p];
    // With as many entries as bodies, a number in range and not seen before at each entry is
    // enough to prove that every body is listed exactly once.
    if (body < 0 || body >= static_cast<int>(concat.size()) || order_[static_cast<std::size_t>(body)] >= 0)
      throw std::invalid_argument("The groups' members must list every body of the block once.");
    // Maps block order to group order. Members {2, 0} and {1} give the rows 2, 0, 1, so order_
    // becomes {1, 2, 0}: body 0 is found in row 1.
    order_[static_cast<std::size_t>(body)] = static_cast<int>(p);
  }
  // Zero until the first act, so a record taken before it reports no force.
  reported_.assign(static_cast<std::size_t>(3 * count_), T(0));
}

// The skin of a group of fixed bodies, with the directions whose population no box side decides.
template <class T>
void BlockBodies<T>::make_skin(std::size_t g) {
  const GroupColumns<T>& c = groups_[g];
  Work& w = work_[g];
  const std::int64_t grid[3] = {grid_[0], grid_[1], grid_[2]};
  w.skin = std::make_unique<bodies::SkinData<T>>(bodies::skin<T>(c.view(), grid, settings_.stream));
  const bodies::Skin& k = w.skin->skin;
  const std::int64_t n = k.count;
  // A plain bool array, since std::vector<bool> packs its bits and has no bool pointer to hand
  // out. The extra entry keeps the array from being empty when the skin has no nodes.
  std::unique_ptr<bool[]> free(new bool[static_cast<std::size_t>(Q * n) + 1]);
  // The node coordinates lie as three runs of n, one per axis, and the answer comes back as one
  // run of n per direction, which the loop below deals out to the skin.
  lattice::reached(settings_.sides, k.nodes.data(), k.nodes.data() + n, k.nodes.data() + 2 * n, n, free.get());
  for (std::size_t q = 0; q < Q; ++q)
    std::copy(free.get() + q * static_cast<std::size_t>(n), free.get() + (q + 1) * static_cast<std::size_t>(n),
              w.skin->free[q].get());
  w.mask.assign(k.outside.begin(), k.outside.end());
  w.modelled.resize(static_cast<std::size_t>(n));
  w.share.resize(w.outside.size());
  // As large as the change, but laid out with the axis first and the body second; act has to index
  // the two differently when it blends them.
  w.rubbed.resize(w.change.size());
}

// The fluid's velocity and density at every window node.
template <class T>
void BlockBodies<T>::gather(std::size_t g) {
  // Copies the fluid into the group's own arrays before any push, so that coupled can still give
  // the velocity from before the push after act has changed the field.
  const GroupColumns<T>& c = groups_[g];
  Work& w = work_[g];
  const std::int64_t w0 = c.window[0], w1 = c.window[1], w2 = c.window[2], size = w0 * w1 * w2;
  const std::int64_t ny = grid_[1], nz = grid_[2];
#pragma omp parallel for collapse(2) schedule(static) if (c.bodies * size >= bodies::PARALLEL_NODES)
  for (std::int64_t b = 0; b < c.bodies; ++b)
    for (std::int64_t i = 0; i < w0; ++i) {
      const std::int32_t* o = w.origin.data() + 3 * b;
      for (std::int64_t j = 0; j < w1; ++j)
        for (std::int64_t k = 0; k < w2; ++k) {
          const std::int64_t n = (i * w1 + j) * w2 + k;
          // From window to block index. With ny = 10, nz = 20, origin (2, 3, 4) and window node
          // (1, 0, 2), the node is ((2 + 1) · 10 + 3) · 20 + 6 = 666.
          const std::int64_t node = ((o[0] + i) * ny + (o[1] + j)) * nz + (o[2] + k);
          for (int a = 0; a < 3; ++a) w.fluid[static_cast<std::size_t>((3 * b + a) * size + n)] = velocity_[a][node];
          // The field holds the density's excess over 1, so the 1 is added back here for the sums
          // that need the full density.
          w.density[static_cast<std::size_t>(b * size + n)] = T(1) + excess_[node];
        }
    }
}

// The group's changes added into the velocity, body after body in group order, so that where windows overlap the
// changes add up in a fixed order; within one window every node is distinct.
template <class T>
void BlockBodies<T>::push(std::size_t g, T* const velocity[3]) const {
  const GroupColumns<T>& c = groups_[g];
  const Work& w = work_[g];
  const std::int64_t w0 = c.window[0], w1 = c.window[1], w2 = c.window[2], size = w0 * w1 * w2;
  const std::int64_t ny = grid_[1], nz = grid_[2];
  // Bodies are taken one at a time and only the rows of one window are shared among threads.
  // Running bodies in parallel would let two threads add to the same node where windows overlap.
  for (std::int64_t b = 0; b < c.bodies; ++b) {
    const std::int32_t* o = w.origin.data() + 3 * b;
#pragma omp parallel for schedule(static) if (size >= bodies::PARALLEL_NODES)
    for (std::int64_t i = 0; i < w0; ++i)
      for (std::int64_t j = 0; j < w1; ++j)
        for (std::int64_t k = 0; k < w2; ++k) {
          const std::int64_t n = (i * w1 + j) * w2 + k;
          const std::int64_t node = ((o[0] + i) * ny + (o[1] + j)) * nz + (o[2] + k);
          for (int a = 0; a < 3; ++a) velocity[a][node] += w.change[static_cast<std::size_t>((3 * b + a) * size + n)];
        }
  }
}

// Free bodies kept apart from each other and from solid sides: the push is added to the displacement, the new
// velocity replaces the old one and its change counts as acceleration over the step.
template <class T>
void BlockBodies<T>::keep_apart() {
  // Bodies of all groups are laid out in one list, so that bodies of different groups are kept
  // apart too. Works on next_, after every group has moved and before the states are swapped.
  const std::size_t n = static_cast<std::size_t>(count_);
  std::vector<T> centers(3 * n), velocities(3 * n), push(3 * n), changed(3 * n);
  std::size_t row = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g)
    for (std::int64_t b = 0; b < groups_[g].bodies; ++b, ++row)
      for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t e = static_cast<std::size_t>(3 * b) + a;
        // The displacement counts from the body's starting centre, so the two add up to where the
        // body is after this step's motion.
        centers[3 * row + a] = groups_[g].center[e] + next_[g].displacement[e];
        velocities[3 * row + a] = next_[g].velocity[e];
      }
  ylvara::keep_apart<T>(count_, 3, centers.data(), velocities.data(), reach_.data(), lightness_.data(),
                        settings_.gap_fraction, settings_.gap_nodes, settings_.walls_low, settings_.walls_high,
                        push.data(), changed.data());
  row = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g)
    for (std::int64_t b = 0; b < groups_[g].bodies; ++b, ++row)
      for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t e = static_cast<std::size_t>(3 * b) + a;
        GroupState<T>& s = next_[g];
        // Must come before the velocity is overwritten, as it needs the old one. An acceleration
        // of 0.01 with a velocity corrected from 0.05 to 0.02 becomes 0.01 + 0.02 − 0.05 = −0.02.
        s.acceleration[e] = s.acceleration[e] + changed[3 * row + a] - s.velocity[e];
        s.displacement[e] = s.displacement[e] + push[3 * row + a];
        s.velocity[e] = changed[3 * row + a];
      }
}

// The fluid velocity stays unchanged until every group has been coupled and moved; only the last
// two loops write to it. The result therefore does not depend on which group is coupled first,
// apart from the rounding where pushes overlap.
template <class T>
void BlockBodies<T>::act(T* const velocity[3], const T* excess, std::int64_t time) {
  // Kept for gather, which reads the fields through these pointers; each act sets them anew.
  for (int a = 0; a < 3; ++a) velocity_[a] = velocity[a];
  excess_ = excess;
  // Worked out before any push, so the walls see the same fluid as the bodies. Without the model
  // grounds_ stays empty, and the friction loop at the end does nothing.
  if (settings_.wall_model) {
    const T* const u[3] = {velocity[0], velocity[1], velocity[2]};
    grounds_ = bodies::ground<T>(settings_.sides, u, settings_.viscosity);
  }
  const bodies::LawView<T> law{settings_.places.data(), settings_.fractions.data(),
                               static_cast<std::int64_t>(settings_.places.size())};
  std::size_t row = 0;
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    const GroupColumns<T>& c = groups_[g];
    const GroupState<T>& old = states_[g];
    Work& w = work_[g];
    const GroupView<T> view = c.view();
    T* position[3] = {w.position[0].data(), w.position[1].data(), w.position[2].data()};
    // Places the windows from the state at the start of the step. gather needs the origins written
    // here, so it has to follow.
    around(view, old.displacement.data(), old.orientation.data(), grid_.data(), w.origin.data(), position,
           w.outside.data());
    gather(g);
    bodies::WindowView<T> place;
    place.bodies = c.bodies;
    for (int a = 0; a < 3; ++a) place.window[a] = c.window[static_cast<std::size_t>(a)], place.position[a] = position[a];
    place.outside = w.outside.data();
    bodies::couple(law, place, w.fluid.data(), old.velocity.data(), old.spin.data(), w.change.data(), w.solid.data());
    if (w.skin) {
      // Where the layer at the surface is modelled, the wall model's friction replaces the coupling.
      const T* const u[3] = {velocity[0], velocity[1], velocity[2]};
      bodies::rubbing(w.skin->view(), u, T(settings_.viscosity), w.modelled.data(), w.share.data(), w.rubbed.data());
      const std::size_t size = w.share.size() / static_cast<std::size_t>(c.bodies);
      for (std::size_t b = 0; b < static_cast<std::size_t>(c.bodies); ++b)
        for (std::size_t a = 0; a < 3; ++a)
          for (std::size_t n = 0; n < size; ++n) {
            // Blends by the modelled share: with a share of 0.75, a change of 0.04 and a rubbed
            // value of 0.01 the result is 0.04 · 0.25 + 0.01 = 0.02. It is done before the sums,
            // so the load on the body comes from the same change the fluid receives.
            T& change = w.change[(3 * b + a) * size + n];
            change = change * (T(1) - w.share[b * size + n]) + w.rubbed[(a * static_cast<std::size_t>(c.bodies) + b) * size + n];
          }
    }
    std::vector<double> found(static_cast<std::size_t>(WINDOW_SUMS * c.bodies));
    window_sums(place, w.change.data(), w.solid.data(), w.density.data(), w.skin ? w.mask.data() : nullptr,
                found.data());
    for (std::int64_t b = 0; b < c.bodies; ++b) {
      const double* f = found.data() + WINDOW_SUMS * b;
      for (std::size_t a = 0; a < 3; ++a) {
        w.force[static_cast<std::size_t>(3 * b) + a] = static_cast<T>(f[a]);
        w.torque[static_cast<std::size_t>(3 * b) + a] = static_cast<T>(f[3 + a]);
      }
      w.held[static_cast<std::size_t>(b)] = static_cast<T>(f[6]);
      T* m = w.turning.data() + 9 * b;
      for (std::size_t k = 0; k < PAIRS.size(); ++k) {
        const int a = PAIRS[k][0], e = PAIRS[k][1];
        // The inertia is symmetric, so each pair fills both halves of the body's 3 × 3 matrix; a
        // pair on the diagonal writes the same entry twice.
        m[3 * a + e] = m[3 * e + a] = static_cast<T>(f[7 + k]);
      }
    }
    bodies::MotionLoad<T> load;
    load.force = w.force.data(), load.torque = w.torque.data();
    for (int a = 0; a < 3; ++a) load.gravity[a] = settings_.gravity[a];
    load.step = time, load.held = w.held.data(), load.turning = w.turning.data();
    // Reads the old state and writes next_, so the old acceleration is still there for the
    // reported load.
    bodies::move(c.motion(), old.read(), load, next_[g].writable());
    // The reported load adds back the inertia of the held fluid at the acceleration the body had before the step.
    for (std::int64_t b = 0; b < c.bodies; ++b, ++row)
      for (std::size_t a = 0; a < 3; ++a) {
        const std::size_t e = static_cast<std::size_t>(3 * b) + a;
        // A force of 0.3 with an acceleration of 0.01 and a held sum of 50 is reported as 0.3 +
        // 0.5 = 0.8. This assigns rather than adds, which clears what slip added in the step
        // before.
        reported_[3 * row + a] = w.force[e] + old.acceleration[e] * w.held[static_cast<std::size_t>(b)];
      }
  }
  // Waits until all groups have moved, since contacts may join bodies of different groups.
  if (settings_.contacts) keep_apart();
  // Exchanges the buffers without copying. A reference or pointer taken from a state before act
  // shows the old motion afterwards and has to be fetched again.
  std::swap(states_, next_);
  // Adds the changes stored in the working arrays, which were computed from the fluid before the
  // push.
  for (std::size_t g = 0; g < groups_.size(); ++g) push(g, velocity);
  // The box walls' friction, taken off the second and the third layer from each wall side.
  for (const bodies::GroundSide<T>& side : grounds_)
    bodies::each_rubbed(side.side, grid_, [&](std::int64_t node, std::int64_t l) {
      for (std::size_t a = 0; a < 3; ++a) velocity[a][node] -= side.friction[a][static_cast<std::size_t>(l)];
    });
}

// The shares point into grounds_, which the next act with the wall model replaces, so they are
// good for one step only. Sides without a ground entry keep their default.
template <class T>
lattice::Shares<T> BlockBodies<T>::shares() const {
  lattice::Shares<T> s;
  for (const bodies::GroundSide<T>& side : grounds_) s.side[static_cast<std::size_t>(side.side)] = side.modelled.data();
  return s;
}

// Skins are made only in the constructor, so the answer stays the same for the whole run.
template <class T>
bool BlockBodies<T>::slips() const {
  for (const Work& w : work_)
    if (w.skin) return true;
  return false;
}

// Needs the modelled values that act left for the same step. Groups without a skin are passed
// over.
template <class T>
void BlockBodies<T>::slip(const T* const* fields, T* const* after) {
  bodies::SlideInput<T> in;
  in.fields = fields, in.own_tau = settings_.own_tau, in.tau = settings_.tau;
  for (int a = 0; a < 3; ++a) in.grid[a] = grid_[static_cast<std::size_t>(a)];
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    Work& w = work_[g];
    if (!w.skin) continue;
    std::vector<T> force(3 * static_cast<std::size_t>(groups_[g].bodies)), torque(force.size());
    bodies::slide(w.skin->view(), w.modelled.data(), in, after, force.data(), torque.data());
    // The group's forces start at its first row, three values per body. They are added, so a
    // second call in one step would count them twice.
    for (std::size_t e = 0; e < force.size(); ++e) reported_[3 * rows_[g] + e] += force[e];
  }
}

// Uses the current states, so after act it gives the windows at the bodies' new places, while the
// arrays behind coupled still belong to the windows where the step began.
template <class T>
void BlockBodies<T>::locate(std::size_t g, std::int32_t* origin, T* const position[3], T* outside) const {
  const GroupState<T>& s = states_[g];
  around(groups_[g].view(), s.displacement.data(), s.orientation.data(), grid_.data(), origin, position, outside);
}

// Needs `width` values for every body of the block. With order_ {1, 2, 0} and width 1, the values
// {a, b, c} come out as {b, c, a}.
template <class T>
std::vector<T> BlockBodies<T>::in_block_order(const std::vector<T>& by_group, std::size_t width) const {
  std::vector<T> rows(by_group.size());
  for (std::size_t body = 0; body < order_.size(); ++body)
    std::copy_n(by_group.begin() + static_cast<std::ptrdiff_t>(width * static_cast<std::size_t>(order_[body])), width,
                rows.begin() + static_cast<std::ptrdiff_t>(width * body));
  return rows;
}

template <class T>
void BlockBodies<T>::record(std::map<std::string, std::vector<T>>& out) const {
  // Without bodies no entry is added to the map, so a reader must not expect the names to be
  // there.
  if (count_ == 0) return;
  // Collects a pointer to each body's values in group order, then copies them out in block order.
  // An entry already in the map under the same name is replaced.
  auto put = [&](const char* name, std::size_t width, auto entry) {
    std::vector<T> rows(static_cast<std::size_t>(count_) * width);
    std::vector<const T*> from;
    for (std::size_t g = 0; g < groups_.size(); ++g)
      for (std::int64_t b = 0; b < groups_[g].bodies; ++b) from.push_back(entry(g) + width * static_cast<std::size_t>(b));
    for (std::size_t body = 0; body < order_.size(); ++body)
      std::copy(from[static_cast<std::size_t>(order_[body])], from[static_cast<std::size_t>(order_[body])] + width,
                rows.begin() + static_cast<std::ptrdiff_t>(width * body));
    out[name] = std::move(rows);
  };
  put("displacement", 3, [&](std::size_t g) { return states_[g].displacement.data(); });
  put("velocity", 3, [&](std::size_t g) { return states_[g].velocity.data(); });
  put("spin", 3, [&](std::size_t g) { return states_[g].spin.data(); });
  put("orientation", 4, [&](std::size_t g) { return states_[g].orientation.data(); });
  // Unlike the states, the loads of all groups share one array, so each group needs its offset:
  // groups of 2 and 3 bodies start at 0 and 6.
  std::vector<std::size_t> starts;
  std::size_t start = 0;
  for (const GroupColumns<T>& c : groups_) starts.push_back(start), start += static_cast<std::size_t>(3 * c.bodies);
  put("force", 3, [&](std::size_t g) { return reported_.data() + starts[g]; });
}

// The templates are defined in this source file, so other files can link only against the types
// instantiated here.
template struct GroupColumns<float>;
template struct GroupColumns<double>;
template struct GroupState<float>;
template struct GroupState<double>;
template class BlockBodies<float>;
template class BlockBodies<double>;
template void window_sums(const bodies::WindowView<float>&, const float*, const float*, const float*, const float*,
                          double*);
template void window_sums(const bodies::WindowView<double>&, const double*, const double*, const double*,
                          const double*, double*);

}  // namespace drovane::run
