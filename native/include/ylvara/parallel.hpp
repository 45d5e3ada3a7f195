// Loops over grids and reductions whose results do not depend on the thread count.
#pragma once

#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ylvara {

// Loops over fewer values than this run on the calling thread: waking the other threads would cost more than the
// work, most of all on a busy machine, where a woken thread may have to wait for a core.
inline constexpr std::int64_t THREADS_FROM = 4096;

// Calls body(i, j) for every node of an nx × ny grid, the nodes shared statically among threads in i-major order
// (so a grid of few long rows still spreads over every thread). The inner index j is the fast one in memory, so
// body should touch j-contiguous data.
template <class Body>
void for_grid(std::int64_t nx, std::int64_t ny, Body&& body) {
#pragma omp parallel for collapse(2) schedule(static) if (nx * ny >= THREADS_FROM)
  for (std::int64_t i = 0; i < nx; ++i)
    for (std::int64_t j = 0; j < ny; ++j) body(i, j);
}

// Calls body(i, j, k) for every node of an nx × ny × nz grid, k fastest; the (i, j) rows are shared statically.
template <class Body>
void for_grid(std::int64_t nx, std::int64_t ny, std::int64_t nz, Body&& body) {
#pragma omp parallel for collapse(2) schedule(static) if (nx * ny * nz >= THREADS_FROM)
  for (std::int64_t i = 0; i < nx; ++i)
    for (std::int64_t j = 0; j < ny; ++j)
      for (std::int64_t k = 0; k < nz; ++k) body(i, j, k);
}

// Calls sweep(x) for every row x in [0, rows), each thread of the team a contiguous block of rows, and done(x) for
// every row once sweep has run for it and for both its neighbours x − 1 and x + 1 (wrapping around): for passes
// that push values into the neighbouring rows and then read a finished row back while it is still in the cache.
// A thread finishes the inside rows of its block as it goes and the two at its block's ends after the team has
// swept everything.
template <class Sweep, class Done>
void for_rows_then(std::int64_t rows, bool parallel, Sweep&& sweep, Done&& done) {
#pragma omp parallel if (parallel)
  {
    const std::int64_t team = omp_get_num_threads(), me = omp_get_thread_num();
    const std::int64_t first = rows * me / team, end = rows * (me + 1) / team;
    for (std::int64_t x = first; x < end; ++x) {
      sweep(x);
      if (x >= first + 2) done(x - 1);
    }
#pragma omp barrier
    if (end > first) done(first);
    if (end - 1 > first) done(end - 1);
  }
}

// Calls body(r, from, to) for the calling thread's share of runs 0 … runs − 1 whose elements start(r) counts from
// the first run's (start(0) = 0, start(runs) all elements, never decreasing): the elements are split evenly among
// the threads of the enclosing team in order, a run cut where a share ends, so that runs of very different lengths
// still give every thread the same work; body gets elements from … to − 1 counted from run r's first. Outside a
// parallel region the calling thread takes all of them. No barrier.
template <class Start, class Body>
void for_share(std::int64_t runs, Start&& start, Body&& body) {
  const std::int64_t total = start(runs), team = omp_get_num_threads(), me = omp_get_thread_num();
  const std::int64_t lo = total * me / team, hi = total * (me + 1) / team;
  if (lo >= hi) return;
  // The last run that begins at or before lo.
  std::int64_t a = 0, b = runs;
  while (b - a > 1) {
    const std::int64_t mid = a + (b - a) / 2;
    if (start(mid) <= lo)
      a = mid;
    else
      b = mid;
  }
  for (std::int64_t r = a; r < runs; ++r) {
    const std::int64_t first = start(r), end = start(r + 1);
    if (first >= hi) break;
    const std::int64_t from = lo > first ? lo - first : 0, to = (hi < end ? hi : end) - first;
    if (to > from) body(r, from, to);
  }
}

// Calls body(r) for the runs r that fall to the calling thread when runs 0 … runs − 1, run r weighing
// start(r + 1) − start(r) (start(0) = 0, never decreasing), are dealt out whole and in order, every thread of the
// enclosing team an even share of the total weight: run r goes to the thread whose share holds start(r), runs of
// no weight at the end to the last thread. For runs whose cost is not their length alone (a run of two values
// costs a cache line per field, as one of sixteen does). Outside a parallel region the calling thread takes all.
// No barrier.
template <class Start, class Body>
void for_weighted(std::int64_t runs, Start&& start, Body&& body) {
  const std::int64_t total = start(runs), team = omp_get_num_threads(), me = omp_get_thread_num();
  const std::int64_t lo = total * me / team, hi = total * (me + 1) / team;
  // The first run that begins at or after `at`.
  const auto first_from = [&](std::int64_t at) {
    std::int64_t a = 0, b = runs;
    while (a < b) {
      const std::int64_t mid = a + (b - a) / 2;
      if (start(mid) < at)
        a = mid + 1;
      else
        b = mid;
    }
    return a;
  };
  const std::int64_t end = me == team - 1 ? runs : first_from(hi);
  for (std::int64_t r = me == 0 ? 0 : first_from(lo); r < end; ++r) body(r);
}

// Tile length of the deterministic reductions: fixed, so the grouping of sums never changes.
inline constexpr std::int64_t REDUCTION_TILE = 4096;

// Sum of term(n) for n in [0, count): each fixed tile is summed serially, then the tile sums in order.
// The result is the same for any number of threads.
template <class Acc, class Term>
Acc ordered_sum(std::int64_t count, Term&& term) {
  if (count <= 0) return Acc{};
  const std::int64_t tiles = (count + REDUCTION_TILE - 1) / REDUCTION_TILE;
  std::vector<Acc> partial(static_cast<std::size_t>(tiles), Acc{});
  // One tile is one thread's work: starting the others would only cost.
#pragma omp parallel for schedule(static) if (tiles > 1)
  for (std::int64_t t = 0; t < tiles; ++t) {
    Acc s{};
    const std::int64_t end = (t + 1) * REDUCTION_TILE < count ? (t + 1) * REDUCTION_TILE : count;
    for (std::int64_t n = t * REDUCTION_TILE; n < end; ++n) s += term(n);
    partial[static_cast<std::size_t>(t)] = s;
  }
  Acc total{};
  for (const Acc& s : partial) total += s;
  return total;
}

}  // namespace ylvara
