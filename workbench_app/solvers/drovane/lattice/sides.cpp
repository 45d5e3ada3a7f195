/*
 * Turns the side records of a block into the numbers a step needs: the velocity imposed at a side
 * and the shape of a developed inflow. side_velocity takes three plain components from
 * side_numbers and, for a parabolic inlet, spreads the one across the side over the profile from
 * developed. Sides are numbered as twice the axis plus one for the high end, so side 3 is the high
 * end of y.
 */
#include "drovane/lattice/sides.hpp"

#include <cstddef>

namespace drovane::lattice {

bool kind_named(std::string_view name, Kind& kind) {
  static constexpr std::array<std::string_view, 6> names = {"wall", "slip", "inlet", "outlet", "stream", "periodic"};
  for (std::size_t k = 0; k < names.size(); ++k)
    if (names[k] == name) {
      // The position in names is the enum value, so the list must keep the order of Kind: "outlet"
      // is found at 3. An unknown name leaves kind untouched.
      kind = static_cast<Kind>(k);
      return true;
    }
  return false;
}

std::array<int, 5> inward(int side) {
  const int axis = axis_of(side), into = high_of(side) ? -1 : 1;
  std::array<int, 5> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < Q; ++i)
    if (DIRECTIONS[i][static_cast<std::size_t>(axis)] == into) out[n++] = static_cast<int>(i);
  return out;
}

template <class T>
std::vector<T> developed(const BlockSides& block, int axis) {
  const auto o = others(axis);
  const Index n0 = block.grid[static_cast<std::size_t>(o[0])], n1 = block.grid[static_cast<std::size_t>(o[1])];
  std::vector<T> profile(static_cast<std::size_t>(n0 * n1), T(1));
  for (std::size_t k = 0; k < 2; ++k) {
    const int across = o[k];
    if (block.sides[static_cast<std::size_t>(2 * across)].kind != Kind::wall ||
        block.sides[static_cast<std::size_t>(2 * across + 1)].kind != Kind::wall)
      continue;
    const Index n = block.grid[static_cast<std::size_t>(across)];
    std::vector<T> part(static_cast<std::size_t>(n));
    T sum = T(0);
    for (Index i = 0; i < n; ++i) {
      const T place = (T(i) + T(0.5)) / T(n);
      part[static_cast<std::size_t>(i)] = place * (T(1) - place);
      sum = sum + part[static_cast<std::size_t>(i)];
    }
    // Dividing by the discrete mean, not the analytic 1/6, makes the node values average 1. For n
    // = 4 the parts are 0.109, 0.234, 0.234, 0.109 with mean 0.172, which gives factors 0.636 and
    // 1.364.
    const T mean = sum / T(n);
    for (Index i = 0; i < n0; ++i)
      for (Index j = 0; j < n1; ++j) {
        T& p = profile[static_cast<std::size_t>(i * n1 + j)];
        p = p * (part[static_cast<std::size_t>(k == 0 ? i : j)] / mean);
      }
  }
  return profile;
}

std::array<double, 3> side_numbers(const BlockSides& block, int side) {
  const SideRecord& s = block.sides[static_cast<std::size_t>(side)];
  const int axis = axis_of(side);
  const bool high = high_of(side) == 1;
  std::array<double, 3> v{0.0, 0.0, 0.0};
  if (s.kind == Kind::wall) {
    // A wall across x slides along z; walls across y and z slide along x.
    v[axis == 0 ? 2 : 0] = s.direction * s.speed * block.speed;
  } else if (s.kind == Kind::inlet || s.kind == Kind::stream) {
    // An inlet points into the box and a stream side out of it, so the sign is negative for an
    // inlet at the high end and for a stream side at the low end.
    const double sign = ((s.kind == Kind::inlet) == high) ? -1.0 : 1.0;
    v[static_cast<std::size_t>(axis)] = sign * s.speed * block.speed;
  }
  return v;
}

template <class T>
SideValues<T> side_velocity(const BlockSides& block, int side) {
  const std::array<double, 3> v = side_numbers(block, side);
  SideValues<T> out;
  for (std::size_t a = 0; a < 3; ++a) out[a].constant = T(v[a]);
  const SideRecord& s = block.sides[static_cast<std::size_t>(side)];
  if (s.kind == Kind::inlet && s.parabolic) {
    const std::size_t axis = static_cast<std::size_t>(axis_of(side));
    std::vector<T> profile = developed<T>(block, axis_of(side));
    for (T& p : profile) p = out[axis].constant * p;
    out[axis].values = std::move(profile);
  }
  return out;
}

template std::vector<float> developed<float>(const BlockSides&, int);
template std::vector<double> developed<double>(const BlockSides&, int);
template SideValues<float> side_velocity<float>(const BlockSides&, int);
template SideValues<double> side_velocity<double>(const BlockSides&, int);

}  // namespace drovane::lattice
