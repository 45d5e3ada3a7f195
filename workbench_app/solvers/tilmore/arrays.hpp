// NumPy arrays made from the kernels' vectors, for the module's bindings.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <vector>

namespace ylvara::tilmore {

// A new array of `shape` holding `values` in order.
template <class Real>
pybind11::array_t<Real> array_of(const std::vector<Real>& values, std::vector<pybind11::ssize_t> shape) {
  pybind11::array_t<Real> a(shape);
  std::copy(values.begin(), values.end(), a.mutable_data());
  return a;
}

}  // namespace ylvara::tilmore
