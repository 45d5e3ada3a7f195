// The 2D lattice step: moments, collision, forcing, streaming and the side conditions, as one pass over memory.
//
// Order of one step (the fast path and the reference give the same bits):
//   1. (rho, u) of every node from the populations at the start of the step;
//   2. equilibrium and collision (regularised or MRT);
//   3. forcing by the exact difference method when a force field is given (or buoyancy, worked out at the node
//      from the density of 1 and the node's heat), with the u of 1;
//   4. periodic streaming;
//   5. the side conditions on the edge layers, given the post-forcing layers of the sides.
// The fast path collides each node and pushes its nine values to their destinations in a second buffer, keeping
// the four side layers of the post-forcing values for step 5; the buffers are then swapped.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "d2q9.hpp"
#include "sides.hpp"

namespace ylvara::tilmore {

enum class Collision { regularized, mrt };

// Fixed values of a run that the step reads.
struct StepSettings {
  std::int64_t nx = 0, ny = 0;
  double omega = 1.0;  // relaxation rate 1/tau (get_omega of the viscosity)
  Collision collision = Collision::regularized;
  std::array<SideSettings, 4> sides{};  // left, right, bottom, top
  double inlet_speed = 0.0;             // the reference speed U in lattice units
};

// Buoyancy worked out inside the step's pass, in place of a force field: the force at a node is
// lift × ρ(θ − level), ρ the node's density at the step's start and θ the node's temperature, the same
// arithmetic as the heat lattice's `buoyancy` on those densities.
template <class Real>
struct Buoyancy {
  const Real* theta = nullptr;  // in, (nx, ny): the temperature; null means no buoyancy
  Real lift_x = 0, lift_y = 0, level = 0;
  Real* carried = nullptr;  // out, (2, nx, ny): u + ½ F/ρ, the velocity that carries the heat; may be null
};

// Optional per-step fields; a null pointer means absent. All are (…, nx, ny) with y fastest.
template <class Real>
struct StepFields {
  const Real* force = nullptr;  // in, (2, nx, ny): force density on the fluid; null means no forcing at all
  Real* density = nullptr;      // out, (nx, ny): density at the start of the step
  Real* velocity = nullptr;     // out, (2, nx, ny): velocity at the start of the step (no force correction)
  // in, (nx): rows x with flag 0 carry no force (all zero there) and skip the forcing; null forces every row
  const unsigned char* forced_rows = nullptr;
  Buoyancy<Real> buoyancy{};  // the force from the heat instead of a force field (not both)
  // out, (nx, ny): the density of the populations after the step, sides included, summed from each row the pass
  // has just finished
  Real* next_density = nullptr;
};

// Checks the settings; throws std::invalid_argument with a sentence that says what to change.
void check_settings(const StepSettings& settings);

// The distance in values between the starts of two direction planes of the lattice's populations, for planes of
// `nodes` values of `value_size` bytes stepped with `collision`: the plane rounded up to whole cache lines of 64
// bytes, then lengthened to 577 lines over a multiple of 1024 for the regularised step, to 576 (nine pages of
// 4 KiB) for the MRT step (at most 64 KiB more); the lattice keeps its second buffer 7 lines (regularised) or 8
// lines (MRT) after the first one's nine planes. Where the plane is a power of two long (2048 × 1024 nodes), which
// would start all eighteen planes in one set of every cache, they then start in eighteen different sets of a
// 1024-set cache, about 36 KiB apart. The regularised step's planes also start in eighteen different sets of a
// 64-set cache (64 bytes apart within a page), and a stream that is read is never within 500 bytes of a multiple
// of 4 KiB from one that is written (a load near a pending store at such an offset waits for it): in double on one
// thread about 1.25 times as fast as the unpadded planes. The MRT step, whose sweep also reads the 81 rates of its
// operator for every node (2.6 KiB of broadcast vectors), runs 1.2–1.6 times faster with each buffer's nine planes
// at one offset within a page and the two buffers 512 bytes apart than with the regularised step's spread, and
// about as fast as on the unpadded planes (2048 × 1024 nodes, one thread, the layouts timed by turns in one
// process).
std::int64_t plane_stride(std::int64_t nodes, std::size_t value_size, Collision collision);

// The lattice of one 2D run: owns the populations and a second buffer, and advances them step by step.
template <class Real>
class Lattice2D {
 public:
  // Starts at rest with density 1 everywhere.
  explicit Lattice2D(const StepSettings& settings);

  const StepSettings& settings() const { return settings_; }
  const BoundaryStep<Real>& boundaries() const { return sides_; }
  std::int64_t nx() const { return settings_.nx; }
  std::int64_t ny() const { return settings_.ny; }
  // The start of direction i's plane in `populations` is i × plane (plane_stride of nx × ny and the collision);
  // node (x, y) of it sits at x × ny + y, and the values past nx × ny to the next plane are unused (zero).
  std::int64_t plane() const { return plane_; }
  // The values in `populations`: 9 × plane.
  std::int64_t buffer_size() const { return Q * plane_; }

  // The current populations, 9 planes of `plane` values. The pointer changes with every step (buffers are
  // swapped). Writable access counts as a change of the populations (see `version`).
  Real* populations() {
    ++version_;
    return current_;
  }
  const Real* populations() const { return current_; }

  // The populations to or from a dense (9, nx, ny) array, the layout callers store and exchange.
  void copy_out(Real* dense) const;
  void copy_in(const Real* dense);

  // Moves on with every step, every writable access to the populations and every reset: what a caller worked out
  // from the populations still holds while it has not moved.
  std::uint64_t version() const { return version_; }

  // Sets every node to the equilibrium at (rho, ux, uy).
  void set_equilibrium(double rho, double ux, double uy);

  // One step, with the optional force field and moment outputs.
  void step(const StepFields<Real>& fields = {});

  // Steps without forcing and without outputs.
  void advance(std::int64_t steps);

  // Density and velocity of the current populations on the window of wx × wy nodes starting at (x0, y0), which
  // must lie inside the lattice: density (wx, wy), velocity (2, wx, wy). The same moments the next step uses.
  void window_moments(std::int64_t x0, std::int64_t y0, std::int64_t wx, std::int64_t wy, Real* density,
                      Real* velocity) const;

 private:
  struct Free {
    void operator()(Real* p) const { std::free(p); }
  };

  StepSettings settings_;
  BoundaryStep<Real> sides_;
  std::array<Real, Q * Q> mrt_{};
  std::int64_t plane_;
  std::unique_ptr<Real[], Free> block_;  // both buffers, cache-line aligned
  Real* current_;
  Real* next_;
  std::uint64_t version_ = 0;
  std::vector<Real> edges_;  // the four side layers of the post-forcing populations: 9 × (2 ny + 2 nx)
};

// The step straight from its order of operations, one whole-array sweep after another: the reference that the
// fast path must match bit for bit. population is (9, nx, ny) and is replaced by the next step's.
template <class Real>
void reference_step(const StepSettings& settings, const BoundaryStep<Real>& sides, std::vector<Real>& population,
                    const StepFields<Real>& fields = {});

}  // namespace ylvara::tilmore
