// The heat of a 2D run with bodies, advanced beside the lattice and the bodies in the same steps. Plain C++: the
// bodies' places and layout, the buoyancy, the body step and the heat step with bodies, all from sarnel's core.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "bodies/bodies.hpp"
#include "heat2d.hpp"
#include "lattice/lattice2d.hpp"
#include "windows.hpp"

namespace ylvara::tilmore {

// One group's heat columns, one number per body in the group's order.
struct HeatColumns {
  std::vector<double> conducts, held, warm, flux, conductivity, capacity, source, perimeter;
};

// What the heat of a run with bodies is made of, fixed for the run.
struct BodyHeatSettings {
  ylvara::sarnel::HeatSettings heat;
  std::array<double, 2> lift{};             // buoyancy per unit of density × θ
  ylvara::sarnel::SurfaceConstants surface;  // share, flux unit, height, fluid diffusivity, carries, surfaces
  bool conducting = false;                  // some body conducts
  bool still = false;                       // no body moves
  ylvara::sarnel::StartWave wave;           // the start's disturbance
  std::vector<HeatColumns> columns;         // per group, in the bodies' group order
};

// The heat of a run with bodies. Each step the places and layout of the bodies at the step's start give the
// buoyancy, measured from the fluid's mean θ so that only differences of temperature drive the flow, and the
// bodies' forces join it; the heat then moves with u + ½F/ρ of the whole force F, and with the places after the
// motion when moving conducting bodies carry heat. When no body moves the places and layout are made once.
template <class Real>
class BodyHeat {
 public:
  // Starts from the bodies' starting states: θ zero (or the start wave), each body's stored heat at its own θ.
  BodyHeat(BodyHeatSettings settings, const Bodies2D<Real>& bodies);

  const std::vector<Real>& populations() const { return current_; }

  // One step of the flow, the bodies and the heat; `sides` (4) gets the heat entering through each side over the
  // flux unit, `released` and `means` (B) each body's released heat and mean θ, in case order.
  void step(Lattice2D<Real>& lattice, Bodies2D<Real>& bodies, const BodyOutputs<Real>& out, Real* sides,
            Real* released, Real* means);

  // θ transposed to (ny, nx), and per side the heat entering at each of its nodes over the flux unit, from a step
  // that is not kept: the buoyancy alone forces it and the bodies stay where they are.
  void warmth(const Lattice2D<Real>& lattice, const Bodies2D<Real>& bodies, Real* theta,
              std::array<std::vector<Real>, 4>& entering);

  // The smallest and largest θ·σ of a node's populations summed, as the runaway check reads them.
  std::array<double, 2> range() const;

 private:
  struct Columns {
    std::vector<Real> conducts, held, warm, flux, conductivity, capacity, source, perimeter;
    ylvara::sarnel::GroupColumns<Real> view() const;
  };

  // Where each group's bodies lie in the given states, into `places` and their views.
  void place(const Bodies2D<Real>& bodies, std::vector<ylvara::sarnel::PlaceFields<Real>>& places,
             std::vector<ylvara::sarnel::GroupPlace<Real>>& views);
  // The places and layout of the bodies now, unless they never move and are made already.
  void where(const Bodies2D<Real>& bodies);
  // Density and velocity at the step's start and the buoyancy from the fluid's mean θ, into `lift_`.
  void drive(const Lattice2D<Real>& lattice);
  // One heat step from `current_` with the carrying velocity `carry_` into `next_`; `later` when bodies carry heat.
  void move(const std::vector<ylvara::sarnel::GroupPlace<Real>>& later);

  BodyHeatSettings settings_;
  std::int64_t nx_, ny_;
  std::vector<std::pair<std::size_t, std::size_t>> place_;  // case body → (group, member)
  std::vector<Columns> columns_;
  std::vector<ylvara::sarnel::GroupColumns<Real>> column_views_;
  std::vector<ylvara::sarnel::PlaceFields<Real>> places_, later_;
  std::vector<ylvara::sarnel::GroupPlace<Real>> place_views_, later_views_;
  ylvara::sarnel::LayoutFields<Real> layout_;
  bool placed_ = false;
  std::vector<Real> current_, next_, density_, velocity_, lift_, applied_, carry_, theta_;
  std::array<std::vector<Real>, ylvara::sarnel::SIDE_COUNT> entered_;
  std::vector<std::vector<Real>> released_, means_;
  // Scratch of the places: window origins, centres in the windows, the distance and the offsets.
  std::vector<std::int64_t> origin_;
  std::vector<Real> center_, distance_, thin_x_, thin_y_, x_, y_;
};

}  // namespace ylvara::tilmore
