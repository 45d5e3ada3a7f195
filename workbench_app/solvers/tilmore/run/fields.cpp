/*
 * Turns lattice populations into normalised plot fields. The moments of the whole lattice come
 * first, then one sweep scales and transposes them into the buffers the caller supplied.
 */
#include "fields.hpp"

#include <stdexcept>
#include <vector>

#include "lattice/blocks.hpp"
#include "ylvara/parallel.hpp"

namespace ylvara::tilmore {

template <class Real>
void snapshot_fields(const Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane,
                     const FieldScales& scales, const SnapshotFields<Real>& out) {
  if (nx < 2 || ny < 2) throw std::invalid_argument("The snapshot fields need at least 2 nodes along x and y.");
  const std::int64_t nodes = nx * ny;
  std::vector<Real> rho(static_cast<std::size_t>(nodes)), u(2 * rho.size()), spin;
  get_macroscopic(population, nodes, plane, rho.data(), u.data());
  // spin stays empty unless vorticity is wanted; the sweep below reads it under the same test.
  if (out.vorticity) {
    spin.resize(rho.size());
    vorticity(u.data(), nx, ny, spin.data());
  }
  // Velocities are divided by this and pressure by half its square, so it must not be zero.
  const Real speed = Real(scales.inlet_speed);
  const Real reference = Real(scales.reference);
  const Real dynamic = Real(0.5) * speed * speed;
  Real rho_ref = Real(1);
  if (scales.pressure_node) {
    const auto [pi, pj] = *scales.pressure_node;
    if (pi < 0 || pi >= nx || pj < 0 || pj >= ny) throw std::out_of_range("The pressure reference node is off the lattice.");
    rho_ref = rho[static_cast<std::size_t>(pi * ny + pj)];
  }
  // Transposed to (y, x): element [j, i] is node (i, j).
  for_grid(nx, ny, [&](std::int64_t i, std::int64_t j) {
    const std::int64_t n = i * ny + j, t = j * nx + i;
    if (out.vorticity) out.vorticity[t] = spin[n] * reference / speed;
    if (out.velocity_x) out.velocity_x[t] = u[n] / speed;
    // In u the y components follow the x components of all nodes.
    if (out.velocity_y) out.velocity_y[t] = u[nodes + n] / speed;
    // With U = 0.05 dynamic is 0.00125, so a density 0.0003 above rho_ref gives 0.0001 / 0.00125 =
    // 0.08.
    if (out.pressure) out.pressure[t] = (rho[n] - rho_ref) / Real(3) / dynamic;
  });
}

template void snapshot_fields<float>(const float*, std::int64_t, std::int64_t, std::int64_t, const FieldScales&,
                                     const SnapshotFields<float>&);
template void snapshot_fields<double>(const double*, std::int64_t, std::int64_t, std::int64_t, const FieldScales&,
                                      const SnapshotFields<double>&);

}  // namespace ylvara::tilmore
