/*
 * Turns each window node's signed distance into a solid share and scales by it the gap between the
 * body's rigid motion and the fluid. Adding the result to the fluid leaves a node with share 0
 * unchanged and gives one with share 1 the body's velocity.
 */
#include "drovane/bodies/coupling.hpp"

namespace drovane::bodies {

template <class Real>
void couple(const LawView<Real>& law, const WindowView<Real>& place, const Real* fluid, const Real* velocity,
            const Real* spin, Real* change, Real* solid) {
  const std::int64_t w0 = place.window[0], w1 = place.window[1], w2 = place.window[2], size = w0 * w1 * w2;
  // Every node is written by one thread alone; nothing is summed.
#pragma omp parallel for collapse(2) schedule(static) if (place.bodies * size >= PARALLEL_NODES)
  for (std::int64_t b = 0; b < place.bodies; ++b)
    for (std::int64_t i = 0; i < w0; ++i) {
      const Real *v = velocity + 3 * b, *w = spin + 3 * b;
      const Real r0 = place.position[0][b * w0 + i];
      const Real* r1 = place.position[1] + b * w1;
      const Real* r2 = place.position[2] + b * w2;
      const std::int64_t row = b * size + i * w1 * w2;
      // Velocities hold three components per body where distances hold one value, hence the factor
      // 3: with a 4 × 4 × 4 window, b = 1 and i = 2, `row` is 96, u0 starts at 224 and u1 at 288.
      const Real* u0 = fluid + (3 * b) * size + i * w1 * w2;
      const Real* u1 = u0 + size;
      const Real* u2 = u1 + size;
      Real* c0 = change + (3 * b) * size + i * w1 * w2;
      Real* c1 = c0 + size;
      Real* c2 = c1 + size;
      for (std::int64_t j = 0; j < w1; ++j)
        for (std::int64_t k = 0; k < w2; ++k) {
          const std::int64_t n = j * w2 + k;
          const Real s = solid_share(place.outside[row + n], law);
          solid[row + n] = s;
          // v + ω × r by components: a spin of (0, 0, 2) at offset (3, 0, 0) adds 6 to t1 alone.
          const Real t0 = v[0] + w[1] * r2[k] - w[2] * r1[j];
          const Real t1 = v[1] + w[2] * r0 - w[0] * r2[k];
          const Real t2 = v[2] + w[0] * r1[j] - w[1] * r0;
          c0[n] = s * (t0 - u0[n]);
          c1[n] = s * (t1 - u1[n]);
          c2[n] = s * (t2 - u2[n]);
        }
    }
}

template void couple(const LawView<float>&, const WindowView<float>&, const float*, const float*, const float*,
                     float*, float*);
template void couple(const LawView<double>&, const WindowView<double>&, const double*, const double*, const double*,
                     double*, double*);

}  // namespace drovane::bodies
