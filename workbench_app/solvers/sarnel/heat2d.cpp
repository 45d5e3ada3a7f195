#include "heat2d.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "ylvara/parallel.hpp"
#include "ylvara/vectors.hpp"

// Vectors wider than the build's base instruction set pass only between functions inlined into one compiled for
// their width, so no vector crosses a call boundary whose convention the warning is about.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace ylvara::sarnel {

void check_settings(const HeatSettings& s) {
  if (s.nx < 1 || s.ny < 1) throw std::invalid_argument("The heat lattice needs at least one node along x and y.");
  if (!(s.share > 0.0) || !(s.spread > 0.0))
    throw std::invalid_argument("The heat lattice needs a positive equilibrium share and diffusivity.");
  for (int k = 0; k < SIDE_COUNT; ++k) {
    const SideCondition& side = s.sides[static_cast<std::size_t>(k)];
    if (static_cast<std::int64_t>(side.applies.size()) != side_count(s, k))
      throw std::invalid_argument("A side's heated nodes must be given for each of its nodes.");
    // An outflow side copies the nodes one further in, which a lattice one node thick does not have.
    if (side.condition == Condition::outflow && (k < 2 ? s.nx : s.ny) < 2)
      throw std::invalid_argument("An outflow side needs at least two nodes across the lattice.");
  }
}

std::int64_t side_count(const HeatSettings& s, int side) { return side < 2 ? s.ny : s.nx; }

std::int64_t side_node(const HeatSettings& s, int side, std::int64_t t, std::int64_t depth) {
  switch (side) {
    case 0: return depth * s.ny + t;
    case 1: return (s.nx - 1 - depth) * s.ny + t;
    case 2: return t * s.ny + depth;
    default: return t * s.ny + (s.ny - 1 - depth);
  }
}

namespace {

// Lattices smaller than this run on the calling thread: waking a team costs more than the sweep.
constexpr std::int64_t PARALLEL_FROM = std::int64_t{1} << 14;

// Calls body(x, y) for every node, rows of x shared statically among threads on lattices worth it.
template <class Body>
void for_nodes(std::int64_t nx, std::int64_t ny, Body&& body) {
#pragma omp parallel for schedule(static) if (nx * ny >= PARALLEL_FROM)
  for (std::int64_t x = 0; x < nx; ++x)
    for (std::int64_t y = 0; y < ny; ++y) body(x, y);
}

// Relaxation constants of a step, computed in double and converted once.
template <class Real>
struct Rates {
  Real share, half_share, half, even, odd_time;
  Real magic;
  explicit Rates(const HeatSettings& s)
      : share(Real(s.share)),
        half_share(Real(s.share / 2.0)),
        half(Real(0.5)),
        even(Real(1.0 / (MAGIC * s.share / s.spread + 0.5))),
        odd_time(Real(s.spread / s.share + 0.5)),
        magic(Real(MAGIC)) {}
};

// One node's collision: θ and the carrying velocity from the node's populations, velocity and layout, then the
// two-relaxation-time relaxation towards the equilibrium (σ − 2s)θ, s·θ/2 ± u·θ/2. Writes the collided
// populations, θ and u·θ.
// V is Real, or a GCC vector of Reals for neighbouring nodes along y from node n on: every lane takes the same
// operations in the same order as the scalar form, so both give the same bits.
template <class Real, bool Solids, bool Conducts, class V = Real>
inline __attribute__((always_inline)) void collide_node(const Rates<Real>& c, const V f[Q], V vx, V vy,
                                                       const HeatLayoutView<Real>& layout, std::int64_t n,
                                                       std::int64_t size, V out[Q], V& theta, V& carried_x,
                                                       V& carried_y) {
  const V total = f[0] + f[1] + f[2] + f[3] + f[4];
  V sigma = V{} + Real(1);
  theta = total;
  if constexpr (Conducts) {
    sigma = Real(1) + lanes_at<V>(layout.extra + n);
    theta = total / sigma;
  }
  V ux = vx, uy = vy;
  if constexpr (Solids) {
    const V fluid = Real(1) - lanes_at<V>(layout.solid + n);
    ux = vx * fluid + lanes_at<V>(layout.speed + n);
    uy = vy * fluid + lanes_at<V>(layout.speed + size + n);
  }
  carried_x = ux * theta;
  carried_y = uy * theta;
  const V moving = c.half_share * theta;
  const V equal[Q] = {(sigma - Real(2) * c.share) * theta, moving + c.half * carried_x, moving + c.half * carried_y,
                      moving - c.half * carried_x, moving - c.half * carried_y};
  V rest[Q];
  for (int i = 0; i < Q; ++i) rest[i] = f[i] - equal[i];
  V even = V{} + c.even;
  V lost[Q];
  if constexpr (Conducts) {
    // Per-node tensor: the odd part is relaxed by T⁻¹ with T = D/s + ½, the even rate from the mean diagonal.
    const V xx = lanes_at<V>(layout.diffusivity + n) / c.share, yy = lanes_at<V>(layout.diffusivity + size + n) / c.share;
    const V xy = lanes_at<V>(layout.diffusivity + 2 * size + n) / c.share;
    even = Real(1) / (c.magic / (c.half * (xx + yy)) + c.half);
    const V a = xx + c.half, b = yy + c.half;
    const V scale = Real(1) / (a * b - xy * xy);
    const V odd_x = c.half * (rest[1] - rest[3]), odd_y = c.half * (rest[2] - rest[4]);
    const V lost_x = scale * (b * odd_x - xy * odd_y), lost_y = scale * (a * odd_y - xy * odd_x);
    lost[0] = -lanes_at<V>(layout.source + n), lost[1] = lost_x, lost[2] = lost_y, lost[3] = -lost_x, lost[4] = -lost_y;
  } else {
    // The odd loss of a direction is minus its opposite's, bit for bit (a − b is −(b − a), and the product and
    // the quotient keep the sign), and the rest population's is zero: two divisions a node instead of five.
    const V lost_x = c.half * (rest[1] - rest[3]) / c.odd_time, lost_y = c.half * (rest[2] - rest[4]) / c.odd_time;
    lost[0] = V{}, lost[1] = lost_x, lost[2] = lost_y, lost[3] = -lost_x, lost[4] = -lost_y;
  }
  for (int i = 0; i < Q; ++i) out[i] = f[i] - c.half * even * (rest[i] + rest[OPPOSITE_WAY[i]]) - lost[i];
}

// Runs `work` with the node collision chosen once for the layout's kind.
template <class Real, class Work>
void with_collision(const HeatLayoutView<Real>& layout, Work&& work) {
  if (layout.solid == nullptr)
    work(std::integral_constant<bool, false>{}, std::integral_constant<bool, false>{});
  else if (!layout.conducting())
    work(std::integral_constant<bool, true>{}, std::integral_constant<bool, false>{});
  else
    work(std::integral_constant<bool, true>{}, std::integral_constant<bool, true>{});
}

// Collision at one node read from the lattice.
template <class Real, bool Solids, bool Conducts, class V = Real>
inline __attribute__((always_inline)) void collide_at(const Rates<Real>& c, const Real* heat, const Real* velocity,
                                                     const HeatLayoutView<Real>& layout, std::int64_t n, std::int64_t size,
                                                     V out[Q], V& theta, V& cx, V& cy) {
  const V f[Q] = {lanes_at<V>(heat + n), lanes_at<V>(heat + size + n), lanes_at<V>(heat + 2 * size + n),
                  lanes_at<V>(heat + 3 * size + n), lanes_at<V>(heat + 4 * size + n)};
  collide_node<Real, Solids, Conducts, V>(c, f, lanes_at<V>(velocity + n), lanes_at<V>(velocity + size + n), layout, n, size,
                                          out, theta, cx, cy);
}

}  // namespace

template <class Real>
void temperature(const Real* heat, std::int64_t nx, std::int64_t ny, const Real* extra, Real* theta) {
  const std::int64_t size = nx * ny;
  for_nodes(nx, ny, [&](std::int64_t x, std::int64_t y) {
    const std::int64_t n = x * ny + y;
    const Real total = heat[n] + heat[size + n] + heat[2 * size + n] + heat[3 * size + n] + heat[4 * size + n];
    theta[n] = extra == nullptr ? total : total / (Real(1) + extra[n]);
  });
}

template <class Real>
void rest_equilibrium(const Real* theta, const Real* sigma, std::int64_t nx, std::int64_t ny, double share, Real* heat) {
  const std::int64_t size = nx * ny;
  const Real half_share = Real(share / 2.0), two_share = Real(2.0 * share);
  for_nodes(nx, ny, [&](std::int64_t x, std::int64_t y) {
    const std::int64_t n = x * ny + y;
    const Real s = sigma == nullptr ? Real(1) : sigma[n];
    heat[n] = (s - two_share) * theta[n];
    const Real moving = half_share * theta[n];
    for (int i = 1; i < Q; ++i) heat[i * size + n] = moving;
  });
}

template <class Real>
void disturbance(std::int64_t nx, std::int64_t ny, bool upright, std::int64_t halves, double amplitude, Real* theta) {
  const std::int64_t along = upright ? nx : ny, across = upright ? ny : nx;
  std::vector<double> wave(static_cast<std::size_t>(along)), rise(static_cast<std::size_t>(across));
  for (std::int64_t i = 0; i < along; ++i)
    wave[static_cast<std::size_t>(i)] =
        std::cos(static_cast<double>(halves) * std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(along));
  for (std::int64_t j = 0; j < across; ++j)
    rise[static_cast<std::size_t>(j)] =
        std::sin(std::numbers::pi * (static_cast<double>(j) + 0.5) / static_cast<double>(across));
  const Real scale = Real(amplitude);
  for_nodes(nx, ny, [&](std::int64_t x, std::int64_t y) {
    const double product = upright ? wave[static_cast<std::size_t>(x)] * rise[static_cast<std::size_t>(y)]
                                   : rise[static_cast<std::size_t>(x)] * wave[static_cast<std::size_t>(y)];
    theta[x * ny + y] = scale * Real(product);
  });
}

template <class Real>
void buoyancy(const Real* heat, const Real* density, std::int64_t nx, std::int64_t ny, const HeatLayoutView<Real>& layout,
              const std::array<double, 2>& lift, Real* force, double reference) {
  const std::int64_t size = nx * ny;
  const Real lift_x = Real(lift[0]), lift_y = Real(lift[1]), level = Real(reference);
  for_nodes(nx, ny, [&](std::int64_t x, std::int64_t y) {
    const std::int64_t n = x * ny + y;
    Real theta = heat[n] + heat[size + n] + heat[2 * size + n] + heat[3 * size + n] + heat[4 * size + n];
    if (layout.conducting()) theta = theta / (Real(1) + layout.extra[n]);
    Real warm = density[n] * (theta - level);
    if (layout.solid != nullptr) warm = warm * (Real(1) - layout.solid[n]);
    force[n] = lift_x * warm;
    force[size + n] = lift_y * warm;
  });
}

template <class Real>
double mean_temperature(const Real* heat, const Real* density, std::int64_t nx, std::int64_t ny,
                        const HeatLayoutView<Real>& layout) {
  return mean_temperature_with(heat, nx, ny, [density](std::int64_t n) { return density[n]; }, layout);
}

template <class Real>
void collide(const HeatSettings& s, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout,
             Real* after, Real* carried, Real* theta) {
  const Rates<Real> c(s);
  const std::int64_t size = s.nx * s.ny, ny = s.ny;
  with_collision(layout, [&](auto solids, auto conducts) {
    for_nodes(s.nx, s.ny, [&](std::int64_t x, std::int64_t y) {
      const std::int64_t n = x * ny + y;
      Real out[Q], t, cx, cy;
      collide_at<Real, solids(), conducts()>(c, heat, velocity, layout, n, size, out, t, cx, cy);
      for (int i = 0; i < Q; ++i) after[i * size + n] = out[i];
      if (carried != nullptr) carried[n] = cx, carried[size + n] = cy;
      if (theta != nullptr) theta[n] = t;
    });
  });
}

template <class Real>
void collide_nodes(const HeatSettings& s, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout,
                   const std::vector<std::int64_t>& nodes, Real* after, Real* carried, Real* theta) {
  const Rates<Real> c(s);
  const std::int64_t size = s.nx * s.ny;
  with_collision(layout, [&](auto solids, auto conducts) {
    for (const std::int64_t n : nodes) {
      Real out[Q];
      collide_at<Real, solids(), conducts()>(c, heat, velocity, layout, n, size, out, theta[n], carried[n],
                                             carried[size + n]);
      for (int i = 0; i < Q; ++i) after[i * size + n] = out[i];
    }
  });
}

template <class Real>
void stream_nodes(std::int64_t nx, std::int64_t ny, const Real* after, const std::vector<std::int64_t>& nodes,
                  Real* moved) {
  const std::int64_t size = nx * ny;
  for (const std::int64_t n : nodes) {
    const std::int64_t x = n / ny, y = n % ny;
    for (int i = 0; i < Q; ++i) {
      const std::int64_t to_x = (x + CX[static_cast<std::size_t>(i)] + nx) % nx;
      const std::int64_t to_y = (y + CY[static_cast<std::size_t>(i)] + ny) % ny;
      moved[i * size + to_x * ny + to_y] = after[i * size + n];
    }
  }
}

template <class Real>
void stream(std::int64_t nx, std::int64_t ny, const Real* after, Real* moved) {
  const std::int64_t size = nx * ny;
  for_nodes(nx, ny, [&](std::int64_t x, std::int64_t y) {
    const std::int64_t n = x * ny + y;
    for (int i = 0; i < Q; ++i) {
      // Pull from the node each population comes from, wrapping around the lattice.
      const std::int64_t from_x = (x - CX[static_cast<std::size_t>(i)] + nx) % nx;
      const std::int64_t from_y = (y - CY[static_cast<std::size_t>(i)] + ny) % ny;
      moved[i * size + n] = after[i * size + from_x * ny + from_y];
    }
  });
}

namespace {

// Row x of the fused pass: collides every node and pushes its populations to their neighbours in `moved`.
// Compiled for AVX2 as well as the baseline, the machine picking at load time; without contraction into fused
// multiply-adds both give the same bits.
template <class Real, bool Solids, bool Conducts>
__attribute__((target_clones("avx2", "default"))) void collide_and_stream_row(
    const Rates<Real>& c, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout, Real* moved,
    std::int64_t x, std::int64_t nx, std::int64_t ny) {
  const std::int64_t size = nx * ny;
  const std::int64_t xp = x + 1 == nx ? 0 : x + 1, xm = x == 0 ? nx - 1 : x - 1;
  Real* rest = moved + x * ny;
  Real* east = moved + size + xp * ny;
  Real* north = moved + 2 * size + x * ny;
  Real* west = moved + 3 * size + xm * ny;
  Real* south = moved + 4 * size + x * ny;
  // Pushes node y's collided populations; yp and ym are its neighbours along y.
  const auto node = [&](std::int64_t y, std::int64_t yp, std::int64_t ym) {
    Real out[Q], t, cx, cy;
    collide_at<Real, Solids, Conducts>(c, heat, velocity, layout, x * ny + y, size, out, t, cx, cy);
    rest[y] = out[0], east[y] = out[1], north[yp] = out[2], west[y] = out[3], south[ym] = out[4];
  };
  // The rows' ends wrap; the run between them has plain neighbours and vectorises (the populations written
  // never alias those read, so the nodes are independent).
  node(0, ny > 1 ? 1 : 0, ny - 1);
#pragma omp simd
  for (std::int64_t y = 1; y < ny - 1; ++y) node(y, y + 1, y - 1);
  if (ny > 1) node(ny - 1, 0, ny - 2);
}


// The population side k sends into a node in place of the one that wrapped there, from what left through the
// side at that node (hit) and, for an outflow, the incoming population one node further in (inward). Inlets are
// worked out apart, from the node's other populations.
template <class Real>
inline Real side_gives(Condition condition, bool applies, Real held, Real flux, Real hit, Real inward) {
  switch (condition) {
    case Condition::outflow: return inward;
    case Condition::temperature: return applies ? held - hit : hit;
    case Condition::flux: return applies ? hit + flux : hit;
    default: return hit;
  }
}

// Bytes of a cache line: the rows that the pass streams to memory are stored in whole lines.
inline constexpr std::int64_t LINE = 64;

using ylvara::VectorOf;

// Lanes K … K + W − 1 of a followed by b: with K = W − 1 the last of a and then b's lanes but its last.
template <int K, class V, std::size_t... I>
inline __attribute__((always_inline)) V joined(V a, V b, std::index_sequence<I...>) {
  return __builtin_shufflevector(a, b, (static_cast<int>(I) + K)...);
}

template <bool Stream, class V, class Real>
inline __attribute__((always_inline)) void store(Real* p, V v) {
  if constexpr (Stream)
    ylvara::stream_vector(p, v);
  else
    ylvara::put_lanes(p, v);
}

// A side as the pass sees it. The pass notes what left through each side that is not periodic (hits, per side
// node); a side that is neither periodic nor an inlet it also applies, noting new − hit (entered).
template <class Real>
struct PassSide {
  Condition condition = Condition::periodic;
  bool applied = false;
  Real held = 0, flux = 0;
  const unsigned char* applies = nullptr;
  Real* hits = nullptr;
  Real* entered = nullptr;
  Real gives(std::int64_t t, Real hit, Real inward) const {
    return side_gives(condition, applies[t] != 0, held, flux, hit, inward);
  }
};

// What the threads of a pass share.
template <class Real>
struct Pass {
  Rates<Real> c;
  const Real* heat;
  const Real* velocity;
  HeatLayoutView<Real> layout;
  Real* moved;
  std::int64_t nx, ny, size;
  bool stream;  // rows go to memory past the caches
  std::array<PassSide<Real>, SIDE_COUNT> sides{};
};

// Row x of the pass in vectors of W nodes along y, its east and west populations pushed into the rows `east` and
// `west`. Each population of the row's five outputs is stored once, the vectors on whole cache lines: the vector
// of north or south populations that a line receives is put together from two neighbouring vectors' lanes, so
// nothing is stored out of place. The nodes before the first whole line and after the last (where the lattice does
// not start on a line) are worked out one by one, as are the row's first and last node, whose north and south
// populations wrap to the other end or give way to the bottom and top sides' condition.
template <class Real, int W, bool Solids, bool Conducts, bool Stream>
inline __attribute__((always_inline)) void pass_row(const Pass<Real>& p, std::int64_t x, Real* east, Real* west) {
  using V = typename VectorOf<Real, W>::type;
  constexpr std::int64_t L = LINE / static_cast<std::int64_t>(sizeof(Real));
  constexpr auto lanes_of = std::make_index_sequence<W>{};
  const std::int64_t ny = p.ny, size = p.size, base = x * ny;
  Real* const rest = p.moved + base;
  Real* const north = p.moved + 2 * size + base;
  Real* const south = p.moved + 4 * size + base;
  // Every row of every plane lies alike on the lines: nodes h … e − 1 fill whole lines.
  const std::int64_t lead =
      static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(rest) % LINE / sizeof(Real));
  const std::int64_t h = (L - lead) % L, e = ny - lead;
  // Nodes 0 … h and e − 1 … ny − 1, one by one.
  Real head[L][Q], tail[L][Q], t, cx, cy;
  for (std::int64_t i = 0; i <= h; ++i)
    collide_at<Real, Solids, Conducts>(p.c, p.heat, p.velocity, p.layout, base + i, size, head[i], t, cx, cy);
  for (std::int64_t i = 0; i <= lead; ++i)
    collide_at<Real, Solids, Conducts>(p.c, p.heat, p.velocity, p.layout, base + e - 1 + i, size, tail[i], t, cx,
                                       cy);
  // What comes into the first node along +y and into the last along −y.
  const PassSide<Real>&bottom = p.sides[2], &top = p.sides[3];
  const Real* first = head[0];
  const Real* last = tail[lead];
  Real north_in = last[2], south_in = first[4];
  if (bottom.hits != nullptr) bottom.hits[x] = first[4];
  if (bottom.applied) north_in = bottom.gives(x, first[4], first[2]), bottom.entered[x] = north_in - first[4];
  if (top.hits != nullptr) top.hits[x] = last[2];
  if (top.applied) south_in = top.gives(x, last[2], last[4]), top.entered[x] = south_in - last[2];
  for (std::int64_t y = 0; y < h; ++y) {
    rest[y] = head[y][0], east[y] = head[y][1], west[y] = head[y][3];
    north[y] = y == 0 ? north_in : head[y - 1][2], south[y] = head[y + 1][4];
  }
  for (std::int64_t y = e, i = 1; y < ny; ++y, ++i) {
    rest[y] = tail[i][0], east[y] = tail[i][1], west[y] = tail[i][3];
    north[y] = tail[i - 1][2], south[y] = y == ny - 1 ? south_in : tail[i + 1][4];
  }
  V up = V{} + (h == 0 ? north_in : head[h - 1][2]), down{};
  for (std::int64_t a = h; a < e; a += W) {
    V out[Q], vt, vx, vy;
    collide_at<Real, Solids, Conducts, V>(p.c, p.heat, p.velocity, p.layout, base + a, size, out, vt, vx, vy);
    store<Stream>(rest + a, out[0]);
    store<Stream>(east + a, out[1]);
    store<Stream>(west + a, out[3]);
    store<Stream>(north + a, joined<W - 1>(up, out[2], lanes_of));
    if (a > h) store<Stream>(south + a - W, joined<1>(down, out[4], lanes_of));
    up = out[2], down = out[4];
  }
  store<Stream>(south + e - W, joined<1>(down, V{} + (e == ny ? south_in : tail[1][4]), lanes_of));
}

// Rows first … end − 1 of the pass. Where the left or the right side is not periodic, rows 0 and nx − 1 are
// stored through the caches and read back for that side: what left through it, and its condition.
template <class Real, int W, bool Solids, bool Conducts>
inline __attribute__((always_inline)) void pass_rows(const Pass<Real>& p, std::int64_t first, std::int64_t end) {
  const std::int64_t nx = p.nx, ny = p.ny, size = p.size;
  const PassSide<Real>&left = p.sides[0], &right = p.sides[1];
  const bool sided = left.hits != nullptr || right.hits != nullptr;
  std::vector<Real> spare;
  for (std::int64_t x = first; x < end; ++x) {
    const std::int64_t xp = x + 1 == nx ? 0 : x + 1, xm = x == 0 ? nx - 1 : x - 1;
    Real* east = p.moved + size + xp * ny;
    Real* west = p.moved + 3 * size + xm * ny;
    if (!sided || (x != 0 && x != nx - 1)) {
      if (p.stream)
        pass_row<Real, W, Solids, Conducts, true>(p, x, east, west);
      else
        pass_row<Real, W, Solids, Conducts, false>(p, x, east, west);
      continue;
    }
    // Row 0's west populations wrap onto the right side's nodes, row nx − 1's east ones onto the left side's:
    // where that side is applied they only say what left, and go to a spare row.
    if (spare.empty()) spare.resize(static_cast<std::size_t>(2 * ny));
    if (x == 0 && right.applied) west = spare.data();
    if (x == nx - 1 && left.applied) east = spare.data() + ny;
    pass_row<Real, W, Solids, Conducts, false>(p, x, east, west);
    const auto side = [&](const PassSide<Real>& k, const Real* hit, Real* into, const Real* inward) {
      for (std::int64_t y = 0; y < ny; ++y) {
        k.hits[y] = hit[y];
        if (!k.applied) continue;
        const Real fresh = k.gives(y, hit[y], inward[y]);
        into[y] = fresh;
        k.entered[y] = fresh - hit[y];
      }
    };
    if (x == 0 && left.hits != nullptr) side(left, west, p.moved + size, p.moved + size + ny);
    if (x == nx - 1 && right.hits != nullptr)
      side(right, east, p.moved + 3 * size + (nx - 1) * ny, p.moved + 3 * size + (nx - 2) * ny);
  }
  // Streamed stores are ordered before whatever reads the populations next.
  if (p.stream) __builtin_ia32_sfence();
}

// The same rows in vectors of 64, 32 or 16 bytes; every width gives the same bits.
template <class Real, bool Solids, bool Conducts>
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"), flatten)) void pass_rows_avx512(
    const Pass<Real>& p, std::int64_t first, std::int64_t end) {
  pass_rows<Real, 64 / static_cast<int>(sizeof(Real)), Solids, Conducts>(p, first, end);
}
template <class Real, bool Solids, bool Conducts>
__attribute__((target("avx2"), flatten)) void pass_rows_avx2(const Pass<Real>& p, std::int64_t first,
                                                             std::int64_t end) {
  pass_rows<Real, 32 / static_cast<int>(sizeof(Real)), Solids, Conducts>(p, first, end);
}
template <class Real, bool Solids, bool Conducts>
__attribute__((flatten)) void pass_rows_plain(const Pass<Real>& p, std::int64_t first, std::int64_t end) {
  pass_rows<Real, 16 / static_cast<int>(sizeof(Real)), Solids, Conducts>(p, first, end);
}

// Whether the pass in vectors runs on this lattice: rows at least two lines long that lie alike on the lines, and
// at least two of them.
template <class Real>
bool runs_on_lines(const HeatSettings& s, const Real* moved) {
  constexpr std::int64_t L = LINE / static_cast<std::int64_t>(sizeof(Real));
  return s.nx >= 2 && s.ny % L == 0 && s.ny >= 2 * L && reinterpret_cast<std::uintptr_t>(moved) % sizeof(Real) == 0;
}

}  // namespace

namespace {

// θ of `count` nodes from node `first` on: the sum of their populations, into theta at the same indices.
template <class Real>
__attribute__((target_clones("avx2", "default"))) void sums(const Real* heat, std::int64_t size, std::int64_t first,
                                                             std::int64_t count, Real* theta) {
  const Real *__restrict h0 = heat + first, *__restrict h1 = h0 + size, *__restrict h2 = h1 + size,
                         *__restrict h3 = h2 + size, *__restrict h4 = h3 + size;
  Real* __restrict out = theta + first;
  for (std::int64_t n = 0; n < count; ++n) out[n] = h0[n] + h1[n] + h2[n] + h3[n] + h4[n];
}

}  // namespace

namespace {

// Bytes of the last-level cache as the system describes it (the C library's figure can be far off in a virtual
// machine); 32 MiB where it says nothing.
inline std::int64_t last_level_cache() {
  std::int64_t largest = 0;
  for (int index = 0; index < 8; ++index) {
    std::ifstream file("/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/size");
    std::int64_t size = 0;
    char unit = 0;
    if (!(file >> size)) break;
    file >> unit;
    largest = std::max(largest, size * (unit == 'K' ? 1024 : unit == 'M' ? 1024 * 1024 : 1));
  }
  return largest > 0 ? largest : std::int64_t{32} << 20;
}

// Whether the pass stores its rows past the caches. Streamed stores save reading every written line first, but a
// lattice whose step fits in the last-level cache finds its populations there at the next step, which streaming
// would send to memory; the sums after the step read the rows back from the caches.
template <class Real>
bool streams(const HeatSettings& s, const HeatLayoutView<Real>& layout, bool sums, Streaming streaming) {
  if (streaming != Streaming::automatic) return streaming == Streaming::always;
  static const std::int64_t cache = last_level_cache();
  const std::int64_t values = 2 * Q + 2 + (layout.solid != nullptr ? 3 : 0) + (layout.conducting() ? 5 : 0);
  return !sums && values * s.nx * s.ny * static_cast<std::int64_t>(sizeof(Real)) > cache;
}

template <class Real>
Pass<Real> pass_of(const HeatSettings& s, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout,
                   Real* moved, bool sums, Streaming streaming = Streaming::automatic) {
  return Pass<Real>{Rates<Real>(s), heat,  velocity, layout, moved, s.nx, s.ny, s.nx * s.ny,
                    streams(s, layout, sums, streaming)};
}

template <class Real, bool Solids, bool Conducts>
void (*pass_rows_of(int vector_bytes))(const Pass<Real>&, std::int64_t, std::int64_t) {
  switch (vector_bytes) {
    case 64: return &pass_rows_avx512<Real, Solids, Conducts>;
    case 32: return &pass_rows_avx2<Real, Solids, Conducts>;
    default: return &pass_rows_plain<Real, Solids, Conducts>;
  }
}

// The pass over all rows, in the widest vectors the processor runs. With `theta_after`, each row's population
// sums once the rows that push into it are done; the rows then stay in the caches for the sums to read.
template <class Real>
void sweep(const Pass<Real>& p, Real* theta_after, int vector_bytes = 0) {
  if (vector_bytes != 0 && !runs_vector(vector_bytes))
    throw std::invalid_argument("This processor has no vectors of " + std::to_string(vector_bytes) + " bytes.");
  with_collision(p.layout, [&](auto solids, auto conducts) {
    const auto rows = pass_rows_of<Real, solids(), conducts()>(vector_bytes == 0 ? widest_vector() : vector_bytes);
    const bool parallel = p.size >= PARALLEL_FROM;
    if (theta_after == nullptr) {
      // Blocks of rows handed out as threads come free, about sixteen a thread: a thread that the machine's
      // other work holds up leaves its blocks to the others instead of holding up the step.
#pragma omp parallel if (parallel)
      {
        const std::int64_t block = std::max<std::int64_t>(1, p.nx / (16 * omp_get_num_threads()));
#pragma omp for schedule(dynamic, 1) nowait
        for (std::int64_t first = 0; first < p.nx; first += block) rows(p, first, std::min(p.nx, first + block));
      }
    } else {
      for_rows_then(p.nx, parallel, [&](std::int64_t x) { rows(p, x, x + 1); },
                    [&](std::int64_t x) { sums(p.moved, p.size, x * p.ny, p.ny, theta_after); });
    }
  });
}

}  // namespace

template <class Real>
void collide_and_stream(const HeatSettings& s, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout,
                        Real* moved, Real* theta_after) {
  if (runs_on_lines(s, moved)) return sweep(pass_of(s, heat, velocity, layout, moved, theta_after != nullptr), theta_after);
  const Rates<Real> c(s);
  const std::int64_t nx = s.nx, ny = s.ny, size = nx * ny;
  with_collision(layout, [&](auto solids, auto conducts) {
    const auto row = [&](std::int64_t x) {
      collide_and_stream_row<Real, solids(), conducts()>(c, heat, velocity, layout, moved, x, nx, ny);
    };
    if (theta_after == nullptr) {
#pragma omp parallel for schedule(static) if (nx * ny >= PARALLEL_FROM)
      for (std::int64_t x = 0; x < nx; ++x) row(x);
    } else {
      for_rows_then(nx, nx * ny >= PARALLEL_FROM, row,
                    [&](std::int64_t x) { sums(moved, size, x * ny, ny, theta_after); });
    }
  });
}

template <class Real>
std::array<std::vector<Real>, SIDE_COUNT> leaving_at_sides(const HeatSettings& s, const Real* heat, const Real* velocity,
                                                          const HeatLayoutView<Real>& layout) {
  const Rates<Real> c(s);
  const std::int64_t size = s.nx * s.ny;
  std::array<std::vector<Real>, SIDE_COUNT> hits;
  with_collision(layout, [&](auto solids, auto conducts) {
    for (int k = 0; k < SIDE_COUNT; ++k) {
      std::vector<Real>& h = hits[static_cast<std::size_t>(k)];
      h.resize(static_cast<std::size_t>(side_count(s, k)));
      for (std::int64_t t = 0; t < side_count(s, k); ++t) {
        Real out[Q], theta, cx, cy;
        collide_at<Real, solids(), conducts()>(c, heat, velocity, layout, side_node(s, k, t), size, out, theta, cx, cy);
        h[static_cast<std::size_t>(t)] = out[LEAVING[static_cast<std::size_t>(k)]];
      }
    }
  });
  return hits;
}

namespace {

// Per side k, the population leaving through it, read at the nodes of side at[k] of `populations`.
template <class Real>
std::array<std::vector<Real>, SIDE_COUNT> leaving_read(const HeatSettings& s, const Real* populations,
                                                      const std::array<int, SIDE_COUNT>& at) {
  const std::int64_t size = s.nx * s.ny;
  std::array<std::vector<Real>, SIDE_COUNT> hits;
  for (int k = 0; k < SIDE_COUNT; ++k) {
    std::vector<Real>& h = hits[static_cast<std::size_t>(k)];
    h.resize(static_cast<std::size_t>(side_count(s, k)));
    const Real* leaving = populations + LEAVING[static_cast<std::size_t>(k)] * size;
    const int side = at[static_cast<std::size_t>(k)];
    for (std::int64_t t = 0; t < side_count(s, k); ++t) h[static_cast<std::size_t>(t)] = leaving[side_node(s, side, t)];
  }
  return hits;
}

}  // namespace

template <class Real>
std::array<std::vector<Real>, SIDE_COUNT> leaving_at_sides(const HeatSettings& s, const Real* after) {
  return leaving_read(s, after, {0, 1, 2, 3});
}

namespace {

// Side k's condition on the streamed populations in place, from what left through each of its nodes (hits); the
// heat that came in at each node into `in`, sized and zeroed already.
template <class Real>
void through_side(const HeatSettings& s, int k, const std::vector<Real>& h, Real* moved, std::vector<Real>& in) {
  const std::int64_t size = s.nx * s.ny;
  const SideCondition& side = s.sides[static_cast<std::size_t>(k)];
  if (side.condition == Condition::periodic) return;
  Real* into = moved + ENTERING[static_cast<std::size_t>(k)] * size;
  const Real held = Real(side.temperature * s.share), flux = Real(side.flux), inlet = Real(side.temperature);
  for (std::int64_t t = 0; t < side_count(s, k); ++t) {
    const std::size_t ti = static_cast<std::size_t>(t);
    const std::int64_t n = side_node(s, k, t);
    Real fresh;
    if (side.condition == Condition::inlet) {
      const Real sum = moved[n] + moved[size + n] + moved[2 * size + n] + moved[3 * size + n] + moved[4 * size + n];
      fresh = inlet - (sum - into[n]);
    } else {
      const Real inward = side.condition == Condition::outflow ? into[side_node(s, k, t, 1)] : Real(0);
      fresh = side_gives(side.condition, side.applies[ti] != 0, held, flux, h[ti], inward);
    }
    into[n] = fresh;
    in[ti] = fresh - h[ti];
  }
}

}  // namespace

template <class Real>
void through_sides(const HeatSettings& s, const std::array<std::vector<Real>, SIDE_COUNT>& hits, Real* moved,
                   std::array<std::vector<Real>, SIDE_COUNT>& entered) {
  for (const int k : s.order) {
    entered[static_cast<std::size_t>(k)].assign(static_cast<std::size_t>(side_count(s, k)), Real(0));
    through_side(s, k, hits[static_cast<std::size_t>(k)], moved, entered[static_cast<std::size_t>(k)]);
  }
}

namespace {

// What left each side node through its side, read from the streamed populations: the wrap-around pushed it to
// the node at the same place on the facing side, where the side conditions will overwrite it. The same bits as
// the collision at the side nodes gives, without colliding them again.
template <class Real>
std::array<std::vector<Real>, SIDE_COUNT> leaving_after_wrap(const HeatSettings& s, const Real* moved) {
  return leaving_read(s, moved, {1, 0, 3, 2});
}

}  // namespace

namespace {

// Whether the pass can apply the sides itself: it applies all but the inlets, which come after it, so every inlet
// must come after the other sides that are not periodic in the order of application.
bool sides_in_pass(const HeatSettings& s) {
  bool inlet = false;
  for (const int k : s.order) {
    const Condition condition = s.sides[static_cast<std::size_t>(k)].condition;
    if (condition == Condition::inlet)
      inlet = true;
    else if (condition != Condition::periodic && inlet)
      return false;
  }
  return true;
}

}  // namespace

template <class Real>
void move(const HeatSettings& s, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout, Real* moved,
          std::array<std::vector<Real>, SIDE_COUNT>& entered, Real* theta_after, int vector_bytes,
          Streaming streaming) {
  const std::int64_t size = s.nx * s.ny;
  if (!runs_on_lines(s, moved) || !sides_in_pass(s)) {
    collide_and_stream(s, heat, velocity, layout, moved, theta_after);
    through_sides(s, leaving_after_wrap(s, moved), moved, entered);
    if (theta_after == nullptr) return;
    // The sides changed their nodes after the pass summed them.
    for (int k = 0; k < SIDE_COUNT; ++k)
      for (std::int64_t t = 0; t < side_count(s, k); ++t) sums(moved, size, side_node(s, k, t), 1, theta_after);
    return;
  }
  // The pass applies the sides but the inlets, noting what left through every side that is not periodic.
  Pass<Real> p = pass_of(s, heat, velocity, layout, moved, theta_after != nullptr, streaming);
  std::array<std::vector<Real>, SIDE_COUNT> hits;
  for (int k = 0; k < SIDE_COUNT; ++k) {
    const std::size_t ki = static_cast<std::size_t>(k);
    const SideCondition& side = s.sides[ki];
    PassSide<Real>& in_pass = p.sides[ki];
    entered[ki].assign(static_cast<std::size_t>(side_count(s, k)), Real(0));
    in_pass.condition = side.condition;
    if (side.condition == Condition::periodic) continue;
    hits[ki].resize(entered[ki].size());
    in_pass.hits = hits[ki].data();
    if (side.condition == Condition::inlet) continue;
    in_pass.applied = true;
    in_pass.held = Real(side.temperature * s.share), in_pass.flux = Real(side.flux);
    in_pass.applies = side.applies.data();
    in_pass.entered = entered[ki].data();
  }
  sweep(p, theta_after, vector_bytes);
  for (const int k : s.order)
    if (s.sides[static_cast<std::size_t>(k)].condition == Condition::inlet) {
      through_side(s, k, hits[static_cast<std::size_t>(k)], moved, entered[static_cast<std::size_t>(k)]);
      if (theta_after != nullptr)
        for (std::int64_t t = 0; t < side_count(s, k); ++t) sums(moved, size, side_node(s, k, t), 1, theta_after);
    }
}

template <class Real>
void move_reference(const HeatSettings& s, const Real* heat, const Real* velocity, const HeatLayoutView<Real>& layout,
                    Real* moved, std::array<std::vector<Real>, SIDE_COUNT>& entered) {
  std::vector<Real> after(static_cast<std::size_t>(Q * s.nx * s.ny));
  collide(s, heat, velocity, layout, after.data());
  stream(s.nx, s.ny, after.data(), moved);
  through_sides(s, leaving_at_sides(s, after.data()), moved, entered);
}

#define YLVARA_SARNEL_INSTANTIATE(Real)                                                                                \
  template void temperature<Real>(const Real*, std::int64_t, std::int64_t, const Real*, Real*);                       \
  template void rest_equilibrium<Real>(const Real*, const Real*, std::int64_t, std::int64_t, double, Real*);           \
  template void disturbance<Real>(std::int64_t, std::int64_t, bool, std::int64_t, double, Real*);                      \
  template void buoyancy<Real>(const Real*, const Real*, std::int64_t, std::int64_t, const HeatLayoutView<Real>&,      \
                               const std::array<double, 2>&, Real*, double);                                           \
  template double mean_temperature<Real>(const Real*, const Real*, std::int64_t, std::int64_t,                         \
                                            const HeatLayoutView<Real>&);                                              \
  template void collide<Real>(const HeatSettings&, const Real*, const Real*, const HeatLayoutView<Real>&, Real*,       \
                              Real*, Real*);                                                                           \
  template void stream<Real>(std::int64_t, std::int64_t, const Real*, Real*);                                          \
  template void collide_nodes<Real>(const HeatSettings&, const Real*, const Real*, const HeatLayoutView<Real>&,       \
                                    const std::vector<std::int64_t>&, Real*, Real*, Real*);                          \
  template void stream_nodes<Real>(std::int64_t, std::int64_t, const Real*, const std::vector<std::int64_t>&, Real*);  \
  template void collide_and_stream<Real>(const HeatSettings&, const Real*, const Real*, const HeatLayoutView<Real>&,   \
                                         Real*, Real*);                                                                       \
  template std::array<std::vector<Real>, SIDE_COUNT> leaving_at_sides<Real>(const HeatSettings&, const Real*,          \
                                                                            const Real*, const HeatLayoutView<Real>&); \
  template std::array<std::vector<Real>, SIDE_COUNT> leaving_at_sides<Real>(const HeatSettings&, const Real*);         \
  template void through_sides<Real>(const HeatSettings&, const std::array<std::vector<Real>, SIDE_COUNT>&, Real*,      \
                                    std::array<std::vector<Real>, SIDE_COUNT>&);                                       \
  template void move<Real>(const HeatSettings&, const Real*, const Real*, const HeatLayoutView<Real>&, Real*,          \
                           std::array<std::vector<Real>, SIDE_COUNT>&, Real*, int, Streaming);                                              \
  template void move_reference<Real>(const HeatSettings&, const Real*, const Real*, const HeatLayoutView<Real>&, Real*, \
                                     std::array<std::vector<Real>, SIDE_COUNT>&);

YLVARA_SARNEL_INSTANTIATE(float)
YLVARA_SARNEL_INSTANTIATE(double)
#undef YLVARA_SARNEL_INSTANTIATE

}  // namespace ylvara::sarnel
