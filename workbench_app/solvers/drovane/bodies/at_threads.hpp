// Runs a test's body with a given number of OpenMP threads, then restores the count.
#pragma once

#include <omp.h>

namespace drovane::bodies {

template <class Body>
void at_threads(int threads, Body&& body) {
  const int before = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(before);
}

}  // namespace drovane::bodies
