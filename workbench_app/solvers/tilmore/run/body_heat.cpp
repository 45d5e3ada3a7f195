/*
 * Advances the heat populations in step with the flow and the bodies. The constructor checks the
 * columns, places the bodies and builds the layout before it fills the starting populations, which
 * depend on both. A step refreshes the places, takes the buoyancy from the state at its start,
 * lets the bodies and the flow advance under it, then moves the heat from current_ into next_ and
 * swaps the two. The output pass runs the same sequence without the body step and the swap. The
 * views are raw pointers into the columns and places, which must outlive them.
 */
#include "run/body_heat.hpp"

#include <stdexcept>

#include "run/run.hpp"
#include "ylvara/parallel.hpp"

namespace ylvara::tilmore {

namespace sarnel = ylvara::sarnel;

namespace {

template <class Real>
std::vector<Real> in_real(const std::vector<double>& values) {
  return std::vector<Real>(values.begin(), values.end());
}

}  // namespace

// The eight pointers are matched by position, in an order that differs from that of Columns:
// capacity and perimeter come before conductivity. All have one type, so a swapped pair would
// still compile.
template <class Real>
sarnel::GroupColumns<Real> BodyHeat<Real>::Columns::view() const {
  return {conducts.data(), held.data(),      warm.data(),         flux.data(),
          capacity.data(), perimeter.data(), conductivity.data(), source.data()};
}

// Members are initialised in the order the header declares them: settings_ first, so that nx_ and
// ny_ read the moved-in settings, then each array sized from an earlier member. Vector fields hold
// all x components, then all y.
template <class Real>
BodyHeat<Real>::BodyHeat(BodyHeatSettings settings, const Bodies2D<Real>& bodies)
    : settings_(std::move(settings)), nx_(settings_.heat.nx), ny_(settings_.heat.ny),
      place_(std::size_t(bodies.count())), current_(std::size_t(sarnel::Q * nx_ * ny_)), next_(current_.size()),
      density_(std::size_t(nx_ * ny_)), velocity_(2 * density_.size()), lift_(velocity_.size()),
      applied_(velocity_.size()), carry_(velocity_.size()), theta_(density_.size()) {
  const auto& groups = bodies.settings().groups;
  if (settings_.columns.size() != groups.size())
    throw std::invalid_argument("The bodies' heat needs one set of heat columns per body group.");
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const HeatColumns& c = settings_.columns[g];
    const std::size_t n = groups[g].members.size();
    for (const auto* column : {&c.conducts, &c.held, &c.warm, &c.flux, &c.conductivity, &c.capacity, &c.source,
                               &c.perimeter})
      if (column->size() != n) throw std::invalid_argument("A group's heat columns must hold one number per body.");
    columns_.push_back({in_real<Real>(c.conducts), in_real<Real>(c.held), in_real<Real>(c.warm), in_real<Real>(c.flux),
                        in_real<Real>(c.conductivity), in_real<Real>(c.capacity), in_real<Real>(c.source),
                        in_real<Real>(c.perimeter)});
    // Inverts the group lists: if case body 4 is the third member of group 1, place_[4] becomes
    // {1, 2}. A member number beyond the body count throws.
    for (std::size_t j = 0; j < n; ++j) place_.at(std::size_t(groups[g].members[j])) = {g, j};
  }
  for (const Columns& c : columns_) column_views_.push_back(c.view());
  place(bodies, places_, place_views_);
  sarnel::layout_of(settings_.heat, settings_.surface, settings_.conducting, place_views_, column_views_, layout_);
  placed_ = true;
  sarnel::start_populations(settings_.heat, settings_.wave, place_views_, column_views_,
                            layout_.extra.empty() ? nullptr : layout_.extra.data(), current_.data());
}

template <class Real>
void BodyHeat<Real>::place(const Bodies2D<Real>& bodies, std::vector<sarnel::PlaceFields<Real>>& places,
                           std::vector<sarnel::GroupPlace<Real>>& views) {
  const auto& groups = bodies.settings().groups;
  const auto& states = bodies.states();
  places.resize(groups.size());
  views.clear();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const BodyGroup<Real>& group = groups[g];
    const BodyState<Real>& state = states[g];
    const std::int64_t n = group.size(), wx = group.wx, wy = group.wy;
    origin_.resize(std::size_t(2 * n)), center_.resize(std::size_t(2 * n));
    for (std::int64_t b = 0; b < n; ++b) {
      const Real* d = state.displacement.data() + 2 * b;
      const auto o = window_origin(&group.origin[std::size_t(2 * b)], d, {wx, wy}, {nx_, ny_});
      for (int k = 0; k < 2; ++k) {
        origin_[std::size_t(2 * b + k)] = o[std::size_t(k)];
        // The centre is counted from the window's first node: a centre at 24 displaced by 0.5, in
        // a window starting at node 15, lies at 9.5.
        center_[std::size_t(2 * b + k)] = group.center[std::size_t(2 * b + k)] + d[k] - Real(o[std::size_t(k)]);
      }
    }
    const auto window = std::size_t(n * wx * wy);
    distance_.resize(window), x_.resize(window), y_.resize(window);
    thin_x_.resize(std::size_t(n * wx)), thin_y_.resize(std::size_t(n * wy));
    surface_around(group, center_.data(), state.angle.data(), distance_.data(), thin_x_.data(), thin_y_.data());
    // Spreads the offsets per column and row over whole windows. With wx = 4 and wy = 3, node (2,
    // 1) of body 1 is entry (4 + 2) · 3 + 1 = 19 and takes thin_x_[6] and thin_y_[4].
    for (std::int64_t b = 0; b < n; ++b)
      for (std::int64_t i = 0; i < wx; ++i)
        for (std::int64_t j = 0; j < wy; ++j) {
          const auto at = std::size_t((b * wx + i) * wy + j);
          x_[at] = thin_x_[std::size_t(b * wx + i)], y_[at] = thin_y_[std::size_t(b * wy + j)];
        }
    sarnel::PlaceFields<Real>& p = places[g];
    p.bodies = n, p.wx = wx, p.wy = wy;
    sarnel::place_group(origin_.data(), distance_.data(), x_.data(), y_.data(), state.velocity.data(),
                        state.spin.data(), settings_.surface.carries, p);
    views.push_back(p.view());
  }
}

template <class Real>
void BodyHeat<Real>::where(const Bodies2D<Real>& bodies) {
  // The constructor has already placed the bodies, so with `still` set each call ends here.
  if (settings_.still && placed_) return;
  place(bodies, places_, place_views_);
  sarnel::layout_of(settings_.heat, settings_.surface, settings_.conducting, place_views_, column_views_, layout_);
  placed_ = true;
}

template <class Real>
void BodyHeat<Real>::drive(const Lattice2D<Real>& lattice) {
  lattice.window_moments(0, 0, nx_, ny_, density_.data(), velocity_.data());
  const sarnel::HeatLayoutView<Real> layout = layout_.view();
  const double level = sarnel::mean_temperature(current_.data(), density_.data(), nx_, ny_, layout);
  sarnel::buoyancy(current_.data(), density_.data(), nx_, ny_, layout, settings_.lift, lift_.data(), level);
}

template <class Real>
void BodyHeat<Real>::move(const std::vector<sarnel::GroupPlace<Real>>& later) {
  // A named constant makes both arms of the conditional below const lvalues, so the views in
  // `later` are not copied.
  static const std::vector<sarnel::GroupPlace<Real>> none;
  sarnel::move_with_bodies(settings_.heat, settings_.surface, current_.data(), carry_.data(), layout_.view(),
                           place_views_, column_views_, settings_.surface.carries ? later : none, next_.data(),
                           entered_, released_, means_);
}

template <class Real>
void BodyHeat<Real>::step(Lattice2D<Real>& lattice, Bodies2D<Real>& bodies, const BodyOutputs<Real>& out, Real* sides,
                          Real* released, Real* means) {
  where(bodies);
  drive(lattice);
  // drive has to come first: this call advances the lattice, while density_ and velocity_ must be
  // those of the step's start. applied_ comes back as the whole force, buoyancy included.
  bodies.step(lattice, out, lift_.data(), applied_.data());
  const std::int64_t n = nx_ * ny_;
  // With u = 0.04, F = 0.002 and ρ = 1 the heat is carried at 0.041. Both components c of node k
  // share one density.
  ylvara::for_grid(2, n, [&](std::int64_t c, std::int64_t k) {
    const auto at = std::size_t(c * n + k);
    carry_[at] = velocity_[at] + Real(0.5) * applied_[at] / density_[std::size_t(k)];
  });
  // The bodies now stand where the step left them, while place_views_ and layout_ still describe
  // its start; the heat step needs both.
  if (settings_.surface.carries) place(bodies, later_, later_views_);
  move(later_views_);
  current_.swap(next_);
  for (std::size_t k = 0; k < sarnel::SIDE_COUNT; ++k) {
    Real sum = 0;
    for (const Real e : entered_[k]) sum += e;
    sides[k] = sum / Real(settings_.surface.unit);
  }
  for (std::size_t i = 0; i < place_.size(); ++i) {
    const auto [g, j] = place_[i];
    released[i] = released_[g][j];
    means[i] = means_[g][j];
  }
}

template <class Real>
void BodyHeat<Real>::warmth(const Lattice2D<Real>& lattice, const Bodies2D<Real>& bodies, Real* theta,
                            std::array<std::vector<Real>, 4>& entering) {
  where(bodies);
  drive(lattice);
  const std::int64_t n = nx_ * ny_;
  // Only lift_ enters: no body step runs here, so applied_ would be left over from an earlier
  // step.
  ylvara::for_grid(2, n, [&](std::int64_t c, std::int64_t k) {
    const auto at = std::size_t(c * n + k);
    carry_[at] = velocity_[at] + Real(0.5) * lift_[at] / density_[std::size_t(k)];
  });
  // The bodies stay where they are: their places now are also those after the step.
  move(place_views_);
  for (std::size_t k = 0; k < sarnel::SIDE_COUNT; ++k) {
    entering[k].resize(entered_[k].size());
    for (std::size_t t = 0; t < entered_[k].size(); ++t)
      entering[k][t] = entered_[k][t] / Real(settings_.surface.unit);
  }
  // Without a swap current_ is still the state to report, and the trial result in next_ is
  // dropped.
  sarnel::temperature(current_.data(), nx_, ny_, layout_.view().extra, theta_.data());
  const Real* plain = theta_.data();
  ylvara::for_grid(nx_, ny_, [&](std::int64_t i, std::int64_t j) { theta[j * nx_ + i] = plain[i * ny_ + j]; });
}

template <class Real>
std::array<double, 2> BodyHeat<Real>::range() const {
  // Nodes inside bodies count too: one with capacity ratio 3 at θ = 0.8 sums to 2.4.
  return node_sum_range(current_.data(), sarnel::Q, nx_ * ny_);
}

template class BodyHeat<float>;
template class BodyHeat<double>;

}  // namespace ylvara::tilmore
