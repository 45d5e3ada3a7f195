#include "fields.hpp"

#include <stdexcept>
#include <vector>

#include "ylvara/parallel.hpp"

namespace ylvara::tilmore {

namespace {

// The gradient of numpy and JAX along one axis at index k of n: central inside, one-sided at the ends.
template <class Real, class Value>
Real gradient(std::int64_t k, std::int64_t n, Value&& value) {
  if (k == 0) return value(1) - value(0);
  if (k == n - 1) return value(n - 1) - value(n - 2);
  return (value(k + 1) - value(k - 1)) / Real(2);
}

}  // namespace

template <class Real>
void snapshot_fields(const Real* population, std::int64_t nx, std::int64_t ny, const FieldScales& scales,
                     const SnapshotFields<Real>& out) {
  if (nx < 2 || ny < 2) throw std::invalid_argument("The snapshot fields need at least 2 nodes along x and y.");
  const std::int64_t nodes = nx * ny;
  std::vector<Real> rho(static_cast<std::size_t>(nodes)), ux(rho.size()), uy(rho.size());
  const Real* f[9];
  for (int i = 0; i < 9; ++i) f[i] = population + i * nodes;
  for_grid(nx, ny, [&](std::int64_t i, std::int64_t j) {
    const std::int64_t n = i * ny + j;
    const Real r = f[0][n] + f[1][n] + f[2][n] + f[3][n] + f[4][n] + f[5][n] + f[6][n] + f[7][n] + f[8][n];
    rho[n] = r;
    ux[n] = (f[1][n] + f[5][n] + f[8][n] - f[3][n] - f[7][n] - f[6][n]) / r;
    uy[n] = (f[2][n] + f[5][n] + f[6][n] - f[4][n] - f[7][n] - f[8][n]) / r;
  });
  const Real speed = Real(scales.inlet_speed);
  const Real reference = Real(scales.reference);
  const Real dynamic = Real(0.5) * speed * speed;
  Real rho_ref = Real(1);
  if (scales.pressure_node) {
    const auto [pi, pj] = *scales.pressure_node;
    if (pi < 0 || pi >= nx || pj < 0 || pj >= ny) throw std::out_of_range("The pressure reference node is off the lattice.");
    rho_ref = rho[static_cast<std::size_t>(pi * ny + pj)];
  }
  for_grid(nx, ny, [&](std::int64_t i, std::int64_t j) {
    const std::int64_t n = i * ny + j, t = j * nx + i;
    if (out.vorticity) {
      const Real dvdx = gradient<Real>(i, nx, [&](std::int64_t k) { return uy[k * ny + j]; });
      const Real dudy = gradient<Real>(j, ny, [&](std::int64_t k) { return ux[i * ny + k]; });
      out.vorticity[t] = (dvdx - dudy) * reference / speed;
    }
    if (out.velocity_x) out.velocity_x[t] = ux[n] / speed;
    if (out.velocity_y) out.velocity_y[t] = uy[n] / speed;
    if (out.pressure) out.pressure[t] = (rho[n] - rho_ref) / Real(3) / dynamic;
  });
}

template void snapshot_fields<float>(const float*, std::int64_t, std::int64_t, const FieldScales&,
                                     const SnapshotFields<float>&);
template void snapshot_fields<double>(const double*, std::int64_t, std::int64_t, const FieldScales&,
                                      const SnapshotFields<double>&);

}  // namespace ylvara::tilmore
