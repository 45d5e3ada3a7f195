#include "drovane/lattice/sweep.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "drovane/lattice/crossing.hpp"
#include "drovane/lattice/ghosts.hpp"
#include "drovane/lattice/lanes.hpp"
#include "ylvara/kept.hpp"
#include "ylvara/spans.hpp"
#include "ylvara/vectors.hpp"

namespace drovane::lattice {

namespace {

// Values a buffered node holds, each in its own array along the row: its 19 populations after the collision.
inline constexpr Index HELD = static_cast<Index>(Q);
// Entries of a buffered row before its first node (the near ghost is the last of them) and at least as many past
// its last, so that a whole vector may be read beyond either end of the row. Rows are whole 64-byte lines long and
// node 0 of each lies as far past a line as the output's node 0 does, so that where rows of the output are whole
// lines, the vectors an arrival reads straight along x and y lie on lines too.
inline constexpr Index SPARE = 16;
// Bytes of the buffer of collided rows per thread: three planes of a slab of rows, sized to stay in the core's
// own cache. In double a row takes twice the bytes, and the slabs of the smaller buffer (three rows at 200 nodes
// a row) collided too many rows beside them: the larger buffer measured up to 10 % faster there, and nothing
// faster in float.
template <class T>
inline constexpr Index BUFFER_BYTES = sizeof(T) == 8 ? 896 * 1024 : 640 * 1024;
// The mask of every population of a buffered row (bit i for population i).
inline constexpr unsigned EVERY_HELD = (1u << Q) - 1;
// Rows collided before the fields of a row are fetched ahead into the cache.
inline constexpr Index AHEAD = 2;
// Fewest nodes for which a sweep is shared among threads.
inline constexpr Index PARALLEL_NODES = 1 << 15;
// Bytes of input fields that one thread's sweep may count on finding again in the shared cache.
inline constexpr Index SHARED_BYTES = 16 << 20;

// Where position p (−1 to n) along an axis takes its fields: a node of the block (wrapped along an axis that
// repeats), the node mirrored across a slip side, or the zero fields beyond any other side.
struct Along {
  Index at = 0;
  bool mirrored = false, beyond = false;
};

template <class T>
Along along_axis(const StepSetup<T>& s, std::size_t axis, Index p) {
  const Index n = s.grid[axis];
  if (p >= 0 && p < n) return {p, false, false};
  if (s.repeats[axis]) return {p < 0 ? n - 1 : 0, false, false};
  if (s.kinds[2 * axis + (p < 0 ? 0 : 1)] == Kind::slip) return {p < 0 ? 0 : n - 1, true, false};
  return {0, false, true};
}

// The ghosts of a row of the sweep's output (none without ghosts): their runs, and where their values lie: field k
// of a run from values + k · stride + at(run) on. Values that need no finishing are read where the transfer left
// them; those that do are finished first into a row of the thread's own, at the run's node z.
template <class T>
struct RowGhosts {
  const GhostRows::Run* begin = nullptr;
  const GhostRows::Run* end = nullptr;
  const T* values = nullptr;
  Index stride = 0;
  bool held = false;  // the values lie in the thread's row
  const T* at(const GhostRows::Run& run) const { return values + (held ? run.z : run.place); }
  // The runs that meet nodes z0 to z1 − 1 alone (runs lie in z order): a vector that meets none skips the runs
  // for each of its ten fields.
  RowGhosts meeting(Index z0, Index z1) const {
    RowGhosts out = *this;
    while (out.begin != out.end && out.begin->z + out.begin->length <= z0) ++out.begin;
    out.end = out.begin;
    while (out.end != end && out.end->z < z1) ++out.end;
    return out;
  }
};
// Entries of the thread's ghost row before its node 0 and past its last: a vector of the widest lanes.
inline constexpr Index GHOST_SPARE = 64;
// Rows of the output ahead of the one stored whose ghost values are fetched into the cache.
inline constexpr std::size_t GHOSTS_AHEAD = 2;

// What a sweep shares among its threads.
template <class T>
struct Sweep {
  const StepSetup<T>& setup;
  const Shares<T>& shares;
  const T* const* in;
  T* const* out;
  Index nx, ny, nz;
  Index stride;  // entries of one held value along a buffered row: spares, a ghost at each end, the row
  Index plane;   // entries of a buffered plane: the rows of the largest unit and one beyond each side
  Index skew;    // entries by which node 0 of a buffered row lies past a line: as far as the output's node 0
  T keep;        // 1 − 1/τ when every node shares τ
  Collided<T> beyond;
  // The populations of `beyond` seen in the mirrors of axes a (bit 0 x, 1 y, 2 z), population i at [a][i]: held
  // once a sweep, for the rows and ghosts beyond a side.
  std::array<std::array<T, Q>, 8> beyond_held;
  bool model;
  bool in_sweep;  // flows_in_sweep
  std::array<std::array<T, 6>, Q> wall_along;  // c · u of each wall's velocity
  // The layers of the flow sides across x and y (−1: none), whose rows the flow sides write over whole: their
  // arrivals are left out.
  std::array<Index, 4> overwritten{-1, -1, -1, -1};
  // With flows_in_sweep, the layers next to them (−1: none): each line of a flow side is written as soon as the
  // row next to it has arrived.
  std::array<Index, 4> next{-1, -1, -1, -1};
  bool overwritten_row(Index x, Index y) const {
    return x == overwritten[0] || x == overwritten[1] || y == overwritten[2] || y == overwritten[3];
  }
  // The lines of the flow sides next to row (x, y), once it has arrived, in `flows` order.
  void flow_lines(Index x, Index y) const {
    for (int side : setup.flows) {
      const std::size_t ss = static_cast<std::size_t>(side);
      if (next[ss] == (axis_of(side) == 0 ? x : y)) flow_line(setup, out, side, axis_of(side) == 0 ? y : x);
    }
  }
  // Ghost values written into the rows as they are stored (none: the rows as they arrive).
  const Ghosts<T>* ghosts = nullptr;
  bool ghost_row(Index x, Index y) const { return ghosts && ghosts->rows->whole[static_cast<std::size_t>(x * ny + y)]; }
  // The ghosts of row (x, y), finished into the calling thread's ghost row where they need finishing.
  RowGhosts<T> row_ghosts(Index x, Index y) const {
    if (!ghosts) return {};
    const std::size_t row = static_cast<std::size_t>(x * ny + y);
    const GhostRows& g = *ghosts->rows;
    RowGhosts<T> out{g.runs.data() + g.first[row], g.runs.data() + g.first[row + 1], ghosts->values, ghosts->places,
                     false};
    // The values of the row GHOSTS_AHEAD rows on are fetched into the cache meanwhile: each run is a line or two
    // of each field, too many streams for the processor to foresee, and a row that waited for them stood still.
    // A row wholly of ghosts reads every line of its runs.
    const std::size_t later = row + GHOSTS_AHEAD;
    constexpr Index line = 64 / static_cast<Index>(sizeof(T));
    if (later < g.whole.size())
      for (Index r = g.first[later]; r < g.first[later + 1]; ++r) {
        const GhostRows::Run& run = g.runs[static_cast<std::size_t>(r)];
        if (run.zeroed) continue;
        for (std::size_t k = 0; k < TEN; ++k) {
          const T* from = ghosts->values + static_cast<Index>(k) * ghosts->places + run.place;
          __builtin_prefetch(from);
          if (!g.whole[later]) continue;
          for (Index e = line; e < run.length; e += line) __builtin_prefetch(from + e);
          __builtin_prefetch(from + run.length - 1);
        }
      }
    if (out.begin == out.end || !ghosts->finish) return out;
    static thread_local std::vector<T> held;
    out.stride = nz + 2 * GHOST_SPARE;
    out.held = true;
    const std::size_t size = static_cast<std::size_t>(TEN * out.stride);
    if (held.size() != size) held.assign(size, T(0));
    out.values = held.data() + GHOST_SPARE;
    for (const GhostRows::Run* run = out.begin; run != out.end; ++run)
      if (!run->zeroed)
        for (std::size_t k = 0; k < TEN; ++k)
          finished_run(held.data() + GHOST_SPARE + static_cast<Index>(k) * out.stride + run->z, ghosts->values,
                       ghosts->places, static_cast<Index>(k), run->place, run->length, run->target, false,
                       ghosts->finish);
    return out;
  }
};

template <class X, class T>
DROVANE_NODE X load(const T* p) {
  if constexpr (std::is_same_v<X, T>)
    return *p;
  else
    return X::load(p);
}

template <class X, class T>
DROVANE_NODE void store(T* p, X x) {
  if constexpr (std::is_same_v<X, T>)
    *p = x;
  else
    x.store(p);
}

// Holds the populations of collided fields c at entry e of a buffered row, those of `needed` (bit i for
// population i) only: each is formed once here, with the node's fields in registers, and read once by the node it
// arrives at.
template <class X, class T>
DROVANE_NODE void hold(const Collided<X>& c, Index stride, T* row, Index e, unsigned needed) {
  const X rho = density_of(c), squared = squared_of(c);
  auto put = [&](std::size_t i, X p) DROVANE_NODE_LAMBDA {
    if (needed >> i & 1u) store(row + static_cast<Index>(i) * stride + e, p);
  };
  put(0, population_given<0>(c, rho, squared));
  static_for<Q>([&](auto i) DROVANE_NODE_LAMBDA {
    constexpr std::size_t back = static_cast<std::size_t>(OPPOSITE_WAY[i]);
    if constexpr (i != 0 && i < back) {
      if ((needed >> i | needed >> back) & 1u) {
        const std::array<X, 2> p = population_pair<i>(c, rho, squared);
        put(i, p[0]);
        put(back, p[1]);
      }
    }
  });
}

// The fields of input node n (of X's width) after buoyancy and the collision, seen in mirrors across `axes`.
template <class X, class T, bool OwnTau, bool Lifted>
DROVANE_NODE Collided<X> leaving(const Sweep<T>& s, Index n, unsigned axes, T keep_all) {
  auto in = [&](std::size_t k) { return load<X>(s.in[k] + n); };
  std::array<X, 3> u = {in(1), in(2), in(3)};
  if constexpr (Lifted) {
    const X theta = in(TEN + (OwnTau ? 1 : 0));
    for (std::size_t a = 0; a < 3; ++a)
      if (s.setup.lift[a] != 0.0) u[a] = u[a] + X(s.setup.lift[a]) * theta;
  }
  const X keep = OwnTau ? X(1) - in(TEN) : X(keep_all);
  return reflected(collided(in(0), u, {in(4), in(5), in(6), in(7), in(8), in(9)}, keep), axes);
}

// Collided fields c, the same in every lane of X.
template <class X, class T>
DROVANE_NODE Collided<X> spread(const Collided<T>& c) {
  if constexpr (std::is_same_v<X, T>) {
    return c;
  } else {
    auto all = [](T v) { return X(X::all(v)); };
    return {all(c.excess), {all(c.u[0]), all(c.u[1]), all(c.u[2])},
            {all(c.flux[0]), all(c.flux[1]), all(c.flux[2]), all(c.flux[3]), all(c.flux[4]), all(c.flux[5])}};
  }
}

// Calls f(X, z) for the nodes z of a row of n: whole vectors of W from z = 0, the last one overlapping the one
// before it when W does not divide n (its lanes give the same values again), single nodes for a row shorter than W.
template <class T, int W, class F>
DROVANE_NODE void along_row(Index n, F&& f) {
  if (n < W) {
    for (Index z = 0; z < n; ++z) f(T{}, z);
    return;
  }
  for (Index z = 0;; z += W) {
    const Index at = std::min(z, n - W);
    f(Lanes<T, W>{}, at);
    if (at == n - W) break;
  }
}

// Collides the row of ring position (xp, yp) (each −1 to n) into a buffered row: entry z + 1 for node z, the
// ghosts at entries 0 and nz + 1; the populations of `needed` only. A ghost that is a node of the row (across an
// axis that repeats or a slip side) takes that node's collided fields, mirrored across z for a slip side: the same
// bits as colliding it again.
template <class T, int W, bool OwnTau, bool Lifted>
DROVANE_NODE void hold_row(const Sweep<T>& s, Index xp, Index yp, T* row, unsigned needed, Index ahead) {
  const Along ax = along_axis(s.setup, 0, xp), ay = along_axis(s.setup, 1, yp);
  const Along low = along_axis(s.setup, 2, -1), high = along_axis(s.setup, 2, s.nz);
  const unsigned axes = (ax.mirrored ? 1u : 0u) | (ay.mirrored ? 2u : 0u);
  const unsigned low_axes = axes | (low.mirrored ? 4u : 0u), high_axes = axes | (high.mirrored ? 4u : 0u);
  // Each needed population i, the same at every entry given: populations[i].
  auto put_every = [&](const std::array<T, Q>& populations, auto&& entries) DROVANE_NODE_LAMBDA {
    for (unsigned m = needed; m != 0; m &= m - 1) {
      const Index i = __builtin_ctz(m);
      entries(row + i * s.stride, populations[static_cast<std::size_t>(i)]);
    }
  };
  auto put_at = [&](const std::array<T, Q>& populations, Index e) DROVANE_NODE_LAMBDA {
    put_every(populations, [&](T* p, T v) DROVANE_NODE_LAMBDA { p[e] = v; });
  };
  if (ax.beyond || ay.beyond) {
    put_every(s.beyond_held[axes], [&](T* p, T v) DROVANE_NODE_LAMBDA {
      along_row<T, W>(s.nz, [&](auto x, Index z) DROVANE_NODE_LAMBDA {
        using X = decltype(x);
        if constexpr (std::is_same_v<X, T>)
          p[z + 1] = v;
        else
          X(X::all(v)).store(p + z + 1);
      });
    });
    put_at(s.beyond_held[low_axes], 0);
    put_at(s.beyond_held[high_axes], s.nz + 1);
    return;
  }
  const Index base = (ax.at * s.ny + ay.at) * s.nz;
  const T keep = s.keep;  // read once: the stores into the row might otherwise alias it
  // The rows within a unit need every population: their loop is compiled with the mask known, straight code
  // without a branch a population, which the compiler schedules as one block and spills far less in.
  auto nodes = [&](unsigned wanted) DROVANE_NODE_LAMBDA {
    along_row<T, W>(s.nz, [&](auto x, Index z) DROVANE_NODE_LAMBDA {
      if (ahead >= 0)
        for (std::size_t k = 0; k < TEN + (OwnTau ? 1 : 0) + (Lifted ? 1 : 0); ++k)
          __builtin_prefetch(s.in[k] + ahead + z);
      hold(leaving<decltype(x), T, OwnTau, Lifted>(s, base + z, axes, keep), s.stride, row, z + 1, wanted);
    });
  };
  if (needed == EVERY_HELD)
    nodes(EVERY_HELD);
  else
    nodes(needed);
  // A ghost beyond the side takes the zero fields' populations; one that is a node of the row (along z repeating)
  // the populations of its entry, formed in its lane from the same bits as on its own; one mirrored across a slip
  // side that node collided again and seen in the mirror.
  auto ghost = [&](const Along& a, Index e) DROVANE_NODE_LAMBDA {
    if (a.beyond) {
      put_at(s.beyond_held[axes], e);
    } else if (!a.mirrored) {
      put_every({}, [&](T* p, T) DROVANE_NODE_LAMBDA { p[e] = p[a.at + 1]; });
    } else {
      hold(reflected(leaving<T, T, OwnTau, Lifted>(s, base + a.at, axes, keep), 4u), s.stride, row, e, needed);
    }
  };
  ghost(low, 0);
  ghost(high, s.nz + 1);
}

// A wall that acts on some lanes of a vector of nodes: the lanes on its layer (a wall across x or y acts on all of
// them), its share of the wall model and, for a moving wall, the nodes' excess density.
template <class T, int W>
struct WallLanes {
  int side;
  bool moves;
  typename Lanes<T, W>::Mask lanes;
  Lanes<T, W> share, excess;
};

// Which walls a vector of nodes meets: none, one side known at compile time, or any among `walls`.
inline constexpr int NO_WALL = -2, ANY_WALL = -1;

// Field k (f) of lanes `first` to `last` − 1 of a vector of a row's nodes from z0 on, stored from output index `at`
// + first: streamed past the caches where the vector is whole and lies on a whole vector of the output, unless its
// 64-byte line holds a part of a vector of the row before or after it. Such a line is stored into the cache:
// streamed in part and written in part by masked ordinary stores from both rows, it left the processor in pieces,
// and rows whose ends are not on whole vectors swept up to a fifth slower (97 and 102 nodes in float). A line
// shared at a whole vector is still streamed from both rows, as fast as a row of whole lines (104 nodes). With
// ghosts, the lanes of the row's ghost nodes take their finished values first, so that the line is written once, in
// the sweep, and not read again for a write after it. Each field is stored as soon as it is formed, so the ten of a
// vector are never gathered in an array (which the compiler kept in memory, copying each vector in halves).
template <class T, int W>
DROVANE_NODE void store_field(const Sweep<T>& s, std::size_t k, Lanes<T, W> f, int first, int last, Index at,
                              Index z0, const RowGhosts<T>& row) {
  using L = Lanes<T, W>;
  for (const GhostRows::Run* run = row.begin; run != row.end; ++run) {
    const int lo = static_cast<int>(std::max<Index>(first, run->z - z0)),
              hi = static_cast<int>(std::min<Index>(last, run->z + run->length - z0));
    if (lo >= hi) continue;
    if (run->zeroed) {
      typename L::Mask lane;
      for (int j = 0; j < W; ++j) lane[j] = j;
      f = chosen((lane >= lo) & (lane < hi), L(0), f);
      continue;
    }
    // Lane j of the vector is node z0 + j, whose value lies z0 + j − run->z past the run's first.
    const T* from = row.at(*run) + (z0 - run->z) + static_cast<Index>(k) * row.stride;
    f = lo == 0 && hi == W ? L::load(from) : L::load(from, lo, hi, f);
  }
  T* to = s.out[k] + at;
  // Only a vector within a line of either end of the row can share a line with the row beside it (the test on z0,
  // the same for every field, spares the others the addresses' arithmetic); there the row's ends (to − z0 is its
  // node 0) and the line of the vector decide.
  constexpr Index line_nodes = 64 / static_cast<Index>(sizeof(T));
  bool shared = false;
  if (z0 < line_nodes || s.nz - z0 < line_nodes) {
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(to - z0), end = begin + s.nz * sizeof(T),
                         line = reinterpret_cast<std::uintptr_t>(to) / 64 * 64;
    shared = (line < begin && begin % sizeof(L) != 0) || (line + 64 > end && end % sizeof(L) != 0);
  }
  if (first == 0 && last == W && reinterpret_cast<std::uintptr_t>(to) % sizeof(L) == 0 && !shared)
    f.stream(to);
  else if (first == 0 && last == W)
    f.store(to);
  else
    f.store(to, first, last);
}

// Nodes by which the output of a row that starts at output index `at` lies past a whole vector of W: its vectors
// start that far before the row's first node.
template <class T, int W>
DROVANE_NODE Index skew_of(const Sweep<T>& s, Index at) {
  return static_cast<Index>(reinterpret_cast<std::uintptr_t>(s.out[0] + at) % (W * sizeof(T)) / sizeof(T));
}

// The ten fields of W nodes of a row from z0 on, those of lanes `first` to `last` − 1 stored from output index
// `at` + first. rows[g] is the buffered source row of offset g (group_of), at entry 1 for z = 0. With walls, the
// walls of `walls` (in the order of the set-up's walls) turn back the populations that cross them on their lanes.
// Population i of fields seen in a mirror is population MIRRORED[i][a] (OPPOSITE_WAY[i] across all three axes) of
// the fields themselves, to the bit.
template <class T, int W, int Walls>
DROVANE_NODE void arrive_lanes(const Sweep<T>& s, const std::array<const T*, 9>& rows, Index z0, int first,
                               int last, const WallLanes<T, W>* walls, int wall_count, Index at,
                               const RowGhosts<T>& ghosts = {}) {
  using L = Lanes<T, W>;
  const Index st = s.stride;
  Ten<L> sums;
  sums.fill(L(0));
  // Population k of the buffered row of offset g, for the nodes from z0 − dz on.
  auto held = [&](std::size_t g, std::size_t k, int dz) DROVANE_NODE_LAMBDA {
    return L::load(rows[g] + static_cast<Index>(k) * st + z0 + 1 - dz);
  };
  static_for<Q>([&](auto i) DROVANE_NODE_LAMBDA {
    L p = held(group_of(i), i, DIRECTIONS[i][2]);
    // Wall w on the lanes of `wall`: bounce-back, with the moving-wall term, or the wall model's mix.
    auto turn = [&](const WallLanes<T, W>& wall, auto w) DROVANE_NODE_LAMBDA {
      if constexpr (crosses(i, w)) {
        // The node's own fields seen with every velocity reversed.
        L bounced = held(4, static_cast<std::size_t>(OPPOSITE_WAY[i]), 0);
        if (wall.moves) bounced = bounced + (L(6.0 * WEIGHTS[i]) * (L(1) + wall.excess)) * L(s.wall_along[i][w]);
        constexpr std::size_t axis = static_cast<std::size_t>(axis_of(w));
        if (s.model) {
          constexpr std::size_t j = static_cast<std::size_t>(WITHOUT[i][axis]);
          const L along = held(group_of(j), static_cast<std::size_t>(MIRRORED[i][axis]), DIRECTIONS[j][2]);
          bounced = (L(1) - wall.share) * bounced + wall.share * along;
        }
        if constexpr (axis == 2)
          p = chosen(wall.lanes, bounced, p);
        else
          p = bounced;
      }
    };
    if constexpr (Walls >= 0) {
      turn(walls[0], std::integral_constant<int, Walls>{});
    } else if constexpr (Walls == ANY_WALL) {
      for (int k = 0; k < wall_count; ++k)
        static_for<6>([&](auto w) DROVANE_NODE_LAMBDA {
          if (walls[k].side == static_cast<int>(w)) turn(walls[k], w);
        });
    }
    add_moment<i>(sums, p);
  });
  fields_each(sums, [&](std::size_t k, L f) DROVANE_NODE_LAMBDA {
    store_field<T, W>(s, k, f, first, last, at, z0, ghosts);
  });
}

// Wall w as it acts on the vector of row (x, y) from z0 on, whose lanes `first` to `last` − 1 lie on the row
// (from output index `at` + z0 + first), where the vector meets the wall's layer. Across z the wall acts on the
// one lane of its layer, with the share and excess of that node in every lane; across x or y on all the lanes,
// with the values along the row, those of lanes off the row left zero.
template <class T, int W>
DROVANE_NODE WallLanes<T, W> wall_lanes(const Sweep<T>& s, int w, Index x, Index y, Index z0, int first, int last,
                                        Index at) {
  using L = Lanes<T, W>;
  const std::size_t ws = static_cast<std::size_t>(w);
  WallLanes<T, W> wall;
  wall.side = w;
  wall.moves = s.setup.direction[ws] != 0.0;
  if (axis_of(w) == 2) {
    const Index layer = high_of(w) ? s.nz - 1 : 0;
    typename L::Mask lane, at_layer;
    for (int k = 0; k < W; ++k) {
      lane[k] = k;
      at_layer[k] = static_cast<typename L::Int>(layer - z0);
    }
    wall.lanes = lane == at_layer;
    if (s.model) wall.share = L(L::all(s.shares.side[ws][x * s.ny + y]));
    if (wall.moves) wall.excess = L(L::all(s.in[0][at + layer]));
    return wall;
  }
  // Values from `from` on along the row: a whole vector of the row read as it stands, a part of one through a copy
  // as wide as the vector, so that nothing past the array is read.
  auto row_lanes = [&](const T* from) {
    if (first == 0 && last == W) return L::load(from);
    T lanes[W] = {};
    std::copy(from + first, from + last, lanes + first);
    return L::load(lanes);
  };
  // The side's nodes along z, from the row's other coordinate on.
  if (s.model) wall.share = row_lanes(s.shares.side[ws] + (axis_of(w) == 0 ? y : x) * s.nz + z0);
  if (wall.moves) wall.excess = row_lanes(s.in[0] + at + z0);
  return wall;
}

// The vector from z0 on with the one wall `wall`, its side known at compile time.
template <class T, int W>
DROVANE_NODE void arrive_walled(const Sweep<T>& s, const std::array<const T*, 9>& rows, Index z0, int first, int last,
                                const WallLanes<T, W>& wall, Index at, const RowGhosts<T>& ghosts) {
  static_for<6>([&](auto w) DROVANE_NODE_LAMBDA {
    if (wall.side == static_cast<int>(w))
      arrive_lanes<T, W, static_cast<int>(w)>(s, rows, z0, first, last, &wall, 1, at, ghosts);
  });
}

// The ten new fields of row (x, y), vector by vector. The vectors lie on whole vectors of the output arrays, so
// that they stream to memory without reading it first; the first and last may hang over the row's ends. A vector
// that one wall acts on (a wall the row lies on, or one across z at the row's first or last node) takes that
// wall's variant; one that meets several takes the walls' lanes in turn.
template <class T, int W>
DROVANE_NODE void arrive_row(const Sweep<T>& s, const std::array<const T*, 9>& rows, Index x, Index y) {
  const Index at = (x * s.ny + y) * s.nz;
  const StepSetup<T>& setup = s.setup;
  // Walls across x or y that the row lies on (the last of them in `on_row`), walls across z at z = 0 and nz − 1.
  int whole = 0, on_row = -1;
  bool low = false, high = false;
  for (int w : setup.walls) {
    const Index n = setup.grid[static_cast<std::size_t>(axis_of(w))] - 1;
    if (axis_of(w) == 2) {
      (high_of(w) ? high : low) = true;
    } else if ((axis_of(w) == 0 ? x : y) == (high_of(w) ? n : 0)) {
      ++whole;
      on_row = w;
    }
  }
  const Index skew = skew_of<T, W>(s, at);
  const RowGhosts<T> row = s.row_ghosts(x, y);
  for (Index z0 = -skew; z0 < s.nz; z0 += W) {
    const int first = static_cast<int>(std::max<Index>(0, -z0)), last = static_cast<int>(std::min<Index>(W, s.nz - z0));
    const bool at_low = low && z0 + first == 0, at_high = high && z0 + last == s.nz;
    const int meets = whole + (at_low ? 1 : 0) + (at_high ? 1 : 0);
    const RowGhosts<T> ghosts = row.meeting(z0 + first, z0 + last);
    if (meets == 0) {
      arrive_lanes<T, W, NO_WALL>(s, rows, z0, first, last, nullptr, 0, at + z0, ghosts);
      continue;
    }
    if (meets == 1) {
      const int w = whole == 1 ? on_row : at_low ? 4 : 5;
      arrive_walled<T, W>(s, rows, z0, first, last, wall_lanes<T, W>(s, w, x, y, z0, first, last, at), at + z0,
                          ghosts);
      continue;
    }
    WallLanes<T, W> walls[6];
    int n = 0;
    for (int w : setup.walls) {
      const bool meets_wall = axis_of(w) == 2 ? (high_of(w) ? at_high : at_low)
                                              : (axis_of(w) == 0 ? x : y) ==
                                                    (high_of(w) ? setup.grid[static_cast<std::size_t>(axis_of(w))] - 1 : 0);
      if (meets_wall) walls[n++] = wall_lanes<T, W>(s, w, x, y, z0, first, last, at);
    }
    arrive_lanes<T, W, ANY_WALL>(s, rows, z0, first, last, walls, n, at + z0, ghosts);
  }
}

// Row (x, y), all of whose nodes are ghosts, written with their values alone, vector by vector as arrive_row
// stores a row.
template <class T, int W>
DROVANE_NODE void haunted_row(const Sweep<T>& s, Index x, Index y) {
  using L = Lanes<T, W>;
  const Index at = (x * s.ny + y) * s.nz;
  const RowGhosts<T> ghosts = s.row_ghosts(x, y);
  for (Index z0 = -skew_of<T, W>(s, at); z0 < s.nz; z0 += W) {
    const int first = static_cast<int>(std::max<Index>(0, -z0)),
              last = static_cast<int>(std::min<Index>(W, s.nz - z0));
    const RowGhosts<T> meeting = ghosts.meeting(z0 + first, z0 + last);
    for (std::size_t k = 0; k < TEN; ++k) store_field<T, W>(s, k, L(0), first, last, at + z0, z0, meeting);
  }
}

using ylvara::Claim;

// The row of ring position (xp, yp) collided into a buffered row, in the variant of the block's fields.
template <class T, int W>
DROVANE_NODE void hold_any(const Sweep<T>& s, Index xp, Index yp, T* row, unsigned needed, Index ahead) {
  if (s.setup.own_tau)
    s.setup.lifted ? hold_row<T, W, true, true>(s, xp, yp, row, needed, ahead)
                   : hold_row<T, W, true, false>(s, xp, yp, row, needed, ahead);
  else
    s.setup.lifted ? hold_row<T, W, false, true>(s, xp, yp, row, needed, ahead)
                   : hold_row<T, W, false, false>(s, xp, yp, row, needed, ahead);
}

// The populations (bit i for direction i) that a unit reads from a row before its planes or rows (index 0 of
// each axis), within them (1) or past them (2): every population read from a row of x offset −c_x beyond the unit
// has that c_x, the walls' populations included (see arrive_lanes), and likewise along y.
constexpr std::array<std::array<unsigned, 3>, 3> make_leaving() {
  std::array<std::array<unsigned, 3>, 3> out{};
  for (int hx = 0; hx < 3; ++hx)
    for (int hy = 0; hy < 3; ++hy)
      for (std::size_t i = 0; i < Q; ++i)
        if ((hx == 1 || DIRECTIONS[i][0] == 1 - hx) && (hy == 1 || DIRECTIONS[i][1] == 1 - hy))
          out[static_cast<std::size_t>(hx)][static_cast<std::size_t>(hy)] |= 1u << i;
  return out;
}
inline constexpr auto LEAVING = make_leaving();

// One unit, marching along x from plane x0 over rows y0 to y1 − 1: each plane of the slab's rows (and one row
// beyond each side) is collided once into a ring of three buffered planes, and the plane before it then arrives
// from the three. Each plane is collided whole once the unit has claimed it; the planes before and after the
// unit, and rows beyond it, hold only the populations that leave them towards the unit.
// Every entry of a row that an arrival's stored lanes read is written first; the lanes of a vector that hang over
// a row's ends read spares, which hold zeros or populations of earlier steps in another layout, and are never
// stored.
template <class T, int W>
DROVANE_NODE void unit_body(const Sweep<T>& s, Index x0, Index y0, Index y1, Claim& claim, T* ring) {
  const Index row_size = HELD * s.stride;
  auto row_at = [&](Index xp, Index yp) {
    return ring + (xp + 1) % 3 * s.plane + (yp - y0 + 1) * row_size + (SPARE - 1) + s.skew;
  };
  auto side = [](Index p, Index p0, Index p1) { return p < p0 ? 0 : p < p1 ? 1 : 2; };
  for (Index xp = x0 - 1;; ++xp) {
    const int hx = xp < x0 ? 0 : claim(xp) ? 1 : 2;
    for (Index yp = y0 - 1; yp <= y1; ++yp) {
      // The first node of the row collided AHEAD rows later, whose fields are fetched meanwhile (−1: none, or a
      // row off the block).
      Index xa = xp, ya = yp + AHEAD;
      if (ya > y1) {
        ++xa;
        ya -= y1 - y0 + 2;
      }
      const Index ahead =
          xa <= claim.end && xa >= 0 && xa < s.nx && ya >= 0 && ya < s.ny ? (xa * s.ny + ya) * s.nz : -1;
      hold_any<T, W>(s, xp, yp, row_at(xp, yp), LEAVING[static_cast<std::size_t>(hx)][side(yp, y0, y1)], ahead);
    }
    const Index x = xp - 1;
    if (x >= x0)
      for (Index y = y0; y < y1; ++y) {
        if (s.overwritten_row(x, y)) continue;
        if (s.ghost_row(x, y)) {
          haunted_row<T, W>(s, x, y);
          continue;
        }
        std::array<const T*, 9> rows;
        for (std::size_t g = 0; g < 9; ++g)
          rows[g] = row_at(x - (static_cast<Index>(g / 3) - 1), y - (static_cast<Index>(g % 3) - 1));
        arrive_row<T, W>(s, rows, x, y);
        if (s.in_sweep) s.flow_lines(x, y);
      }
    if (hx == 2) break;
  }
  // Streamed stores are ordered before whatever reads the fields next.
  __builtin_ia32_sfence();
}

// The same unit in the widest vectors the processor has; every width gives the same bits.
template <class T>
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"), flatten)) void unit_avx512(const Sweep<T>& s, Index x0,
                                                                                 Index y0, Index y1, Claim& claim,
                                                                                 T* ring) {
  unit_body<T, 64 / static_cast<int>(sizeof(T))>(s, x0, y0, y1, claim, ring);
}
template <class T>
__attribute__((target("avx2"), flatten)) void unit_avx2(const Sweep<T>& s, Index x0, Index y0, Index y1, Claim& claim,
                                                        T* ring) {
  unit_body<T, 32 / static_cast<int>(sizeof(T))>(s, x0, y0, y1, claim, ring);
}
template <class T>
__attribute__((flatten)) void unit_plain(const Sweep<T>& s, Index x0, Index y0, Index y1, Claim& claim, T* ring) {
  unit_body<T, 16 / static_cast<int>(sizeof(T))>(s, x0, y0, y1, claim, ring);
}

template <class T>
using UnitFn = void (*)(const Sweep<T>&, Index, Index, Index, Claim&, T*);

template <class T>
UnitFn<T> unit_of(int vector_bytes) {
  switch (vector_bytes == 0 ? ylvara::widest_vector() : vector_bytes) {
    case 64: return &unit_avx512<T>;
    case 32: return &unit_avx2<T>;
    default: return &unit_plain<T>;
  }
}

// The thread's buffer of collided rows, kept from step to step, from a 64-byte line on. It starts zero and is not
// cleared again (see unit_body): clearing it was a fixed cost of every step, which a small block feels most.
template <class T>
T* ring_of(std::size_t size) {
  static thread_local ylvara::LineBuffer<T> ring;
  return ring.at_least(size);
}

// Collisions of a buffered row beside the arrival of a row: the cost of a row collided twice, measured on one
// thread (0.3 in float, 0.4 in double) before the ring held populations. With the ring, rows beyond a unit cost
// less (5 of 19 populations): on a 100³ block, units colliding 1.72 rows an output row against 1.18 stepped 1.05
// times slower on one thread (a share near 0.1), 1.57 against 1.30 about 1.05 on four (near 0.25); on 15 threads,
// splits of 96³ and 100³ blocks into 60 units with 1.34–1.36 rows in place of 120–192 with 1.51–1.67 measured
// within the noise (±8 %) of the model's own, so the share is kept.
inline constexpr double COLLISION_SHARE = 0.35;
// Units of the expected wait for the last units of a step: a thread that the machine holds back, or units of
// unequal size, leave the others idle for about half a unit.
inline constexpr double TAIL_UNITS = 0.5;

// How many slabs of rows (across y) and segments of planes (along x) a sweep of an nx × ny block is cut into,
// with at most `fit` rows a slab (the buffer's size) and at least `threads` units when threads share it (one
// thread, or blocks and teams that do not share spans, see swept_shared). A unit of
// R rows and P planes collides (R + 2)(P + 2) rows for its R·P outputs; units are handed out as threads come free,
// so a step takes about (rounds of units + the tail) × a unit's time. The split with the least such time wins,
// the fewer units among equals.
struct Split {
  Index slabs, segments;
};
inline Split searched_split(Index nx, Index ny, Index fit, Index threads, Index planes_in_cache) {
  Split best{(ny + fit - 1) / fit, 1};
  double least = -1.0;
  const Index most = 8 * threads;  // more units than this only add collisions
  for (Index slabs = best.slabs; slabs <= std::min(ny, std::max(most, best.slabs)); ++slabs)
    for (Index segments = 1; segments <= std::min(nx, most); ++segments) {
      const Index units = slabs * segments;
      if (units < threads && !(slabs == ny && segments == nx)) continue;
      // One thread sweeps the slabs of a segment one after the other: the rows they share are read again from
      // the shared cache only when the segment's fields fit there.
      if (threads == 1 && slabs > 1 && (nx + segments - 1) / segments > planes_in_cache && segments < nx) continue;
      const double rows = static_cast<double>((ny + slabs - 1) / slabs),
                   planes = static_cast<double>((nx + segments - 1) / segments);
      const double unit = rows * planes + COLLISION_SHARE * (rows + 2) * (planes + 2);
      const double rounds = static_cast<double>((units + threads - 1) / threads) + (threads > 1 ? TAIL_UNITS : 0.0);
      const double time = unit * rounds;
      if (least < 0.0 || time < least * (1 - 1e-9)) {
        least = time;
        best = {slabs, segments};
      }
    }
  return best;
}

// The split of searched_split, remembered for the last few shapes the calling thread swept (a nested run sweeps
// blocks of a few sizes in turn).
inline Split split_of(Index nx, Index ny, Index fit, Index threads, Index planes_in_cache) {
  static thread_local ylvara::Recent<std::array<Index, 5>, Split> known;
  return known.get({nx, ny, fit, threads, planes_in_cache},
                   [&] { return searched_split(nx, ny, fit, threads, planes_in_cache); });
}

}  // namespace

bool runs_vectors(int vector_bytes) { return ylvara::runs_vector(vector_bytes); }

template <class T>
void swept(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out,
           int vector_bytes, const Ghosts<T>* ghosts) {
  check_swept(setup, shares, vector_bytes, ghosts);
#pragma omp parallel if (swept_threaded(setup))
  swept_shared(setup, in, shares, out, vector_bytes, ghosts);
}

template <class T>
bool swept_threaded(const StepSetup<T>& setup) {
  return setup.grid[0] * setup.grid[1] * setup.grid[2] >= PARALLEL_NODES;
}

// Every thread sets up the same Sweep and split for itself (a few hundred operations), so that no thread waits
// for another before its first unit.
template <class T>
void swept_shared(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out,
                  int vector_bytes, const Ghosts<T>* ghosts) {
  const Grid& g = setup.grid;
  constexpr Index line = 64 / static_cast<Index>(sizeof(T));
  // An odd number of lines a held value, so that the rows and values an arrival reads at once fall into different
  // sets of the first-level cache (an even one put up to 27 of them into one set of 8 ways).
  const Index stride = ((g[2] + 2 * SPARE + 2 * line - 1) / line | 1) * line;
  const Index skew =
      static_cast<Index>(reinterpret_cast<std::uintptr_t>(out[0]) / sizeof(T) % static_cast<std::uintptr_t>(line));
  Sweep<T> s{setup, shares, in.fields.data(), out, g[0], g[1], g[2], stride, 0, skew,
             T(1.0 - 1.0 / setup.tau), {}, {}, shares.on(), flows_in_sweep(setup), {}};
  s.ghosts = ghosts;
  {
    // What the zero fields beyond a side that does not repeat give.
    const T zero = T(0);
    std::array<T, 3> u = {zero, zero, zero};
    if (setup.lifted)
      for (std::size_t a = 0; a < 3; ++a)
        if (setup.lift[a] != 0.0) u[a] = u[a] + T(setup.lift[a]) * zero;
    s.beyond = collided(zero, u, {zero, zero, zero, zero, zero, zero}, setup.own_tau ? T(1) - zero : s.keep);
    for (unsigned a = 0; a < 8; ++a) hold(reflected(s.beyond, a), 1, s.beyond_held[a].data(), 0, EVERY_HELD);
  }
  for (int side : setup.flows) {
    const std::size_t ss = static_cast<std::size_t>(side), axis = static_cast<std::size_t>(axis_of(side));
    if (axis == 2) continue;
    s.overwritten[ss] = high_of(side) ? g[axis] - 1 : 0;
    if (s.in_sweep) s.next[ss] = high_of(side) ? g[axis] - 2 : 1;
  }
  for (std::size_t i = 0; i < Q; ++i)
    for (int w : setup.walls) s.wall_along[i][static_cast<std::size_t>(w)] = T(along_wall(i, setup.wall_speed[static_cast<std::size_t>(w)]));

  // How the rows are cut into units changes no node's arithmetic.
  const Index threads = omp_get_num_threads();
  const Index row_bytes = HELD * s.stride * static_cast<Index>(sizeof(T));
  const Index fit = std::max<Index>(1, BUFFER_BYTES<T> / (3 * row_bytes) - 2);
  const UnitFn<T> unit = unit_of<T>(vector_bytes);
  // Threads start on spans of slabs as tall as the buffer allows and then take halves of each other's spans (see
  // shared_spans): no thread waits while another has planes to go, and few planes are collided twice at the spans'
  // ends. The searched split's units collided a fifth to a half of their rows twice, and its last units left the
  // others idle (5–7 % of the threads' time on 96³ and 100³ blocks): on 15 threads, spans swept 96³ and 100³
  // blocks 12–23 % faster, 190³ 4–8 %.
  const Index tall = (g[1] + fit - 1) / fit;
  if (ylvara::spans_shared(g[0], tall, threads)) {
    s.plane = ((g[1] + tall - 1) / tall + 2) * HELD * s.stride;
    T* ring = ring_of<T>(static_cast<std::size_t>(3 * s.plane));
    ylvara::shared_spans(out[0], g[0], tall, [&](Index slab, Index x0, Claim& claim) {
      unit(s, x0, slab * g[1] / tall, (slab + 1) * g[1] / tall, claim, ring);
    });
    return;
  }
  const Index plane_bytes = g[1] * g[2] * static_cast<Index>(in.fields.size() * sizeof(T));
  const auto [slabs, segments] = split_of(g[0], g[1], fit, threads, std::max<Index>(1, SHARED_BYTES / plane_bytes));
  const Index units = slabs * segments, most_rows = (g[1] + slabs - 1) / slabs;
  s.plane = (most_rows + 2) * HELD * s.stride;
  T* ring = ring_of<T>(static_cast<std::size_t>(3 * s.plane));
  // Neighbouring slabs of a segment are handed out together, so that the rows they share are read from memory
  // once. No barrier: the region's end is the one barrier (a second one before it made every thread that had gone
  // to sleep wait to be woken twice), or the enclosing region's threads go on to other work.
#pragma omp for schedule(dynamic, 1) nowait
  for (Index k = 0; k < units; ++k) {
    const Index slab = k % slabs, segment = k / slabs;
    Claim claim{nullptr, (segment + 1) * g[0] / segments};
    unit(s, segment * g[0] / segments, slab * g[1] / slabs, (slab + 1) * g[1] / slabs, claim, ring);
  }
}

template <class T>
void check_swept(const StepSetup<T>& setup, const Shares<T>& shares, int vector_bytes, const Ghosts<T>* ghosts) {
  if (vector_bytes != 0 && !runs_vectors(vector_bytes))
    throw std::invalid_argument("This processor has no vectors of " + std::to_string(vector_bytes) + " bytes.");
  check_shares(setup, shares);
  check_ghosts(setup, ghosts);
}

#define DROVANE_SWEPT(T)                                                                                      \
  template void swept_shared<T>(const StepSetup<T>&, const FieldsIn<T>&, const Shares<T>&, T* const*, int,           \
                                const Ghosts<T>*);                                                                   \
  template bool swept_threaded<T>(const StepSetup<T>&);                                                              \
  template void check_swept<T>(const StepSetup<T>&, const Shares<T>&, int, const Ghosts<T>*);
DROVANE_SWEPT(float)
DROVANE_SWEPT(double)
#undef DROVANE_SWEPT
template void swept<float>(const StepSetup<float>&, const FieldsIn<float>&, const Shares<float>&, float* const*, int,
                           const Ghosts<float>*);
template void swept<double>(const StepSetup<double>&, const FieldsIn<double>&, const Shares<double>&, double* const*,
                            int, const Ghosts<double>*);

}  // namespace drovane::lattice
