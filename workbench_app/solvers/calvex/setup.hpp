// The 3D heat transport's set-up arithmetic: the share that moves along each axis, the bodies' heat columns, and
// the sums of fields over the bodies' windows. Plain C++ with no Python in it.
#pragma once

#include <cstdint>
#include <vector>

namespace calvex {

inline constexpr double TURBULENT_PRANDTL = 0.85;  // an eddy viscosity ν_t adds ν_t / 0.85 to the diffusivity
inline constexpr double ALONG = 30.0;              // largest conductivity ratio used along a body's surface

// What one body does to the heat; `capacity` is the capacity beyond the fluid's.
struct BodyHeat {
  bool conducts, held, flux_surface;
  double warm, flux, conductivity, capacity, source;
};

struct Columns {
  double conducts, held, warm, flux, conductivity, capacity, source;
};

// The body's entries of the seven heat columns; the capacity ratio is floored at `smallest`.
Columns columns(const BodyHeat& body, double smallest);

// A quarter, or less for conducting bodies that store little heat: min(0.25, 0.3 × max(capacity, smallest)).
double share_of(const std::vector<double>& conducting_capacities, double smallest);

// Sums of a field over axes 1, 2, 3 of its shape (bodies, wx, wy, wz, rest...), read through element strides
// (zero for broadcast axes). `out` holds bodies × prod(rest) values in C order. Each sum adds in a fixed order in
// double precision, whatever the number of threads.
template <class T>
void window_sums(const T* data, const std::vector<std::int64_t>& shape, const std::vector<std::int64_t>& strides,
                 T* out) {
  const std::size_t rank = shape.size();
  std::int64_t rows = shape[0];
  for (std::size_t a = 4; a < rank; ++a) rows *= shape[a];
#pragma omp parallel for schedule(static) if (rows > 64)
  for (std::int64_t row = 0; row < rows; ++row) {
    // Offset of this row: its body and its indices along the trailing axes, last axis fastest.
    std::int64_t rest = row, offset = 0;
    for (std::size_t a = rank; a-- > 4;) {
      offset += (rest % shape[a]) * strides[a];
      rest /= shape[a];
    }
    offset += rest * strides[0];
    double sum = 0.0;
    for (std::int64_t i = 0; i < shape[1]; ++i)
      for (std::int64_t j = 0; j < shape[2]; ++j)
        for (std::int64_t k = 0; k < shape[3]; ++k)
          sum += static_cast<double>(data[offset + i * strides[1] + j * strides[2] + k * strides[3]]);
    out[row] = static_cast<T>(sum);
  }
}

}  // namespace calvex
