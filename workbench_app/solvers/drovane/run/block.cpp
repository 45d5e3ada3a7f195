#include "drovane/run/block.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

#include "drovane/lattice/ghosts.hpp"
#include "drovane/lattice/node.hpp"
#include "drovane/model/lattice.hpp"
#include "ylvara/pages.hpp"
#include "ylvara/parallel.hpp"

namespace drovane::run {

// Buffers start on a 64-byte line: where a row of nodes is a whole number of lines long, every row starts on one
// and the block step writes it in whole vectors.
inline constexpr std::align_val_t LINE{64};

// Successive buffers start 0, 5, 10, … 60 lines past a line, in turn, so that the ten fields that a step reads at
// once (and the ten it writes) fall into different sets of the caches: fields of the same length, a power of two
// above all, would otherwise start at the same place within every cache page and contend for the same sets.
inline constexpr std::size_t STAGGER_LINES = 5, STAGGERS = 13;

template <class T>
Buffer<T> buffer(Index count) {
  static std::atomic<std::size_t> next{0};
  constexpr std::size_t line = 64 / sizeof(T);
  const std::size_t n = static_cast<std::size_t>(count > 0 ? count : 1);
  const std::size_t shift = next.fetch_add(1, std::memory_order_relaxed) % STAGGERS * STAGGER_LINES * line;
  // Large buffers on 2 MiB pages (ylvara/pages.hpp): the shift then staggers the fields within a huge page.
  const std::size_t bytes = (n + (STAGGERS - 1) * STAGGER_LINES * line) * sizeof(T);
  T* start = static_cast<T*>(ylvara::allocate_pages(bytes, LINE));
  Buffer<T> b(start + shift, [start, bytes](T*) { ylvara::free_pages(start, bytes, LINE); });
  T* p = b.get();
#pragma omp parallel for schedule(static)
  for (Index n = 0; n < count; ++n) p[n] = T(0);
  return b;
}

template <class T>
void write_passed(T* const* fields, Index count, const Grid& g, const NodeBox& box, bool outside,
                  const std::vector<NodeBox>& targets, const T* values, Index places, std::span<const Index> starts) {
  for_chosen(g, box, outside, [&](Index n) {
    for (Index k = 0; k < count; ++k) fields[k][n] = T(0);
  });
  auto chosen = [&](Index x, Index y, Index z) {
    const bool in = box[0][0] <= x && x < box[0][1] && box[1][0] <= y && y < box[1][1] && box[2][0] <= z &&
                    z < box[2][1];
    return in != outside;
  };
  // Targets in order, each adding its rows where it covers a chosen node: one parallel region, the rows (x, y) of
  // each target shared among its threads, a barrier between targets, since targets may overlap.
  Index total = 0;
  for (const NodeBox& t : targets) total += (t[0][1] - t[0][0]) * (t[1][1] - t[1][0]) * (t[2][1] - t[2][0]);
#pragma omp parallel if (total > THREADED / 8)
  for (std::size_t j = 0; j < targets.size(); ++j) {
    const NodeBox& t = targets[j];
    const Index sy = t[1][1] - t[1][0], sz = t[2][1] - t[2][0];
    const Index start = starts[j];
#pragma omp for schedule(static) collapse(2)
    for (Index x = t[0][0]; x < t[0][1]; ++x)
      for (Index y = t[1][0]; y < t[1][1]; ++y)
        for (Index z = t[2][0]; z < t[2][1]; ++z) {
          if (!chosen(x, y, z)) continue;
          const Index n = (x * g[1] + y) * g[2] + z;
          const Index place = start + ((x - t[0][0]) * sy + (y - t[1][0])) * sz + (z - t[2][0]);
          for (Index k = 0; k < count; ++k) fields[k][n] = fields[k][n] + values[k * places + place];
        }
  }
}

Writes writes_of(const Grid& g, const NodeBox& box, bool outside, const std::vector<NodeBox>& targets,
                 std::span<const Index> starts) {
  auto in = [](const std::array<Index, 2>& r, Index i) { return r[0] <= i && i < r[1]; };
  auto chosen = [&](Index x, Index y, Index z) {
    return (in(box[0], x) && in(box[1], y) && in(box[2], z)) != outside;
  };
  Writes w;
  std::vector<std::uint8_t> cover(static_cast<std::size_t>(nodes_of(g)), 0);
  w.ends.push_back(0);
  for (std::size_t j = 0; j < targets.size(); ++j) {
    const NodeBox& t = targets[j];
    const Index sy = t[1][1] - t[1][0], sz = t[2][1] - t[2][0];
    for (Index x = t[0][0]; x < t[0][1]; ++x)
      for (Index y = t[1][0]; y < t[1][1]; ++y) {
        const Index row = (x * g[1] + y) * g[2];
        const Index place = starts[j] + ((x - t[0][0]) * sy + (y - t[1][0])) * sz - t[2][0];
        for (Index z = t[2][0]; z < t[2][1];) {
          if (!chosen(x, y, z)) {
            ++z;
            continue;
          }
          Index end = z;
          for (; end < t[2][1] && chosen(x, y, end); ++end) {
            std::uint8_t& c = cover[static_cast<std::size_t>(row + end)];
            if (c > 0) w.single = false;
            c = c < 255 ? static_cast<std::uint8_t>(c + 1) : c;
          }
          w.put.push_back({row + z, place + z, end - z, static_cast<Index>(j)});
          z = end;
        }
      }
    w.ends.push_back(static_cast<Index>(w.put.size()));
  }
  // The chosen nodes that are zeroed: all of them when targets overlap, else those that no target covers.
  for (Index x = 0; x < g[0]; ++x)
    for (Index y = 0; y < g[1]; ++y) {
      const Index row = (x * g[1] + y) * g[2];
      for (Index z = 0; z < g[2];) {
        auto zeroed = [&](Index at) {
          return chosen(x, y, at) && (!w.single || cover[static_cast<std::size_t>(row + at)] == 0);
        };
        if (!zeroed(z)) {
          ++z;
          continue;
        }
        Index end = z;
        while (end < g[2] && zeroed(end)) ++end;
        w.zero.push_back({row + z, 0, end - z});
        z = end;
      }
      for (Index z = 0; z < g[2]; ++z) w.nodes += chosen(x, y, z) ? 1 : 0;
    }
  w.starts.assign(1, 0);
  for (const auto* spans : {&w.zero, &w.put})
    for (const Writes::Span& s : *spans) w.starts.push_back(w.starts.back() + s.length);
  return w;
}

lattice::GhostRows ghost_rows(const Grid& g, const Writes& writes) {
  lattice::GhostRows out;
  out.grid = g;
  const std::size_t rows = static_cast<std::size_t>(g[0] * g[1]);
  std::vector<std::vector<lattice::GhostRows::Run>> by_row(rows);
  for (const Writes::Span& s : writes.zero)
    by_row[static_cast<std::size_t>(s.node / g[2])].push_back({s.node % g[2], 0, s.length, 0, true});
  for (const Writes::Span& s : writes.put)
    by_row[static_cast<std::size_t>(s.node / g[2])].push_back({s.node % g[2], s.place, s.length, s.target, false});
  out.first.push_back(0);
  out.whole.assign(rows, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<lattice::GhostRows::Run>& runs = by_row[r];
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.z < b.z; });
    Index covered = 0;
    for (const lattice::GhostRows::Run& run : runs) covered += run.length;
    out.whole[r] = covered == g[2] ? 1 : 0;
    out.runs.insert(out.runs.end(), runs.begin(), runs.end());
    out.first.push_back(static_cast<Index>(out.runs.size()));
  }
  return out;
}

namespace {

template <class T>
inline T inverse_tau(const T* const* f, Index n, double tau, double smagorinsky) {
  return T(1) / lattice::strained<T>({f[4][n], f[5][n], f[6][n], f[7][n], f[8][n], f[9][n]}, T(1) + f[0][n], tau,
                                     smagorinsky);
}

}  // namespace

template <class T>
void write_passed(T* const* fields, Index count, const Writes& writes, const T* values, Index places,
                  const Relaxed<T>& relaxed, const lattice::Finish<T>* finish) {
#pragma omp parallel if (writes.nodes * count >= THREADED)
  write_passed_shared(fields, count, writes, values, places, relaxed, finish);
}

template <class T>
void write_passed_shared(T* const* fields, Index count, const Writes& writes, const T* values, Index places,
                         const Relaxed<T>& relaxed, const lattice::Finish<T>* finish) {
  const Index zeros = static_cast<Index>(writes.zero.size()), puts = static_cast<Index>(writes.put.size());
  const Writes::Span* zero = writes.zero.data();
  const Writes::Span* put = writes.put.data();
  const Index* starts = writes.starts.data();
  // Run r (the zeroed runs, then the targets' runs) in field k: zero, or the finished value, with `add` added to
  // what is there.
  auto write = [&](Index k, Index r, bool add) {
    const bool zeroed = r < zeros;
    const Writes::Span s = zeroed ? zero[r] : put[r - zeros];
    T* __restrict f = fields[k] + s.node;
    if (zeroed)
      for (Index i = 0; i < s.length; ++i) f[i] = T(0);
    else
      lattice::finished_run(f, values, places, k, s.place, s.length, s.target, add, finish);
  };
  auto relax = [&](Index r) {
    const Writes::Span s = r < zeros ? zero[r] : put[r - zeros];
    for (Index i = 0; i < s.length; ++i)
      relaxed.field[s.node + i] = inverse_tau(fields, s.node + i, relaxed.tau, relaxed.smagorinsky);
  };
  // Runs go whole to the threads, each weighing its nodes and a cache line more: the ghosts' runs across a thin
  // slab hold two nodes, those along one a hundred.
  const auto weight = [&](Index r) { return starts[r] + 16 * r; };
  // Without overlaps every node is written once and lies in one run: each thread writes its runs, field after
  // field (one stream through memory at a time), then relaxes the same nodes, waiting for no other. With them
  // every chosen node is zeroed and each target adds after the one before it; the relaxation comes after the
  // last, over the zeroed runs, which hold every chosen node.
  if (writes.single) {
    for (Index k = 0; k < count; ++k)
      ylvara::for_weighted(zeros + puts, weight, [&](Index r) { write(k, r, false); });
    if (relaxed.field) ylvara::for_weighted(zeros + puts, weight, relax);
  } else {
    for (Index k = 0; k < count; ++k) ylvara::for_weighted(zeros, weight, [&](Index r) { write(k, r, false); });
    for (std::size_t j = 0; j + 1 < writes.ends.size(); ++j) {
      const Index first = zeros + writes.ends[j];
#pragma omp barrier
      for (Index k = 0; k < count; ++k)
        ylvara::for_weighted(
            writes.ends[j + 1] - writes.ends[j], [&](Index r) { return weight(first + r) - weight(first); },
            [&](Index r) { write(k, first + r, true); });
    }
    if (relaxed.field) {
#pragma omp barrier
      ylvara::for_weighted(zeros, weight, relax);
    }
  }
}

template <class T>
void relax_at(T* const* fields, const Grid& g, const NodeBox& box, bool outside, double tau, double smagorinsky) {
  for_chosen(g, box, outside, [&](Index n) { fields[10][n] = inverse_tau(fields, n, tau, smagorinsky); });
}

template <class T>
void relax_all(T* const* fields, const Grid& g, double tau, double smagorinsky) {
  const Index count = nodes_of(g);
#pragma omp parallel for schedule(static) if (count > THREADED)
  for (Index n = 0; n < count; ++n) fields[10][n] = inverse_tau(fields, n, tau, smagorinsky);
}

template <class T>
void start_flux(const T* const* u, const Grid& g, const std::array<bool, 3>& wraps, double tau, T* const* flux) {
  const Index stride[3] = {g[1] * g[2], g[2], 1};
  auto slope = [&](const T* v, int axis, Index n, Index i) -> T {
    const Index count = g[static_cast<std::size_t>(axis)], s = stride[axis];
    if (count < 2) return T(0);
    if (wraps[static_cast<std::size_t>(axis)]) {
      const Index up = i + 1 < count ? n + s : n - (count - 1) * s, down = i > 0 ? n - s : n + (count - 1) * s;
      return (v[up] - v[down]) / T(2);
    }
    if (i == 0) return v[n + s] - v[n];
    if (i == count - 1) return v[n] - v[n - s];
    return (v[n + s] - v[n - s]) / T(2);
  };
  const T factor = T(-(tau / 3.0));
#pragma omp parallel for schedule(static)
  for (Index x = 0; x < g[0]; ++x)
    for (Index y = 0; y < g[1]; ++y)
      for (Index z = 0; z < g[2]; ++z) {
        const Index n = (x * g[1] + y) * g[2] + z;
        const Index at[3] = {x, y, z};
        for (std::size_t q = 0; q < 6; ++q) {
          const int a = drovane::PAIRS[q][0], b = drovane::PAIRS[q][1];
          flux[q][n] = factor * (slope(u[a], b, n, at[b]) + slope(u[b], a, n, at[a]));
        }
      }
}

#define DROVANE_RUN_BLOCK(T)                                                                                     \
  template Buffer<T> buffer<T>(Index);                                                                          \
  template void write_passed<T>(T* const*, Index, const Writes&, const T*, Index, const Relaxed<T>&,            \
                                const lattice::Finish<T>*);                                                     \
  template void write_passed_shared<T>(T* const*, Index, const Writes&, const T*, Index, const Relaxed<T>&,      \
                                       const lattice::Finish<T>*);                                              \
  template void write_passed<T>(T* const*, Index, const Grid&, const NodeBox&, bool, const std::vector<NodeBox>&, \
                                const T*, Index, std::span<const Index>);                                       \
  template void relax_at<T>(T* const*, const Grid&, const NodeBox&, bool, double, double);                      \
  template void relax_all<T>(T* const*, const Grid&, double, double);                                           \
  template void start_flux<T>(const T* const*, const Grid&, const std::array<bool, 3>&, double, T* const*);
DROVANE_RUN_BLOCK(float)
DROVANE_RUN_BLOCK(double)
#undef DROVANE_RUN_BLOCK

}  // namespace drovane::run
