/*
 * Prepares a block's step, checks its inputs and runs it in two ways that must agree bit for bit.
 * step_setup fixes the order of walls and flow sides once, and both paths depend on that order
 * where sides meet at an edge. streamed hands the work to the sweep and writes the flow sides
 * afterwards if the sweep could not. streamed_reference copies the fields, works out the flow
 * layers from thin slabs, streams the whole block with plain arrays and lays the flow layers over
 * the result.
 */
#include "drovane/lattice/stream.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "drovane/lattice/crossing.hpp"
#include "drovane/lattice/ghosts.hpp"
#include "drovane/lattice/node.hpp"
#include "drovane/lattice/sweep.hpp"
#include "quellit/mesh.hpp"

namespace drovane::lattice {

namespace {

// Fewest nodes for which a sweep is shared among threads.
inline constexpr Index PARALLEL_NODES = 1 << 15;

template <class T>
T keep_of(const StepSetup<T>& setup) {
  // Formed in double and rounded once, so that both paths start from the same bits. A relaxation
  // time of 0.8 gives 1 − 1.25 = −0.25, and 1 gives 0.
  return T(1.0 - 1.0 / setup.tau);
}

// The flow sides write their outermost layer, in `flows` order, each from the layer next to it as the streaming
// and the earlier flow sides left it. Threads share a side only when it is large: a second parallel region after
// the sweep costs more than a small side's lines.
template <class T>
void flow_sides(const StepSetup<T>& setup, T* const* out) {
  const Grid& g = setup.grid;
  for (int side : setup.flows) {
    const Index lines = g[static_cast<std::size_t>(others(axis_of(side))[0])];
#pragma omp parallel for schedule(static) if (side_count(g, side) >= PARALLEL_NODES)
    // Line i writes its own nodes of the outermost layer and reads the same positions one layer
    // in, so the lines of one side can run in any order. The sides themselves must stay
    // sequential, since a later one may read what an earlier one wrote.
    for (Index i = 0; i < lines; ++i) flow_line(setup, out, side, i);
  }
}

}  // namespace

template <class T>
StepSetup<T> step_setup(const BlockSides& block, bool own_tau, double tau, const std::array<double, 3>* lift) {
  StepSetup<T> s;
  s.grid = block.grid;
  for (std::size_t k = 0; k < 6; ++k) s.kinds[k] = block.sides[k].kind;
  // The first pass collects walls with a nonzero direction, the second those at rest. With walls 0
  // to 3 and only wall 3 sliding, the list is 3, 0, 1, 2. Where two walls meet, the later entry
  // overwrites the earlier, so a still wall wins over a sliding one.
  for (int moving = 1; moving >= 0; --moving)
    for (int k = 0; k < 6; ++k)
      if (s.kinds[static_cast<std::size_t>(k)] == Kind::wall &&
          (block.sides[static_cast<std::size_t>(k)].direction != 0.0) == (moving == 1))
        s.walls.push_back(k);
  // Each flow side writes its full layer, so at a shared edge the last kind listed prevails: an
  // inlet keeps its velocity against an outlet. An inlet on side 0 and an outlet on side 1 give
  // the order 1, 0.
  for (Kind kind : {Kind::outlet, Kind::stream, Kind::inlet})
    for (int k = 0; k < 6; ++k)
      if (s.kinds[static_cast<std::size_t>(k)] == kind) s.flows.push_back(k);
  for (int w : s.walls) {
    s.direction[static_cast<std::size_t>(w)] = block.sides[static_cast<std::size_t>(w)].direction;
    s.wall_speed[static_cast<std::size_t>(w)] = side_numbers(block, w);
  }
  for (int f : s.flows) {
    const std::size_t fs = static_cast<std::size_t>(f);
    // A flow side reads the layer next to its own. With two nodes that layer would be the opposite
    // side's outermost one; with three, both ends share the middle layer. The reference also cuts
    // a slab three layers thick.
    if (block.grid[static_cast<std::size_t>(axis_of(f))] < 3)
      throw std::invalid_argument("A block needs at least three nodes across its " +
                                  std::string(quellit::SIDES[fs]) + " side, through which fluid passes.");
    s.speed[fs] = side_velocity<T>(block, f);
    // Pressure is density over 3 in lattice units, so Cp · U²/2 becomes an excess density of 1.5 ·
    // Cp · U². Cp = 0.5 and U = 0.1 give 0.0075.
    s.pressure[fs] = 1.5 * block.sides[fs].pressure_coefficient * (block.speed * block.speed);
    // A uniform side takes nothing from its neighbour layer: fields other than velocity are
    // written as zero. Flipping the lowest bit of the side number gives the opposite end, 4 and 5
    // for instance, so an inlet facing a stream side is uniform as well.
    s.uniform[fs] = s.kinds[fs] == Kind::stream ||
                    (s.kinds[fs] == Kind::inlet && s.kinds[fs ^ 1u] == Kind::stream);
  }
  // The low side speaks for both ends of the axis. A periodic side joined to a coarser block does
  // not wrap.
  for (std::size_t a = 0; a < 3; ++a) s.repeats[a] = s.kinds[2 * a] == Kind::periodic && !block.joined[2 * a];
  s.own_tau = own_tau;
  s.tau = tau;
  if (lift) {
    s.lifted = true;
    s.lift = *lift;
  }
  return s;
}

template <class T>
void check_shares(const StepSetup<T>& setup, const Shares<T>& shares) {
  if (!shares.on()) return;
  for (int w : setup.walls)
    if (!shares.side[static_cast<std::size_t>(w)])
      throw std::invalid_argument("The wall model needs an entry for the " +
                                  std::string(quellit::SIDES[static_cast<std::size_t>(w)]) + " wall.");
}

template <class T>
void check_ghosts(const StepSetup<T>& setup, const Ghosts<T>* ghosts) {
  if (!ghosts) return;
  if (!setup.flows.empty())
    throw std::invalid_argument("Ghost values cannot be written in the sweep of a block with flow sides.");
  // The null test has to come first, because the grid is read through rows.
  if (!ghosts->rows || ghosts->rows->grid != setup.grid)
    throw std::invalid_argument("The ghost rows are laid out for another grid.");
}

template <class T>
void streamed(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out,
              const Ghosts<T>* ghosts) {
  swept(setup, in, shares, out, 0, ghosts);
  // When the flow sides all lie across x or all across y, the sweep has already written them. With
  // no flow sides the call is still made and its loop is empty.
  if (!flows_in_sweep(setup)) flow_sides(setup, out);
}

// ---- The reference: the whole-array formulation, one array operation after another. ----

namespace {

template <class T>
using Array = std::vector<T>;

// A box of the block with its own arrays: `shape` nodes from block node `first`.
struct Box {
  // Coordinates from coords are local to the box; adding `first` gives block coordinates, which
  // side arrays and shares are indexed by.
  Grid shape{}, first{};
  Index size() const { return shape[0] * shape[1] * shape[2]; }
  // Inverse of flat. With shape 4, 5, 6, node 37 is at 37/30 = 1, 37/6 % 5 = 1 and 37 % 6 = 1, and
  // flat gives (1 · 5 + 1) · 6 + 1 = 37.
  std::array<Index, 3> coords(Index n) const { return {n / (shape[1] * shape[2]), n / shape[2] % shape[1], n % shape[2]}; }
  Index flat(const std::array<Index, 3>& c) const { return (c[0] * shape[1] + c[1]) * shape[2] + c[2]; }
};

// One collided state per node, kept as ten separate arrays. at builds a state by value and set
// scatters it back, so a node can be read, reflected and stored in place.
template <class T>
struct CollidedArrays {
  std::array<Array<T>, TEN> f;  // excess, u, flux
  Collided<T> at(Index n) const {
    const std::size_t k = static_cast<std::size_t>(n);
    return {f[0][k], {f[1][k], f[2][k], f[3][k]}, {f[4][k], f[5][k], f[6][k], f[7][k], f[8][k], f[9][k]}};
  }
  void set(Index n, const Collided<T>& c) {
    const std::size_t k = static_cast<std::size_t>(n);
    f[0][k] = c.excess;
    for (std::size_t a = 0; a < 3; ++a) f[1 + a][k] = c.u[a];
    for (std::size_t q = 0; q < 6; ++q) f[4 + q][k] = c.flux[q];
  }
};

// values at node x − c of the box: wrapped within the box along a repeating axis, zero beyond other sides.
template <class T>
Array<T> shifted(const Array<T>& values, std::size_t i, const std::array<bool, 3>& repeats, const Box& box) {
  Array<T> out(values.size());
  for (Index n = 0; n < box.size(); ++n) {
    std::array<Index, 3> s = box.coords(n);
    bool outside = false;
    for (std::size_t a = 0; a < 3; ++a) {
      // Direction components are −1, 0 or 1, so a coordinate leaves the box by at most one node
      // and a single added length wraps it. On an axis of 8 nodes, −1 becomes 7 and 8 becomes 0.
      s[a] -= DIRECTIONS[i][a];
      if (s[a] < 0 || s[a] >= box.shape[a]) {
        if (repeats[a])
          s[a] = (s[a] + box.shape[a]) % box.shape[a];
        else
          outside = true;
      }
    }
    // The index is formed only for a source inside the box; otherwise it could lie outside the
    // array.
    out[static_cast<std::size_t>(n)] = outside ? T(0) : values[static_cast<std::size_t>(box.flat(s))];
  }
  return out;
}

// Gives the ten new fields of a box before any flow side is applied. For each direction the source
// state is collided, slip sides are mirrored, walls replace what crosses them, and the populations
// are then summed into moments. Sides are located in block coordinates, so a slab cut from the
// block meets the same walls as the whole.
template <class T>
std::array<Array<T>, TEN> arrived_reference(const StepSetup<T>& setup, const std::vector<Array<T>>& fields,
                                            const Shares<T>& shares, const Box& box) {
  const Index size = box.size();
  // One entry per direction, filled on first use. The slip recursion and the wall model ask for
  // the same directions again, and the array never moves, so references to filled entries stay
  // valid.
  std::array<std::optional<CollidedArrays<T>>, Q> memo;
  auto at = [&](int side, Index n) {
    const std::size_t a = static_cast<std::size_t>(axis_of(side));
    // A side beyond the box gives a layer number that no node has. For a slab starting at 7 on an
    // axis of 10, the high side is local layer 2 and the low side is −7, which never matches.
    return box.coords(n)[a] == (high_of(side) ? setup.grid[a] - 1 : 0) - box.first[a];
  };
  // The lambda receives itself as an argument so that it can recurse, which also requires the
  // return type to be written out.
  auto source = [&](auto& self, std::size_t i) -> const CollidedArrays<T>& {
    if (memo[i]) return *memo[i];
    std::vector<Array<T>> moved;
    for (const Array<T>& f : fields) moved.push_back(shifted(f, i, setup.repeats, box));
    // θ was shifted with the other fields, so the lift uses its value at the node the population
    // comes from. It must be the last field: it is read through back() and then removed, which
    // leaves 1/τ, if present, at index TEN.
    if (setup.lifted) {  // lifted: velocities gain lift · θ, θ dropped
      for (std::size_t a = 0; a < 3; ++a)
        if (setup.lift[a] != 0.0)
          for (Index n = 0; n < size; ++n)
            moved[1 + a][static_cast<std::size_t>(n)] =
                moved[1 + a][static_cast<std::size_t>(n)] + T(setup.lift[a]) * moved.back()[static_cast<std::size_t>(n)];
      moved.pop_back();
    }
    CollidedArrays<T> r;
    for (auto& f : r.f) f.resize(static_cast<std::size_t>(size));
    const T keep = keep_of(setup);
    for (Index n = 0; n < size; ++n) {
      const std::size_t k = static_cast<std::size_t>(n);
      // The collision takes the factor 1 − 1/τ. When nodes have their own 1/τ, that field has been
      // shifted too, so the source node's value applies, not the arriving node's.
      r.set(n, collided(moved[0][k], {moved[1][k], moved[2][k], moved[3][k]},
                        {moved[4][k], moved[5][k], moved[6][k], moved[7][k], moved[8][k], moved[9][k]},
                        setup.own_tau ? T(1) - moved[TEN][k] : keep));
    }
    // Axes go in order and a later one overwrites an earlier one at an edge. Nothing is lost
    // there, because the mirrored source comes from the same recursion and already carries the
    // reflection at the other slip side.
    for (std::size_t a = 0; a < 3; ++a) {
      const int side = crossed_side(i, a);
      if (side < 0 || setup.kinds[static_cast<std::size_t>(side)] != Kind::slip) continue;
      const CollidedArrays<T>& mirror = self(self, static_cast<std::size_t>(WITHOUT[i][a]));
      for (Index n = 0; n < size; ++n)
        if (at(side, n)) r.set(n, reflected(mirror.at(n), 1u << a));
    }
    memo[i] = std::move(r);
    return *memo[i];
  };
  // Taken as a copy, since the memo entry for direction 0 is still needed unreflected. Mask 7 sets
  // the bits of all three axes, so the velocity is reversed as a full bounce requires.
  CollidedArrays<T> back = source(source, 0);
  for (Index n = 0; n < size; ++n) back.set(n, reflected(back.at(n), 7u));
  // Shares cover the side of the whole block, so box coordinates are moved by `first` before
  // indexing. The side's pointer must not be null, which check_shares ensures for walls.
  auto share = [&](int side, Index n) {
    std::array<Index, 3> c = box.coords(n);
    for (std::size_t a = 0; a < 3; ++a) c[a] += box.first[a];
    return shares.side[static_cast<std::size_t>(side)][face_index(setup.grid, side, c)];
  };
  std::array<Array<T>, Q> populations;
  for (std::size_t i = 0; i < Q; ++i) {
    // A copy, because wall nodes are overwritten below while the memo must keep the unbounced
    // state for other directions.
    CollidedArrays<T> here = source(source, i);
    std::vector<int> hit;
    for (int w : setup.walls)
      if (crosses(i, w)) hit.push_back(w);
    // Momentum a sliding wall adds to population i: 6 · weight · density · velocity along the
    // direction, where density is 1 plus the excess. With weight 1/36, excess 0.01 and velocity
    // 0.05 this is about 0.0084. The grouping of the factors affects rounding, so it has to match
    // the sweep.
    auto extra = [&](int w, Index n) {
      const std::size_t ws = static_cast<std::size_t>(w);
      if (setup.direction[ws] == 0.0) return T(0);
      return (T(6.0 * WEIGHTS[i]) * (T(1) + back.f[0][static_cast<std::size_t>(n)])) *
             T(along_wall(i, setup.wall_speed[ws]));
    };
    Array<T>& p = populations[i];
    p.resize(static_cast<std::size_t>(size));
    if (!shares.on()) {
      bool sliding = false;
      Array<T> added(static_cast<std::size_t>(size), T(0));
      for (int w : hit) {
        sliding = sliding || setup.direction[static_cast<std::size_t>(w)] != 0.0;
        for (Index n = 0; n < size; ++n)
          if (at(w, n)) {
            // At an edge of two walls both the state and the added momentum are replaced, so a
            // still wall later in the list sets the addition back to zero.
            here.set(n, back.at(n));
            added[static_cast<std::size_t>(n)] = extra(w, n);
          }
      }
      for (Index n = 0; n < size; ++n) {
        const std::size_t k = static_cast<std::size_t>(n);
        p[k] = population_of(i, here.at(n));
        // The addition is skipped when no crossed wall slides, leaving the population's bits as
        // evaluated.
        if (sliding) p[k] = p[k] + added[k];
      }
    } else {
      for (Index n = 0; n < size; ++n) p[static_cast<std::size_t>(n)] = population_of(i, here.at(n));
      for (int w : hit) {
        const std::size_t axis = static_cast<std::size_t>(axis_of(w));
        // The slipping part comes from the source without the component across the wall, mirrored
        // in that axis only, so motion along the wall is kept.
        const CollidedArrays<T>& mirror = source(source, static_cast<std::size_t>(WITHOUT[i][axis]));
        const bool moves = setup.direction[static_cast<std::size_t>(w)] != 0.0;
        for (Index n = 0; n < size; ++n) {
          if (!at(w, n)) continue;
          const T s = share(w, n), along = population_of(i, reflected(mirror.at(n), 1u << axis));
          T bounced = population_of(i, back.at(n));
          if (moves) bounced = bounced + extra(w, n);
          // A share of 0 is a full bounce and 1 a full mirror. With s = 0.25, bounced 0.04 and
          // along 0.06, the result is 0.03 + 0.015 = 0.045. Here too the last wall in the list
          // decides at an edge.
          p[static_cast<std::size_t>(n)] = (T(1) - s) * bounced + s * along;
        }
      }
    }
  }
  std::array<Array<T>, TEN> out;
  for (auto& f : out) f.resize(static_cast<std::size_t>(size));
  for (Index n = 0; n < size; ++n) {
    std::array<T, Q> p;
    for (std::size_t i = 0; i < Q; ++i) p[i] = populations[i][static_cast<std::size_t>(n)];
    const Ten<T> m = moments(p);
    for (std::size_t k = 0; k < TEN; ++k) out[k][static_cast<std::size_t>(n)] = m[k];
  }
  return out;
}

}  // namespace

// Flow layers are computed first but applied last, since streaming the block must still read the
// old fields. Results gather in local arrays and reach `out` only at the end, so an exception from
// the share check leaves it unchanged.
template <class T>
void streamed_reference(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out) {
  check_shares(setup, shares);
  const Grid& g = setup.grid;
  const Box whole{g, {0, 0, 0}};
  const std::size_t total = static_cast<std::size_t>(whole.size());
  std::vector<Array<T>> fields;
  for (const T* f : in.fields) fields.emplace_back(f, f + total);
  // Side values of the flow sides handled so far: ten arrays over each side, in `flows` order.
  std::vector<std::pair<int, std::array<Array<T>, TEN>>> given;
  for (int side : setup.flows) {
    const std::size_t ss = static_cast<std::size_t>(side);
    const int axis = axis_of(side);
    const std::size_t as = static_cast<std::size_t>(axis);
    const auto o = others(axis);
    const Index count = g[as], faces = side_count(g, side);
    std::array<Array<T>, TEN> values;
    for (auto& v : values) v.assign(static_cast<std::size_t>(faces), T(0));
    if (!setup.uniform[ss]) {
      // Stream the slab of the three outermost layers; its middle layer is the layer next to the side.
      const Index start = high_of(side) ? count - 3 : 0;
      Box slab = whole;
      // Three layers are enough because a population travels at most one node per step. The slab's
      // outer layers may lack a neighbour, but only the middle layer is read.
      slab.shape[as] = 3;
      slab.first[as] = start;
      std::vector<Array<T>> cut;
      for (const Array<T>& f : fields) {
        Array<T> c(static_cast<std::size_t>(slab.size()));
        for (Index n = 0; n < slab.size(); ++n) {
          std::array<Index, 3> at = slab.coords(n);
          at[as] += start;
          c[static_cast<std::size_t>(n)] = f[static_cast<std::size_t>(whole.flat(at))];
        }
        cut.push_back(std::move(c));
      }
      const std::array<Array<T>, TEN> streamed_slab = arrived_reference(setup, cut, shares, slab);
      std::array<Array<T>, TEN> near;
      for (auto& v : near) v.resize(static_cast<std::size_t>(faces));
      for (Index i = 0; i < g[static_cast<std::size_t>(o[0])]; ++i)
        for (Index j = 0; j < g[static_cast<std::size_t>(o[1])]; ++j) {
          std::array<Index, 3> at{};
          at[static_cast<std::size_t>(o[0])] = i;
          at[static_cast<std::size_t>(o[1])] = j;
          // Local layer 1 while reading the slab; the coordinate is switched to the block's own
          // before the lookup in other sides.
          at[as] = 1;
          const Index f = i * g[static_cast<std::size_t>(o[1])] + j;
          for (std::size_t k = 0; k < TEN; ++k)
            near[k][static_cast<std::size_t>(f)] = streamed_slab[k][static_cast<std::size_t>(slab.flat(at))];
          // Where the next layer crosses an earlier flow side's layer, it takes that side's values.
          at[as] = start + 1;
          // The loop runs through without stopping at a match, so the latest earlier side
          // prevails, as it does when flow_sides writes the layers in turn. Sides on the same axis
          // are skipped, since their outermost layers never meet this one.
          for (const auto& [other, v] : given) {
            const std::size_t across = static_cast<std::size_t>(axis_of(other));
            if (across == as) continue;
            if (at[across] != (high_of(other) ? g[across] - 1 : 0)) continue;
            const Index e = face_index(g, other, at);
            for (std::size_t k = 0; k < TEN; ++k) near[k][static_cast<std::size_t>(f)] = v[k][static_cast<std::size_t>(e)];
          }
        }
      values = near;
      // An outlet replaces the excess density alone; velocity and flux keep the neighbour layer's
      // values.
      if (setup.kinds[ss] == Kind::outlet) std::fill(values[0].begin(), values[0].end(), T(setup.pressure[ss]));
    }
    // Velocity is imposed on stream sides and inlets even when uniform, where the remaining fields
    // stay at the zeros assigned above.
    if (setup.kinds[ss] != Kind::outlet)
      for (std::size_t a = 0; a < 3; ++a)
        for (Index f = 0; f < faces; ++f) values[1 + a][static_cast<std::size_t>(f)] = setup.speed[ss][a].at(f);
    given.emplace_back(side, std::move(values));
  }
  // This runs on the original fields, not on the flow layers just computed, which belong to the
  // new time level.
  std::array<Array<T>, TEN> after = arrived_reference(setup, fields, shares, whole);
  // Overlaying in list order repeats the overwriting of flow_sides, so edge nodes end with the
  // values of the last flow side that holds them.
  for (const auto& [side, v] : given) {
    const std::size_t as = static_cast<std::size_t>(axis_of(side));
    for (Index n = 0; n < whole.size(); ++n) {
      const std::array<Index, 3> at = whole.coords(n);
      if (at[as] != (high_of(side) ? g[as] - 1 : 0)) continue;
      const Index f = face_index(g, side, at);
      for (std::size_t k = 0; k < TEN; ++k) after[k][static_cast<std::size_t>(n)] = v[k][static_cast<std::size_t>(f)];
    }
  }
  for (std::size_t k = 0; k < TEN; ++k) std::copy(after[k].begin(), after[k].end(), out[k]);
}

// The templates are defined only in this source file, so other files can link against float and
// double and no other type.
template StepSetup<float> step_setup<float>(const BlockSides&, bool, double, const std::array<double, 3>*);
template StepSetup<double> step_setup<double>(const BlockSides&, bool, double, const std::array<double, 3>*);
template void check_shares<float>(const StepSetup<float>&, const Shares<float>&);
template void check_shares<double>(const StepSetup<double>&, const Shares<double>&);
template void check_ghosts<float>(const StepSetup<float>&, const Ghosts<float>*);
template void check_ghosts<double>(const StepSetup<double>&, const Ghosts<double>*);
template void streamed<float>(const StepSetup<float>&, const FieldsIn<float>&, const Shares<float>&, float* const*,
                              const Ghosts<float>*);
template void streamed<double>(const StepSetup<double>&, const FieldsIn<double>&, const Shares<double>&,
                               double* const*, const Ghosts<double>*);
template void streamed_reference<float>(const StepSetup<float>&, const FieldsIn<float>&, const Shares<float>&,
                                        float* const*);
template void streamed_reference<double>(const StepSetup<double>&, const FieldsIn<double>&, const Shares<double>&,
                                         double* const*);

}  // namespace drovane::lattice
