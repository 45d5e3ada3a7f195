// The bodies' part of the heat step: leak compensation, held bodies, surfaces and the heat moving bodies carry.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "windows.hpp"

namespace ylvara::sarnel {

namespace {

// Index of a window node, and of its neighbour `shift` places before it along window axis 1 (x) or 2 (y),
// wrapping within the window.
struct WindowIndex {
  // Nodes are stored body by body, then by x, with y running fastest. With wx = 4 and wy = 5, body
  // 1 at (2, 3) has index (1 * 4 + 2) * 5 + 3 = 33.
  std::int64_t wx, wy;
  std::int64_t at(std::int64_t b, std::int64_t i, std::int64_t j) const { return (b * wx + i) * wy + j; }
  std::int64_t before(std::int64_t b, std::int64_t i, std::int64_t j, int axis, int shift) const {
    // The remainder in C++ keeps the sign of the dividend, hence the second one: for i = 0, shift
    // = 1 and wx = 4, -1 becomes 3. A shift of -1 gives the neighbour after the node, so i = 3
    // wraps to 0.
    if (axis == 1) return at(b, ((i - shift) % wx + wx) % wx, j);
    return at(b, i, ((j - shift) % wy + wy) % wy);
  }
};

// The lattice node of a window node.
template <class Real>
std::int64_t lattice_node(const GroupPlace<Real>& p, std::int64_t ny, std::int64_t b, std::int64_t i, std::int64_t j) {
  // Each body lists its columns and rows separately, and the window is their product. With ny =
  // 100, column 7 and row 12 give node 712.
  return p.xs[b * p.wx + i] * ny + p.ys[b * p.wy + j];
}

// Has to run before lattice_node results are used as indices, because nothing later checks them.
// Testing columns and rows apart is enough, as a window holds every pairing of the two.
template <class Real>
void check_inside(const GroupPlace<Real>& p, std::int64_t nx, std::int64_t ny) {
  for (std::int64_t k = 0; k < p.bodies * p.wx; ++k)
    if (p.xs[k] < 0 || p.xs[k] >= nx) throw std::out_of_range("A window node lies outside the heat lattice.");
  for (std::int64_t k = 0; k < p.bodies * p.wy; ++k)
    if (p.ys[k] < 0 || p.ys[k] >= ny) throw std::out_of_range("A window node lies outside the heat lattice.");
}

// The four links in the order of the populations that arrive along them: (x, +1), (y, +1), (x, −1), (y, −1).
constexpr int LINK_AXIS[4] = {1, 2, 1, 2};
// Entry k belongs to population k + 1 in through_surface, so both tables must keep the order in
// which the populations are numbered.
constexpr int LINK_SHIFT[4] = {1, 1, -1, -1};

}  // namespace

// Finds the net outflow through the four faces of each window node, with the faces towards a body
// closed. The velocity holds the x components of the whole window and then the y components.
// step_with_bodies multiplies the result by the temperature and adds it to the population at rest.
template <class Real>
void leak(const GroupPlace<Real>& p, const GroupColumns<Real>& columns, const Real* velocity, Real* out) {
  const WindowIndex w{p.wx, p.wy};
  const std::int64_t size = p.window_size();
  const Real half = Real(0.5);
  for (std::int64_t b = 0; b < p.bodies; ++b) {
    // The sum is zero when the body neither conducts nor is held at a temperature; other bodies
    // get no compensation.
    const bool closed = columns.conducts[b] + columns.held[b] == Real(0);
    for (std::int64_t i = 0; i < p.wx; ++i)
      for (std::int64_t j = 0; j < p.wy; ++j) {
        const std::int64_t n = w.at(b, i, j);
        Real total = Real(0);
        bool beside = false;
        for (int axis = 1; axis <= 2; ++axis) {
          const Real* u = velocity + (axis - 1) * size;
          for (const int shift : {1, -1}) {
            const std::int64_t m = w.before(b, i, j, axis, shift);
            const bool blocked = p.outside[m] < Real(0);
            // An open face carries the mean of the velocities on its two sides, a blocked one
            // nothing. With ux = 0.1 everywhere, uy = 0 and the body at the next node in x, the
            // face behind gives -0.1 and the blocked one 0, so the total is -0.1: inflow with no
            // way out.
            total = total - Real(shift) * (blocked ? Real(0) : half * (u[n] + u[m]));
            beside = beside || blocked;
          }
        }
        // Only nodes outside the body with at least one blocked neighbour keep their total.
        // Elsewhere the divergence of the flow is left alone.
        out[n] = beside && !(p.outside[n] < Real(0)) && closed ? total : Real(0);
      }
  }
}

// Works out, for each body, the corrections to the streamed populations, the heat leaving it and
// its mean temperature. The first pass measures the outline and the second treats the links,
// because the flux per link depends on the whole outline. Nothing is written to moved: the caller
// adds the corrections once every group has read the same values.
template <class Real>
void through_surface(const SurfaceConstants& c, const GroupPlace<Real>& p, const GroupColumns<Real>& columns,
                     std::int64_t nx, std::int64_t ny, const Real* after, const Real* moved, const Real* carried,
                     const Real* theta, Real* change, Real* leaving, Real* mean) {
  check_inside(p, nx, ny);
  const WindowIndex w{p.wx, p.wy};
  const std::int64_t size = nx * ny, window = p.window_size();
  const Real zero = Real(0), one = Real(1), two = Real(2), half = Real(0.5), least = Real(0.001);
  const Real share = Real(c.share), unit = Real(c.unit), height = Real(c.height);
  // For conducting bodies the leaving heat is counted where outside passes this value, and not at
  // the surface itself.
  const Real ring = Real(c.carries ? EDGE : 0.5);
  // The link loop fills populations 1 to 4 only, so the entries of population 0 keep this zero.
  std::fill(change, change + Q * window, zero);
  for (std::int64_t b = 0; b < p.bodies; ++b) {
    const bool conducts = columns.conducts[b] > zero, held = columns.held[b] > zero;
    const Real warm = columns.warm[b];
    // The length of outline the crossing links stand for, and the flux scaled to the true outline.
    Real covered = zero, weighted = zero;
    for (std::int64_t i = 0; i < p.wx; ++i)
      for (std::int64_t j = 0; j < p.wy; ++j) {
        const std::int64_t n = w.at(b, i, j);
        const Real d = p.outside[n];
        Real areas = zero;
        for (int k = 0; k < 4; ++k) {
          const Real behind = p.outside[w.before(b, i, j, LINK_AXIS[k], LINK_SHIFT[k])];
          // A crossing link stands for as much outline as outside changes along it, limited to 1.
          // With d = 0.3 and behind = -0.4 it counts 0.7.
          if (d >= zero && behind < zero) areas = areas + std::clamp(d - behind, zero, one);
        }
        // The sum later rescales the flux. With a perimeter of 10 and 8 covered, the flux grows by
        // 1.25, so that the links together pass the flux of the true outline.
        covered = covered + areas;
        // The node's temperature is extended over the distance d to the surface with the gradient
        // that belongs to the body's flux, then weighted by the outline the node stands for.
        weighted = weighted + areas * (theta[lattice_node(p, ny, b, i, j)] + columns.flux[b] * d / height);
      }
    // A body too small to cross any link passes no flux; its surface mean is then that of its window.
    const Real flux = covered > zero ? columns.flux[b] * (columns.perimeter[b] / covered) : zero;
    Real total = zero, stored = zero, storing = zero, plain = zero;
    for (int k = 0; k < 4; ++k) {
      // into arrives at the node from the body's side of the link, and out leaves the node towards
      // it.
      const int into = k + 1, out = OPPOSITE_WAY[static_cast<std::size_t>(into)], axis = LINK_AXIS[k];
      const int shift = LINK_SHIFT[k];
      for (std::int64_t i = 0; i < p.wx; ++i)
        for (std::int64_t j = 0; j < p.wy; ++j) {
          const std::int64_t n = w.at(b, i, j), m = w.before(b, i, j, axis, shift);
          const std::int64_t node = lattice_node(p, ny, b, i, j);
          // Recovers the window coordinate of the neighbour from its index, so the wrap done by
          // before is kept. With wx = 4 and wy = 5, m = 33 gives x = 6 % 4 = 2 and y = 3.
          const std::int64_t from = lattice_node(p, ny, b, axis == 1 ? (m / p.wy) % p.wx : i, axis == 2 ? m % p.wy : j);
          const Real d = p.outside[n], behind = p.outside[m];
          const bool crosses = d >= zero && behind < zero;
          // On a crossing link the drop is positive, since d is at least 0 and behind is below it.
          // Other links get 1, because the divisions below run for them too before their results
          // are masked out.
          const Real drop = crosses ? d - behind : one;
          const Real area = crosses ? std::clamp(drop, zero, one) : zero;
          const Real hits = after[out * size + node], onward = moved[out * size + node];
          // The fraction of the link between the node and the surface: 0.3 / 0.7 is about 0.43.
          // The lower limit keeps the division in far finite, which is computed even where near is
          // chosen.
          const Real part = std::clamp(d / drop, least, one);
          const Real near = share * warm - two * part * hits - (one - two * part) * onward;
          const Real far = (share * warm - hits) / (two * part) + (one - one / (two * part)) * after[into * size + node];
          // The two interpolations meet at part = 0.5, where both reduce to share * warm - hits,
          // so the result does not jump as a surface moves past the middle of a link. Below that,
          // near mixes in the streamed value: at part = 0.25 it is share * warm - 0.5 * hits - 0.5
          // * onward.
          const Real held_there = part < half ? near : far;
          // Without flux the population simply returns as it came. Otherwise the link adds its
          // part of the flux, using the same clamped area that went into covered.
          const Real given = hits + flux * unit * area;
          const Real fresh = held ? held_there : given;
          // Stored as the difference from the streamed value, so the caller can add it. The index
          // equals into times the window size plus n. Conducting bodies get no correction, as heat
          // passes through their surface by the ordinary step.
          change[(into * p.bodies + b) * p.wx * p.wy + (n - b * p.wx * p.wy)] =
              crosses && !conducts ? fresh - moved[into * size + node] : zero;
          const bool leaves = conducts ? d >= ring && behind < ring : crosses;
          // For a conducting body, the net heat along the link is what comes from the inner node
          // less what goes towards it. If carried heat is on, the mean carried flow of the two
          // nodes is taken off, with shift giving its direction, which leaves the conducted part.
          Real across = after[into * size + from] - hits;
          if (c.carries) {
            const Real* along = carried + (axis - 1) * size;
            const Real flow = Real(shift) * along[node], flow_behind = Real(shift) * along[from];
            across = across - half * (flow + flow_behind);
          }
          // For other bodies the heat given is what returns less what arrived. With a prescribed
          // flux that is flux * unit * area, which sums over the links to the body's flux times
          // unit times its perimeter.
          if (leaves) total = total + (conducts ? across : fresh - hits);
        }
    }
    for (std::int64_t i = 0; i < p.wx; ++i)
      for (std::int64_t j = 0; j < p.wy; ++j) {
        const std::int64_t n = w.at(b, i, j);
        const Real t = theta[lattice_node(p, ny, b, i, j)];
        stored = stored + t * p.storing[n];
        storing = storing + p.storing[n];
        plain = plain + t;
      }
    leaving[b] = total / Real(c.diffusivity);
    const Real surface = covered > zero ? weighted / covered : plain / Real(p.wx * p.wy);
    // The order matters: a conducting body takes the mean weighted by its storing share at each
    // node, a held one its set temperature, and the rest the surface estimate.
    mean[b] = conducts ? stored / storing : held ? warm : surface;
  }
}

// Moves the extra heat stored in each body from its place before the step to its place after it,
// adding both sides to field. One index serves both places, so they must have the same window
// shape and list the bodies in the same order.
template <class Real>
void carried_along(const GroupPlace<Real>& p, const GroupPlace<Real>& later, const GroupColumns<Real>& columns,
                   const Real* mean, std::int64_t nx, std::int64_t ny, const Real* theta, Real* field) {
  check_inside(p, nx, ny);
  check_inside(later, nx, ny);
  const WindowIndex w{later.wx, later.wy};
  const Real zero = Real(0);
  // Shared by all bodies: each one overwrites every entry before it is read, so nothing has to be
  // cleared.
  std::vector<Real> here(static_cast<std::size_t>(w.wx * w.wy)), gained(here.size()), lost(here.size());
  for (std::int64_t b = 0; b < later.bodies; ++b) {
    const Real extra = columns.capacity[b], m = mean[b];
    for (std::int64_t i = 0; i < w.wx; ++i)
      for (std::int64_t j = 0; j < w.wy; ++j)
        here[static_cast<std::size_t>(i * w.wy + j)] = theta[lattice_node(later, ny, b, i, j)] - m;
    // One unsplit upwind step of the temperatures relative to the mean, with the matter's velocity after the step.
    Real sum_gained = zero, sum_lost = zero, sum_storing = zero;
    for (std::int64_t i = 0; i < w.wx; ++i)
      for (std::int64_t j = 0; j < w.wy; ++j) {
        const std::size_t k = static_cast<std::size_t>(i * w.wy + j);
        const std::int64_t n = w.at(b, i, j);
        // Adding the width once is enough, because the step asks for neighbours no more than one
        // place outside the window.
        const auto h = [&](std::int64_t ii, std::int64_t jj) {
          return here[static_cast<std::size_t>(((ii + w.wx) % w.wx) * w.wy + (jj + w.wy) % w.wy)];
        };
        const Real ux = later.speed_x[n], uy = later.speed_y[n];
        Real before = here[k];
        // The sign of the velocity picks the neighbour the matter comes from. With ux = 0.2, a
        // value of 1 here and 0.5 behind, the result is 1 - 0.2 * 0.5 = 0.9. Both axes read here
        // and not the half-updated value, so their order has no effect.
        before = before - std::max(ux, zero) * (here[k] - h(i - 1, j)) - std::min(ux, zero) * (h(i + 1, j) - here[k]);
        before = before - std::max(uy, zero) * (here[k] - h(i, j - 1)) - std::min(uy, zero) * (h(i, j + 1) - here[k]);
        gained[k] = later.storing[n] * extra * before;
        // Uses the window before the step, while gained uses the later one. The two may cover
        // different lattice nodes.
        lost[k] = p.storing[w.at(b, i, j)] * extra * (theta[lattice_node(p, ny, b, i, j)] - m);
        sum_gained = sum_gained + gained[k];
        sum_lost = sum_lost + lost[k];
        sum_storing = sum_storing + later.storing[n];
      }
    // A body without stored volume after the step keeps no surplus.
    const Real surplus = sum_storing > zero ? (sum_gained - sum_lost) / sum_storing : zero;
    for (std::int64_t i = 0; i < w.wx; ++i)
      for (std::int64_t j = 0; j < w.wy; ++j) {
        const std::size_t k = static_cast<std::size_t>(i * w.wy + j);
        const std::int64_t n = w.at(b, i, j);
        // Taking the surplus off in proportion to storing makes the relative heat gained equal the
        // heat lost. With 3.0 gained, 2.8 lost and a storing sum of 4, each unit of storing gives
        // back 0.05. The part extra * m is added for the new volume and removed below for the old,
        // so it cancels in total if the volume is unchanged.
        field[lattice_node(later, ny, b, i, j)] += gained[k] + later.storing[n] * (extra * m - surplus);
      }
    for (std::int64_t i = 0; i < w.wx; ++i)
      for (std::int64_t j = 0; j < w.wy; ++j) {
        const std::size_t k = static_cast<std::size_t>(i * w.wy + j);
        // Adds to the field and does not assign, as the old window usually overlaps the new one
        // and may overlap those of other bodies.
        field[lattice_node(p, ny, b, i, j)] += -lost[k] - p.storing[w.at(b, i, j)] * extra * m;
      }
  }
}

namespace {

// Lattice-shaped scratch arrays left uninitialised: the fused step writes and reads them only at the nodes it
// lists, so the pages elsewhere are never touched.
template <class Real>
struct Scratch {
  std::unique_ptr<Real[]> data;
  // new Real[] leaves the numbers unset, whereas a vector or make_unique would write zeros to
  // every page.
  explicit Scratch(std::int64_t count) : data(new Real[static_cast<std::size_t>(count)]) {}
  Real* get() { return data.get(); }
  Real& operator[](std::int64_t n) { return data[static_cast<std::size_t>(n)]; }
};

// The lattice nodes of every window of the given places.
template <class Real>
void append_window_nodes(const std::vector<GroupPlace<Real>>& places, std::int64_t nx, std::int64_t ny,
                         std::vector<std::int64_t>& nodes) {
  // Nodes shared by several windows are listed once for each, as duplicates are not removed.
  for (const GroupPlace<Real>& p : places) {
    check_inside(p, nx, ny);
    for (std::int64_t b = 0; b < p.bodies; ++b)
      for (std::int64_t i = 0; i < p.wx; ++i)
        for (std::int64_t j = 0; j < p.wy; ++j) nodes.push_back(lattice_node(p, ny, b, i, j));
  }
}

// Runs one heat step in a fixed order: collide, correct the collided values around bodies, stream,
// correct the streamed values at surfaces, treat the lattice sides, then move the heat stored in
// bodies. The fused way streams the whole lattice at once and repeats only the nodes the bodies
// need; the other collides and streams everything separately. From the leak compensation on, both
// share the same code apart from the streaming.
template <class Real>
void step_with_bodies(bool fused, const HeatSettings& s, const SurfaceConstants& c, const Real* heat,
                      const Real* velocity, const HeatLayoutView<Real>& layout,
                      const std::vector<GroupPlace<Real>>& places, const std::vector<GroupColumns<Real>>& columns,
                      const std::vector<GroupPlace<Real>>& later, Real* moved,
                      std::array<std::vector<Real>, SIDE_COUNT>& entered, std::vector<std::vector<Real>>& released,
                      std::vector<std::vector<Real>>& means) {
  const std::int64_t nx = s.nx, ny = s.ny, size = nx * ny;
  const std::size_t groups = std::min(places.size(), columns.size());
  Scratch<Real> after(Q * size), carried(2 * size), theta(size);
  std::vector<std::int64_t> windows;  // the nodes of this step's windows, whose collided values may change
  if (fused) {
    collide_and_stream(s, heat, velocity, layout, moved);
    append_window_nodes(places, nx, ny, windows);
    // carried_along reads theta at the later windows, so these nodes need collided values too.
    // They stay out of windows, because only this step's windows are altered and streamed again.
    std::vector<std::int64_t> nodes = windows;
    append_window_nodes(later, nx, ny, nodes);
    // leaving_at_sides reads the collided values at the sides, which would otherwise be
    // uninitialised in the fused step.
    for (int k = 0; k < SIDE_COUNT; ++k)
      for (std::int64_t t = 0; t < side_count(s, k); ++t) nodes.push_back(side_node(s, k, t));
    collide_nodes(s, heat, velocity, layout, nodes, after.get(), carried.get(), theta.get());
  } else {
    collide(s, heat, velocity, layout, after.get(), carried.get(), theta.get());
  }
  const Real share = Real(s.share), half_share = Real(s.share / 2.0), half = Real(0.5), one = Real(1);
  if (c.surfaces)
    for (std::size_t g = 0; g < groups; ++g) {
      const GroupPlace<Real>& p = places[g];
      const GroupColumns<Real>& col = columns[g];
      check_inside(p, nx, ny);
      const std::int64_t window = p.window_size();
      // The carrying velocity at the window nodes, as the collision computed it.
      std::vector<Real> u(static_cast<std::size_t>(2 * window)), lk(static_cast<std::size_t>(window));
      std::vector<std::int64_t> node(static_cast<std::size_t>(window));
      for (std::int64_t b = 0; b < p.bodies; ++b)
        for (std::int64_t i = 0; i < p.wx; ++i)
          for (std::int64_t j = 0; j < p.wy; ++j) {
            const std::int64_t n = (b * p.wx + i) * p.wy + j, at = lattice_node(p, ny, b, i, j);
            node[static_cast<std::size_t>(n)] = at;
            Real ux = velocity[at], uy = velocity[size + at];
            if (layout.solid != nullptr) {
              // Where a solid share is given, the flow counts only for the fluid part and the
              // layout's speed is added. With a share of 0.25, a flow of 0.1 and a speed of 0.02,
              // the result is 0.075 + 0.02 = 0.095.
              const Real fluid = one - layout.solid[at];
              ux = ux * fluid + layout.speed[at], uy = uy * fluid + layout.speed[size + at];
            }
            u[static_cast<std::size_t>(n)] = ux, u[static_cast<std::size_t>(window + n)] = uy;
          }
      leak(p, col, u.data(), lk.data());
      for (std::int64_t n = 0; n < window; ++n) {
        const std::int64_t at = node[static_cast<std::size_t>(n)];
        // An index without a population offset addresses population 0, so the compensation stays
        // at the node and does not stream.
        after[static_cast<std::size_t>(at)] += theta[static_cast<std::size_t>(at)] * lk[static_cast<std::size_t>(n)];
      }
      // Held bodies: nodes whose centre lies inside go into streaming at the equilibrium of the body's θ.
      std::vector<Real> difference(static_cast<std::size_t>(Q * window), Real(0));
      for (std::int64_t n = 0; n < window; ++n) {
        const std::int64_t b = n / (p.wx * p.wy), at = node[static_cast<std::size_t>(n)];
        if (!(col.held[b] > Real(0) && p.outside[n] < Real(0))) continue;
        const Real warm = col.warm[b], ux = u[static_cast<std::size_t>(n)], uy = u[static_cast<std::size_t>(window + n)];
        const Real moving = half_share * warm;
        // The five values add up to warm, since the velocity terms cancel in pairs. With share =
        // 0.4, warm = 1, ux = 0.1 and uy = 0 they are 0.2, 0.25, 0.2, 0.15 and 0.2. Their order
        // must follow the population numbering.
        const Real target[Q] = {(one - Real(2) * share) * warm, moving + ux * warm * half, moving + uy * warm * half,
                                moving - ux * warm * half, moving - uy * warm * half};
        for (int i = 0; i < Q; ++i)
          difference[static_cast<std::size_t>(i * window + n)] = target[i] - after[static_cast<std::size_t>(i * size + at)];
      }
      // Applied only after all differences of the group are taken, so each of them is measured
      // against the same collided values.
      for (int i = 0; i < Q; ++i)
        for (std::int64_t n = 0; n < window; ++n)
          after[static_cast<std::size_t>(i * size + node[static_cast<std::size_t>(n)])] +=
              difference[static_cast<std::size_t>(i * window + n)];
    }
  // In the fused step moved is already streamed, so only the window nodes are streamed again, and
  // only if the surface work above has altered them.
  if (!fused)
    stream(nx, ny, after.get(), moved);
  else if (c.surfaces)
    stream_nodes(nx, ny, after.get(), windows, moved);
  // Every group sees the same streamed populations; the changes are applied afterwards.
  std::vector<std::vector<Real>> changes(groups);
  released.assign(groups, {});
  means.assign(groups, {});
  // Runs even when surfaces are off, because released and means are still wanted; the changes are
  // then not applied.
  for (std::size_t g = 0; g < groups; ++g) {
    const GroupPlace<Real>& p = places[g];
    changes[g].resize(static_cast<std::size_t>(Q * p.window_size()));
    released[g].resize(static_cast<std::size_t>(p.bodies));
    means[g].resize(static_cast<std::size_t>(p.bodies));
    through_surface(c, p, columns[g], nx, ny, after.get(), moved, carried.get(), theta.get(), changes[g].data(),
                    released[g].data(), means[g].data());
  }
  if (c.surfaces)
    for (std::size_t g = 0; g < groups; ++g) {
      const GroupPlace<Real>& p = places[g];
      const std::int64_t window = p.window_size();
      for (int i = 0; i < Q; ++i)
        for (std::int64_t b = 0; b < p.bodies; ++b)
          for (std::int64_t x = 0; x < p.wx; ++x)
            for (std::int64_t y = 0; y < p.wy; ++y)
              moved[i * size + lattice_node(p, ny, b, x, y)] +=
                  changes[g][static_cast<std::size_t>(i * window + (b * p.wx + x) * p.wy + y)];
    }
  // Comes after the surface corrections, so it works on the final streamed values inside the
  // lattice.
  through_sides(s, leaving_at_sides(s, after.get()), moved, entered);
  if (c.carries) {
    std::vector<Real> change(static_cast<std::size_t>(size), Real(0));
    // A group without a later place carries nothing. All groups gather in one array, which is then
    // added to population 0.
    for (std::size_t g = 0; g < std::min(groups, later.size()); ++g)
      carried_along(places[g], later[g], columns[g], means[g].data(), nx, ny, theta.get(), change.data());
    for (std::int64_t n = 0; n < size; ++n) moved[n] += change[static_cast<std::size_t>(n)];
  }
}

}  // namespace

template <class Real>
void move_with_bodies(const HeatSettings& s, const SurfaceConstants& c, const Real* heat, const Real* velocity,
                      const HeatLayoutView<Real>& layout, const std::vector<GroupPlace<Real>>& places,
                      const std::vector<GroupColumns<Real>>& columns, const std::vector<GroupPlace<Real>>& later,
                      Real* moved, std::array<std::vector<Real>, SIDE_COUNT>& entered,
                      std::vector<std::vector<Real>>& released, std::vector<std::vector<Real>>& means) {
  step_with_bodies(true, s, c, heat, velocity, layout, places, columns, later, moved, entered, released, means);
}

// Takes the same arguments and fills the same outputs as move_with_bodies, but collides and
// streams the whole lattice in separate passes.
template <class Real>
void move_with_bodies_reference(const HeatSettings& s, const SurfaceConstants& c, const Real* heat,
                                const Real* velocity, const HeatLayoutView<Real>& layout,
                                const std::vector<GroupPlace<Real>>& places,
                                const std::vector<GroupColumns<Real>>& columns,
                                const std::vector<GroupPlace<Real>>& later, Real* moved,
                                std::array<std::vector<Real>, SIDE_COUNT>& entered,
                                std::vector<std::vector<Real>>& released, std::vector<std::vector<Real>>& means) {
  step_with_bodies(false, s, c, heat, velocity, layout, places, columns, later, moved, entered, released, means);
}

// The template bodies live in this source file, so other sources can link only to the types
// instantiated here. A changed signature must be repeated in this list, and another number type
// needs its own line below.
#define YLVARA_SARNEL_BODIES(Real)                                                                                   \
  template void leak<Real>(const GroupPlace<Real>&, const GroupColumns<Real>&, const Real*, Real*);                  \
  template void through_surface<Real>(const SurfaceConstants&, const GroupPlace<Real>&, const GroupColumns<Real>&,   \
                                      std::int64_t, std::int64_t, const Real*, const Real*, const Real*, const Real*, \
                                      Real*, Real*, Real*);                                                          \
  template void carried_along<Real>(const GroupPlace<Real>&, const GroupPlace<Real>&, const GroupColumns<Real>&,     \
                                    const Real*, std::int64_t, std::int64_t, const Real*, Real*);                    \
  template void move_with_bodies<Real>(const HeatSettings&, const SurfaceConstants&, const Real*, const Real*,       \
                                       const HeatLayoutView<Real>&, const std::vector<GroupPlace<Real>>&,            \
                                       const std::vector<GroupColumns<Real>>&, const std::vector<GroupPlace<Real>>&, \
                                       Real*, std::array<std::vector<Real>, SIDE_COUNT>&,                             \
                                       std::vector<std::vector<Real>>&, std::vector<std::vector<Real>>&);             \
  template void move_with_bodies_reference<Real>(                                                                    \
      const HeatSettings&, const SurfaceConstants&, const Real*, const Real*, const HeatLayoutView<Real>&,           \
      const std::vector<GroupPlace<Real>>&, const std::vector<GroupColumns<Real>>&,                                  \
      const std::vector<GroupPlace<Real>>&, Real*, std::array<std::vector<Real>, SIDE_COUNT>&,                        \
      std::vector<std::vector<Real>>&, std::vector<std::vector<Real>>&);
YLVARA_SARNEL_BODIES(float)
YLVARA_SARNEL_BODIES(double)
#undef YLVARA_SARNEL_BODIES

}  // namespace ylvara::sarnel
