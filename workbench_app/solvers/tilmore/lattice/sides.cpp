/*
 * Completes the populations on the four sides and corners of a 2D lattice once they have been
 * streamed. BoundaryStep's constructor turns the side settings into velocities and ordered lists
 * of sides; apply then walks those lists and writes into the caller's population array in place.
 * Slip sides and walls are rebuilt from the edge layers kept from before streaming, while inlets
 * and outlets work on the streamed populations, so later steps read what earlier ones wrote.
 * Corners where two flow sides meet come last, filled from the node diagonally inside. Separately,
 * pressure_reference_node turns a setting into the node at which pressure is referenced.
 */
#include "sides.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "ylvara/numeric.hpp"

namespace ylvara::tilmore {

namespace {

// Bottom and top layers at least this long are completed by all threads: such a layer is one value per cache
// line, so its reads and writes wait on memory, and many threads keep many of them in flight. A left or right
// layer is contiguous and one thread streams through it faster than the threads would start and join.
constexpr std::int64_t PARALLEL_SIDE = 512;

template <class T>
bool in_parallel(const Layer<T>& layer) {
  return layer.node_stride > 1 && layer.size >= PARALLEL_SIDE;
}

bool horizontal(Loc loc) { return loc == Loc::bottom || loc == Loc::top; }
bool low_end(Loc loc) { return loc == Loc::left || loc == Loc::bottom; }
// The enumerator's value is the index into the side settings, the speeds and the saved edges, so
// these must all keep the same order of sides.
int index_of(Loc loc) { return static_cast<int>(loc); }

// Signed normal and tangential wall velocities of a side: along its inward normal and along the other axis.
std::array<double, 2> signed_velocity(Loc loc, double ux, double uy) {
  const BoundarySpec& spec = boundary_spec(loc);
  const double normal = spec.normal_axis == 0 ? ux : uy;
  const double along = spec.normal_axis == 0 ? uy : ux;
  // The tangential part takes the normal's sign too, which fixes which of the two diagonals in
  // in_dirs gains from it. A top wall sliding at ux = 0.05 has its inward normal along −y and
  // gives ut = −0.05.
  return {spec.normal_sign * normal, spec.normal_sign * along};
}

// The corner node of sides x and y and the node diagonally inside it.
struct Corner {
  std::int64_t i, j, inside_i, inside_j;
};

Corner corner_of(std::int64_t nx, std::int64_t ny, Loc x, Loc y) {
  const std::int64_t i = x == Loc::left ? 0 : nx - 1;
  const std::int64_t j = y == Loc::bottom ? 0 : ny - 1;
  // Needs at least two nodes along each axis: with nx = 1 the inside column would be 1, past the
  // lattice. With nx = 2 the inside column of one side is the other side's own column.
  return {i, j, i == 0 ? 1 : nx - 2, j == 0 ? 1 : ny - 2};
}

}  // namespace

template <class Real>
SideVelocity<Real> side_velocity(const SideSettings& side, Loc loc, std::int64_t nx, std::int64_t ny, double speed) {
  SideVelocity<Real> out;
  if (side.kind == SideKind::wall) {
    // A wall moves only along itself, so the normal component is left at its default. Direction 1
    // and side speed 1 at a lattice speed of 0.05 give 0.05.
    const double along = side.direction * side.speed * speed;
    (horizontal(loc) ? out.ux : out.uy).value = along;
    return out;
  }
  const double inward = low_end(loc) ? 1.0 : -1.0;
  // An inlet's velocity points into the lattice and that of the other kinds out of it. At the top,
  // where inward is −1, an inlet of speed 0.05 gets uy = −0.05 and a stream side +0.05.
  const double value = side.kind == SideKind::inlet ? inward * side.speed * speed : -inward * side.speed * speed;
  Component<Real>& normal = horizontal(loc) ? out.uy : out.ux;
  normal.value = value;
  if (side.kind == SideKind::inlet && side.parabolic) {
    // Vanishes half a spacing outside the two end nodes; its mean over the nodes is the set speed.
    const std::int64_t count = horizontal(loc) ? nx : ny;
    std::vector<Real> shape(static_cast<std::size_t>(count));
    Real total = Real(0);
    for (std::int64_t k = 0; k < count; ++k) {
      // With four nodes the places are 0.125, 0.375, 0.625 and 0.875, the shape 0.109, 0.234,
      // 0.234 and 0.109, and its mean 0.172. The end nodes then get 0.636 and the middle ones
      // 1.364 times the set speed. Dividing by the mean of the samples, not by the parabola's
      // exact 1/6, is what keeps the node mean at the set speed on coarse sides.
      const Real place = (Real(k) + Real(0.5)) / Real(count);
      shape[static_cast<std::size_t>(k)] = place * (Real(1) - place);
      total += shape[static_cast<std::size_t>(k)];
    }
    const Real mean = total / Real(count);
    normal.values.resize(shape.size());
    for (std::size_t k = 0; k < shape.size(); ++k) normal.values[k] = Real(value) * shape[k] / mean;
  }
  return out;
}

double outlet_density(const SideSettings& side, double speed) {
  // Pressure is a third of the density, so a coefficient times the dynamic pressure speed²/2
  // becomes 1.5 times the coefficient times speed² in density. A coefficient of 0.3 at speed 0.05
  // gives 1.001125.
  return 1.0 + (1.5 * side.pressure_coefficient) * (speed * speed);
}

template <class Real>
void bounce_back(const Layer<const Real>& before, const Layer<Real>& f, Loc loc, double ux, double uy) {
  const BoundarySpec& spec = boundary_spec(loc);
  const auto [un, ut] = signed_velocity(loc, ux, uy);
  // Each term is 6 w (c · u) at density 1, with weight w = 1/9 for the straight direction and 1/36
  // for the diagonals. The three sum to un, which is zero for a wall that slides along itself, so
  // no mass is added: ut = −0.05 gives 0, −0.00833 and +0.00833.
  const std::array<Real, 3> delta = {Real(2.0 / 3.0 * un), Real(1.0 / 6.0 * (un + ut)), Real(1.0 / 6.0 * (un - ut))};
  #pragma omp parallel for schedule(static) if (in_parallel(f))
  for (std::int64_t k = 0; k < f.size; ++k)
    for (int d = 0; d < 3; ++d) f(spec.in_dirs[d], k) = before(spec.out_dirs[d], k) + delta[d];
}

template <class Real>
void force_corrected_nebb(const Layer<Real>& f, Loc loc, const SideVelocity<Real>& u, double rho_wall, double gx,
                          double gy) {
  // Reads the outgoing and side-parallel populations of f itself, so these must already be
  // streamed and, at the end nodes, completed by the neighbouring walls or slip sides. rho_wall
  // divides the force and must not be zero.
  const BoundarySpec& spec = boundary_spec(loc);
  const Real half_sign = Real(0.5 * spec.normal_sign);
  const double r = rho_wall;
  #pragma omp parallel for schedule(static) if (in_parallel(f))
  for (std::int64_t k = 0; k < f.size; ++k) {
    // Half the force is taken off the velocity here, because the momentum of the populations
    // differs from the flow's by half the force.
    const auto [un, ut] = signed_velocity(loc, u.ux.at(k) - gx / (2.0 * r), u.uy.at(k) - gy / (2.0 * r));
    // h cancels the net momentum of the two directions parallel to the side, leaving a tangential
    // momentum of ut r. It enters the two diagonals with opposite signs and so adds no mass; the
    // un terms, 2/3 + 1/6 + 1/6, add up to a normal momentum of un r.
    const Real h = half_sign * (f(spec.tan_dirs[0], k) - f(spec.tan_dirs[1], k));
    f(spec.in_dirs[0], k) = f(spec.out_dirs[0], k) + Real(2.0 / 3.0 * un * r);
    f(spec.in_dirs[1], k) = f(spec.out_dirs[1], k) - h + Real(1.0 / 6.0 * un * r + 0.5 * ut * r);
    f(spec.in_dirs[2], k) = f(spec.out_dirs[2], k) + h + Real(1.0 / 6.0 * un * r - 0.5 * ut * r);
  }
}

template <class Real>
void equilibrium_side(const Layer<Real>& f, double rho, double ux, double uy) {
  // One equilibrium serves the whole side, and all nine populations are replaced, including those
  // that streamed in from the interior.
  const Node<Real> feq = get_equilibrium(Real(rho), Real(ux), Real(uy));
  #pragma omp parallel for schedule(static) if (in_parallel(f))
  for (std::int64_t k = 0; k < f.size; ++k)
    for (int i = 0; i < Q; ++i) f(i, k) = feq[i];
}

template <class Real>
void mirror(const Edges<Real>& before, Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane,
            Loc loc) {
  const BoundarySpec& spec = boundary_spec(loc);
  const Layer<const Real>& from = before[index_of(loc)];
  const Layer<Real> to = layer(population, nx, ny, plane, loc);
  const std::int64_t n = to.size;
  for (int o : spec.out_dirs) {
    // The mirror image of c[o]: normal component reversed, the component t along the side kept.
    std::array<int, 2> d = {CX[o], CY[o]};
    d[spec.normal_axis] = -d[spec.normal_axis];
    const int into = direction_of(d[0], d[1]);
    // A population entering node k left node k − t before streaming. At the top, o = (1, 1) turns
    // into (1, −1), and node 3 takes it from node 2. At an end the index wraps, which is right
    // beside periodic sides; beside a slip side mirror_corner replaces the wrapped value, and
    // beside a wall or flow side that side's later step does.
    const int t = d[1 - spec.normal_axis];
    #pragma omp parallel for schedule(static) if (in_parallel(to))
    for (std::int64_t k = 0; k < n; ++k) to(into, k) = from(o, floor_mod(k - t, n));
  }
}

template <class Real>
void mirror_corner(const Edges<Real>& before, Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane,
                   Loc x, Loc y) {
  const Corner c = corner_of(nx, ny, x, y);
  // This diagonal enters from both slip sides at once, so both components reverse and the corner
  // node gets back what it sent out. At bottom left, (1, 1) takes the node's own earlier (−1, −1),
  // replacing the value that mirror wrapped round from the far end.
  const int into = direction_of(x == Loc::left ? 1 : -1, y == Loc::bottom ? 1 : -1);
  const int back = OPPOSITE[into];
  population[into * plane + c.i * ny + c.j] = before[index_of(x)](back, c.j);
}

template <class Real>
void hold_pressure(Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane, Loc loc, double density) {
  const Layer<Real> wall = layer(population, nx, ny, plane, loc, 0);
  // The layer one node further in supplies the velocity and the departure from equilibrium; only
  // the density is imposed. The wall layer's own streamed values are overwritten without being
  // read.
  const Layer<Real> near = layer(population, nx, ny, plane, loc, 1);
  const Real held_density = Real(density);
  #pragma omp parallel for schedule(static) if (in_parallel(wall))
  for (std::int64_t k = 0; k < wall.size; ++k) {
    Node<Real> f;
    for (int i = 0; i < Q; ++i) f[i] = near(i, k);
    const Moments<Real> m = get_macroscopic(f);
    const Node<Real> held = get_equilibrium(held_density, m.ux, m.uy);
    const Node<Real> own = get_equilibrium(m.rho, m.ux, m.uy);
    // Swaps the neighbour's equilibrium for one at the held density and keeps the rest. That rest
    // carries no density or momentum, so the wall node ends at the held density with the
    // neighbour's velocity.
    for (int i = 0; i < Q; ++i) wall(i, k) = (held[i] + f[i]) - own[i];
  }
}

template <class Real>
void flow_corner(Real* population, std::int64_t nx, std::int64_t ny, std::int64_t plane, Loc x, Loc y,
                 const std::array<SideSettings, 4>& sides, const std::array<SideVelocity<Real>, 4>& speeds,
                 double speed) {
  const Corner c = corner_of(nx, ny, x, y);
  Node<Real> inside;
  for (int i = 0; i < Q; ++i) inside[i] = population[i * plane + c.inside_i * ny + c.inside_j];
  const Moments<Real> m = get_macroscopic(inside);
  const Node<Real> feq = get_equilibrium(m.rho, m.ux, m.uy);
  Node<Real> rest;
  // The inside node's departure from equilibrium, which the corner takes over unchanged.
  for (int i = 0; i < Q; ++i) rest[i] = inside[i] - feq[i];

  // Density: an outlet's, or 1 from a stream side; the later of the two (y) wins; else the inside node's.
  Real rho = m.rho;
  // With an inlet left, outlets right and top and a stream side below, bottom left gets density 1
  // and the inlet's velocity, bottom right density 1 and the stream's velocity, and top right the
  // top outlet's density and the inside node's velocity.
  for (Loc name : {x, y}) {
    const SideSettings& side = sides[index_of(name)];
    if (side.kind == SideKind::outlet) rho = Real(outlet_density(side, speed));
    if (side.kind == SideKind::stream) rho = Real(1);
  }
  // Velocity: the mean of the inlets' velocities at the corner, else of the stream sides', else the inside's.
  auto giving = [&](SideKind kind) {
    std::vector<Loc> names;
    for (Loc name : {x, y})
      if (sides[index_of(name)].kind == kind) names.push_back(name);
    return names;
  };
  std::vector<Loc> givers = giving(SideKind::inlet);
  if (givers.empty()) givers = giving(SideKind::stream);
  Real ux = m.ux, uy = m.uy;
  if (!givers.empty()) {
    double sx = 0.0, sy = 0.0;
    for (Loc name : givers) {
      // Picks the value at the corner's own end, so a parabolic inlet contributes its small end
      // speed, not its mean.
      const std::int64_t end = name == x ? c.j : c.i;  // a left/right side runs along y, bottom/top along x
      sx += speeds[index_of(name)].ux.at(end);
      sy += speeds[index_of(name)].uy.at(end);
    }
    ux = Real(sx / double(givers.size()));
    uy = Real(sy / double(givers.size()));
  }
  const Node<Real> corner = get_equilibrium(rho, ux, uy);
  for (int i = 0; i < Q; ++i) population[i * plane + c.i * ny + c.j] = corner[i] + rest[i];
}

template <class Real>
BoundaryStep<Real>::BoundaryStep(const std::array<SideSettings, 4>& sides, std::int64_t nx, std::int64_t ny,
                                 double speed)
    : sides_(sides), nx_(nx), ny_(ny), speed_(speed) {
  // Velocities are worked out once here, so a change of speed or of a side's settings needs a new
  // BoundaryStep.
  for (Loc loc : LOCS) speeds_[index_of(loc)] = side_velocity<Real>(sides[index_of(loc)], loc, nx, ny, speed);
  auto kind = [&](Loc loc) { return sides[index_of(loc)].kind; };
  for (Loc loc : LOCS)
    if (kind(loc) == SideKind::slip) slips_.push_back(loc);
  // Moving walls first, then still walls, each in side order.
  for (bool still : {false, true})
    for (Loc loc : LOCS)
      if (kind(loc) == SideKind::wall && (sides[index_of(loc)].direction == 0.0) == still) walls_.push_back(loc);
  // Periodic sides enter none of the lists, since streaming already wraps around them.
  for (SideKind k : {SideKind::outlet, SideKind::stream, SideKind::inlet})
    for (Loc loc : LOCS)
      if (kind(loc) == k) flows_.push_back(loc);
  auto member = [](const std::vector<Loc>& list, Loc loc) { return std::find(list.begin(), list.end(), loc) != list.end(); };
  for (Loc x : {Loc::left, Loc::right})
    for (Loc y : {Loc::bottom, Loc::top}) {
      // x is a left or right side and y a bottom or top one, the order that corner_of and both
      // corner functions rely on. Corners of mixed groups, such as a wall and an inlet, are in
      // neither list and keep what the side steps leave there.
      if (member(flows_, x) && member(flows_, y)) corners_.emplace_back(x, y);
      if (member(slips_, x) && member(slips_, y)) slip_corners_.emplace_back(x, y);
    }
}

template <class Real>
void BoundaryStep<Real>::apply(const Edges<Real>& before, Real* population, std::int64_t plane) const {
  // Slip sides go first so that walls and flow sides can overwrite the end nodes they share with
  // them.
  for (Loc name : slips_) mirror(before, population, nx_, ny_, plane, name);
  for (const auto& [x, y] : slip_corners_) mirror_corner(before, population, nx_, ny_, plane, x, y);
  // Where two walls meet, one diagonal enters from both and the later wall decides it. Under a
  // sliding lid the still side wall comes later, so that diagonal carries no lid motion.
  for (Loc name : walls_) {
    const SideVelocity<Real>& u = speeds_[index_of(name)];
    bounce_back(before[index_of(name)], layer(population, nx_, ny_, plane, name), name, u.ux.value, u.uy.value);
  }
  // Flow sides follow the walls because at their end nodes an inlet reads directions that enter
  // from the neighbouring wall, and an outlet reads an inner layer whose ends lie on that wall.
  // Run earlier, they would use values wrapped round from the opposite side.
  for (Loc name : flows_) {
    const SideSettings& side = sides_[index_of(name)];
    const SideVelocity<Real>& u = speeds_[index_of(name)];
    if (side.kind == SideKind::inlet)
      force_corrected_nebb(layer(population, nx_, ny_, plane, name), name, u);
    else if (side.kind == SideKind::stream)
      equilibrium_side(layer(population, nx_, ny_, plane, name), 1.0, u.ux.value, u.uy.value);
    else
      hold_pressure(population, nx_, ny_, plane, name, outlet_density(side, speed_));
  }
  // Rewrites all nine populations of each such corner, so it has to come after every side step.
  for (const auto& [x, y] : corners_) flow_corner(population, nx_, ny_, plane, x, y, sides_, speeds_, speed_);
}

std::optional<std::array<std::int64_t, 2>> pressure_reference_node(bool enclosed, std::string_view setting, double px,
                                                                   double py, double spacing, double shift_x,
                                                                   double shift_y, std::int64_t nx, std::int64_t ny) {
  if (!enclosed || setting == "average") return std::nullopt;
  if (setting == "point") {
    // Rounded half to even, then clipped into the lattice; clipping first keeps far points finite.
    auto index = [](double place, std::int64_t n) {
      if (std::isnan(place)) throw std::invalid_argument("The pressure reference point must be a finite position.");
      // The bounds lie one node outside the lattice at either end, and the second clamp brings the
      // rounded index inside. With 10 nodes a place of 2.8 gives node 3, −40 gives 0 and 1e300
      // gives 9.
      const double clipped = std::clamp(place, -1.0, double(n));
      return std::clamp<std::int64_t>(round_to_int(clipped), 0, n - 1);
    };
    return std::array<std::int64_t, 2>{index(px / spacing - shift_x, nx), index(py / spacing - shift_y, ny)};
  }
  // A corner setting has exactly one underscore: "bottom" and "bottom_left_x" both throw.
  const std::size_t cut = setting.find('_');
  if (cut == std::string_view::npos || setting.find('_', cut + 1) != std::string_view::npos)
    throw std::invalid_argument("The pressure reference \"" + std::string(setting) +
                                "\" is none of \"average\", \"point\" or a corner such as \"bottom_left\".");
  const std::string_view vertical = setting.substr(0, cut), horizontal_word = setting.substr(cut + 1);
  // The setting names the vertical place first but the result is x first: "bottom_right" on 40 ×
  // 16 nodes gives {39, 0}.
  return std::array<std::int64_t, 2>{horizontal_word == "left" ? 0 : nx - 1, vertical == "bottom" ? 0 : ny - 1};
}

template <class Real>
using Speeds = std::array<SideVelocity<Real>, 4>;

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here; a further Real needs its own line for each function and for the class.
template SideVelocity<float> side_velocity<float>(const SideSettings&, Loc, std::int64_t, std::int64_t, double);
template SideVelocity<double> side_velocity<double>(const SideSettings&, Loc, std::int64_t, std::int64_t, double);
template void bounce_back<float>(const Layer<const float>&, const Layer<float>&, Loc, double, double);
template void bounce_back<double>(const Layer<const double>&, const Layer<double>&, Loc, double, double);
template void force_corrected_nebb<float>(const Layer<float>&, Loc, const SideVelocity<float>&, double, double, double);
template void force_corrected_nebb<double>(const Layer<double>&, Loc, const SideVelocity<double>&, double, double,
                                           double);
template void equilibrium_side<float>(const Layer<float>&, double, double, double);
template void equilibrium_side<double>(const Layer<double>&, double, double, double);
template void mirror<float>(const Edges<float>&, float*, std::int64_t, std::int64_t, std::int64_t, Loc);
template void mirror<double>(const Edges<double>&, double*, std::int64_t, std::int64_t, std::int64_t, Loc);
template void mirror_corner<float>(const Edges<float>&, float*, std::int64_t, std::int64_t, std::int64_t, Loc, Loc);
template void mirror_corner<double>(const Edges<double>&, double*, std::int64_t, std::int64_t, std::int64_t, Loc, Loc);
template void hold_pressure<float>(float*, std::int64_t, std::int64_t, std::int64_t, Loc, double);
template void hold_pressure<double>(double*, std::int64_t, std::int64_t, std::int64_t, Loc, double);
template void flow_corner<float>(float*, std::int64_t, std::int64_t, std::int64_t, Loc, Loc,
                                 const std::array<SideSettings, 4>&, const Speeds<float>&, double);
template void flow_corner<double>(double*, std::int64_t, std::int64_t, std::int64_t, Loc, Loc,
                                  const std::array<SideSettings, 4>&, const Speeds<double>&, double);
template class BoundaryStep<float>;
template class BoundaryStep<double>;

}  // namespace ylvara::tilmore
