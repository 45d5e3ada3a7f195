// The values a block's heat collision takes from other blocks in place of its own, at every node. Plain C++.
#pragma once

#include <cstdint>

#include "calvex/heat.hpp"

namespace calvex {

// The nine values of every node: no extra crossing, the odd part over τ and the even part over τₑ along x, y, z.
// Plain reference of `border_values`, node by node.
template <class T>
void reference_border_values(const Fields<T>& in, const Grid& grid, T* const nine[9]) {
  const std::int64_t count = grid.nodes();
#pragma omp parallel for schedule(static) if (count >= PARALLEL_FROM)
  for (std::int64_t n = 0; n < count; ++n) {
    const T tau_n = in.tau ? in.tau[n] : in.tau_one;
    const T even = in.tau ? even_time(tau_n, in.magic) : in.even_one;
    for (int a = 0; a < 3; ++a) {
      const Parts<T> q = parts_at(in, a, n, in.theta[n]);
      nine[a][n] = T(0);
      nine[3 + a][n] = q.odd / tau_n;
      nine[6 + a][n] = q.even / even;
    }
  }
}

// The same nine values in vectors of neighbouring nodes (fused.cpp), with the very bits of the reference for any
// number of threads and any vector width: `vector_bytes` 16, 32 or 64, or 0 for the widest the processor has.
template <class T>
void border_values(const Fields<T>& in, const Grid& grid, T* const nine[9], int vector_bytes = 0);

}  // namespace calvex
