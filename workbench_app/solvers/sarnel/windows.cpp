#include "windows.hpp"

#include <algorithm>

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

template void extra_conductivity<float>(const float*, const float*, const float*, std::int64_t, std::int64_t,
                                        std::int64_t, float*, float*, float*);
template void extra_conductivity<double>(const double*, const double*, const double*, std::int64_t, std::int64_t,
                                         std::int64_t, double*, double*, double*);

}  // namespace ylvara::sarnel
