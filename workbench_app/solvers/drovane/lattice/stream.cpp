#include "drovane/lattice/stream.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>

#include "drovane/lattice/node.hpp"
#include "quellit/mesh.hpp"

namespace drovane::lattice {

namespace {

// The direction that is c with component `axis` set to 0 (always an entry of DIRECTIONS).
constexpr std::array<std::array<int, 3>, Q> make_without() {
  std::array<std::array<int, 3>, Q> out{};
  for (std::size_t i = 0; i < Q; ++i)
    for (std::size_t a = 0; a < 3; ++a) {
      Vector c = DIRECTIONS[i];
      c[a] = 0;
      for (std::size_t j = 0; j < Q; ++j)
        if (DIRECTIONS[j] == c) out[i][a] = static_cast<int>(j);
    }
  return out;
}
inline constexpr auto WITHOUT = make_without();

// The side through which a population with direction i enters a node of the outermost layer there, along `axis`
// (−1 when c has no component along it).
constexpr int crossed_side(std::size_t i, std::size_t axis) {
  const int k = DIRECTIONS[i][axis];
  return k == 0 ? -1 : 2 * static_cast<int>(axis) + (k < 0 ? 1 : 0);
}

// c · u of a wall's velocity, formed in double as the whole-array formulation forms it from plain numbers.
double along_wall(std::size_t i, const std::array<double, 3>& u) {
  double total = 0.0;
  for (std::size_t a = 0; a < 3; ++a) {
    if (DIRECTIONS[i][a] == 1) total = total + u[a];
    if (DIRECTIONS[i][a] == -1) total = total - u[a];
  }
  return total;
}

bool crosses(std::size_t i, int side) { return crossed_side(i, static_cast<std::size_t>(axis_of(side))) == side; }

// Index of absolute node coordinates in an array over side s of grid g.
inline Index face_index(const Grid& g, int side, const std::array<Index, 3>& at) {
  const auto o = others(axis_of(side));
  return at[static_cast<std::size_t>(o[0])] * g[static_cast<std::size_t>(o[1])] + at[static_cast<std::size_t>(o[1])];
}

// A node's fields as its populations see them once they leave it: after buoyancy, collided.
template <class T>
struct Leaving {
  const StepSetup<T>& setup;
  const T* const* f;  // the input fields
  T keep;             // 1 − 1/τ when every node shares τ

  template <bool OwnTau, bool Lifted>
  DROVANE_NODE Collided<T> at(Index n) const {
    std::array<T, 3> u = {f[1][n], f[2][n], f[3][n]};
    if constexpr (Lifted) {
      const T theta = f[TEN + (OwnTau ? 1 : 0)][n];
      for (std::size_t a = 0; a < 3; ++a)
        if (setup.lift[a] != 0.0) u[a] = u[a] + T(setup.lift[a]) * theta;
    }
    const std::array<T, 6> flux = {f[4][n], f[5][n], f[6][n], f[7][n], f[8][n], f[9][n]};
    return collided(f[0][n], u, flux, OwnTau ? T(1) - f[TEN][n] : keep);
  }
  Collided<T> at(Index n) const {
    if (setup.own_tau) return setup.lifted ? at<true, true>(n) : at<true, false>(n);
    return setup.lifted ? at<false, true>(n) : at<false, false>(n);
  }
  // What the zero fields beyond a side that does not repeat give.
  Collided<T> beyond() const {
    const T zero = T(0);
    std::array<T, 3> u = {zero, zero, zero};
    if (setup.lifted)
      for (std::size_t a = 0; a < 3; ++a)
        if (setup.lift[a] != 0.0) u[a] = u[a] + T(setup.lift[a]) * zero;
    return collided(zero, u, {zero, zero, zero, zero, zero, zero}, setup.own_tau ? T(1) - zero : keep);
  }
};

// Fewest nodes for which a sweep is shared among threads.
inline constexpr Index PARALLEL_NODES = 1 << 15;

template <class T>
T keep_of(const StepSetup<T>& setup) {
  return T(1.0 - 1.0 / setup.tau);
}

// Arrival at a node of a box of the block (the box starts at block node `first` and has `shape` nodes), with
// the slip sides and the walls: the 19 populations and their moments. `read(s)` gives the collided fields
// of box node s (already inside the box), `beyond` those past a side that does not repeat.
template <class T, class Read>
Ten<T> arrive(const StepSetup<T>& setup, const Shares<T>& shares, const Grid& shape, const Grid& first,
              const std::array<Index, 3>& node, Read&& read, const Collided<T>& beyond) {
  std::array<Collided<T>, Q> memo;
  std::array<bool, Q> have{};
  auto on_layer = [&](int side) {
    const std::size_t a = static_cast<std::size_t>(axis_of(side));
    return node[a] == (high_of(side) ? setup.grid[a] - 1 : 0) - first[a];
  };
  auto source = [&](auto& self, std::size_t i) -> const Collided<T>& {
    if (have[i]) return memo[i];
    std::array<Index, 3> s;
    bool outside = false;
    for (std::size_t a = 0; a < 3; ++a) {
      s[a] = node[a] - DIRECTIONS[i][a];
      if (s[a] < 0 || s[a] >= shape[a]) {
        if (setup.repeats[a])
          s[a] = s[a] < 0 ? s[a] + shape[a] : s[a] - shape[a];
        else
          outside = true;
      }
    }
    Collided<T> r = outside ? beyond : read(s);
    for (std::size_t a = 0; a < 3; ++a) {
      const int side = crossed_side(i, a);
      if (side >= 0 && setup.kinds[static_cast<std::size_t>(side)] == Kind::slip && on_layer(side))
        r = reflected(self(self, static_cast<std::size_t>(WITHOUT[i][a])), 1u << a);
    }
    memo[i] = r;
    have[i] = true;
    return memo[i];
  };
  const Collided<T> back = reflected(source(source, 0), 7u);
  const bool model = shares.on();
  std::array<T, Q> p;
  for (std::size_t i = 0; i < Q; ++i) {
    Collided<T> here = source(source, i);
    bool sliding = false;
    T added = T(0);
    std::optional<T> values;
    if (model) values = population_of(i, here);
    for (int w : setup.walls) {
      if (!crosses(i, w)) continue;
      const std::size_t ws = static_cast<std::size_t>(w);
      const bool moves = setup.direction[ws] != 0.0;
      sliding = sliding || moves;
      if (!on_layer(w)) continue;
      const T extra = moves ? (T(6.0 * WEIGHTS[i]) * (T(1) + back.excess)) * T(along_wall(i, setup.wall_speed[ws]))
                            : T(0);
      if (!model) {
        here = back;
        added = extra;
      } else {
        std::array<Index, 3> at;
        for (std::size_t a = 0; a < 3; ++a) at[a] = node[a] + first[a];
        const T s = shares.side[ws][face_index(setup.grid, w, at)];
        const std::size_t axis = static_cast<std::size_t>(axis_of(w));
        const T along = population_of(i, reflected(source(source, static_cast<std::size_t>(WITHOUT[i][axis])),
                                                   1u << axis));
        T bounced = population_of(i, back);
        if (moves) bounced = bounced + extra;
        values = (T(1) - s) * bounced + s * along;
      }
    }
    if (model)
      p[i] = *values;
    else
      p[i] = sliding ? population_of(i, here) + added : population_of(i, here);
  }
  return moments(p);
}

// The interior of the block, where every population streams from a neighbour inside the grid and no side acts.
// A run of nodes along z is done in chunks: each direction's populations of the chunk in one vectorised loop
// (the source nodes' fields, buoyancy, collision, population) that adds them to the chunk's sums of the ten
// moments, direction after direction as `moments` adds them; then the fields of the chunk's nodes from the sums.
inline constexpr Index CHUNK = 64;

// Adds population p of direction I at chunk node k to the chunk's moment sums, in direction order as `moments`.
template <std::size_t I, class T>
DROVANE_NODE void add_population(T p, T* __restrict sums, Index k) {
  sums[k] = sums[k] + p;
  static_for<3>([&](auto a) {
    if constexpr (DIRECTIONS[I][a] == 1) sums[(1 + a) * CHUNK + k] = sums[(1 + a) * CHUNK + k] + p;
    if constexpr (DIRECTIONS[I][a] == -1) sums[(1 + a) * CHUNK + k] = sums[(1 + a) * CHUNK + k] - p;
  });
  static_for<6>([&](auto q) {
    constexpr int m = second<q>(I);
    if constexpr (m == 1) sums[(4 + q) * CHUNK + k] = sums[(4 + q) * CHUNK + k] + p;
    if constexpr (m == -1) sums[(4 + q) * CHUNK + k] = sums[(4 + q) * CHUNK + k] - p;
  });
}

// The fields of a row of source nodes, one pointer per field (1/τ and θ where present).
#define DROVANE_ROW_PARAMETERS                                                                                   \
  const T *__restrict e, const T *__restrict ux, const T *__restrict uy, const T *__restrict uz,                 \
      const T *__restrict xx, const T *__restrict yy, const T *__restrict zz, const T *__restrict xy,            \
      const T *__restrict xz, const T *__restrict yz, const T *__restrict rate, const T *__restrict warm, T keep, \
      const T *__restrict lift, Index length

// The collided fields of `length` source nodes of a row, after buoyancy, handed one by one to use(k, c).
template <class T, bool OwnTau, bool Lifted, class Use>
DROVANE_NODE void each_leaving(DROVANE_ROW_PARAMETERS, Use&& use) {
  for (Index k = 0; k < length; ++k) {
    std::array<T, 3> u = {ux[k], uy[k], uz[k]};
    if constexpr (Lifted) {
      u[0] = lift[0] != T(0) ? u[0] + lift[0] * warm[k] : u[0];
      u[1] = lift[1] != T(0) ? u[1] + lift[1] * warm[k] : u[1];
      u[2] = lift[2] != T(0) ? u[2] + lift[2] * warm[k] : u[2];
    }
    use(k, collided(e[k], u, {xx[k], yy[k], zz[k], xy[k], xz[k], yz[k]}, OwnTau ? T(1) - rate[k] : keep));
  }
}

// Direction I's populations of a chunk straight from its sources' fields.
template <std::size_t I, class T, bool OwnTau, bool Lifted>
__attribute__((target_clones("avx2", "default"), flatten)) void direction_chunk(DROVANE_ROW_PARAMETERS,
                                                                                T* __restrict sums) {
  each_leaving<T, OwnTau, Lifted>(e, ux, uy, uz, xx, yy, zz, xy, xz, yz, rate, warm, keep, lift, length,
                                  [&](Index k, const Collided<T>& c) { add_population<I>(population<I>(c), sums, k); });
}

// Rows of the cache of a chunk's source nodes: their collided fields, density and 1.5 |u|², over CHUNK + 2 nodes.
inline constexpr Index CACHED = 12, ROW = CHUNK + 2;

// The collided fields of `length` source nodes in a row, with their density and 1.5 |u|².
template <class T, bool OwnTau, bool Lifted>
__attribute__((target_clones("avx2", "default"), flatten)) void collide_chunk(DROVANE_ROW_PARAMETERS,
                                                                              T* __restrict cache) {
  each_leaving<T, OwnTau, Lifted>(e, ux, uy, uz, xx, yy, zz, xy, xz, yz, rate, warm, keep, lift, length,
                                  [&](Index k, const Collided<T>& c) {
                                    cache[k] = c.excess;
                                    static_for<3>([&](auto a) { cache[(1 + a) * ROW + k] = c.u[a]; });
                                    static_for<6>([&](auto q) { cache[(4 + q) * ROW + k] = c.flux[q]; });
                                    cache[10 * ROW + k] = density_of(c);
                                    cache[11 * ROW + k] = squared_of(c);
                                  });
}

#undef DROVANE_ROW_PARAMETERS

// Direction I's populations of a chunk from the cache of their source row, source of node k at entry k + shift.
template <std::size_t I, class T>
__attribute__((target_clones("avx2", "default"))) void cached_chunk(const T* __restrict cache, Index shift,
                                                                    Index length, T* __restrict sums) {
  const T* __restrict c0 = cache + shift;
  for (Index k = 0; k < length; ++k) {
    const Collided<T> c = {c0[k],
                           {c0[ROW + k], c0[2 * ROW + k], c0[3 * ROW + k]},
                           {c0[4 * ROW + k], c0[5 * ROW + k], c0[6 * ROW + k], c0[7 * ROW + k], c0[8 * ROW + k],
                            c0[9 * ROW + k]}};
    add_population<I>(population_given<I>(c, c0[10 * ROW + k], c0[11 * ROW + k]), sums, k);
  }
}

// The ten fields of the chunk's nodes from their sums of populations, as `moments` forms them. The outputs are
// restrict parameters, so that the loop vectorises without run-time alias checks.
template <class T>
__attribute__((target_clones("avx2", "default"))) void moments_chunk(
    const T* __restrict sums, Index length, T* __restrict o0, T* __restrict o1, T* __restrict o2, T* __restrict o3,
    T* __restrict o4, T* __restrict o5, T* __restrict o6, T* __restrict o7, T* __restrict o8, T* __restrict o9) {
  for (Index k = 0; k < length; ++k) {
    const T excess = sums[k];
    const std::array<T, 3> u = {sums[CHUNK + k] / (T(1) + excess), sums[2 * CHUNK + k] / (T(1) + excess),
                                sums[3 * CHUNK + k] / (T(1) + excess)};
    const std::array<T, 6> e = equal_flux(excess, u);
    o0[k] = excess, o1[k] = u[0], o2[k] = u[1], o3[k] = u[2];
    o4[k] = sums[4 * CHUNK + k] - e[0], o5[k] = sums[5 * CHUNK + k] - e[1], o6[k] = sums[6 * CHUNK + k] - e[2];
    o7[k] = sums[7 * CHUNK + k] - e[3], o8[k] = sums[8 * CHUNK + k] - e[4], o9[k] = sums[9 * CHUNK + k] - e[5];
  }
}

// The same with the ten output arrays from node `at` on.
template <class T>
void moments_into(const T* sums, Index length, T* const* out, Index at) {
  moments_chunk(sums, length, out[0] + at, out[1] + at, out[2] + at, out[3] + at, out[4] + at, out[5] + at,
                out[6] + at, out[7] + at, out[8] + at, out[9] + at);
}

// A run of `length` nodes along z whose populations of direction i come from the fields base[i] at
// start[i], start[i] + 1, ...: the block's own fields, or zeros beyond a side that does not repeat.
// With `rows`, the run starts at z = 1 of its row and spans it but for its two ends, so that the sources of each
// (x, y) offset g of the lattice vectors form one row: row_base[g] from row_start[g] on holds their z = 0, 1, ...
template <class T>
struct Run {
  std::array<const T* const*, Q> base;
  std::array<Index, Q> start;
  bool rows = false;
  std::array<const T* const*, 9> row_base;
  std::array<Index, 9> row_start;
};

// The source row of direction i among the nine (x, y) offsets of the lattice vectors.
constexpr std::size_t group_of(std::size_t i) {
  return static_cast<std::size_t>((DIRECTIONS[i][0] + 1) * 3 + DIRECTIONS[i][1] + 1);
}

template <class T, bool OwnTau, bool Lifted>
void interior_run(const Leaving<T>& leaving, const Run<T>& run, Index length_total, T* const* out, Index at_out) {
  alignas(64) T sums[TEN * CHUNK];
  const T lift[3] = {T(leaving.setup.lift[0]), T(leaving.setup.lift[1]), T(leaving.setup.lift[2])};
  auto fields_at = [&](const T* const* f, Index at, Index, auto&& kernel) {
    kernel(f[0] + at, f[1] + at, f[2] + at, f[3] + at, f[4] + at, f[5] + at, f[6] + at, f[7] + at, f[8] + at,
           f[9] + at, OwnTau ? f[TEN] + at : nullptr, Lifted ? f[TEN + (OwnTau ? 1 : 0)] + at : nullptr);
  };
  if (!run.rows) {
    for (Index s = 0; s < length_total; s += CHUNK) {
      const Index length = length_total - s < CHUNK ? length_total - s : CHUNK;
      std::fill(sums, sums + TEN * CHUNK, T(0));
      static_for<Q>([&](auto i) {
        fields_at(run.base[i], run.start[i] + s, length, [&](auto... a) {
          direction_chunk<i, T, OwnTau, Lifted>(a..., leaving.keep, lift, length, sums);
        });
      });
      moments_into(sums, length, out, at_out + s);
    }
    return;
  }
  // Each source row is collided once per chunk, one node beyond each end, and serves the three directions that
  // differ only along z.
  alignas(64) T cache[9 * CACHED * ROW];
  constexpr Index LANES = 64 / static_cast<Index>(sizeof(T));
  static_assert(CHUNK % LANES == 0);
  for (Index s = 0; s < length_total; s += CHUNK) {
    const Index length = length_total - s < CHUNK ? length_total - s : CHUNK;
    std::fill(sums, sums + TEN * CHUNK, T(0));
    // The populations of a short last chunk are formed over whole vectors from zero fields past its end, and
    // dropped: no node's arithmetic changes, and no scalar remainder loop runs.
    const Index padded = (length + LANES - 1) / LANES * LANES;
    for (std::size_t g = 0; g < 9; ++g) {
      T* rows = cache + g * CACHED * ROW;
      fields_at(run.row_base[g], run.row_start[g] + s, length + 2, [&](auto... a) {
        collide_chunk<T, OwnTau, Lifted>(a..., leaving.keep, lift, length + 2, rows);
      });
      if (padded > length)
        for (Index r = 0; r < CACHED; ++r) std::fill(rows + r * ROW + length + 2, rows + r * ROW + padded + 2, T(0));
    }
    static_for<Q>([&](auto i) {
      cached_chunk<i>(cache + group_of(i) * CACHED * ROW, 1 - DIRECTIONS[i][2], padded, sums);
    });
    moments_into(sums, length, out, at_out + s);
  }
}

template <class T>
void interior(const Leaving<T>& leaving, const Run<T>& run, Index length, T* const* out, Index at_out) {
  const StepSetup<T>& s = leaving.setup;
  if (s.own_tau)
    s.lifted ? interior_run<T, true, true>(leaving, run, length, out, at_out)
             : interior_run<T, true, false>(leaving, run, length, out, at_out);
  else
    s.lifted ? interior_run<T, false, true>(leaving, run, length, out, at_out)
             : interior_run<T, false, false>(leaving, run, length, out, at_out);
}

// The flow sides write their outermost layer, in `flows` order, each from the layer next to it as the streaming
// and the earlier flow sides left it.
template <class T>
void flow_sides(const StepSetup<T>& setup, T* const* out) {
  const Grid& g = setup.grid;
  for (int side : setup.flows) {
    const std::size_t ss = static_cast<std::size_t>(side);
    const int axis = axis_of(side);
    const auto o = others(axis);
    const Index count = g[static_cast<std::size_t>(axis)];
    const Index layer = high_of(side) ? count - 1 : 0, next = high_of(side) ? count - 2 : 1;
    const Index stride[3] = {g[1] * g[2], g[2], 1};
    const Kind kind = setup.kinds[ss];
    const T pressure = T(setup.pressure[ss]);
    const Index n0 = g[static_cast<std::size_t>(o[0])], n1 = g[static_cast<std::size_t>(o[1])];
#pragma omp parallel for collapse(2) schedule(static) if (n0 * n1 >= PARALLEL_NODES)
    for (Index i = 0; i < n0; ++i)
      for (Index j = 0; j < n1; ++j) {
      const Index base = i * stride[o[0]] + j * stride[o[1]];
      const Index to = base + layer * stride[axis], from = base + next * stride[axis];
      const Index f = i * g[static_cast<std::size_t>(o[1])] + j;
      Ten<T> v;
      if (setup.uniform[ss]) {
        v.fill(T(0));
      } else {
        for (std::size_t k = 0; k < TEN; ++k) v[k] = out[k][from];
        if (kind == Kind::outlet) v[0] = pressure;
      }
      if (kind != Kind::outlet)
        for (std::size_t a = 0; a < 3; ++a) v[1 + a] = setup.speed[ss][a].at(f);
      for (std::size_t k = 0; k < TEN; ++k) out[k][to] = v[k];
    }
  }
}

}  // namespace

template <class T>
StepSetup<T> step_setup(const BlockSides& block, bool own_tau, double tau, const std::array<double, 3>* lift) {
  StepSetup<T> s;
  s.grid = block.grid;
  for (std::size_t k = 0; k < 6; ++k) s.kinds[k] = block.sides[k].kind;
  for (int moving = 1; moving >= 0; --moving)
    for (int k = 0; k < 6; ++k)
      if (s.kinds[static_cast<std::size_t>(k)] == Kind::wall &&
          (block.sides[static_cast<std::size_t>(k)].direction != 0.0) == (moving == 1))
        s.walls.push_back(k);
  for (Kind kind : {Kind::outlet, Kind::stream, Kind::inlet})
    for (int k = 0; k < 6; ++k)
      if (s.kinds[static_cast<std::size_t>(k)] == kind) s.flows.push_back(k);
  for (int w : s.walls) {
    s.direction[static_cast<std::size_t>(w)] = block.sides[static_cast<std::size_t>(w)].direction;
    s.wall_speed[static_cast<std::size_t>(w)] = side_numbers(block, w);
  }
  for (int f : s.flows) {
    const std::size_t fs = static_cast<std::size_t>(f);
    if (block.grid[static_cast<std::size_t>(axis_of(f))] < 3)
      throw std::invalid_argument("A block needs at least three nodes across its " +
                                  std::string(quellit::SIDES[fs]) + " side, through which fluid passes.");
    s.speed[fs] = side_velocity<T>(block, f);
    s.pressure[fs] = 1.5 * block.sides[fs].pressure_coefficient * (block.speed * block.speed);
    s.uniform[fs] = s.kinds[fs] == Kind::stream ||
                    (s.kinds[fs] == Kind::inlet && s.kinds[fs ^ 1u] == Kind::stream);
  }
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
void streamed(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out) {
  const Grid& g = setup.grid;
  const Index nx = g[0], ny = g[1], nz = g[2];
  const Leaving<T> leaving{setup, in.fields.data(), keep_of(setup)};
  const Collided<T> beyond = leaving.beyond();
  const Grid first{0, 0, 0};
  auto edge = [&](Index x, Index y, Index z) {
    const Ten<T> m = arrive(setup, shares, g, first, {x, y, z},
                            [&](const std::array<Index, 3>& s) { return leaving.at((s[0] * ny + s[1]) * nz + s[2]); },
                            beyond);
    const Index n = (x * ny + y) * nz + z;
    for (std::size_t k = 0; k < TEN; ++k) out[k][n] = m[k];
  };
  // Zero fields for what comes from beyond a side that does not repeat, one value more at each end of a row.
  const std::vector<T> zeros(static_cast<std::size_t>(nz + 2), T(0));
  std::array<const T*, TEN + 2> zero_fields;
  zero_fields.fill(zeros.data());
  auto solid = [&](int side) {
    const Kind k = setup.kinds[static_cast<std::size_t>(side)];
    return k == Kind::wall || k == Kind::slip;
  };
  // Rows (x, y) shared statically. A row is two edge nodes and one vectorised run, unless a wall or slip side acts
  // on the whole row; the run reads its sources' rows, wrapped or zero beyond the block. A small block is done by
  // one thread: waking the others would cost more than its nodes.
  // The run of nodes from (x, y, z) on: the sources of each direction, wrapped or beyond the block. Along z only
  // the first node's source may lie outside, and only when the run is that one node.
  auto run_at = [&](Index x, Index y, Index z) {
    Run<T> run;
    for (std::size_t i = 0; i < Q; ++i) {
      std::array<Index, 3> c = {x - DIRECTIONS[i][0], y - DIRECTIONS[i][1], z - DIRECTIONS[i][2]};
      bool beyond_side = false;
      for (std::size_t a = 0; a < 3; ++a)
        if (c[a] < 0 || c[a] >= g[a]) {
          if (setup.repeats[a])
            c[a] = c[a] < 0 ? c[a] + g[a] : c[a] - g[a];
          else
            beyond_side = true;
        }
      run.base[i] = beyond_side ? zero_fields.data() : in.fields.data();
      run.start[i] = beyond_side ? 1 : (c[0] * ny + c[1]) * nz + c[2];
      if (z == 1) {
        const std::size_t gi = group_of(i);
        run.row_base[gi] = run.base[i];
        run.row_start[gi] = beyond_side ? 1 : run.start[i] - (1 - DIRECTIONS[i][2]);
      }
    }
    run.rows = z == 1;
    return run;
  };
  const bool z_ends = !solid(4) && !solid(5);
  auto end_node = [&](Index x, Index y, Index z) {
    if (z_ends)
      interior(leaving, run_at(x, y, z), 1, out, (x * ny + y) * nz + z);
    else
      edge(x, y, z);
  };
#pragma omp parallel for collapse(2) schedule(static) if (nx * ny * nz >= PARALLEL_NODES)
  for (Index x = 0; x < nx; ++x)
    for (Index y = 0; y < ny; ++y) {
      if (nz < 3 || (x == 0 && solid(0)) || (x == nx - 1 && solid(1)) || (y == 0 && solid(2)) ||
          (y == ny - 1 && solid(3))) {
        for (Index z = 0; z < nz; ++z) edge(x, y, z);
        continue;
      }
      end_node(x, y, 0);
      interior(leaving, run_at(x, y, 1), nz - 2, out, (x * ny + y) * nz + 1);
      end_node(x, y, nz - 1);
    }
  flow_sides(setup, out);
}

// ---- The reference: the whole-array formulation, one array operation after another. ----

namespace {

template <class T>
using Array = std::vector<T>;

// A box of the block with its own arrays: `shape` nodes from block node `first`.
struct Box {
  Grid shape{}, first{};
  Index size() const { return shape[0] * shape[1] * shape[2]; }
  std::array<Index, 3> coords(Index n) const { return {n / (shape[1] * shape[2]), n / shape[2] % shape[1], n % shape[2]}; }
  Index flat(const std::array<Index, 3>& c) const { return (c[0] * shape[1] + c[1]) * shape[2] + c[2]; }
};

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
      s[a] -= DIRECTIONS[i][a];
      if (s[a] < 0 || s[a] >= box.shape[a]) {
        if (repeats[a])
          s[a] = (s[a] + box.shape[a]) % box.shape[a];
        else
          outside = true;
      }
    }
    out[static_cast<std::size_t>(n)] = outside ? T(0) : values[static_cast<std::size_t>(box.flat(s))];
  }
  return out;
}

template <class T>
std::array<Array<T>, TEN> arrived_reference(const StepSetup<T>& setup, const std::vector<Array<T>>& fields,
                                            const Shares<T>& shares, const Box& box) {
  const Index size = box.size();
  std::array<std::optional<CollidedArrays<T>>, Q> memo;
  auto at = [&](int side, Index n) {
    const std::size_t a = static_cast<std::size_t>(axis_of(side));
    return box.coords(n)[a] == (high_of(side) ? setup.grid[a] - 1 : 0) - box.first[a];
  };
  auto source = [&](auto& self, std::size_t i) -> const CollidedArrays<T>& {
    if (memo[i]) return *memo[i];
    std::vector<Array<T>> moved;
    for (const Array<T>& f : fields) moved.push_back(shifted(f, i, setup.repeats, box));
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
      r.set(n, collided(moved[0][k], {moved[1][k], moved[2][k], moved[3][k]},
                        {moved[4][k], moved[5][k], moved[6][k], moved[7][k], moved[8][k], moved[9][k]},
                        setup.own_tau ? T(1) - moved[TEN][k] : keep));
    }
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
  CollidedArrays<T> back = source(source, 0);
  for (Index n = 0; n < size; ++n) back.set(n, reflected(back.at(n), 7u));
  auto share = [&](int side, Index n) {
    std::array<Index, 3> c = box.coords(n);
    for (std::size_t a = 0; a < 3; ++a) c[a] += box.first[a];
    return shares.side[static_cast<std::size_t>(side)][face_index(setup.grid, side, c)];
  };
  std::array<Array<T>, Q> populations;
  for (std::size_t i = 0; i < Q; ++i) {
    CollidedArrays<T> here = source(source, i);
    std::vector<int> hit;
    for (int w : setup.walls)
      if (crosses(i, w)) hit.push_back(w);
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
            here.set(n, back.at(n));
            added[static_cast<std::size_t>(n)] = extra(w, n);
          }
      }
      for (Index n = 0; n < size; ++n) {
        const std::size_t k = static_cast<std::size_t>(n);
        p[k] = population_of(i, here.at(n));
        if (sliding) p[k] = p[k] + added[k];
      }
    } else {
      for (Index n = 0; n < size; ++n) p[static_cast<std::size_t>(n)] = population_of(i, here.at(n));
      for (int w : hit) {
        const std::size_t axis = static_cast<std::size_t>(axis_of(w));
        const CollidedArrays<T>& mirror = source(source, static_cast<std::size_t>(WITHOUT[i][axis]));
        const bool moves = setup.direction[static_cast<std::size_t>(w)] != 0.0;
        for (Index n = 0; n < size; ++n) {
          if (!at(w, n)) continue;
          const T s = share(w, n), along = population_of(i, reflected(mirror.at(n), 1u << axis));
          T bounced = population_of(i, back.at(n));
          if (moves) bounced = bounced + extra(w, n);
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

template <class T>
void streamed_reference(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out) {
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
          at[as] = 1;
          const Index f = i * g[static_cast<std::size_t>(o[1])] + j;
          for (std::size_t k = 0; k < TEN; ++k)
            near[k][static_cast<std::size_t>(f)] = streamed_slab[k][static_cast<std::size_t>(slab.flat(at))];
          // Where the next layer crosses an earlier flow side's layer, it takes that side's values.
          at[as] = start + 1;
          for (const auto& [other, v] : given) {
            const std::size_t across = static_cast<std::size_t>(axis_of(other));
            if (across == as) continue;
            if (at[across] != (high_of(other) ? g[across] - 1 : 0)) continue;
            const Index e = face_index(g, other, at);
            for (std::size_t k = 0; k < TEN; ++k) near[k][static_cast<std::size_t>(f)] = v[k][static_cast<std::size_t>(e)];
          }
        }
      values = near;
      if (setup.kinds[ss] == Kind::outlet) std::fill(values[0].begin(), values[0].end(), T(setup.pressure[ss]));
    }
    if (setup.kinds[ss] != Kind::outlet)
      for (std::size_t a = 0; a < 3; ++a)
        for (Index f = 0; f < faces; ++f) values[1 + a][static_cast<std::size_t>(f)] = setup.speed[ss][a].at(f);
    given.emplace_back(side, std::move(values));
  }
  std::array<Array<T>, TEN> after = arrived_reference(setup, fields, shares, whole);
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

template StepSetup<float> step_setup<float>(const BlockSides&, bool, double, const std::array<double, 3>*);
template StepSetup<double> step_setup<double>(const BlockSides&, bool, double, const std::array<double, 3>*);
template void streamed<float>(const StepSetup<float>&, const FieldsIn<float>&, const Shares<float>&, float* const*);
template void streamed<double>(const StepSetup<double>&, const FieldsIn<double>&, const Shares<double>&,
                               double* const*);
template void streamed_reference<float>(const StepSetup<float>&, const FieldsIn<float>&, const Shares<float>&,
                                        float* const*);
template void streamed_reference<double>(const StepSetup<double>&, const FieldsIn<double>&, const Shares<double>&,
                                         double* const*);

}  // namespace drovane::lattice
