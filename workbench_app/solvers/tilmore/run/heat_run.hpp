// The heat of a 2D run without bodies, advanced beside the lattice in the same steps. Plain C++.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "heat2d.hpp"
#include "lattice/blocks.hpp"
#include "lattice/lattice2d.hpp"
#include "ylvara/parallel.hpp"

namespace ylvara::tilmore {

// The heat populations of a run without bodies, advanced beside the lattice: each step the buoyancy of the
// populations at the step's start, measured from the fluid's mean temperature, forces the flow, and the heat moves
// with u + ½ F/ρ of that step.
template <class Real>
class HeatRun {
 public:
  // `lift` is the buoyancy per unit of density × θ, `unit` the flux unit, `start` the populations (5, nx, ny).
  HeatRun(const ylvara::sarnel::HeatSettings& settings, const std::array<double, 2>& lift, double unit,
          std::vector<Real> start)
      : settings_(settings), lift_(lift), unit_(unit), nx_(settings.nx), ny_(settings.ny), current_(std::move(start)),
        next_(current_.size()), density_(std::size_t(nx_ * ny_)), velocity_(2 * density_.size()),
        force_(velocity_.size()), carry_(velocity_.size()) {
    if (current_.size() != std::size_t(ylvara::sarnel::Q * nx_ * ny_))
      throw std::invalid_argument("The starting heat populations do not fit the lattice.");
  }

  const std::vector<Real>& populations() const { return current_; }

  // One step of the flow and the heat; `sides` (4) receives the heat that entered through each side over the
  // flux unit. Three passes over memory: the mean temperature, from the flow's densities worked out on the way;
  // the lattice step, which works out the buoyancy at each node and writes the velocity that carries the heat;
  // the heat step.
  void step(Lattice2D<Real>& lattice, Real* sides) {
    const Real* f = lattice.populations();
    const std::int64_t plane = nx_ * ny_;
    const double level = ylvara::sarnel::mean_temperature_with(
        current_.data(), nx_, ny_, [f, plane](std::int64_t n) { return get_macroscopic(load_node(f, plane, n)).rho; });
    StepFields<Real> fields;
    fields.buoyancy = {current_.data(), Real(lift_[0]), Real(lift_[1]), Real(level), carry_.data()};
    lattice.step(fields);
    advance_heat(sides);
  }

  // The same step as separate passes: the moments, the mean temperature, the buoyancy field and the carrying
  // velocity, then the lattice step forced by that field and the heat step. The same bits as `step`.
  void step_in_passes(Lattice2D<Real>& lattice, Real* sides) {
    drive(lattice);
    StepFields<Real> fields;
    fields.force = force_.data();
    lattice.step(fields);
    advance_heat(sides);
  }

  // θ transposed to (ny, nx), and per side the heat entering at each of its nodes over the flux unit, from a
  // step that is not kept.
  void warmth(const Lattice2D<Real>& lattice, Real* theta, std::array<std::vector<Real>, 4>& entering) {
    drive(lattice);
    ylvara::sarnel::move(settings_, current_.data(), carry_.data(), {}, next_.data(), entered_);
    for (std::size_t k = 0; k < ylvara::sarnel::SIDE_COUNT; ++k) {
      entering[k].resize(entered_[k].size());
      for (std::size_t t = 0; t < entered_[k].size(); ++t) entering[k][t] = entered_[k][t] / Real(unit_);
    }
    ylvara::sarnel::temperature(current_.data(), nx_, ny_, static_cast<const Real*>(nullptr), next_.data());
    const Real* plain = next_.data();
    ylvara::for_grid(nx_, ny_, [&](std::int64_t i, std::int64_t j) { theta[j * nx_ + i] = plain[i * ny_ + j]; });
  }

 private:
  // The heat step with the carrying velocity of this step, and the heat that entered at each side.
  void advance_heat(Real* sides) {
    ylvara::sarnel::move(settings_, current_.data(), carry_.data(), {}, next_.data(), entered_);
    current_.swap(next_);
    for (std::size_t k = 0; k < ylvara::sarnel::SIDE_COUNT; ++k) {
      Real sum = 0;
      for (const Real e : entered_[k]) sum += e;
      sides[k] = sum / Real(unit_);
    }
  }

  // Density and velocity at the step's start, the buoyancy force and the velocity that carries the heat.
  void drive(const Lattice2D<Real>& lattice) {
    lattice.window_moments(0, 0, nx_, ny_, density_.data(), velocity_.data());
    // Measured from the fluid's mean temperature: a uniform warmth would only be held by a pressure gradient.
    const double level = ylvara::sarnel::mean_temperature(current_.data(), density_.data(), nx_, ny_);
    ylvara::sarnel::buoyancy(current_.data(), density_.data(), nx_, ny_, ylvara::sarnel::HeatLayoutView<Real>{},
                             lift_, force_.data(), level);
    const std::int64_t n = nx_ * ny_;
    ylvara::for_grid(2, n, [&](std::int64_t c, std::int64_t k) {
      carry_[std::size_t(c * n + k)] =
          velocity_[std::size_t(c * n + k)] + Real(0.5) * force_[std::size_t(c * n + k)] / density_[std::size_t(k)];
    });
  }

  ylvara::sarnel::HeatSettings settings_;
  std::array<double, 2> lift_;
  double unit_;
  std::int64_t nx_, ny_;
  std::vector<Real> current_, next_, density_, velocity_, force_, carry_;
  std::array<std::vector<Real>, ylvara::sarnel::SIDE_COUNT> entered_;
};

}  // namespace ylvara::tilmore
