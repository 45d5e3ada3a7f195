// The fused heat step of a block without bodies, in vectors of neighbouring nodes along z chosen when the module
// loads (AVX-512, AVX2 or SSE2). Threads take boxes of rows that march along x: each plane of a box's rows is
// collided once into buffers that stay in the core's own cache, and the nodes of the plane before it pull their
// populations from there; the new fields stream to memory past the caches. Every node is worked out by the node
// functions of heat.hpp alone, so the bits do not depend on the vector width, the boxes or the number of threads.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "calvex/border.hpp"
#include "calvex/heat.hpp"
#include "ylvara/kept.hpp"
#include "ylvara/spans.hpp"
#include "ylvara/vectors.hpp"

namespace calvex {

namespace {

using Index = std::int64_t;

#define CALVEX_KERNEL inline __attribute__((always_inline))

// Bytes of collided planes that a box of work keeps in the core's own cache while it marches along x.
inline constexpr Index CACHED_BYTES = 512 * 1024;

// What a box's collisions beyond its own nodes cost (one population of the rows either side of its own and of the
// planes before and after it: four of the ten fields a node reads, often from the shared cache), against a node's
// whole update.
inline constexpr double EXTRA_SHARE = 0.25;
// Boxes of the expected wait for the last boxes of a step: a thread that the machine holds back, or boxes that cost
// more than others (those along the sides), leave the others idle for about half a box.
inline constexpr double TAIL_BOXES = 0.5;

// How many slabs of rows (across y) and segments of planes (along x) a step of an nx × ny block is cut into, with
// at most `fit` rows a slab (the plane buffers' size) and at least `threads` boxes when threads share it. A box of
// R rows and P planes moves R·P rows and collides 2(R + P) rows of one population beyond them; boxes are handed out
// as threads come free, so a step takes about (rounds of boxes + the tail) × a box's time. The cut with the least
// such time wins, the fewer boxes among equals. One thread takes the fewest slabs, in one segment.
struct Cut {
  Index slabs, segments;
};
Cut searched_cut(Index nx, Index ny, Index fit, Index threads) {
  Cut best{std::min(ny, (ny + fit - 1) / fit), 1};
  if (threads <= 1) return best;
  const Index most = 16 * threads;  // more boxes than this only add collisions
  double least = -1.0;
  for (Index slabs = best.slabs; slabs <= std::min(ny, std::max(most, best.slabs)); ++slabs)
    for (Index segments = 1; segments <= nx && slabs * segments <= std::max(most, slabs); ++segments) {
      const Index boxes = slabs * segments;
      if (boxes < threads && !(slabs == ny && segments == nx)) continue;
      const double rows = static_cast<double>((ny + slabs - 1) / slabs),
                   planes = static_cast<double>((nx + segments - 1) / segments);
      const double box = rows * planes + EXTRA_SHARE * 2.0 * (rows + planes);
      const double time = box * (static_cast<double>((boxes + threads - 1) / threads) + TAIL_BOXES);
      if (least < 0.0 || time < least * (1 - 1e-9)) {
        least = time;
        best = {slabs, segments};
      }
    }
  return best;
}

// The cut of searched_cut, remembered for the last few shapes the calling thread stepped (a nested run steps blocks
// of a few sizes in turn).
Cut cut_of(Index nx, Index ny, Index fit, Index threads) {
  static thread_local ylvara::Recent<std::array<Index, 4>, Cut> known;
  return known.get({nx, ny, fit, threads}, [&] { return searched_cut(nx, ny, fit, threads); });
}

// The calling thread's buffers of at least `size` values from a 64-byte line on, kept from step to step. Not
// cleared between steps: every entry the step reads it has written first in the same box (the lanes past a row's
// ends that the end vectors load are replaced before use).
template <class T>
T* room_of(std::size_t size) {
  static thread_local ylvara::LineBuffer<T> room;
  return room.at_least(size);
}

using ylvara::VectorOf;

using ylvara::put_lanes;

// Where population P of the nodes of a row comes from: entry z of `from`, the collided values of their upwind
// nodes laid out along the row, or (side ≥ 0) that side's condition, noted at entry `layer` (plus z for the sides
// across x and y) of the side's layer.
template <class T>
struct Source {
  const T* from = nullptr;
  int side = -1;
  Index layer = 0;
};

// What a step's threads share. Each box works on its own copy, so that no store into the fields can be taken
// to change it and its values stay in registers.
template <class T>
struct Step {
  Fields<T> in;
  Grid g;
  std::array<Heating, 6> heating;
  std::array<T, 6> value;
  std::array<T*, 7> out;
  std::array<T*, 6> entered{};  // new − hits over each side's layer, null where nothing is noted
  bool wraps[6] = {};
  bool streams = false;  // every output array lies alike on whole vectors, so rows stream to memory
};

// The collision of the nodes from n on, once each, into entry e of the seven arrays `to` (after[0] the rest
// population, after[p] population p); with `Only` > 0, population Only alone. The same node functions as the
// reference's collision, so the same bits.
template <class V, bool NodeTau, bool Border, int Only, class T>
CALVEX_KERNEL void collide_into(const Fields<T>& in, Index n, T* const* to, Index e) {
  if constexpr (Only > 0) {
    put_lanes(to[Only] + e, collided_as<V, NodeTau, Border>(in, Only, n));
  } else {
    const V theta = lanes_at<V>(in.theta + n);
    const auto r = rates_as<V, NodeTau>(in, n);
    const Parts<V> x = parts_as<V, NodeTau, Border>(in, 0, n, theta), y = parts_as<V, NodeTau, Border>(in, 1, n, theta),
                   z = parts_as<V, NodeTau, Border>(in, 2, n, theta);
    put_lanes(to[0] + e, rest_part(lanes_at<V>(in.heat + n), theta, in.three_share, r.keep, x.even, y.even, z.even));
    put_lanes(to[1] + e, moved_part(x, theta, in.share, r, true));
    put_lanes(to[2] + e, moved_part(x, theta, in.share, r, false));
    put_lanes(to[3] + e, moved_part(y, theta, in.share, r, true));
    put_lanes(to[4] + e, moved_part(y, theta, in.share, r, false));
    put_lanes(to[5] + e, moved_part(z, theta, in.share, r, true));
    put_lanes(to[6] + e, moved_part(z, theta, in.share, r, false));
  }
}

// The collision of `count` nodes that follow one another in memory from n on, into entries 0 to count − 1 of `to`:
// in vectors, the last one overlapping the one before it, or one by one when they are fewer than a vector.
template <class T, int W, bool NodeTau, bool Border, int Only>
CALVEX_KERNEL void collide_run(const Fields<T>& in, Index n, Index count, T* const* to) {
  using V = typename VectorOf<T, W>::type;
  if (count < W) {
    for (Index e = 0; e < count; ++e) collide_into<T, NodeTau, Border, Only>(in, n + e, to, e);
    return;
  }
  Index e = 0;
  for (; e + W <= count; e += W) collide_into<V, NodeTau, Border, Only>(in, n + e, to, e);
  if (e < count) collide_into<V, NodeTau, Border, Only>(in, n + count - W, to, count - W);
}

// What comes in through side s at the nodes from z = k on (entry l of its layer), from the nodes' own collided
// populations `own` (entry z for node z); a side that lets heat through notes new − hits. Inlets give zero here,
// worked out once the node's other arrivals are known.
template <class V, class T>
CALVEX_KERNEL V incoming(const Step<T>& s, const T* const* own, int side, Index k, Index l) {
  const V hits = lanes_at<V>(own[out_of(side)] + k);
  const Heating heating = s.heating[side];
  if (heating == Heating::insulated) return hits;
  V inward{}, value{};  // inlets give zero for now
  if (heating == Heating::outflow) inward = lanes_at<V>(own[into_of(side)] + k);
  if (heating != Heating::inlet) value = side_gives(heating, s.value[side], hits, inward);
  put_lanes(s.entered[side] + l, value - hits);
  return value;
}

// Population P of the nodes from z = k on: from src.from, or where `Sided` and src.side say so, from that side's
// condition.
template <int P, class V, bool Sided, class T>
CALVEX_KERNEL V arrival(const Step<T>& s, const Source<T>& src, const T* const* own, Index k) {
  if (Sided && src.side >= 0) return incoming<V>(s, own, src.side, k, src.layer + (P <= 4 ? k : 0));
  return lanes_at<V>(src.from + k);
}

// Whether side `side` is an inlet.
template <class T>
CALVEX_KERNEL bool is_inlet(const Step<T>& s, int side) {
  return side >= 0 && s.heating[side] == Heating::inlet;
}

// Population p of the nodes from z = k on where it comes in through an inlet: the seven populations add up to the
// inlet's θ, the rest, the one that streams in from the next node inwards and the four moving within the layer in
// the order the inlets' own pass adds them. Left to that pass (which runs after the sweep) where one of the four
// comes in through an inlet too, as the inlets' order decides what it is there.
template <class V, class T>
CALVEX_KERNEL void inlet_here(const Step<T>& s, const Source<T>* src, const T* const* own, Index k, int p, V* m) {
  const int side = src[p - 1].side, axis = side / 2;
  if (!is_inlet(s, side)) return;
  for (int q = 1; q <= 6; ++q)
    if (axis_of(q) != axis && is_inlet(s, src[q - 1].side)) return;
  V others = lanes_at<V>(own[0] + k);
  others = others + m[out_of(side) - 1];
  for (int q = 1; q <= 6; ++q)
    if (axis_of(q) != axis) others = others + m[q - 1];
  const V value = s.value[side] - others;
  m[p - 1] = value;
  put_lanes(s.entered[side] + src[p - 1].layer + (p <= 4 ? k : 0), value - lanes_at<V>(own[out_of(side)] + k));
}

// The seven new fields of the nodes from z = k on of a row: into the row buffer `to` (seven arrays `stride` apart,
// node z at entry z), or with `Direct` (a whole vector of the outputs) straight to the fields from output index
// `at` + k on, past the caches. The populations along x and y take the side's condition where `SidedXY` says so
// and src names a side, those along z where `SidedZ` does.
// With `Ends` (rows that wrap along z, in vectors), a vector at either end of the row takes the population
// along z that comes in across the end from the row's other end.
template <class V, bool SidedXY, bool SidedZ, bool Direct, bool Ends = false, class T>
CALVEX_KERNEL void node(const Step<T>& s, const Source<T>* src, const T* const* own, Index k, T* to, Index stride,
                        Index at) {
  V m[6] = {arrival<1, V, SidedXY>(s, src[0], own, k), arrival<2, V, SidedXY>(s, src[1], own, k),
            arrival<3, V, SidedXY>(s, src[2], own, k), arrival<4, V, SidedXY>(s, src[3], own, k),
            arrival<5, V, SidedZ>(s, src[4], own, k),  arrival<6, V, SidedZ>(s, src[5], own, k)};
  if constexpr (Ends) {
    constexpr int W = sizeof(V) / sizeof(T);
    const Index nz = s.g.n[2];
    if (k == 0) m[4][0] = own[5][nz - 1];
    if (k + W == nz) m[5][W - 1] = own[6][0];
  }
  if constexpr (SidedXY || SidedZ)
    for (int p = 1; p <= 6; ++p)
      if ((p <= 4 ? SidedXY : SidedZ) && src[p - 1].side >= 0) inlet_here<V>(s, src, own, k, p, m);
  const V heat = node_heat(lanes_at<V>(own[0] + k), m[0], m[1], m[2], m[3], m[4], m[5]);
  if constexpr (Direct) {
    ylvara::stream_vector(s.out[0] + at + k, heat);
    for (int f = 1; f < 7; ++f) ylvara::stream_vector(s.out[f] + at + k, m[f - 1]);
  } else {
    put_lanes(to + k, heat);
    for (int f = 1; f < 7; ++f) put_lanes(to + f * stride + k, m[f - 1]);
  }
}

// The nodes z = `from` to `to` − 1 of a row whose output vectors it streams straight to the fields.
struct Direct {
  Index from = 0, to = 0;
};

// Row (i, j) from the collided populations `own` of its nodes and the sources along x and y, into the row buffer
// `to`, which lies `lead` entries into a whole vector: the nodes inside it along z in vectors, then its two end
// nodes one by one. With `direct` the vectors that fill whole vectors of the outputs (node z at output index
// `at` + z) go straight to the fields; returns which.
template <class T, int W, bool Edge>
CALVEX_KERNEL Direct row(const Step<T>& s, const Source<T>* xy, const T* const* own, Index i, Index j, T* to,
                         Index stride, Index lead, bool direct, Index at) {
  using V = typename VectorOf<T, W>::type;
  const Index ny = s.g.n[1], nz = s.g.n[2];
  Source<T> src[6] = {xy[0], xy[1], xy[2], xy[3], {own[5] - 1}, {own[6] + 1}};
  Direct streamed;
  Index k = 1;
  // Rows that wrap along z take their end nodes into the vectors at each end.
  const bool ends = s.wraps[entering_side(5)] && s.wraps[entering_side(6)] && nz - 2 >= W;
  if (nz - 2 >= W) {
    // The vectors lie on whole vectors of the buffer (node z at entry lead + z), as the streamed stores read
    // them, but for one at each end that overlaps its neighbour.
    const Index whole = (W - lead % W) % W, start = whole < 1 ? whole + W : whole;
    if (ends)
      node<V, Edge, false, false, true>(s, src, own, 0, to, stride, at);
    else if (start > 1)
      node<V, Edge, false, false>(s, src, own, 1, to, stride, at);
    if (direct) {
      for (k = start; k + W <= nz - 1; k += W) node<V, Edge, false, true>(s, src, own, k, to, stride, at);
      streamed = {start, k};
    } else {
      for (k = start; k + W <= nz - 1; k += W) node<V, Edge, false, false>(s, src, own, k, to, stride, at);
    }
    if (ends)
      node<V, Edge, false, false, true>(s, src, own, nz - W, to, stride, at);
    else if (k < nz - 1)
      node<V, Edge, false, false>(s, src, own, nz - 1 - W, to, stride, at);
  } else {
    for (; k < nz - 1; ++k) node<T, Edge, false, false>(s, src, own, k, to, stride, at);
  }
  if (ends) return streamed;
  // The end nodes along z: from the other end where z wraps, else from the side's condition.
  const Index layer = i * ny + j;
  auto along_z = [&](int p, Index end) -> Source<T> {
    const int way = way_of(p), side = entering_side(p);
    if (end != (way > 0 ? 0 : nz - 1)) return {own[p] - way};
    if (s.wraps[side]) return {own[p] + ((way > 0 ? nz - 1 : 0) - end)};
    return {nullptr, side, layer};
  };
  for (const Index end : {Index{0}, nz - 1}) {
    src[4] = along_z(5, end);
    src[5] = along_z(6, end);
    node<T, Edge, true, false>(s, src, own, end, to, stride, at);
    if (nz == 1) break;
  }
  return streamed;
}

// The buffered fields of a row that follows the one before it in memory, `count` values from output index `at`,
// to the output arrays: whole vectors streamed past the caches, but for those between entries `skip.from` and
// `skip.to`, which the row streamed itself. The buffer holds output index at + e at entry `lead` + e, lead being
// where `at` lies within its vector. With `from_before`, entries 0 to lead − 1 hold the values before `at` (the
// end of the row before, carried over); else those of the first vector are stored one by one, as are those of the
// last with `to_come` false. With `to_come` the last part-vector is carried to the buffer's start for the row
// that follows. Returns the next row's lead.
template <class T, int W>
CALVEX_KERNEL Index put_run(const Step<T>& s, Index at, Index count, T* buffer, Index stride, Index lead,
                            bool from_before, bool to_come, Direct skip) {
  using V = typename VectorOf<T, W>::type;
  const Index total = lead + count;
  for (int f = 0; f < 7; ++f) {
    T* const to = s.out[f] + at - lead;  // on a whole vector
    T* const from = buffer + f * stride;
    Index e = 0;
    if (lead != 0 && !from_before)
      for (e = lead; e < W; ++e) to[e] = from[e];
    if (skip.to > skip.from) {
      for (; e < lead + skip.from; e += W) ylvara::stream_vector(to + e, lanes_at<V>(from + e));
      e = lead + skip.to;
    }
    for (; e + W <= total; e += W) ylvara::stream_vector(to + e, lanes_at<V>(from + e));
    std::copy(from + e, from + total, to_come ? from : to + e);
  }
  return total % W;
}

// A box of the step's work: rows y0 to y1 − 1 from plane x0 on, for as many planes as its claim grants.
struct Box {
  Index x0, y0, y1;
};

// A thread's buffers: the row buffer (seven arrays `stride` apart) and the collided populations of three planes of
// a box's rows, slot q's population p at planes + (7q + p)·slot, each array with a row either side of the box's:
// entry (r + 1)·nz + z for node z of row y0 + r.
template <class T>
struct Room {
  T* buffer;
  Index stride;
  T* planes;
  Index slot;
};

// One box, plane after plane along x. Each plane's nodes are collided once, into the thread's plane buffers, as
// the plane before it is moved: the box holds the collided populations of the planes before, at and after the one
// it moves, with the rows either side of its own that its first and last rows read along y. Rows in a side's
// entering layer that takes the side's condition take the sided variant. The rows of a plane lie one after the
// other in memory: where the arrays lie alike on whole vectors and rows are at least a vector long, the
// part-vectors where rows meet are carried from row to row, so that only those at the box's own ends are stored
// one by one; the whole vectors inside a row go straight to the fields.
template <class T, int W, bool NodeTau, bool Border>
CALVEX_KERNEL void box_body(const Step<T>& shared, const Box& b, ylvara::Claim& claim, const Room<T>& room) {
  const Step<T> s = shared;
  T* const buffer = room.buffer;
  const Index stride = room.stride;
  T* slots[3][7];
  for (int q = 0; q < 3; ++q)
    for (int p = 0; p < 7; ++p) slots[q][p] = room.planes + (7 * q + p) * room.slot;
  const Grid& g = s.g;
  const Index nx = g.n[0], ny = g.n[1], nz = g.n[2], rows = b.y1 - b.y0;
  const bool runs = s.streams && nz >= W;
  // The rows read along y beyond the box's own: the one before y0 and the one after y1 − 1, wrapped around or
  // none where the side has a condition.
  const Index below = b.y0 > 0 ? b.y0 - 1 : s.wraps[entering_side(3)] ? ny - 1 : -1;
  const Index above = b.y1 < ny ? b.y1 : s.wraps[entering_side(4)] ? 0 : -1;
  // Collides plane x's rows of the box into the arrays `to`: every population with the rows either side, or only
  // population `only` of the box's own rows.
  auto collide_plane = [&](Index x, T* const* to, int only) {
    const Index first = (x * ny + b.y0) * nz;
    T* shifted[7];
    for (int p = 0; p < 7; ++p) shifted[p] = to[p] + nz;
    if (only == 1) return collide_run<T, W, NodeTau, Border, 1>(s.in, first, rows * nz, shifted);
    if (only == 2) return collide_run<T, W, NodeTau, Border, 2>(s.in, first, rows * nz, shifted);
    collide_run<T, W, NodeTau, Border, 0>(s.in, first, rows * nz, shifted);
    if (below >= 0) collide_run<T, W, NodeTau, Border, 3>(s.in, (x * ny + below) * nz, nz, to);
    if (above >= 0) {
      for (int p = 0; p < 7; ++p) shifted[p] = to[p] + (rows + 1) * nz;
      collide_run<T, W, NodeTau, Border, 4>(s.in, (x * ny + above) * nz, nz, shifted);
    }
  };
  const bool wraps_x_low = s.wraps[entering_side(1)], wraps_x_high = s.wraps[entering_side(2)];
  int before = 0, here = 1, after = 2;
  claim(b.x0);  // the box's first plane is its own
  if (b.x0 > 0 || wraps_x_low) collide_plane(b.x0 > 0 ? b.x0 - 1 : nx - 1, slots[before], 1);
  collide_plane(b.x0, slots[here], 0);
  for (Index i = b.x0;; ++i) {
    // The box goes on with plane i + 1 when it is given it (see Claim), and otherwise ends with plane i.
    const bool goes_on = claim(i + 1);
    const bool has_after = i + 1 < nx || wraps_x_high;
    if (has_after) collide_plane(i + 1 < nx ? i + 1 : 0, slots[after], goes_on ? 0 : 2);
    const Index first = (i * ny + b.y0) * nz;
    Index lead =
        runs ? static_cast<Index>(reinterpret_cast<std::uintptr_t>(s.out[0] + first) % (W * sizeof(T)) / sizeof(T))
             : 0;
    for (Index j = b.y0; j < b.y1; ++j) {
      const Index r = j - b.y0 + 1;
      const T* own[7];
      for (int p = 0; p < 7; ++p) own[p] = slots[here][p] + r * nz;
      // Populations 1 to 4 from the planes before and after and from the rows either side, or from the side.
      Source<T> xy[4];
      bool edge = false;
      auto sided = [&](int p, Index layer) {
        xy[p - 1] = {nullptr, entering_side(p), layer * nz};
        edge = true;
      };
      if (i > 0 || wraps_x_low)
        xy[0] = {slots[before][1] + r * nz};
      else
        sided(1, j);
      if (has_after)
        xy[1] = {slots[after][2] + r * nz};
      else
        sided(2, j);
      if (j > 0 || s.wraps[entering_side(3)])
        xy[2] = {slots[here][3] + (r - 1) * nz};
      else
        sided(3, i);
      if (j + 1 < ny || s.wraps[entering_side(4)])
        xy[3] = {slots[here][4] + (r + 1) * nz};
      else
        sided(4, i);
      const Index at = (i * ny + j) * nz;
      const Direct streamed = edge ? row<T, W, true>(s, xy, own, i, j, buffer + lead, stride, lead, runs, at)
                                   : row<T, W, false>(s, xy, own, i, j, buffer + lead, stride, lead, runs, at);
      if (runs)
        lead = put_run<T, W>(s, at, nz, buffer, stride, lead, j > b.y0, j + 1 < b.y1, streamed);
      else
        for (int f = 0; f < 7; ++f) std::copy(buffer + f * stride, buffer + f * stride + nz, s.out[f] + at);
    }
    const int done = before;
    before = here;
    here = after;
    after = done;
    if (!goes_on) break;
  }
  // Streamed stores are ordered before whatever reads the fields next.
  __builtin_ia32_sfence();
}

template <class T, int W>
CALVEX_KERNEL void box_any(const Step<T>& s, const Box& b, ylvara::Claim& claim, const Room<T>& room) {
  if (s.in.tau)
    s.in.border ? box_body<T, W, true, true>(s, b, claim, room) : box_body<T, W, true, false>(s, b, claim, room);
  else
    s.in.border ? box_body<T, W, false, true>(s, b, claim, room) : box_body<T, W, false, false>(s, b, claim, room);
}

// The nine border values of the nodes from n on: no extra crossing, the odd parts over τ, the even parts over τₑ;
// the reference's node functions and divisions, lane by lane.
template <class V, bool NodeTau, bool Border, bool Stream = false, class T>
CALVEX_KERNEL void border_node(const Fields<T>& in, Index n, T* const* nine) {
  const V theta = lanes_at<V>(in.theta + n);
  auto store = [&](T* to, V v) {
    if constexpr (Stream)
      ylvara::stream_vector(to, v);
    else
      put_lanes(to, v);
  };
  auto write = [&](auto tau, auto even) {
    for (int a = 0; a < 3; ++a) {
      const Parts<V> q = parts_as<V, NodeTau, Border>(in, a, n, theta);
      store(nine[a] + n, V{});
      store(nine[3 + a] + n, q.odd / tau);
      store(nine[6 + a] + n, q.even / even);
    }
  };
  if constexpr (NodeTau) {
    const V tau = lanes_at<V>(in.tau + n);
    write(tau, even_time(tau, in.magic));
  } else {
    write(in.tau_one, in.even_one);
  }
}

// Nodes `from` to `to` − 1 in vectors of W, the last few one by one; with `stream` (every array on whole vectors
// from `from` on) the vectors go to memory past the caches.
template <class T, int W, bool NodeTau, bool Border>
CALVEX_KERNEL void border_run(const Fields<T>& in, Index from, Index to, T* const* nine, bool stream) {
  using V = typename VectorOf<T, W>::type;
  Index n = from;
  if (stream) {
    for (; n + W <= to; n += W) border_node<V, NodeTau, Border, true>(in, n, nine);
    __builtin_ia32_sfence();
  }
  for (; n + W <= to; n += W) border_node<V, NodeTau, Border>(in, n, nine);
  for (; n < to; ++n) border_node<T, NodeTau, Border>(in, n, nine);
}

// Runs job.template operator()<W>() in vectors of 64, 32 or 16 bytes (W values of T), compiled for that width;
// every width gives the same bits. `vector_bytes` 0 takes the widest the processor has.
template <class T, class Job>
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"), flatten)) void in_avx512(const Job& job) {
  job.template operator()<64 / static_cast<int>(sizeof(T))>();
}
template <class T, class Job>
__attribute__((target("avx2"), flatten)) void in_avx2(const Job& job) {
  job.template operator()<32 / static_cast<int>(sizeof(T))>();
}
template <class T, class Job>
__attribute__((flatten)) void in_plain(const Job& job) {
  job.template operator()<16 / static_cast<int>(sizeof(T))>();
}

template <class T, class Job>
void in_vectors(int vector_bytes, const Job& job) {
  switch (vector_bytes == 0 ? ylvara::widest_vector() : vector_bytes) {
    case 64: return in_avx512<T>(job);
    case 32: return in_avx2<T>(job);
    default: return in_plain<T>(job);
  }
}

// Calls body(c, n, l) for the nodes of side s's layer shared among the threads of the region it is called in:
// their coordinates, their index in the block and in the layer.
template <class Body>
void shared_layer(const Grid& g, int s, Body&& body) {
  const int axis = s / 2;
  const auto o = Grid::others(axis);
  const Index at = s % 2 == 1 ? g.n[axis] - 1 : 0;
#pragma omp for collapse(2) schedule(static)
  for (Index a = 0; a < g.n[o[0]]; ++a)
    for (Index b = 0; b < g.n[o[1]]; ++b) {
      Index c[3];
      c[axis] = at;
      c[o[0]] = a;
      c[o[1]] = b;
      body(c, (c[0] * g.n[1] + c[1]) * g.n[2] + c[2], a * g.n[o[1]] + b);
    }
}

// The nodes where inlets across different axes meet, which the sweep leaves, inlet by inlet in their order: the
// seven populations of a boundary node add up to the inlet's θ. Populations moving within the layer that come in
// through an inlet not yet worked out count as wrapped around. Then the node heat of those nodes is added up again.
template <class T>
void inlets(const Step<T>& s, const Sides<T>& sides) {
  const Fields<T>& in = s.in;
  const Grid& g = s.g;
  T* const* out = s.out.data();
  // Whether the sweep worked out node c of inlet `side`'s layer: where it lies on no other inlet's layer across.
  auto swept = [&](int side, const Index c[3]) {
    for (int t = 0; t < 6; ++t)
      if (t / 2 != side / 2 && sides.heating[t] == Heating::inlet && c[t / 2] == (t % 2 == 1 ? g.n[t / 2] - 1 : 0))
        return false;
    return true;
  };
  for (int side : sides.order) {
    if (sides.heating[side] != Heating::inlet) continue;
    const int axis = side / 2, into = into_of(side), out_pop = out_of(side), rank = sides.inlet_rank(side);
    const Index inward = side % 2 == 1 ? -g.stride(axis) : g.stride(axis);
    T* gained = s.entered[side];
    shared_layer(g, side, [&](const Index c[3], Index n, Index l) {
      if (swept(side, c)) return;
      T others = rest_collided(in, n);
      others = others + collided(in, out_pop, n + inward);
      for (int q = 1; q <= 6; ++q) {
        const int b = axis_of(q);
        if (b == axis) continue;
        const int way = way_of(q), from = entering_side(q);
        const Index first = way > 0 ? 0 : g.n[b] - 1;
        const bool later = c[b] == first && sides.heating[from] == Heating::inlet && sides.inlet_rank(from) > rank;
        others = others + (later ? collided(in, q, n + ((way > 0 ? g.n[b] - 1 : 0) - c[b]) * g.stride(b)) : out[q][n]);
      }
      const T value = sides.value[side] - others;
      out[into][n] = value;
      gained[l] = value - collided(in, out_pop, n);
    });
  }
  for (int side : sides.order)
    if (sides.heating[side] == Heating::inlet)
      shared_layer(g, side, [&](const Index c[3], Index n, Index) {
        if (swept(side, c)) return;
        out[0][n] = node_heat(rest_collided(in, n), out[1][n], out[2][n], out[3][n], out[4][n], out[5][n], out[6][n]);
      });
}

}  // namespace

bool runs_vectors(int vector_bytes) { return ylvara::runs_vector(vector_bytes); }

template <class T>
void border_values(const Fields<T>& in, const Grid& g, T* const nine[9], int vector_bytes) {
  if (vector_bytes != 0 && !runs_vectors(vector_bytes))
    throw std::invalid_argument("This processor has no vectors of " + std::to_string(vector_bytes) + " bytes.");
  // Pieces of whole cache lines, shared among the threads in a fixed order.
  constexpr Index PIECE = 4096;
  const Index count = g.nodes(), pieces = (count + PIECE - 1) / PIECE;
  // The values stream to memory past the caches where every array starts on a whole vector (pieces start on
  // whole vectors too): the step that reads them comes after other blocks' values have been written in.
  const int widest = vector_bytes != 0 ? vector_bytes : ylvara::widest_vector();
  bool stream = true;
  for (int k = 0; k < 9; ++k) stream = stream && reinterpret_cast<std::uintptr_t>(nine[k]) % widest == 0;
#pragma omp parallel for schedule(static) if (count >= PARALLEL_FROM)
  for (Index k = 0; k < pieces; ++k) {
    const Index from = k * PIECE, to = std::min(count, from + PIECE);
    in_vectors<T>(vector_bytes, [&]<int W>() {
      with_shape(in, [&](auto node_tau, auto border) {
        border_run<T, W, decltype(node_tau)::value, decltype(border)::value>(in, from, to, nine, stream);
      });
    });
  }
}

template <class T>
void fused_step(const Fields<T>& in, const Sides<T>& sides, const Grid& g, T* const out[7],
                std::array<std::vector<T>, 6>& entered, int vector_bytes) {
  if (vector_bytes != 0 && !runs_vectors(vector_bytes))
    throw std::invalid_argument("This processor has no vectors of " + std::to_string(vector_bytes) + " bytes.");
  check_inlets(sides, g);
  Step<T> s{in, g, sides.heating, sides.value, {out[0], out[1], out[2], out[3], out[4], out[5], out[6]}};
  // The step writes every entry of a side's layer that it notes, so the arrays keep their size and are not cleared
  // first: clearing them was work on one thread while the others waited.
  for (int side = 0; side < 6; ++side) {
    if (!sides.passes(side)) {
      entered[side].clear();
      continue;
    }
    entered[side].resize(static_cast<std::size_t>(g.layer_nodes(side / 2)));
    s.entered[side] = entered[side].data();
  }
  if (g.nodes() == 0) return;
  for (int side = 0; side < 6; ++side) s.wraps[side] = sides.heating[side] == Heating::periodic;
  const int widest = vector_bytes != 0 ? vector_bytes : ylvara::widest_vector();
  s.streams = true;
  for (int f = 1; f < 7; ++f)
    s.streams = s.streams && reinterpret_cast<std::uintptr_t>(out[f]) % widest ==
                                 reinterpret_cast<std::uintptr_t>(out[0]) % widest;

  // Boxes of rows: slabs across y no wider than fit the three planes of collided populations of their rows in the
  // cache. Threads share spans of the tallest such slabs (see shared_spans); one thread, or a block or team that
  // shares no spans, takes the planes in segments along x as cut_of finds best, handed out as threads come free.
  // Neither changes any node's arithmetic.
  const Index nx = g.n[0], ny = g.n[1], nz = g.n[2];
  const bool parallel = g.nodes() >= PARALLEL_FROM;
  const Index threads = parallel ? omp_get_max_threads() : 1;
  const Index row_bytes = 3 * 7 * nz * static_cast<Index>(sizeof(T));
  const Index fit = std::max<Index>(1, CACHED_BYTES / row_bytes - 2);
  const Index tall = std::min(ny, (ny + fit - 1) / fit);
  const bool spans = ylvara::spans_shared(nx, tall, threads);
  const auto [slabs, segments] = spans ? Cut{tall, 1} : cut_of(nx, ny, fit, threads);
  const Index units = slabs * segments;
  // Each row is built in a buffer of seven arrays, with room for the part-vector carried before it; each slot of
  // the plane buffers holds the most rows of a slab and one either side, from a whole cache line on.
  const Index stride = (nz + 16 + 15) / 16 * 16;
  const Index slot = ((ny + slabs - 1) / slabs + 2) * nz / 16 * 16 + 16;
  // Whether inlets across two different axes meet, at nodes the sweep leaves to the inlets' pass.
  bool crossing = false;
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 6; ++b)
      crossing = crossing || (a / 2 != b / 2 && sides.heating[a] == Heating::inlet && sides.heating[b] == Heating::inlet);
#pragma omp parallel if (parallel)
  {
    T* const start = room_of<T>(static_cast<std::size_t>(7 * stride + 21 * slot));
    const Room<T> mine{start, stride, start + 7 * stride, slot};
    // Neighbouring slabs of a segment are handed out together, so that the rows they share are read from memory
    // once. The region's end is the one barrier unless inlets meet: each barrier wakes the threads that went to
    // sleep in it.
    if (spans && ylvara::spans_shared(nx, slabs, omp_get_num_threads())) {
      ylvara::shared_spans(out[0], nx, slabs, [&](Index slab, Index x0, ylvara::Claim& claim) {
        const Box b{x0, slab * ny / slabs, (slab + 1) * ny / slabs};
        in_vectors<T>(vector_bytes, [&]<int W>() { box_any<T, W>(s, b, claim, mine); });
      });
    } else {
#pragma omp for schedule(dynamic, 1) nowait
      for (Index k = 0; k < units; ++k) {
        const Index slab = k % slabs, segment = k / slabs;
        const Box b{segment * nx / segments, slab * ny / slabs, (slab + 1) * ny / slabs};
        ylvara::Claim claim{nullptr, (segment + 1) * nx / segments};
        in_vectors<T>(vector_bytes, [&]<int W>() { box_any<T, W>(s, b, claim, mine); });
      }
    }
    if (crossing) {
#pragma omp barrier
      inlets(s, sides);
    }
  }
}

template void fused_step<float>(const Fields<float>&, const Sides<float>&, const Grid&, float* const[7],
                                std::array<std::vector<float>, 6>&, int);
template void fused_step<double>(const Fields<double>&, const Sides<double>&, const Grid&, double* const[7],
                                 std::array<std::vector<double>, 6>&, int);
template void border_values<float>(const Fields<float>&, const Grid&, float* const[9], int);
template void border_values<double>(const Fields<double>&, const Grid&, double* const[9], int);

}  // namespace calvex
