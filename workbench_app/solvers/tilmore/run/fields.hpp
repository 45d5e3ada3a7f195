// The snapshot fields of the flow, normalised and transposed to (y, x) for plotting.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace ylvara::tilmore {

// How the fields are scaled: U in lattice units, D in nodes, and the node whose density counts as the
// pressure's zero (nothing: density 1).
struct FieldScales {
  double inlet_speed, reference;
  std::optional<std::pair<std::int64_t, std::int64_t>> pressure_node;
};

// Output buffers of (ny, nx) values each; a null pointer skips that field.
template <class Real>
struct SnapshotFields {
  Real *vorticity, *velocity_x, *velocity_y, *pressure;
};

// From the populations (9, nx, ny), their direction planes `plane` values apart: vorticity ω·D/U (ω = ∂uy/∂x −
// ∂ux/∂y, central differences inside and one-sided ones at the first and last node of each axis, the lattice
// core's `vorticity`), u/U, and the pressure coefficient (ρ − ρ_ref)/3 / (U²/2). Moments are plain, without force
// correction: where buoyancy or bodies push the fluid, the stored velocity lies half a step's force over the
// density below the u + F/2ρ that the step itself uses (the velocity that carries heat). nx and ny must be at
// least 2.
template <class Real>
void snapshot_fields(const Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane,
                     const FieldScales& scales, const SnapshotFields<Real>& out);

}  // namespace ylvara::tilmore
