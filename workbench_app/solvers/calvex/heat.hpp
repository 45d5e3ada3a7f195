// The D3Q7 heat lattice of one block without bodies: the two-relaxation-time collision, the move across the
// block's sides with their thermal conditions, and the fused step that does both in one pass over memory.
// Plain C++ with no Python in it; fields are structures of arrays over the block grid, x slowest, z fastest.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ylvara/vectors.hpp"

namespace calvex {

// Populations: 0 rests, p = 1 … 6 move +x, −x, +y, −y, +z, −z. Population p moves along axis (p − 1) / 2, towards
// + for odd p; its opposite is p + 1 for odd p and p − 1 for even p. Weights: each axis carries the share S of
// the temperature, half each way, and the rest population keeps 1 − 3S (S is 0.25 unless bodies store little).
constexpr int axis_of(int p) { return (p - 1) / 2; }
constexpr int way_of(int p) { return p % 2 == 1 ? 1 : -1; }
constexpr int opposite(int p) { return p % 2 == 1 ? p + 1 : p - 1; }
// Sides 0 … 5 are left, right, bottom, top, back, front: side s closes axis s / 2 at its high end when s is odd.
// Population p comes into the block through side entering_side(p); side s lets `into_of(s)` in and `out_of(s)` out.
constexpr int entering_side(int p) { return 2 * axis_of(p) + (way_of(p) < 0 ? 1 : 0); }
constexpr int into_of(int s) { return s % 2 == 1 ? 2 + s - 1 : 1 + s; }
constexpr int out_of(int s) { return s % 2 == 1 ? 1 + s - 1 : 2 + s; }

// Loops over fewer nodes than this run on one thread: starting the threads would cost more than the work.
inline constexpr std::int64_t PARALLEL_FROM = 32768;

struct Grid {
  std::int64_t n[3];
  std::int64_t nodes() const { return n[0] * n[1] * n[2]; }
  std::int64_t stride(int axis) const { return axis == 0 ? n[1] * n[2] : axis == 1 ? n[2] : 1; }
  // The two other axes of a side's axis, in increasing order; a side's layer is laid out over them.
  static std::array<int, 2> others(int axis) {
    return axis == 0 ? std::array{1, 2} : axis == 1 ? std::array{0, 2} : std::array{0, 1};
  }
  std::int64_t layer_nodes(int axis) const {
    const auto o = others(axis);
    return n[o[0]] * n[o[1]];
  }
};

// The thermal condition of a side. `periodic` wraps; every other condition gives the population that comes in.
enum class Heating { periodic, insulated, temperature, flux, outflow, inlet };

struct SideRule {
  Heating heating = Heating::periodic;
  double temperature = 0.0;  // θ held at a temperature side or an inlet
  double flux = 0.0;         // heat per node and step through a flux side, in lattice units
};

// The sides with a condition in the order they are worked out: all but outflows and inlets, then outflows, then
// inlets, each group in side order. An inlet sees what comes in through the sides before it.
std::vector<int> side_order(const std::array<SideRule, 6>& rules);

// The sides in the float type of the run, with their constants converted once.
template <class T>
struct Sides {
  std::array<Heating, 6> heating;
  std::array<T, 6> value;  // temperature·S at a temperature side, the flux at a flux side, θ at an inlet
  std::vector<int> order;

  Sides(const std::array<SideRule, 6>& rules, double share) : order(side_order(rules)) {
    for (int s = 0; s < 6; ++s) {
      heating[s] = rules[s].heating;
      const SideRule& r = rules[s];
      value[s] = static_cast<T>(r.heating == Heating::temperature ? r.temperature * share
                                : r.heating == Heating::flux      ? r.flux
                                                                  : r.temperature);
    }
  }
  bool passes(int s) const { return heating[s] != Heating::periodic && heating[s] != Heating::insulated; }
  // Position of side s among the inlets in `order`, or -1.
  int inlet_rank(int s) const {
    int rank = 0;
    for (int t : order)
      if (heating[t] == Heating::inlet) {
        if (t == s) return rank;
        ++rank;
      }
    return -1;
  }
};

// The relaxation rates of a node: keep = 1 − 1/τₑ for the even part and pass_on = 1 − 1/τ for the odd part.
template <class T>
struct Rates {
  T keep, pass_on;
};

// τₑ = magic/(τ − ½) + ½, so that (τ − ½)(τₑ − ½) = magic. V is T or a vector of T's: every kernel below works
// lane by lane on vectors of neighbouring nodes and rounds exactly as on one node.
template <class V, class T>
inline V even_time(V tau, T magic) {
  return magic / (tau - T(0.5)) + T(0.5);
}

template <class V, class T>
inline Rates<V> rates_of(V tau, T magic) {
  const V even = even_time(tau, magic);
  return {T(1) - T(1) / even, T(1) - T(1) / tau};
}

using ylvara::lanes_at;

// What the collision reads. `tau` is null when τ is one value for the block; then `rates`, `tau_one` and
// `even_one` hold its host-computed values. `border` is null, or the nine values that other blocks passed (three
// extra crossings, three odd parts over τ, three even parts over τₑ), which replace this block's own.
// `u` is the momentum that carries the heat, or with `excess` the flow's velocity: then the momentum is worked out
// node by node as it is read, (1 + excess)·(u + half·θ) along the axes that `lifted` names, else (1 + excess)·u,
// so that no pass before the collision writes it.
template <class T>
struct Fields {
  const T* heat = nullptr;
  const T* f[6] = {};
  const T* theta = nullptr;
  const T* u[3] = {};
  const T* excess = nullptr;
  T half[3] = {};
  bool lifted[3] = {};
  const T* tau = nullptr;
  const T* const* border = nullptr;
  // With `taken`, `border` holds other blocks' values only at the nodes n where taken[n] & taken_bits is set:
  // elsewhere the collision works out from the node's own fields the very values border_values gives there.
  const std::uint8_t* taken = nullptr;
  std::uint8_t taken_bits = 0;
  Rates<T> rates{};
  T tau_one{}, even_one{};
  T share{}, three_share{}, magic{};
};

// Host constants of the collision in the run's type: S, 3S, magic, and the rates of a block-wide τ.
template <class T>
void set_constants(Fields<T>& in, double share, double magic, double tau_one) {
  in.share = static_cast<T>(share);
  in.three_share = static_cast<T>(3.0 * share);
  in.magic = static_cast<T>(magic);
  const double even = magic / (tau_one - 0.5) + 0.5;
  in.tau_one = static_cast<T>(tau_one);
  in.even_one = static_cast<T>(even);
  in.rates = {static_cast<T>(1.0 - 1.0 / even), static_cast<T>(1.0 - 1.0 / tau_one)};
}

// Along one axis at one node: what the fluid carries c = u·θ, the odd part o = f₊ − f₋ − c and the even part
// e = f₊ + f₋ − S·θ; with border values, c gains the extra crossing and o, e follow the other block's slopes.
template <class T>
struct Parts {
  T carried, odd, even;
};

// The kernels below come in the shapes of a block's fields, fixed when they are compiled: τ node by node
// (`NodeTau`) and values passed by other blocks (`Border`). The functions without a shape pick it at run time.
template <class V, bool NodeTau, class T>
inline auto rates_as(const Fields<T>& in, std::int64_t n) {
  if constexpr (NodeTau)
    return rates_of(lanes_at<V>(in.tau + n), in.magic);
  else
    return in.rates;
}

// The momentum that carries the heat along `axis` at node n (see Fields).
template <class V, class T>
inline V momentum_as(const Fields<T>& in, int axis, std::int64_t n) {
  const V u = lanes_at<V>(in.u[axis] + n);
  if (!in.excess) return u;
  const V density = T(1) + lanes_at<V>(in.excess + n);
  return density * (in.lifted[axis] ? u + in.half[axis] * lanes_at<V>(in.theta + n) : u);
}

// Whether any of the nodes from n on that a V holds takes other blocks' values (see Fields::taken).
template <class V, class T>
inline bool any_taken(const Fields<T>& in, std::int64_t n) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(T);
  if constexpr (lanes == 1) {
    return (in.taken[n] & in.taken_bits) != 0;
  } else {
    constexpr std::size_t word = lanes < 8 ? lanes : 8;
    const std::uint64_t bits = std::uint64_t{in.taken_bits} * 0x0101010101010101ull;
    for (std::size_t k = 0; k < lanes; k += word) {
      std::uint64_t marks = 0;
      std::memcpy(&marks, in.taken + n + k, word);
      if (marks & bits) return true;
    }
    return false;
  }
}

template <class V, bool NodeTau, bool Border, class T>
inline Parts<V> parts_as(const Fields<T>& in, int axis, std::int64_t n, V theta) {
  const V plus = lanes_at<V>(in.f[2 * axis] + n), minus = lanes_at<V>(in.f[2 * axis + 1] + n);
  Parts<V> q;
  q.carried = momentum_as<V>(in, axis, n) * theta;
  q.odd = (plus - minus) - q.carried;
  q.even = (plus + minus) - in.share * theta;
  if constexpr (Border) {
    if (in.taken) {
      // The node's own values through the same arithmetic as border_values' and the lines below: no extra
      // crossing, the odd part over τ and back, the even part over τₑ and back.
      V tau, even;
      if constexpr (NodeTau) {
        tau = lanes_at<V>(in.tau + n);
        even = even_time(tau, in.magic);
      } else {
        tau = V{} + in.tau_one;
        even = V{} + in.even_one;
      }
      Parts<V> own{q.carried + T(0), (q.odd / tau) * tau, (q.even / even) * even};
      if (!any_taken<V>(in, n)) return own;
      const Parts<V> passed{q.carried + lanes_at<V>(in.border[axis] + n), lanes_at<V>(in.border[3 + axis] + n) * tau,
                            lanes_at<V>(in.border[6 + axis] + n) * even};
      if constexpr (std::is_same_v<V, T>) {
        return passed;
      } else {
        // Lane by lane in the vectors themselves: the marks widened to a mask of the lanes' width.
        constexpr int lanes = sizeof(V) / sizeof(T);
        using Mask = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
        typedef Mask Masks __attribute__((vector_size(sizeof(V))));
        typedef std::uint8_t Marks __attribute__((vector_size(lanes)));
        Marks marks;
        std::memcpy(&marks, in.taken + n, sizeof marks);
        const Masks chosen = __builtin_convertvector(marks & in.taken_bits, Masks) != 0;
        return {chosen ? passed.carried : own.carried, chosen ? passed.odd : own.odd,
                chosen ? passed.even : own.even};
      }
    }
    q.carried = q.carried + lanes_at<V>(in.border[axis] + n);
    if constexpr (NodeTau) {
      const V tau = lanes_at<V>(in.tau + n);
      q.odd = lanes_at<V>(in.border[3 + axis] + n) * tau;
      q.even = lanes_at<V>(in.border[6 + axis] + n) * even_time(tau, in.magic);
    } else {
      q.odd = lanes_at<V>(in.border[3 + axis] + n) * in.tau_one;
      q.even = lanes_at<V>(in.border[6 + axis] + n) * in.even_one;
    }
  }
  return q;
}

// Calls body(node_tau, border) with the block's shape as compile-time constants.
template <class T, class Body>
inline decltype(auto) with_shape(const Fields<T>& in, Body&& body) {
  using Y = std::true_type;
  using N = std::false_type;
  if (in.tau) return in.border ? body(Y{}, Y{}) : body(Y{}, N{});
  return in.border ? body(N{}, Y{}) : body(N{}, N{});
}

template <class T>
inline Parts<T> parts_at(const Fields<T>& in, int axis, std::int64_t n, T theta) {
  return with_shape(in, [&](auto node_tau, auto border) {
    return parts_as<T, decltype(node_tau)::value, decltype(border)::value>(in, axis, n, theta);
  });
}

template <class T>
inline Rates<T> rates_at(const Fields<T>& in, std::int64_t n) {
  return in.tau ? rates_of(in.tau[n], in.magic) : in.rates;
}

// One axis's population after the collision from the node's parts, towards + when `up`:
// f± = ½(S·θ + keep·e) ± ½(c + pass_on·o).
template <class V, class T, class R>
inline V moved_part(const Parts<V>& q, V theta, T share, Rates<R> r, bool up) {
  const V middle = share * theta + r.keep * q.even, along = q.carried + r.pass_on * q.odd;
  if (up) return T(0.5) * middle + T(0.5) * along;
  return T(0.5) * middle - T(0.5) * along;
}

// Population p after the collision at node n (and the nodes after it, for a vector V).
template <class V, bool NodeTau, bool Border, class T>
inline V collided_as(const Fields<T>& in, int p, std::int64_t n) {
  const V theta = lanes_at<V>(in.theta + n);
  return moved_part(parts_as<V, NodeTau, Border>(in, axis_of(p), n, theta), theta, in.share,
                    rates_as<V, NodeTau>(in, n), way_of(p) > 0);
}

// The rest population after the collision: H − 3S·θ − keep·(e₀ + e₁ + e₂); the node's heat is kept exactly.
template <class V, class T, class K>
inline V rest_part(V heat, V theta, T three_share, K keep, V e0, V e1, V e2) {
  return (heat - three_share * theta) - keep * ((e0 + e1) + e2);
}

template <class V, bool NodeTau, bool Border, class T>
inline V rest_as(const Fields<T>& in, std::int64_t n) {
  const V theta = lanes_at<V>(in.theta + n);
  return rest_part(lanes_at<V>(in.heat + n), theta, in.three_share, rates_as<V, NodeTau>(in, n).keep,
                   parts_as<V, NodeTau, Border>(in, 0, n, theta).even, parts_as<V, NodeTau, Border>(in, 1, n, theta).even,
                   parts_as<V, NodeTau, Border>(in, 2, n, theta).even);
}

template <class T>
inline T collided(const Fields<T>& in, int p, std::int64_t n) {
  return with_shape(in, [&](auto node_tau, auto border) {
    return collided_as<T, decltype(node_tau)::value, decltype(border)::value>(in, p, n);
  });
}

template <class T>
inline T rest_collided(const Fields<T>& in, std::int64_t n) {
  return with_shape(in, [&](auto node_tau, auto border) {
    return rest_as<T, decltype(node_tau)::value, decltype(border)::value>(in, n);
  });
}

// The node heat after the move: the rest population plus the six arrived ones, added in order.
template <class V>
inline V node_heat(V rest, V m1, V m2, V m3, V m4, V m5, V m6) {
  return rest + (((((m1 + m2) + m3) + m4) + m5) + m6);
}

// The collision over the whole block: after[0] the rest population, after[p] population p.
template <class T>
void collide(const Fields<T>& in, const Grid& g, T* const after[7]) {
  const std::int64_t count = g.nodes();
#pragma omp parallel for schedule(static) if (count >= PARALLEL_FROM)
  for (std::int64_t n = 0; n < count; ++n) {
    after[0][n] = rest_collided(in, n);
    for (int p = 1; p <= 6; ++p) after[p][n] = collided(in, p, n);
  }
}

// What comes in through a side that is neither an inlet nor wrapped, from the node's own collided populations:
// `hit`, the one that leaves through the side, and `inward`, the one that moves inwards (used at an outflow only);
// `value` is the side's constant (temperature·S, or the flux).
template <class V, class T>
inline V side_gives(Heating heating, T value, V hit, V inward) {
  switch (heating) {
    case Heating::outflow:
      return inward;
    case Heating::temperature:
      return value - hit;
    case Heating::flux:
      return hit + value;
    default:
      return hit;
  }
}

// An inlet reads the node next to its layer inwards: refuses a block with a single node across an inlet.
template <class T>
void check_inlets(const Sides<T>& sides, const Grid& g) {
  for (int s : sides.order)
    if (sides.heating[s] == Heating::inlet && g.n[s / 2] < 2)
      throw std::invalid_argument(std::string("An inlet needs at least two nodes across the block; it has one along ") +
                                  "xyz"[s / 2] + ".");
}

// Index of node (i, j, k) of side s's layer in its layer array over the two other axes.
inline std::int64_t layer_index(const Grid& g, int axis, const std::int64_t c[3]) {
  const auto o = Grid::others(axis);
  return c[o[0]] * g.n[o[1]] + c[o[1]];
}

// Calls body(c, n, l) for every node of side s's layer: its coordinates, its index in the block and in the layer.
template <class Body>
void each_in_layer(const Grid& g, int s, Body&& body) {
  const int axis = s / 2;
  const auto o = Grid::others(axis);
  const std::int64_t at = s % 2 == 1 ? g.n[axis] - 1 : 0;
#pragma omp parallel for collapse(2) schedule(static) if (g.layer_nodes(axis) >= PARALLEL_FROM)
  for (std::int64_t a = 0; a < g.n[o[0]]; ++a)
    for (std::int64_t b = 0; b < g.n[o[1]]; ++b) {
      std::int64_t c[3];
      c[axis] = at;
      c[o[0]] = a;
      c[o[1]] = b;
      body(c, (c[0] * g.n[1] + c[1]) * g.n[2] + c[2], a * g.n[o[1]] + b);
    }
}

// Reference move across the sides, written as the whole-array formulation does it: each side's incoming layer
// from the collided populations, then every population shifted by one node with its entering layer taken from its
// side (or wrapped around). `entered[s]` gets new − hits over side s's layer for each side that lets heat through;
// the others are left empty.
template <class T>
void through_sides(const Sides<T>& sides, const Grid& g, const T* const after[7], T* const moved[6],
                   std::array<std::vector<T>, 6>& entered) {
  check_inlets(sides, g);
  std::array<std::vector<T>, 6> given;
  std::array<bool, 6> known{};
  auto at_node = [&](const std::int64_t c[3]) { return (c[0] * g.n[1] + c[1]) * g.n[2] + c[2]; };
  for (auto& e : entered) e.clear();
  for (int s : sides.order) {
    const int axis = s / 2, into = into_of(s), out = out_of(s);
    const std::int64_t inward = s % 2 == 1 ? g.n[axis] - 2 : 1;
    std::vector<T> incoming(static_cast<std::size_t>(g.layer_nodes(axis))), hits(incoming.size());
    each_in_layer(g, s, [&](const std::int64_t c[3], std::int64_t n, std::int64_t l) {
      const T hit = after[out][n];
      T value = side_gives(sides.heating[s], sides.value[s], hit, after[into][n]);
      switch (sides.heating[s]) {
        case Heating::inlet: {
          // What the node holds after the move but for what comes in here: the rest, what streams in from
          // the next node inwards, and the four populations moving within the layer.
          std::int64_t d[3] = {c[0], c[1], c[2]};
          d[axis] = inward;  // the next node inwards
          T others = after[0][n];
          others = others + after[out][at_node(d)];
          for (int q = 1; q <= 6; ++q) {
            const int b_axis = axis_of(q);
            if (b_axis == axis) continue;
            const int way = way_of(q), side = entering_side(q);
            const std::int64_t first = way > 0 ? 0 : g.n[b_axis] - 1;
            std::int64_t e[3] = {c[0], c[1], c[2]};
            T arrived;
            if (c[b_axis] != first) {
              e[b_axis] = c[b_axis] - way;
              arrived = after[q][at_node(e)];
            } else if (known[side]) {
              arrived = given[side][layer_index(g, b_axis, c)];
            } else {
              e[b_axis] = way > 0 ? g.n[b_axis] - 1 : 0;
              arrived = after[q][at_node(e)];
            }
            others = others + arrived;
          }
          value = sides.value[s] - others;
          break;
        }
        default:
          break;
      }
      incoming[l] = value;
      hits[l] = hit;
    });
    if (sides.heating[s] != Heating::insulated) {
      entered[s].resize(incoming.size());
      for (std::size_t l = 0; l < incoming.size(); ++l) entered[s][l] = incoming[l] - hits[l];
    }
    given[s] = std::move(incoming);
    known[s] = true;
  }
  for (int p = 1; p <= 6; ++p) {
    const int axis = axis_of(p), way = way_of(p), side = entering_side(p);
    const std::int64_t first = way > 0 ? 0 : g.n[axis] - 1;
    const std::int64_t step = g.stride(axis), back = way > 0 ? g.n[axis] - 1 : 0;
#pragma omp parallel for collapse(2) schedule(static) if (g.nodes() >= PARALLEL_FROM)
    for (std::int64_t i = 0; i < g.n[0]; ++i)
      for (std::int64_t j = 0; j < g.n[1]; ++j)
        for (std::int64_t k = 0; k < g.n[2]; ++k) {
          const std::int64_t c[3] = {i, j, k};
          const std::int64_t n = (i * g.n[1] + j) * g.n[2] + k;
          T value;
          if (c[axis] != first)
            value = after[p][n - way * step];
          else if (known[side])
            value = given[side][layer_index(g, axis, c)];
          else
            value = after[p][n + (back - c[axis]) * step];
          moved[p - 1][n] = value;
        }
  }
}

// Reference step of a block without bodies: collide, move across the sides, and add up the node heat.
// `out` gets the new heat fields (node heat, then the six moving populations).
template <class T>
void reference_step(const Fields<T>& in, const Sides<T>& sides, const Grid& g, T* const out[7],
                    std::array<std::vector<T>, 6>& entered) {
  const std::size_t count = static_cast<std::size_t>(g.nodes());
  std::vector<T> rest(count), pops(6 * count);
  T* after[7] = {rest.data()};
  for (int p = 1; p <= 6; ++p) after[p] = pops.data() + (p - 1) * count;
  collide(in, g, after);
  through_sides(sides, g, after, out + 1, entered);
#pragma omp parallel for schedule(static) if (g.nodes() >= PARALLEL_FROM)
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(count); ++n)
    out[0][n] = node_heat(rest[n], out[1][n], out[2][n], out[3][n], out[4][n], out[5][n], out[6][n]);
}

// The fused step of a block without bodies: every node is collided once into buffers kept in the cache and pulls
// its populations from its upwind neighbours' there, so the fields are read once and the new ones written once
// (fused.cpp). Gives the very
// bits of `reference_step` for any number of threads and any vector width: `vector_bytes` 16, 32 or 64 runs
// vectors of that many bytes, 0 the widest the processor has.
template <class T>
void fused_step(const Fields<T>& in, const Sides<T>& sides, const Grid& g, T* const out[7],
                std::array<std::vector<T>, 6>& entered, int vector_bytes = 0);

// Whether this processor runs the fused step in vectors of that many bytes.
bool runs_vectors(int vector_bytes);

// The start disturbance of an enclosed case where buoyancy acts, at every node of the block:
// DISTURBANCE·waves·rise·fade, with the factors of each axis worked out in the run's type.
struct Disturbance {
  int upright = 1;
  double size[3] = {1, 1, 1}, shift[3] = {0, 0, 0}, resolution = 1, amplitude = 0.01;
  bool periodic[3] = {false, false, false};  // whether the box's low side of the axis wraps around
};

template <class T>
void disturbance(const Disturbance& d, const Grid& g, T* theta) {
  constexpr double pi = 3.14159265358979323846;
  std::array<std::vector<T>, 3> wave, fade;  // per axis: the wave's term and the fading factor (empty: none)
  std::vector<T> rise;
  for (int a = 0; a < 3; ++a) {
    std::vector<T> at(static_cast<std::size_t>(g.n[a]));
    for (std::int64_t i = 0; i < g.n[a]; ++i)
      at[i] =
          (static_cast<T>(i) + static_cast<T>(d.shift[a])) / static_cast<T>(d.resolution) / static_cast<T>(d.size[a]);
    auto sine = [&](std::vector<T>& into) {
      into.resize(at.size());
      for (std::size_t i = 0; i < at.size(); ++i)
        into[i] = std::sin(static_cast<T>(pi) * std::min(std::max(at[i], T(0)), T(1)));
    };
    if (a == d.upright) {
      sine(rise);
      continue;
    }
    double halves = std::max(1.0, std::nearbyint(d.size[a] / d.size[d.upright]));
    if (d.periodic[a])
      halves = 2.0 * std::max(1.0, std::nearbyint(halves / 2.0));
    else
      sine(fade[a]);
    const T weight = static_cast<T>(a == 0 ? 0.6 : 0.4), turn = static_cast<T>(halves * pi);
    wave[a].resize(at.size());
    for (std::size_t i = 0; i < at.size(); ++i) wave[a][i] = weight * std::cos(turn * at[i]);
  }
  const T amplitude = static_cast<T>(d.amplitude);
#pragma omp parallel for collapse(2) schedule(static) if (g.nodes() >= PARALLEL_FROM)
  for (std::int64_t i = 0; i < g.n[0]; ++i)
    for (std::int64_t j = 0; j < g.n[1]; ++j)
      for (std::int64_t k = 0; k < g.n[2]; ++k) {
        const std::int64_t c[3] = {i, j, k};
        T waves = T(0), faded = T(1);
        for (int a = 0; a < 3; ++a) {
          if (!wave[a].empty()) waves = waves + wave[a][c[a]];
          if (!fade[a].empty()) faded = faded * fade[a][c[a]];
        }
        theta[(i * g.n[1] + j) * g.n[2] + k] = amplitude * waves * rise[c[d.upright]] * faded;
      }
}

// What the kernels need of one block's heat lattice, worked out once from its case when the block is prepared.
struct BlockHeat {
  Grid grid{};
  std::array<SideRule, 6> rules{};
  double share = 0.25, magic = 0.25, least = 0.0, diffusivity = 0.0, height = 1.0, unit = 0.0;
  std::array<double, 3> lift{};
  bool is_double = false, disturbed = false;
  Disturbance start{};
  bool lifts() const { return lift[0] != 0.0 || lift[1] != 0.0 || lift[2] != 0.0; }
  // The relaxation time of the odd part for an eddy viscosity: max(ν/Pr + ν_t/Pr_t, floor)/S + ½.
  template <class T>
  T relaxation(T eddy, T turbulent_prandtl) const {
    return std::max(static_cast<T>(diffusivity) + eddy / turbulent_prandtl, static_cast<T>(least)) /
               static_cast<T>(share) +
           T(0.5);
  }
};

// The start fields of a block without bodies: θ the start disturbance, or zero, and every moving population S/2·θ.
template <class T>
void start_fields(const BlockHeat& c, T* const out[7]) {
  const std::int64_t count = c.grid.nodes();
  if (c.disturbed)
    disturbance(c.start, c.grid, out[0]);
  else
    std::fill(out[0], out[0] + count, T(0));
  const T moving = static_cast<T>(c.share / 2);
  for (int p = 1; p <= 6; ++p)
    for (std::int64_t n = 0; n < count; ++n) out[p][n] = moving * out[0][n];
}

}  // namespace calvex
