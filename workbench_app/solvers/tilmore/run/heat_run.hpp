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
        force_(velocity_.size()), carry_(velocity_.size()), theta_(density_.size()), following_(density_.size()) {
    if (current_.size() != std::size_t(ylvara::sarnel::Q * nx_ * ny_))
      throw std::invalid_argument("The starting heat populations do not fit the lattice.");
  }

  const std::vector<Real>& populations() const { return current_; }

  // One step of the flow and the heat; `sides` (4) receives the heat that entered through each side over the
  // flux unit. One pass over the flow, which works out the buoyancy at each node, writes the velocity that carries
  // the heat and sums the densities after the step, and one over the heat, which sums θ after the step; between
  // steps the mean temperature comes from those two sums alone.
  void step(Lattice2D<Real>& lattice, Real* sides) {
    if (!known_ || &lattice != known_lattice_ || lattice.version() != known_version_) {
      // The first step, or the flow changed since the last (its mass restored): θ and ρ from the populations.
      const Real* f = std::as_const(lattice).populations();
      const std::int64_t plane = lattice.plane();
      ylvara::sarnel::temperature(current_.data(), nx_, ny_, static_cast<const Real*>(nullptr), theta_.data());
      ylvara::for_grid(nx_, ny_, [&](std::int64_t x, std::int64_t y) {
        const std::int64_t k = x * ny_ + y;
        following_[std::size_t(k)] = get_macroscopic(load_node(f, plane, k)).rho;
      });
    }
    const Real *theta = theta_.data(), *rho = following_.data();
    const double level = ylvara::sarnel::mean_temperature_of<Real>(
        nx_ * ny_, [theta](std::int64_t n) { return theta[n]; }, [rho](std::int64_t n) { return rho[n]; }, {});
    StepFields<Real> fields;
    fields.buoyancy = {theta_.data(), Real(lift_[0]), Real(lift_[1]), Real(level), carry_.data()};
    fields.next_density = following_.data();
    lattice.step(fields);
    advance_heat(sides, theta_.data());
    known_ = true, known_lattice_ = &lattice, known_version_ = lattice.version();
  }

  // The same step as separate passes: the moments, the mean temperature, the buoyancy field and the carrying
  // velocity, then the lattice step forced by that field and the heat step. The same bits as `step`.
  void step_in_passes(Lattice2D<Real>& lattice, Real* sides) {
    drive(lattice);
    StepFields<Real> fields;
    fields.force = force_.data();
    lattice.step(fields);
    advance_heat(sides);
    known_ = false;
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
  // The heat step with the carrying velocity of this step, and the heat that entered at each side; θ after the
  // step into `theta` where given.
  void advance_heat(Real* sides, Real* theta = nullptr) {
    ylvara::sarnel::move(settings_, current_.data(), carry_.data(), {}, next_.data(), entered_, theta);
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
  // θ of `current_` and ρ of the lattice as the last step left them, while `known_` and the lattice is that
  // step's, unchanged since.
  std::vector<Real> theta_, following_;
  bool known_ = false;
  const Lattice2D<Real>* known_lattice_ = nullptr;
  std::uint64_t known_version_ = 0;
  std::array<std::vector<Real>, ylvara::sarnel::SIDE_COUNT> entered_;
};

}  // namespace ylvara::tilmore
