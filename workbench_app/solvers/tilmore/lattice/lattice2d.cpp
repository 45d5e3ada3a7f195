#include "lattice2d.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "blocks.hpp"
#include "ylvara/numeric.hpp"
#include "ylvara/parallel.hpp"

namespace ylvara::tilmore {

void check_settings(const StepSettings& settings) {
  if (settings.nx < 2 || settings.ny < 2)
    throw std::invalid_argument("The 2D lattice needs at least 2 nodes along x and along y; it has " +
                                std::to_string(settings.nx) + " × " + std::to_string(settings.ny) + ".");
}

namespace {

// Lattices smaller than this step on one thread: the threads' start-up would cost more than the nodes.
constexpr std::int64_t PARALLEL_NODES = 4096;

// A plane's length in cache lines of 64 bytes leaves `lines` over a multiple of PLANE_PERIOD (see plane_stride);
// the second buffer starts `gap` lines after the first one's nine planes.
constexpr std::int64_t CACHE_LINE = 64, PLANE_PERIOD = 1024;
struct Padding {
  std::int64_t lines, gap;
};
// The regularised step's planes 64 bytes apart within a page; the MRT step's at one offset of a page per buffer.
constexpr Padding padding(Collision collision) {
  return collision == Collision::mrt ? Padding{576, 8} : Padding{577, 7};
}


// One node of the step: collision of the populations f, whose moments are m, and with Forced the forcing by (gx, gy).
template <class Real, bool Mrt, bool Forced>
YLVARA_NODE Node<Real> node_step(const Node<Real>& f, const Moments<Real>& m, Real gx, Real gy, Real omega,
                                 const std::array<Real, Q * Q>& a) {
  const Node<Real> feq = get_equilibrium(m.rho, m.ux, m.uy);
  Node<Real> p;
  if constexpr (Mrt)
    p = collision_mrt(f, feq, a);
  else
    p = collision_reg(f, feq, omega);
  if constexpr (Forced) p = forcing_edm(p, gx, gy, m.ux, m.uy);
  return p;
}

// A node's whole update: its moments m, then with Buoyant the force lift × ρ(θ − level) from its θ in place of
// (gx, gy) and the velocity u + ½ F/ρ that carries the heat (cx, cy), then collision and forcing.
template <class Real, bool Mrt, bool Forced, bool Buoyant>
YLVARA_NODE Node<Real> node_update(const Node<Real>& f, Real gx, Real gy, Real theta, const Buoyancy<Real>& lift,
                                   Real omega, const std::array<Real, Q * Q>& a, Moments<Real>& m, Real& cx, Real& cy) {
  m = get_macroscopic(f);
  if constexpr (Buoyant) {
    const Real warm = m.rho * (theta - lift.level);
    gx = lift.lift_x * warm, gy = lift.lift_y * warm;
    cx = m.ux + Real(0.5) * gx / m.rho;
    cy = m.uy + Real(0.5) * gy / m.rho;
  }
  return node_step<Real, Mrt, Forced || Buoyant>(f, m, gx, gy, omega, a);
}

// The density of `count` nodes from node `first` on, into rho at the same indices: the sum of get_macroscopic,
// each direction's plane a plain pointer so that the loop vectorises.
template <class Real>
__attribute__((target_clones("avx2", "default"))) void densities(const Real* f, std::int64_t plane,
                                                                  std::int64_t first, std::int64_t count, Real* rho) {
  const Real *__restrict f0 = f + first, *__restrict f1 = f0 + plane, *__restrict f2 = f1 + plane,
                         *__restrict f3 = f2 + plane, *__restrict f4 = f3 + plane, *__restrict f5 = f4 + plane,
                         *__restrict f6 = f5 + plane, *__restrict f7 = f6 + plane, *__restrict f8 = f7 + plane;
  Real* __restrict out = rho + first;
  for (std::int64_t k = 0; k < count; ++k)
    out[k] = get_macroscopic(Node<Real>{f0[k], f1[k], f2[k], f3[k], f4[k], f5[k], f6[k], f7[k], f8[k]}).rho;
}

// Collide, force and push-stream every node from `from` into `to`, keeping the post-forcing values of the four
// side layers (left ny, right ny, bottom nx, top nx nodes, each 9 directions). With Buoyant the force comes from
// the temperature and the carrying velocity is written. The populations' direction planes start `plane` values
// apart; the fields (force, moments, temperature) are dense, their components `nodes` = nx × ny apart.
template <class Real, bool Mrt, bool Forced, bool Out, bool Buoyant = false>
struct Sweep {
  std::int64_t nx, ny, plane, nodes;
  Real omega;
  std::array<Real, Q * Q> a;
  const Real* from;
  Real* to;
  const Real* force;
  Real* density;
  Real* velocity;
  Real* left;
  Real* right;
  Real* bottom;
  Real* top;
  Buoyancy<Real> lift;

  // A node at the low or high end of its row, where the push along y wraps around.
  void end_node(std::int64_t x, std::int64_t y, const std::array<std::int64_t, Q>& rows, Real* capture) const {
    const std::int64_t k = x * ny + y;
    Moments<Real> m;
    Real cx, cy;
    const Node<Real> p = node_update<Real, Mrt, Forced, Buoyant>(
        load_node(from, plane, k), Forced ? force[k] : Real(0), Forced ? force[nodes + k] : Real(0),
        Buoyant ? lift.theta[k] : Real(0), lift, omega, a, m, cx, cy);
    if constexpr (Out) density[k] = m.rho, velocity[k] = m.ux, velocity[nodes + k] = m.uy;
    if constexpr (Buoyant) lift.carried[k] = cx, lift.carried[nodes + k] = cy;
    Real* layer_y = y == 0 ? bottom : top;
    for (int i = 0; i < Q; ++i) {
      const std::int64_t yd = y + CY[i] < 0 ? ny - 1 : (y + CY[i] == ny ? 0 : y + CY[i]);
      to[i * plane + rows[i] * ny + yd] = p[i];
      if (capture) capture[i * ny + y] = p[i];
      layer_y[i * nx + x] = p[i];
    }
  }

  // Row x: nodes 1 … ny − 2 push without wrapping along y and vectorise across y; the two end nodes wrap.
  // Capture keeps the whole row's post-forcing values (the left and right side layers).
  // Compiled for AVX2 as well as the baseline; the machine picks at load time. Without contraction into fused
  // multiply-adds both give the same bits.
  template <bool Capture>
  __attribute__((target_clones("avx2", "default"))) void row(std::int64_t x, Real* capture) const {
    std::array<std::int64_t, Q> rows;
    for (int i = 0; i < Q; ++i) rows[i] = (x + CX[i] + nx) % nx;
    end_node(x, 0, rows, Capture ? capture : nullptr);
    // Every stream of the row as a plain local pointer: no two of them overlap, so the loop vectorises.
    const std::int64_t base = x * ny;
    auto source = [&](int i) { return from + i * plane + base; };
    auto target = [&](int i) { return to + i * plane + rows[i] * ny + CY[i]; };  // target(i)[y]: where y's i goes
    const Real *__restrict s0 = source(0), *__restrict s1 = source(1), *__restrict s2 = source(2),
                           *__restrict s3 = source(3), *__restrict s4 = source(4), *__restrict s5 = source(5),
                           *__restrict s6 = source(6), *__restrict s7 = source(7), *__restrict s8 = source(8);
    Real *__restrict d0 = target(0), *__restrict d1 = target(1), *__restrict d2 = target(2), *__restrict d3 = target(3),
                     *__restrict d4 = target(4), *__restrict d5 = target(5), *__restrict d6 = target(6),
                     *__restrict d7 = target(7), *__restrict d8 = target(8);
    const Real *__restrict gx = Forced ? force + base : nullptr,
               *__restrict gy = Forced ? force + nodes + base : nullptr;
    Real *__restrict rho = Out ? density + base : nullptr, *__restrict ux = Out ? velocity + base : nullptr,
                     *__restrict uy = Out ? velocity + nodes + base : nullptr;
    const Real* __restrict theta = Buoyant ? lift.theta + base : nullptr;
    Real *__restrict carried_x = Buoyant ? lift.carried + base : nullptr,
                     *__restrict carried_y = Buoyant ? lift.carried + nodes + base : nullptr;
    Real* __restrict kept = capture;
    const Real w = omega;
    const std::array<Real, Q * Q> rates = a;
    const Buoyancy<Real> up = lift;
#pragma GCC ivdep
    for (std::int64_t y = 1; y < ny - 1; ++y) {
      Moments<Real> m;
      Real cx, cy;
      const Node<Real> p = node_update<Real, Mrt, Forced, Buoyant>(
          Node<Real>{s0[y], s1[y], s2[y], s3[y], s4[y], s5[y], s6[y], s7[y], s8[y]}, Forced ? gx[y] : Real(0),
          Forced ? gy[y] : Real(0), Buoyant ? theta[y] : Real(0), up, w, rates, m, cx, cy);
      if constexpr (Out) rho[y] = m.rho, ux[y] = m.ux, uy[y] = m.uy;
      if constexpr (Buoyant) carried_x[y] = cx, carried_y[y] = cy;
      d0[y] = p[0], d1[y] = p[1], d2[y] = p[2], d3[y] = p[3], d4[y] = p[4], d5[y] = p[5], d6[y] = p[6], d7[y] = p[7];
      d8[y] = p[8];
      if constexpr (Capture)
        for (int i = 0; i < Q; ++i) kept[i * ny + y] = p[i];
    }
    end_node(x, ny - 1, rows, Capture ? capture : nullptr);
  }

  // Rows whose flag in `forced_rows` is 0 carry no force and are swept by `plain`, the same sweep unforced:
  // adding a zero force changes no bit.
  // With `following`, the density of every row of `to` once the pushes into it are done (the sides, applied later,
  // correct their layers).
  template <class Plain>
  void run(const unsigned char* forced_rows, const Plain& plain, Real* following) const {
    const auto one = [&](std::int64_t x) {
      const bool edge = x == 0 || x == nx - 1;
      if (Forced && forced_rows != nullptr && forced_rows[x] == 0) {
        if (edge)
          plain.template row<true>(x, x == 0 ? left : right);
        else
          plain.template row<false>(x, nullptr);
      } else if (edge) {
        row<true>(x, x == 0 ? left : right);
      } else {
        row<false>(x, nullptr);
      }
    };
    const bool parallel = nx * ny >= PARALLEL_NODES;
    if (following == nullptr) {
#pragma omp parallel for schedule(static) if (parallel)
      for (std::int64_t x = 0; x < nx; ++x) one(x);
    } else {
      ylvara::for_rows_then(nx, parallel, one, [&](std::int64_t x) { densities(to, plane, x * ny, ny, following); });
    }
  }
};

template <class Real, bool Mrt, bool Forced, bool Out, bool Buoyant>
void sweep(const StepSettings& s, const std::array<Real, Q * Q>& a, std::int64_t plane, const Real* from, Real* to,
           const StepFields<Real>& fields, Real* edges) {
  const std::int64_t nx = s.nx, ny = s.ny;
  const Sweep<Real, Mrt, Forced, Out, Buoyant> forced{nx,
                                                      ny,
                                                      plane,
                                                      nx * ny,
                                                      Real(s.omega),
                                                      a,
                                                      from,
                                                      to,
                                                      fields.force,
                                                      fields.density,
                                                      fields.velocity,
                                                      edges,
                                                      edges + Q * ny,
                                                      edges + 2 * Q * ny,
                                                      edges + 2 * Q * ny + Q * nx,
                                                      fields.buoyancy};
  if constexpr (Forced) {
    const Sweep<Real, Mrt, false, Out> plain{forced.nx,       forced.ny,       forced.plane,  forced.nodes,
                                             forced.omega,    forced.a,        forced.from,   forced.to,
                                             nullptr,         forced.density,  forced.velocity, forced.left,
                                             forced.right,    forced.bottom,   forced.top,    {}};
    forced.run(fields.forced_rows, plain, fields.next_density);
  } else {
    forced.run(nullptr, forced, fields.next_density);
  }
}

// Picks the sweep compiled for this collision, forcing and outputs.
template <class Real, bool Mrt>
void sweep_for(const StepSettings& s, const std::array<Real, Q * Q>& a, std::int64_t plane, const Real* from, Real* to,
               const StepFields<Real>& fields, Real* edges) {
  const bool forced = fields.force != nullptr, buoyant = fields.buoyancy.theta != nullptr;
  const bool out = fields.density != nullptr || fields.velocity != nullptr;
  if (out && (fields.density == nullptr || fields.velocity == nullptr))
    throw std::invalid_argument("The step's density and velocity outputs go together: give both or neither.");
  if (buoyant && (forced || fields.buoyancy.carried == nullptr))
    throw std::invalid_argument("A buoyant step takes no force field and needs the output of the carrying velocity.");
  if (buoyant && out)
    sweep<Real, Mrt, false, true, true>(s, a, plane, from, to, fields, edges);
  else if (buoyant)
    sweep<Real, Mrt, false, false, true>(s, a, plane, from, to, fields, edges);
  else if (forced && out)
    sweep<Real, Mrt, true, true, false>(s, a, plane, from, to, fields, edges);
  else if (forced)
    sweep<Real, Mrt, true, false, false>(s, a, plane, from, to, fields, edges);
  else if (out)
    sweep<Real, Mrt, false, true, false>(s, a, plane, from, to, fields, edges);
  else
    sweep<Real, Mrt, false, false, false>(s, a, plane, from, to, fields, edges);
}

template <class Real>
Edges<Real> edges_in(const Real* edges, std::int64_t nx, std::int64_t ny) {
  return {Layer<const Real>{edges, ny, 1, ny}, Layer<const Real>{edges + Q * ny, ny, 1, ny},
          Layer<const Real>{edges + 2 * Q * ny, nx, 1, nx}, Layer<const Real>{edges + 2 * Q * ny + Q * nx, nx, 1, nx}};
}

}  // namespace

std::int64_t plane_stride(std::int64_t nodes, std::size_t value_size, Collision collision) {
  const std::int64_t line = CACHE_LINE / std::int64_t(value_size);
  const std::int64_t lines = (nodes + line - 1) / line;
  return (lines + floor_mod(padding(collision).lines - lines, PLANE_PERIOD)) * line;
}

namespace {

// The second buffer's offset from the first in values.
template <class Real>
std::int64_t second_buffer(std::int64_t plane, Collision collision) {
  return Q * plane + padding(collision).gap * (CACHE_LINE / std::int64_t(sizeof(Real)));
}

// Both buffers of the populations in a block aligned to a page, the second a few lines after the first one's
// planes (see plane_stride).
template <class Real>
Real* buffers(std::int64_t plane, Collision collision) {
  const std::size_t values = std::size_t(second_buffer<Real>(plane, collision)) + buffer_size(Q, plane);
  const std::int64_t used = std::int64_t(buffer_size(values, sizeof(Real)));
  const std::size_t bytes = std::size_t(checked_add(used, 4095) / 4096 * 4096);
  Real* b = static_cast<Real*>(std::aligned_alloc(4096, bytes));
  if (b == nullptr) throw std::bad_alloc();
  // First touch by the threads that sweep these nodes.
#pragma omp parallel for schedule(static)
  for (std::int64_t k = 0; k < std::int64_t(values); ++k) b[k] = Real(0);
  return b;
}

}  // namespace

template <class Real>
Lattice2D<Real>::Lattice2D(const StepSettings& settings)
    : settings_((check_settings(settings), settings)),
      sides_(settings.sides, settings.nx, settings.ny, settings.inlet_speed),
      plane_(plane_stride(settings.nx * settings.ny, sizeof(Real), settings.collision)),
      block_(buffers<Real>(plane_, settings.collision)),
      current_(block_.get()),
      next_(block_.get() + second_buffer<Real>(plane_, settings.collision)),
      edges_(static_cast<std::size_t>(2 * Q * (settings.nx + settings.ny))) {
  if (settings.collision == Collision::mrt) mrt_ = mrt_in<Real>(get_mrt_collision_operator(settings.omega));
  set_equilibrium(1.0, 0.0, 0.0);
}

template <class Real>
void Lattice2D<Real>::copy_out(Real* dense) const {
  const std::int64_t nodes = nx() * ny();
  for (int i = 0; i < Q; ++i) std::copy_n(current_ + i * plane_, nodes, dense + i * nodes);
}

template <class Real>
void Lattice2D<Real>::copy_in(const Real* dense) {
  const std::int64_t nodes = nx() * ny();
  for (int i = 0; i < Q; ++i) std::copy_n(dense + i * nodes, nodes, current_ + i * plane_);
  ++version_;
}

template <class Real>
void Lattice2D<Real>::set_equilibrium(double rho, double ux, double uy) {
  const Node<Real> feq = get_equilibrium(Real(rho), Real(ux), Real(uy));
  Real* f = populations();
#pragma omp parallel for schedule(static)
  for (std::int64_t x = 0; x < nx(); ++x)
    for (std::int64_t y = 0; y < ny(); ++y) store_node(f, plane_, x * ny() + y, feq);
}

template <class Real>
void Lattice2D<Real>::step(const StepFields<Real>& fields) {
  if (settings_.collision == Collision::mrt)
    sweep_for<Real, true>(settings_, mrt_, plane_, current_, next_, fields, edges_.data());
  else
    sweep_for<Real, false>(settings_, mrt_, plane_, current_, next_, fields, edges_.data());
  sides_.apply(edges_in(edges_.data(), nx(), ny()), next_, plane_);
  if (fields.next_density != nullptr) {
    // The sides changed their layers after the pass summed them.
    densities(next_, plane_, 0, ny(), fields.next_density);
    densities(next_, plane_, (nx() - 1) * ny(), ny(), fields.next_density);
    for (std::int64_t x = 1; x < nx() - 1; ++x) {
      densities(next_, plane_, x * ny(), 1, fields.next_density);
      densities(next_, plane_, x * ny() + ny() - 1, 1, fields.next_density);
    }
  }
  std::swap(current_, next_);
  ++version_;
}

template <class Real>
void Lattice2D<Real>::advance(std::int64_t steps) {
  for (std::int64_t n = 0; n < steps; ++n) step();
}

template <class Real>
void Lattice2D<Real>::window_moments(std::int64_t x0, std::int64_t y0, std::int64_t wx, std::int64_t wy, Real* density,
                                     Real* velocity) const {
  if (x0 < 0 || y0 < 0 || wx < 0 || wy < 0 || x0 + wx > nx() || y0 + wy > ny())
    throw std::out_of_range("The window of the moments must lie inside the lattice.");
  const std::int64_t window = wx * wy;
  const Real* f = current_;
  for (std::int64_t i = 0; i < wx; ++i)
    for (std::int64_t j = 0; j < wy; ++j) {
      const Moments<Real> m = get_macroscopic(load_node(f, plane_, (x0 + i) * ny() + y0 + j));
      density[i * wy + j] = m.rho;
      velocity[i * wy + j] = m.ux;
      velocity[window + i * wy + j] = m.uy;
    }
}

template <class Real>
void reference_step(const StepSettings& settings, const BoundaryStep<Real>& sides, std::vector<Real>& population,
                    const StepFields<Real>& fields) {
  const std::int64_t nx = settings.nx, ny = settings.ny, n = nx * ny;
  const std::size_t plane = static_cast<std::size_t>(n);
  std::vector<Real> rho(plane), u(2 * plane), feq(Q * plane), post(Q * plane), streamed(Q * plane);
  get_macroscopic(population.data(), n, rho.data(), u.data());
  get_equilibrium(rho.data(), u.data(), n, feq.data());
  if (settings.collision == Collision::mrt)
    collision_mrt(population.data(), feq.data(), n, mrt_in<Real>(get_mrt_collision_operator(settings.omega)),
                  post.data());
  else
    collision_reg(population.data(), feq.data(), n, Real(settings.omega), post.data());
  const Buoyancy<Real>& lift = fields.buoyancy;
  std::vector<Real> buoyant;
  if (lift.theta) {
    // The force lift × ρ(θ − level) and the carrying velocity u + ½ F/ρ, as whole fields.
    buoyant.resize(2 * plane);
    for (std::size_t k = 0; k < plane; ++k) {
      const Real warm = rho[k] * (lift.theta[k] - lift.level);
      buoyant[k] = lift.lift_x * warm, buoyant[plane + k] = lift.lift_y * warm;
    }
    for (std::size_t k = 0; k < 2 * plane; ++k) lift.carried[k] = u[k] + Real(0.5) * buoyant[k] / rho[k % plane];
  }
  const Real* force = lift.theta ? buoyant.data() : fields.force;
  if (force) forcing_edm(post.data(), force, u.data(), n, post.data());
  streaming(post.data(), nx, ny, streamed.data());
  sides.apply(edges_of(post.data(), nx, ny), streamed.data(), n);
  if (fields.next_density) {
    std::vector<Real> u_next(2 * plane);
    get_macroscopic(streamed.data(), n, fields.next_density, u_next.data());
  }
  if (fields.density) std::copy(rho.begin(), rho.end(), fields.density);
  if (fields.velocity) std::copy(u.begin(), u.end(), fields.velocity);
  population = std::move(streamed);
}

template class Lattice2D<float>;
template class Lattice2D<double>;
template void reference_step<float>(const StepSettings&, const BoundaryStep<float>&, std::vector<float>&,
                                    const StepFields<float>&);
template void reference_step<double>(const StepSettings&, const BoundaryStep<double>&, std::vector<double>&,
                                     const StepFields<double>&);

}  // namespace ylvara::tilmore
