// Contact between bodies and with solid walls: keeps moving bodies a gap apart.
#pragma once

#include <cstdint>

namespace ylvara {

// Passes of the pairwise projection per call; later passes settle chains of contacts.
inline constexpr int CONTACT_PASSES = 4;

// Bodies × axes arrays are row-major (body slowest). For each body: centre, velocity, reach (largest
// surface distance from the centre) and lightness (1/mass; 0 keeps the body where it is).
// walls_low/walls_high hold per axis the positions of solid sides (±infinity where there are none).
// Writes push (the displacement correction) and velocities_out (the velocities after contact).
//
// Model: two bodies touch when their centres are closer than reach_i + reach_j + gap, with
// gap = gap_nodes + gap_fraction × (reach_i + reach_j); a body touches a wall when its centre is closer
// than reach + gap_nodes + gap_fraction × reach. Each touching pair is pushed apart along the line of
// centres, shared by lightness, and loses the velocity with which it approaches (a plastic contact).
template <class Real>
void keep_apart(std::int64_t bodies, int axes, const Real* centers, const Real* velocities,
                const Real* reach, const Real* lightness, double gap_fraction, double gap_nodes,
                const Real* walls_low, const Real* walls_high, Real* push, Real* velocities_out);

}  // namespace ylvara
