// The fused heat step of a block without bodies, in vectors of neighbouring nodes along z chosen when the module
// loads (AVX-512, AVX2 or SSE2). Threads take boxes of rows that march along x, so that the rows a node reads
// from its neighbours are still in the core's own cache; each row is built in a small buffer and streamed to
// memory past the caches. Every node is worked out by the node functions of heat.hpp alone, so the bits do not
// depend on the vector width, the boxes or the number of threads.
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "calvex/heat.hpp"
#include "ylvara/vectors.hpp"

namespace calvex {

namespace {

using Index = std::int64_t;

#define CALVEX_KERNEL inline __attribute__((always_inline))

// Bytes of the input rows that a box of work keeps in the core's own cache while it marches along x.
inline constexpr Index CACHED_BYTES = 512 * 1024;

template <class T, int W>
struct VectorOf {
  typedef T type __attribute__((vector_size(W * sizeof(T))));
};

template <class V, class T>
CALVEX_KERNEL void put(T* p, V v) {
  if constexpr (std::is_same_v<V, T>)
    *p = v;
  else
    std::memcpy(p, &v, sizeof v);
}

// Where a population of the nodes of a row comes from: the node `offset` away, or (side ≥ 0) that side's
// condition, noted at entry `layer` (plus z for the sides across x and y) of the side's layer.
struct Source {
  Index offset = 0;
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

// What comes in through side s at the nodes from n on (entry l of its layer), from the nodes' own collision; a
// side that lets heat through notes new − hits. Inlets give zero here and are worked out afterwards.
template <class V, bool NodeTau, bool Border, class T>
CALVEX_KERNEL V incoming(const Step<T>& s, int side, Index n, Index l) {
  const V hits = collided_as<V, NodeTau, Border>(s.in, out_of(side), n);
  const Heating heating = s.heating[side];
  if (heating == Heating::insulated) return hits;
  V inward{}, value{};  // inlets give zero for now
  if (heating == Heating::outflow) inward = collided_as<V, NodeTau, Border>(s.in, into_of(side), n);
  if (heating != Heating::inlet) value = side_gives(heating, s.value[side], hits, inward);
  put(s.entered[side] + l, value - hits);
  return value;
}

// Population p of the nodes from n on (z = k on along their row): from the node src.offset away, or where
// `Sided` and src.side say so, from that side's condition.
template <int P, class V, bool NodeTau, bool Border, bool Sided, class T>
CALVEX_KERNEL V arrival(const Step<T>& s, const Source& src, Index n, Index k) {
  if (Sided && src.side >= 0) return incoming<V, NodeTau, Border>(s, src.side, n, src.layer + (P <= 4 ? k : 0));
  return collided_as<V, NodeTau, Border>(s.in, P, n + src.offset);
}

// The seven new fields of the nodes from z = k on of the row from `base`, into the row buffer `to` (seven arrays
// `stride` apart, node z at entry z). The populations along x and y take the side's condition where `SidedXY`
// says so and src names a side, those along z where `SidedZ` does.
template <class V, bool NodeTau, bool Border, bool SidedXY, bool SidedZ, class T>
CALVEX_KERNEL void node(const Step<T>& s, const Source* src, Index base, Index k, T* to, Index stride) {
  const Index n = base + k;
  const V m1 = arrival<1, V, NodeTau, Border, SidedXY>(s, src[0], n, k);
  const V m2 = arrival<2, V, NodeTau, Border, SidedXY>(s, src[1], n, k);
  const V m3 = arrival<3, V, NodeTau, Border, SidedXY>(s, src[2], n, k);
  const V m4 = arrival<4, V, NodeTau, Border, SidedXY>(s, src[3], n, k);
  const V m5 = arrival<5, V, NodeTau, Border, SidedZ>(s, src[4], n, k);
  const V m6 = arrival<6, V, NodeTau, Border, SidedZ>(s, src[5], n, k);
  put(to + k, node_heat(rest_as<V, NodeTau, Border>(s.in, n), m1, m2, m3, m4, m5, m6));
  put(to + stride + k, m1);
  put(to + 2 * stride + k, m2);
  put(to + 3 * stride + k, m3);
  put(to + 4 * stride + k, m4);
  put(to + 5 * stride + k, m5);
  put(to + 6 * stride + k, m6);
}

// Row (i, j) into the row buffer `to`, which lies `lead` entries into a whole vector: the nodes inside it along z
// in vectors, then its two end nodes one by one, each population from its upwind node or the side's condition.
template <class T, int W, bool NodeTau, bool Border, bool Edge>
CALVEX_KERNEL void row(const Step<T>& s, const Source* xy, Index i, Index j, T* to, Index stride, Index lead) {
  using V = typename VectorOf<T, W>::type;
  const Index ny = s.g.n[1], nz = s.g.n[2], base = (i * ny + j) * nz;
  Source src[6] = {xy[0], xy[1], xy[2], xy[3], {-1, -1, 0}, {1, -1, 0}};
  Index k = 1;
  if (nz - 2 >= W) {
    // The vectors lie on whole vectors of the buffer (node z at entry lead + z), as the streamed stores read
    // them, but for one at each end that overlaps its neighbour.
    const Index whole = (W - lead % W) % W, start = whole < 1 ? whole + W : whole;
    if (start > 1) node<V, NodeTau, Border, Edge, false>(s, src, base, 1, to, stride);
    for (k = start; k + W <= nz - 1; k += W) node<V, NodeTau, Border, Edge, false>(s, src, base, k, to, stride);
    if (k < nz - 1) node<V, NodeTau, Border, Edge, false>(s, src, base, nz - 1 - W, to, stride);
  } else {
    for (; k < nz - 1; ++k) node<T, NodeTau, Border, Edge, false>(s, src, base, k, to, stride);
  }
  // The end nodes along z: from the other end where z wraps, else from the side's condition.
  const Index layer = i * ny + j;
  auto along_z = [&](int p, Index at) -> Source {
    const int way = way_of(p), side = entering_side(p);
    if (at != (way > 0 ? 0 : nz - 1)) return {-way, -1, 0};
    if (s.wraps[side]) return {(way > 0 ? nz - 1 : 0) - at, -1, 0};
    return {0, side, layer};
  };
  for (const Index at : {Index{0}, nz - 1}) {
    src[4] = along_z(5, at);
    src[5] = along_z(6, at);
    node<T, NodeTau, Border, Edge, true>(s, src, base, at, to, stride);
    if (nz == 1) break;
  }
}

// The buffered fields of a row that follows the one before it in memory, `count` values from output index `at`,
// to the output arrays: whole vectors streamed past the caches. The buffer holds output index at + e at entry
// `lead` + e, lead being where `at` lies within its vector. With `from_before`, entries 0 to lead − 1 hold the
// values before `at` (the end of the row before, carried over); else those of the first vector are stored one by
// one, as are those of the last with `to_come` false. With `to_come` the last part-vector is carried to the
// buffer's start for the row that follows. Returns the next row's lead.
template <class T, int W>
CALVEX_KERNEL Index put_run(const Step<T>& s, Index at, Index count, T* buffer, Index stride, Index lead,
                            bool from_before, bool to_come) {
  using V = typename VectorOf<T, W>::type;
  const Index total = lead + count;
  for (int f = 0; f < 7; ++f) {
    T* const to = s.out[f] + at - lead;  // on a whole vector
    T* const from = buffer + f * stride;
    Index e = 0;
    if (lead != 0 && !from_before)
      for (e = lead; e < W; ++e) to[e] = from[e];
    for (; e + W <= total; e += W) ylvara::stream_vector(to + e, lanes_at<V>(from + e));
    std::copy(from + e, from + total, to_come ? from : to + e);
  }
  return total % W;
}

// A box of the step's work: planes x0 to x1 − 1 of rows y0 to y1 − 1.
struct Box {
  Index x0, x1, y0, y1;
};

// One box, plane after plane along x. Rows in a side's entering layer that takes the side's condition take the
// sided variant. The rows of a plane lie one after the other in memory: where the arrays lie alike on whole
// vectors and rows are at least a vector long, the part-vectors where rows meet are carried from row to row, so
// that only those at the box's own ends are stored one by one.
template <class T, int W, bool NodeTau, bool Border>
CALVEX_KERNEL void box_body(const Step<T>& shared, const Box& b, T* buffer, Index stride) {
  const Step<T> s = shared;
  const Grid& g = s.g;
  const Index nz = g.n[2];
  const bool runs = s.streams && nz >= W;
  for (Index i = b.x0; i < b.x1; ++i) {
    const Index first = (i * g.n[1] + b.y0) * nz;
    Index lead =
        runs ? static_cast<Index>(reinterpret_cast<std::uintptr_t>(s.out[0] + first) % (W * sizeof(T)) / sizeof(T))
             : 0;
    for (Index j = b.y0; j < b.y1; ++j) {
      const Index coord[4] = {i, i, j, j};
      Source xy[4];
      bool edge = false;
      for (int p = 1; p <= 4; ++p) {
        const int axis = axis_of(p), way = way_of(p), side = entering_side(p);
        const Index c = coord[p - 1], n = g.n[axis], end = way > 0 ? 0 : n - 1;
        if (c != end) {
          xy[p - 1].offset = -way * g.stride(axis);
        } else if (s.wraps[side]) {
          xy[p - 1].offset = ((way > 0 ? n - 1 : 0) - c) * g.stride(axis);
        } else {
          xy[p - 1] = {0, side, (axis == 0 ? j : i) * nz};
          edge = true;
        }
      }
      if (edge)
        row<T, W, NodeTau, Border, true>(s, xy, i, j, buffer + lead, stride, lead);
      else
        row<T, W, NodeTau, Border, false>(s, xy, i, j, buffer + lead, stride, lead);
      const Index at = (i * g.n[1] + j) * nz;
      if (runs)
        lead = put_run<T, W>(s, at, nz, buffer, stride, lead, j > b.y0, j + 1 < b.y1);
      else
        for (int f = 0; f < 7; ++f) std::copy(buffer + f * stride, buffer + f * stride + nz, s.out[f] + at);
    }
  }
  // Streamed stores are ordered before whatever reads the fields next.
  __builtin_ia32_sfence();
}

template <class T, int W>
CALVEX_KERNEL void box_any(const Step<T>& s, const Box& b, T* buffer, Index stride) {
  if (s.in.tau)
    s.in.border ? box_body<T, W, true, true>(s, b, buffer, stride) : box_body<T, W, true, false>(s, b, buffer, stride);
  else
    s.in.border ? box_body<T, W, false, true>(s, b, buffer, stride) : box_body<T, W, false, false>(s, b, buffer, stride);
}

// The same box in vectors of 64, 32 or 16 bytes; every width gives the same bits.
template <class T>
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"), flatten)) void box_avx512(const Step<T>& s, const Box& b,
                                                                                T* buffer, Index stride) {
  box_any<T, 64 / static_cast<int>(sizeof(T))>(s, b, buffer, stride);
}
template <class T>
__attribute__((target("avx2"), flatten)) void box_avx2(const Step<T>& s, const Box& b, T* buffer, Index stride) {
  box_any<T, 32 / static_cast<int>(sizeof(T))>(s, b, buffer, stride);
}
template <class T>
__attribute__((flatten)) void box_plain(const Step<T>& s, const Box& b, T* buffer, Index stride) {
  box_any<T, 16 / static_cast<int>(sizeof(T))>(s, b, buffer, stride);
}

template <class T>
using BoxFn = void (*)(const Step<T>&, const Box&, T*, Index);

template <class T>
BoxFn<T> box_of(int vector_bytes) {
  switch (vector_bytes == 0 ? ylvara::widest_vector() : vector_bytes) {
    case 64: return &box_avx512<T>;
    case 32: return &box_avx2<T>;
    default: return &box_plain<T>;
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

// Inlets, in their order: the seven populations of a boundary node add up to the inlet's θ. Populations moving
// within the layer that come in through an inlet not yet worked out count as wrapped around. Then the node heat
// of the inlets' layers is added up again.
template <class T>
void inlets(const Step<T>& s, const Sides<T>& sides) {
  const Fields<T>& in = s.in;
  const Grid& g = s.g;
  T* const* out = s.out.data();
  for (int side : sides.order) {
    if (sides.heating[side] != Heating::inlet) continue;
    const int axis = side / 2, into = into_of(side), out_pop = out_of(side), rank = sides.inlet_rank(side);
    const Index inward = side % 2 == 1 ? -g.stride(axis) : g.stride(axis);
    T* gained = s.entered[side];
    shared_layer(g, side, [&](const Index c[3], Index n, Index l) {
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
      shared_layer(g, side, [&](const Index*, Index n, Index) {
        out[0][n] = node_heat(rest_collided(in, n), out[1][n], out[2][n], out[3][n], out[4][n], out[5][n], out[6][n]);
      });
}

}  // namespace

bool runs_vectors(int vector_bytes) { return ylvara::runs_vector(vector_bytes); }

template <class T>
void fused_step(const Fields<T>& in, const Sides<T>& sides, const Grid& g, T* const out[7],
                std::array<std::vector<T>, 6>& entered, int vector_bytes) {
  if (vector_bytes != 0 && !runs_vectors(vector_bytes))
    throw std::invalid_argument("This processor has no vectors of " + std::to_string(vector_bytes) + " bytes.");
  check_inlets(sides, g);
  for (auto& e : entered) e.clear();
  Step<T> s{in, g, sides.heating, sides.value, {out[0], out[1], out[2], out[3], out[4], out[5], out[6]}};
  for (int side : sides.order)
    if (sides.heating[side] != Heating::insulated) {
      entered[side].resize(static_cast<std::size_t>(g.layer_nodes(side / 2)));
      s.entered[side] = entered[side].data();
    }
  if (g.nodes() == 0) return;
  for (int side = 0; side < 6; ++side) s.wraps[side] = sides.heating[side] == Heating::periodic;
  const BoxFn<T> box = box_of<T>(vector_bytes);
  const int widest = vector_bytes != 0 ? vector_bytes : ylvara::widest_vector();
  s.streams = true;
  for (int f = 1; f < 7; ++f)
    s.streams = s.streams && reinterpret_cast<std::uintptr_t>(out[f]) % widest ==
                                 reinterpret_cast<std::uintptr_t>(out[0]) % widest;

  // Boxes of rows: slabs across y as many as fit their three planes of the rows read along x in the cache (the
  // others are read a few rows apart), at least one per thread; planes split into up to four segments of at least
  // 24 planes (more when there are fewer slabs than threads), handed out as threads come free.
  const Index nx = g.n[0], ny = g.n[1], nz = g.n[2];
  const bool parallel = g.nodes() >= PARALLEL_FROM;
  const Index threads = parallel ? omp_get_max_threads() : 1;
  const Index along_x = 4 + (in.tau ? 1 : 0) + (in.border ? 3 : 0);
  const Index others = 7 + (in.theta != in.heat ? 1 : 0) + (in.border ? 6 : 0);
  const Index row_bytes = (3 * along_x + others) * nz * static_cast<Index>(sizeof(T));
  const Index fit = std::max<Index>(1, CACHED_BYTES / row_bytes - 2);
  Index slabs = (ny + fit - 1) / fit;
  slabs = std::min(ny, slabs < threads ? threads : (slabs + threads - 1) / threads * threads);
  Index segments = parallel ? std::clamp<Index>(nx / 24, 1, 4) : 1;
  if (slabs < threads) segments = std::max(segments, std::min(nx, (threads + slabs - 1) / slabs));
  const Index units = slabs * segments;
  // Each row is built in a buffer of seven arrays, with room for the part-vector carried before it.
  const Index stride = (nz + 16 + 15) / 16 * 16;
  const bool inlet = std::any_of(sides.order.begin(), sides.order.end(),
                                 [&](int side) { return sides.heating[side] == Heating::inlet; });
#pragma omp parallel if (parallel)
  {
    // The row buffer of the thread, from a whole cache line on.
    std::vector<T> room(static_cast<std::size_t>(7 * stride + 64 / sizeof(T)));
    T* buffer = room.data();
    while (reinterpret_cast<std::uintptr_t>(buffer) % 64 != 0) ++buffer;
#pragma omp for schedule(dynamic, 1)
    for (Index k = 0; k < units; ++k) {
      const Index slab = k % slabs, segment = k / slabs;
      box(s, {segment * nx / segments, (segment + 1) * nx / segments, slab * ny / slabs, (slab + 1) * ny / slabs},
          buffer, stride);
    }
    if (inlet) inlets(s, sides);
  }
}

template void fused_step<float>(const Fields<float>&, const Sides<float>&, const Grid&, float* const[7],
                                std::array<std::vector<float>, 6>&, int);
template void fused_step<double>(const Fields<double>&, const Sides<double>&, const Grid&, double* const[7],
                                 std::array<std::vector<double>, 6>&, int);

}  // namespace calvex
