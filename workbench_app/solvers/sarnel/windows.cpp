#include "windows.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "heat2d.hpp"

namespace ylvara::sarnel {

template <class Real>
void extra_conductivity(const Real* solid, const Real* outside, const Real* ratio, std::int64_t bodies, std::int64_t wx,
                        std::int64_t wy, Real* xx, Real* yy, Real* xy) {
  const Real one = Real(1), floor = Real(1e-12);
  for (std::int64_t b = 0; b < bodies; ++b) {
    const Real* d = outside + b * wx * wy;
    for (std::int64_t i = 0; i < wx; ++i) {
      const std::int64_t ip = i + 1 == wx ? 0 : i + 1, im = i == 0 ? wx - 1 : i - 1;
      for (std::int64_t j = 0; j < wy; ++j) {
        const std::int64_t jp = j + 1 == wy ? 0 : j + 1, jm = j == 0 ? wy - 1 : j - 1;
        const std::int64_t n = (b * wx + i) * wy + j;
        const Real s = solid[n], k = ratio[n];
        const Real x = d[ip * wy + j] - d[im * wy + j], y = d[i * wy + jp] - d[i * wy + jm];
        const Real size = std::max(x * x + y * y, floor);
        const Real along = s * (k - one);
        const Real across = one / (one + s * (one / k - one)) - one;
        const Real less = along - across;
        xx[n] = along - less * (x * x) / size;
        yy[n] = along - less * (y * y) / size;
        xy[n] = -less * x * y / size;
      }
    }
  }
}

template <class Real>
void window_shares(const Real* outside, std::int64_t count, bool fading, Real* solid, Real* storing) {
  const Real half = Real(0.5), zero = Real(0), one = Real(1), edge = Real(EDGE), quarter_turn = Real(std::numbers::pi / 2);
  for (std::int64_t n = 0; n < count; ++n) {
    solid[n] = std::clamp(half - outside[n], zero, one);
    if (fading) storing[n] = half - half * std::sin(quarter_turn * std::clamp(outside[n] / edge, -one, one));
  }
}

template <class Real>
void matter_speed(const Real* velocity, const Real* spin, const Real* x, const Real* y, std::int64_t bodies,
                  std::int64_t per_body, Real* speed_x, Real* speed_y) {
  for (std::int64_t b = 0; b < bodies; ++b)
    for (std::int64_t k = b * per_body; k < (b + 1) * per_body; ++k) {
      speed_x[k] = velocity[2 * b] - spin[b] * y[k];
      speed_y[k] = velocity[2 * b + 1] + spin[b] * x[k];
    }
}

template <class Real>
void add_windows(Real* field, std::int64_t nx, std::int64_t ny, const std::int64_t* xs, const std::int64_t* ys,
                 std::int64_t bodies, std::int64_t wx, std::int64_t wy, const Real* a, const Real* b,
                 const Real* column) {
  for (std::int64_t body = 0; body < bodies; ++body)
    for (std::int64_t i = 0; i < wx; ++i) {
      const std::int64_t x = xs[body * wx + i];
      for (std::int64_t j = 0; j < wy; ++j) {
        const std::int64_t y = ys[body * wy + j];
        if (x < 0 || x >= nx || y < 0 || y >= ny) throw std::out_of_range("A window node lies outside the heat lattice.");
        const std::int64_t n = (body * wx + i) * wy + j;
        Real value = a[n];
        if (b != nullptr) value = value * b[n];
        if (column != nullptr) value = value * column[body];
        field[x * ny + y] += value;
      }
    }
}

#define YLVARA_SARNEL_WINDOWS(Real)                                                                                 \
  template void window_shares<Real>(const Real*, std::int64_t, bool, Real*, Real*);                                 \
  template void matter_speed<Real>(const Real*, const Real*, const Real*, const Real*, std::int64_t, std::int64_t,  \
                                   Real*, Real*);                                                                   \
  template void add_windows<Real>(Real*, std::int64_t, std::int64_t, const std::int64_t*, const std::int64_t*,     \
                                  std::int64_t, std::int64_t, std::int64_t, const Real*, const Real*, const Real*);
YLVARA_SARNEL_WINDOWS(float)
YLVARA_SARNEL_WINDOWS(double)
#undef YLVARA_SARNEL_WINDOWS

template void extra_conductivity<float>(const float*, const float*, const float*, std::int64_t, std::int64_t,
                                        std::int64_t, float*, float*, float*);
template void extra_conductivity<double>(const double*, const double*, const double*, std::int64_t, std::int64_t,
                                         std::int64_t, double*, double*, double*);

}  // namespace ylvara::sarnel
