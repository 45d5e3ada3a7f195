/*
 * Rebuilds the populations at skin nodes as reflections off a moving wall, edits the streamed
 * fields with them and sums the exchanged momentum into force and torque per body. The skin nodes
 * are first collided again from the fields the step started from, which gives their tangential
 * velocity. That velocity sets a moving-wall term per link, and sums over each body's links set
 * its mass correction. The links are then evaluated as one flat list, gathered per skin node and
 * merged per grid node before `after` is written. The correction needs all of a body's terms
 * first, so these passes cannot be fused.
 */
#include "drovane/bodies/slide.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "drovane/bodies/coupling.hpp"
#include "drovane/bodies/friction.hpp"
#include "drovane/lattice/node.hpp"

namespace drovane::bodies {

namespace {

using lattice::Collided;
using lattice::Ten;

template <class Real>
Collided<Real> collided_at(const SlideInput<Real>& in, std::int64_t n) {
  const Real* const* f = in.fields;
  // The factor is 1 − 1/τ. Slot 10 already holds 1/τ, so it is subtracted without a division. A τ
  // of 0.53 gives about −0.887, so a negative factor is ordinary here.
  const Real keep = in.own_tau ? Real(1) - f[10][n] : Real(1.0 - 1.0 / in.tau);
  return lattice::collided(f[0][n], {f[1][n], f[2][n], f[3][n]}, {f[4][n], f[5][n], f[6][n], f[7][n], f[8][n], f[9][n]},
                           keep);
}

// Nearest valid index on an axis of n nodes: with n = 56, −1 becomes 0 and 56 becomes 55.
std::int64_t clamped(std::int64_t x, std::int64_t n) { return x < 0 ? 0 : (x >= n ? n - 1 : x); }

}  // namespace

template <class Real>
void slide(const SkinView<Real>& skin, const Real* modelled, const SlideInput<Real>& in, Real* const* after,
           Real* force, Real* torque) {
  const std::int64_t n = skin.count, bodies = skin.bodies;
  const std::int64_t* g = in.grid;
  auto flat = [&](std::int64_t x, std::int64_t y, std::int64_t z) { return (x * g[1] + y) * g[2] + z; };
  // 1, 2. The skin nodes after their collision, and their velocity along the surface.
  std::vector<Collided<Real>> here(static_cast<std::size_t>(n));
  std::vector<std::array<Real, 3>> wall(static_cast<std::size_t>(n));
#pragma omp parallel for schedule(static) if (n >= PARALLEL_NODES)
  for (std::int64_t j = 0; j < n; ++j) {
    const Collided<Real> c = collided_at(in, flat(skin.nodes[0][j], skin.nodes[1][j], skin.nodes[2][j]));
    here[static_cast<std::size_t>(j)] = c;
    const Real* normal = skin.normal;
    // Vectors over the skin are stored as three rows of n, so component a of node j sits at a · n
    // + j. Taking the normal part away leaves the slip: u = (0.1, 0.05, 0) with normal (0, 1, 0)
    // gives (0.1, 0, 0). This relies on normals of unit length.
    const Real across = c.u[0] * normal[j] + c.u[1] * normal[n + j] + c.u[2] * normal[2 * n + j];
    std::array<Real, 3>& along = wall[static_cast<std::size_t>(j)];
    for (int a = 0; a < 3; ++a) along[static_cast<std::size_t>(a)] = c.u[a] - across * normal[a * n + j];
  }
  // 3, 4. The moving-wall term of every link, and per body the modelled mass it pushes and its room.
  std::array<std::vector<Real>, Q> given;
  std::vector<Real> pushed(static_cast<std::size_t>(bodies), Real(0)), room(pushed);
  for (std::size_t i = 1; i < Q; ++i) {
    const Vector& c = DIRECTIONS[i];
    const std::int64_t* each = skin.links[i];
    // The parts are offsets per body into the direction's link list, so the entry at `bodies` is
    // the number of links in that direction.
    const std::int64_t count = skin.link_parts[i][bodies];
    const Real six_w = Real(6.0 * WEIGHTS[i]), w = Real(WEIGHTS[i]);
    given[i].resize(static_cast<std::size_t>(count));
    std::vector<Real> mass(static_cast<std::size_t>(count)), share(static_cast<std::size_t>(count));
    for (std::int64_t l = 0; l < count; ++l) {
      const std::size_t j = static_cast<std::size_t>(each[l]);
      Real along = Real(0);
      for (std::size_t a = 0; a < 3; ++a)
        along = c[a] == 1 ? along + wall[j][a] : (c[a] == -1 ? along - wall[j][a] : along);
      // The term is 6 w ρ (c · u), with the density ρ rebuilt as one plus the excess.
      given[i][static_cast<std::size_t>(l)] = six_w * ((Real(1) + here[j].excess) * along);
      mass[static_cast<std::size_t>(l)] = modelled[j] * given[i][static_cast<std::size_t>(l)];
      share[static_cast<std::size_t>(l)] = modelled[j] * w;
    }
    std::vector<Real> sums(static_cast<std::size_t>(bodies)), rooms(sums);
    totals(mass.data(), 1, count, skin.link_parts[i], bodies, sums.data());
    totals(share.data(), 1, count, skin.link_parts[i], bodies, rooms.data());
    for (std::int64_t b = 0; b < bodies; ++b)
      pushed[static_cast<std::size_t>(b)] = pushed[static_cast<std::size_t>(b)] + sums[static_cast<std::size_t>(b)],
      room[static_cast<std::size_t>(b)] = room[static_cast<std::size_t>(b)] + rooms[static_cast<std::size_t>(b)];
  }
  // 5. The correction per body that keeps the moving-wall term from adding mass.
  std::vector<Real> rest(static_cast<std::size_t>(bodies));
  // Each link later loses rest · w, weighted by its modelled share, so a body's total loss is rest
  // · room, which equals what it pushed. With pushed = 0.02 and room = 0.5, rest is 0.04. The
  // floor turns 0 / 0 into 0 for a body without any modelled share.
  for (std::size_t b = 0; b < rest.size(); ++b) rest[b] = pushed[b] / std::max(room[b], Real(1e-9));
  // 6, 7. Each link's new population, the change of the skin node's population, and the momentum it exchanges.
  // The populations of all links of all directions are worked out together (the costly part, links sharing
  // nothing); the changes and the momentum they give each skin node are then gathered in direction order.
  std::array<std::int64_t, Q + 1> first{};
  for (std::size_t i = 1; i < Q; ++i) first[i + 1] = first[i] + skin.link_parts[i][bodies];
  const std::int64_t total = first[Q];
  std::vector<Real> next(static_cast<std::size_t>(total)), back(next.size()), old(next.size());
#pragma omp parallel for schedule(static) if (total >= PARALLEL_NODES)
  for (std::int64_t e = 0; e < total; ++e) {
    // Finds the direction that owns flat link e. With 5 links in direction 1 and 3 in direction 2,
    // `first` runs 0, 0, 5, 8, so e = 6 is link 1 of direction 2. Directions without links are
    // stepped over because their two bounds are equal.
    std::size_t i = 1;
    while (first[i + 1] <= e) ++i;
    const std::int64_t l = e - first[i], j = skin.links[i][l];
    const Vector& c = DIRECTIONS[i];
    const std::size_t s = static_cast<std::size_t>(j), at = static_cast<std::size_t>(e);
    back[at] = lattice::population_of(static_cast<std::size_t>(OPPOSITE_WAY[i]), here[s]);
    const std::int64_t came = flat(clamped(skin.nodes[0][j] - c[0], g[0]), clamped(skin.nodes[1][j] - c[1], g[1]),
                                   clamped(skin.nodes[2][j] - c[2], g[2]));
    // What streaming brought along the link, recomputed from the upstream node's state before the
    // step. It has to match what is already in `after`, because the change below is taken relative
    // to it.
    old[at] = lattice::population_of(i, collided_at(in, came));
    const Real share = modelled[j];
    // A share of 0 returns the streamed population and so changes nothing; a share of 1 takes the
    // reflected one with its wall term and correction in full.
    next[at] = share * (back[at] + given[i][static_cast<std::size_t>(l)] -
                        rest[static_cast<std::size_t>(skin.body[j])] * Real(WEIGHTS[i])) +
               (Real(1) - share) * old[at];
  }
  std::vector<std::array<Real, Q>> changes(static_cast<std::size_t>(n));
  for (auto& c : changes) c.fill(Real(0));
  std::vector<std::array<Real, 3>> momentum(static_cast<std::size_t>(n), {Real(0), Real(0), Real(0)});
  // This gathering stays serial: several links add to the same skin node, and a fixed order keeps
  // the rounding independent of the thread count.
  for (std::size_t i = 1; i < Q; ++i) {
    const Vector& c = DIRECTIONS[i];
    for (std::int64_t e = first[i]; e < first[i + 1]; ++e) {
      const std::int64_t j = skin.links[i][e - first[i]];
      const std::size_t s = static_cast<std::size_t>(j), at = static_cast<std::size_t>(e);
      // Where `free` is zero the population is left as streamed, yet the link still counts in the
      // momentum below. The body takes up what arrives along −c and the recoil of what leaves
      // along c, hence the sum of both populations times −c.
      changes[s][i] = skin.free[i][j] ? next[at] - old[at] : Real(0);
      for (std::size_t a = 0; a < 3; ++a) momentum[s][a] = momentum[s][a] + Real(-c[a]) * (next[at] + back[at]);
    }
  }
  // 8, 9. The streamed fields at the skin nodes after their populations change; a grid node in the skins of
  // several bodies takes the sum of their changes, in skin order.
  SharedNodes own;
  if (!skin.shared) own = shared_nodes(skin.nodes, n, g);
  const SharedNodes& shared = skin.shared ? *skin.shared : own;
  const std::vector<std::int64_t>&order = shared.order, &starts = shared.starts;
  const std::int64_t groups = static_cast<std::int64_t>(starts.size()) - 1;
#pragma omp parallel for schedule(static) if (groups >= PARALLEL_NODES)
  // Each group is one grid node, so no two threads write the same entry of `after`. With starts 0,
  // 1, 3 and order 4, 0, 2, the second group adds the changes of skin nodes 0 and 2 and applies
  // them once.
  for (std::int64_t u = 0; u < groups; ++u) {
    const std::size_t begin = static_cast<std::size_t>(starts[static_cast<std::size_t>(u)]),
                      end = static_cast<std::size_t>(starts[static_cast<std::size_t>(u) + 1]);
    const std::size_t first = static_cast<std::size_t>(order[begin]);
    std::array<Real, Q> total = changes[first];
    for (std::size_t r = begin + 1; r < end; ++r)
      for (std::size_t i = 0; i < Q; ++i) total[i] = total[i] + changes[static_cast<std::size_t>(order[r])][i];
    const std::int64_t node = flat(skin.nodes[0][first], skin.nodes[1][first], skin.nodes[2][first]);
    Ten<Real> flow;
    for (std::size_t k = 0; k < lattice::TEN; ++k) flow[k] = after[k][node];
    const Ten<Real> found = lattice::changed(flow, total);
    for (std::size_t k = 0; k < lattice::TEN; ++k) after[k][node] = found[k];
  }
  // 10. Force and torque per body from the momentum taken up at its skin nodes.
  std::vector<Real> rows(static_cast<std::size_t>(6 * n));
  for (std::int64_t j = 0; j < n; ++j) {
    const std::array<Real, 3>& m = momentum[static_cast<std::size_t>(j)];
    // The lever arm is taken from the body's centre, and the moment is the cross product r × m.
    // Rows 0 to 2 then carry force and rows 3 to 5 torque, so a single call of totals sums both.
    const Real r[3] = {skin.place[j], skin.place[n + j], skin.place[2 * n + j]};
    const Real moment[3] = {r[1] * m[2] - r[2] * m[1], r[2] * m[0] - r[0] * m[2], r[0] * m[1] - r[1] * m[0]};
    for (int a = 0; a < 3; ++a)
      rows[static_cast<std::size_t>(a * n + j)] = m[static_cast<std::size_t>(a)],
      rows[static_cast<std::size_t>((3 + a) * n + j)] = moment[a];
  }
  std::vector<Real> sums(static_cast<std::size_t>(6 * bodies), Real(0));
  totals(rows.data(), 6, n, skin.node_parts, bodies, sums.data());
  for (std::int64_t b = 0; b < bodies; ++b)
    for (int a = 0; a < 3; ++a) force[3 * b + a] = sums[static_cast<std::size_t>(6 * b + a)],
                                torque[3 * b + a] = sums[static_cast<std::size_t>(6 * b + 3 + a)];
}

// The template body is visible in this source alone, so another element type needs its own
// instantiation here.
template void slide(const SkinView<float>&, const float*, const SlideInput<float>&, float* const*, float*, float*);
template void slide(const SkinView<double>&, const double*, const SlideInput<double>&, double* const*, double*,
                    double*);

}  // namespace drovane::bodies
