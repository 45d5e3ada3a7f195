#include "drovane/lattice/exchange.hpp"

#include <cmath>

#include "calvex/setup.hpp"
#include "drovane/lattice/node.hpp"
#include "ylvara/parallel.hpp"

namespace drovane::lattice {

namespace {

// Below this many places a loop of the exchange runs on one thread.
constexpr Index THREADED = 1 << 14;

// Rows of the same-space boxes ahead of the one read that their walk fetches.
constexpr Index SAME_AHEAD = 16;

// Rows of what passes that the means read: the excess and the velocity.
constexpr Index MARKED = 4;

}  // namespace

template <class T>
void passed(const quellit::Passage& passage, const T* const* flow, const Way& way, T* out) {
  PassScratch<T> scratch;
  passed(passage, flow, way, out, scratch);
}

namespace {

// The heat's relaxation time of a giving node with the eddy viscosity of its flow's τ (the block's own τ without
// the turbulence model).
template <class T>
T warm_tau(const calvex::BlockHeat& heat, T tau, T own) {
  return heat.relaxation((tau - own) / T(3), static_cast<T>(calvex::TURBULENT_PRANDTL));
}

// The heat that crosses a node along an axis in one step: θ(u + ½·lift·θ) + (τ − ½)·slope.
template <class T>
T crossing(T theta, T u, T half_lift, T tau, T slope) {
  return theta * (u + half_lift * theta) + (tau - T(0.5)) * slope;
}

}  // namespace

template <class T>
void passed(const quellit::Passage& passage, const T* const* flow, const Way& way, T* out, PassScratch<T>& work,
            const T* const* heat, const WarmWay& warm, const std::function<void(const Finish<T>*)>& then) {
  passed_ready(passage, work, heat != nullptr);
#pragma omp parallel if (passed_threaded(passage, heat != nullptr))
  passed_shared(passage, flow, way, out, work, heat, warm, then);
}

bool passed_threaded(const quellit::Passage& passage, bool warmed) {
  return passage.threaded(warmed ? WARM_ROWS : PASSED_ROWS) || passage.size() + passage.same_starts().back() > THREADED;
}

// Every buffer sized before the threads start.
template <class T>
void passed_ready(const quellit::Passage& passage, PassScratch<T>& work, bool warmed) {
  const Index picked = passage.size(0), places = passage.size(), patches = passage.count();
  const Index rows_passed = warmed ? WARM_ROWS : PASSED_ROWS;
  const Index direct = warmed ? 0 : 4;
  if (warmed) work.values.resize(static_cast<std::size_t>((rows_passed - direct) * picked));
  work.column.resize(static_cast<std::size_t>(picked));
  work.taken.resize(static_cast<std::size_t>(places));
  work.missing.resize(static_cast<std::size_t>(patches));
  work.tau.resize(static_cast<std::size_t>(places));
  if (warmed) {
    work.warm_given.resize(static_cast<std::size_t>(passage.same_starts().back()));
    work.warm_missing.resize(static_cast<std::size_t>(patches));
  }
  passage.prepare(rows_passed, work.passes);
}

template <class T>
void passed_shared(const quellit::Passage& passage, const T* const* flow, const Way& way, T* out,
                   PassScratch<T>& work, const T* const* heat, const WarmWay& warm,
                   const std::function<void(const Finish<T>*)>& then) {
  const Index picked = passage.size(0), places = passage.size(), patches = passage.count();
  const bool own = way.smagorinsky != 0.0;
  const bool warmed = heat != nullptr;
  const Index rows_passed = warmed ? WARM_ROWS : PASSED_ROWS;
  // What passes, at the nodes that the interpolation reads: the flux over the giving node's τ. Without heat the
  // excess and the velocity are interpolated straight from the fields; the heat's values need the velocity there.
  const Index direct = warmed ? 0 : 4;
  const auto same_starts = passage.same_starts();
  const auto axes = passage.axes();
  const auto numbers = passage.numbers();
  // The buffers, sized by passed_ready.
  std::vector<T>& values = work.values;
  std::vector<T>& column = work.column;
  std::vector<T>& taken = work.taken;
  std::vector<T>& missing = work.missing;
  std::vector<T>& received = work.tau;
  const T giver = T(way.giver);
  T* rows = values.data();  // row k of what passes is rows[(k − direct) · picked ...]
  const T* inverse = column.data();
  T* excess = out;
  T* u[3] = {out + places, out + 2 * places, out + 3 * places};
  T* flux = out + 4 * places;
  T* parts = out + PASSED_ROWS * places;
  const T scale = T(way.scale), taker = T(way.taker);
  const T factor = T(4.5 * std::sqrt(2.0) * (way.smagorinsky * way.smagorinsky));
  // With heat: the giving and the receiving block's heat lattices and their buoyancy.
  const calvex::BlockHeat* g = warm.gives;
  const calvex::BlockHeat* r = warm.takes;
  T shift[3] = {}, half[3] = {}, lift_half[3] = {};
  if (warmed)
    for (std::size_t a = 0; a < 3; ++a) {
      shift[a] = static_cast<T>(0.5 * (g->lift[a] - r->lift[a]));
      half[a] = static_cast<T>(0.5 * r->lift[a]);
      lift_half[a] = static_cast<T>(0.5 * g->lift[a]);
    }
  // Inside the region: body(entry, node, axis) at each node of the patches' same-space boxes, the entries shared
  // evenly among the region's threads, no wait at the end. The boxes are walked row by row along z, and the rows
  // SAME_AHEAD rows on are fetched into the caches through fetch(node, axis) at a row's first and last node: the
  // rows across a box thin along z hold one or two nodes, too few for the processor's own fetching to run ahead.
  const auto same_shapes = passage.same();
  const auto same_origins = passage.same_first();
  const quellit::Shape& grid = passage.grid();
  auto each_same = [&](auto&& body, auto&& fetch) {
    ylvara::for_share(
        patches, [&](Index p) { return same_starts[static_cast<std::size_t>(p)]; },
        [&](Index p, Index from, Index to) {
          const std::size_t n = static_cast<std::size_t>(p);
          const int a = axes[n];
          const Index first = same_starts[n];
          const quellit::Shape &s = same_shapes[n], &o = same_origins[n];
          const auto node_of = [&](Index x, Index y, Index z) {
            return ((o[0] + x) * grid[1] + o[1] + y) * grid[2] + o[2] + z;
          };
          // The row of entry `from` and the one SAME_AHEAD rows on.
          const Index row = from / s[2];
          Index x = row / s[1], y = row % s[1], z = from % s[2];
          Index ahead_x = (row + SAME_AHEAD) / s[1], ahead_y = (row + SAME_AHEAD) % s[1];
          for (Index r = row; r < std::min(row + SAME_AHEAD, s[0] * s[1]); ++r) {
            fetch(node_of(r / s[1], r % s[1], 0), a);
            fetch(node_of(r / s[1], r % s[1], s[2] - 1), a);
          }
          for (Index j = from; j < to;) {
            if (ahead_x < s[0]) {
              fetch(node_of(ahead_x, ahead_y, 0), a);
              fetch(node_of(ahead_x, ahead_y, s[2] - 1), a);
              if (++ahead_y == s[1]) {
                ahead_y = 0;
                ++ahead_x;
              }
            }
            const Index length = std::min(s[2] - z, to - j), node = node_of(x, y, z);
            for (Index i = 0; i < length; ++i) body(static_cast<std::size_t>(first + j + i), node + i, a);
            j += length;
            z = 0;
            if (++y == s[1]) {
              y = 0;
              ++x;
            }
          }
        });
  };
  // One parallel region for the whole transfer: the picks, the interpolation, both momenta and their means per
  // patch, then at each place the mismatch added to the velocity across the border (the density left as it is)
  // and the flux in the receiver's units with its own relaxation time; with heat the same for the heat crossing
  // the border. Barriers only where a stage reads what another thread wrote.
  {
    if (warmed) {
      // The flux is divided by the giving node's τ as it is picked.
      passage.pick_divided_shared(flow + direct, 4 - direct, PASSED_ROWS - direct, own ? flow[TEN] : nullptr, giver,
                                  rows);
      if (own) passage.pick_shared(flow + TEN, 1, column.data());
      // The heat's ten values at the picked nodes, from the node heat and the six populations picked in place.
      passage.pick_shared(heat, 7, rows + PASSED_ROWS * picked);
      // With heat, the heat that crosses the giver's nodes that fill each patch's space, along the patch's axis.
      each_same([&](std::size_t j, Index node, int a) {
        const T theta = heat[0][node], v = flow[1 + a][node];
        const T t = warm_tau(*g, own ? T(1) / flow[TEN][node] : giver, giver);
        const T slope = (heat[1 + 2 * a][node] - heat[2 + 2 * a][node] - theta * (v + lift_half[a] * theta)) / t;
        work.warm_given[j] = crossing(theta, v, lift_half[a], t, slope);
      }, [&](Index node, int a) {
        for (const T* f : {heat[0], heat[1 + 2 * a], heat[2 + 2 * a], flow[1 + a]}) __builtin_prefetch(f + node);
        if (own) __builtin_prefetch(flow[TEN] + node);
      });
#pragma omp barrier
      const T share = static_cast<T>(g->share), magic = static_cast<T>(g->magic);
#pragma omp for schedule(static)
      for (Index n = 0; n < picked; ++n) {
        T* at = rows + PASSED_ROWS * picked + n;
        const T theta = at[0], t = warm_tau(*g, own ? T(1) / inverse[n] : giver, giver),
                even = calvex::even_time(t, magic);
        T f[6];
        for (int k = 0; k < 6; ++k) f[k] = at[(1 + k) * picked];
        for (int a = 0; a < 3; ++a) {
          const T carried = theta * (rows[(1 + a) * picked + n] + lift_half[a] * theta);
          at[(1 + a) * picked] = T(0);
          at[(4 + a) * picked] = (f[2 * a] - f[2 * a + 1] - carried) / t;
          at[(7 + a) * picked] = (f[2 * a] + f[2 * a + 1] - share * theta) / even;
        }
      }
      // With heat the interpolation ends with a barrier: marked, with the means waiting per patch, the transfers
      // back took longer on four threads.
      passage.interpolate_mixed_shared(flow, direct, static_cast<const T*>(rows), rows_passed, out, work.passes);
    } else {
      // The flux divided by the giving node's τ as each chunk of the interpolation picks it. No wait at the end:
      // each patch's means below wait only for its excess and velocity.
      passage.interpolate_divided_shared(flow, direct, PASSED_ROWS, own ? flow[TEN] : nullptr, giver, out,
                                         work.passes, MARKED);
    }
    // The receiver's momentum across each border at the places and the giver's over the nodes that fill the
    // patch's space, as the means sum them: the giver's from its fields, read after the interpolation has brought
    // most of their lines into the caches.
    passage.means_shared_of(
        [&](Index p, Index node) -> T {
          return (T(1) + flow[0][node]) * flow[1 + axes[static_cast<std::size_t>(p)]][node];
        },
        [&](Index p, Index node) {
          __builtin_prefetch(flow[0] + node);
          __builtin_prefetch(flow[1 + axes[static_cast<std::size_t>(p)]] + node);
        },
        [&](Index p, Index q) -> T { return (T(1) + excess[q]) * u[axes[static_cast<std::size_t>(p)]][q]; },
        [&](Index p) {
          if (!warmed) passage.written(p, MARKED, work.passes);
        },
        missing.data());
    // The flux at a place in the receiver's units, and the receiver's τ there (with the eddy viscosity of that
    // flux under the turbulence model).
    auto scaled = [&](Index q) {
      std::array<T, 6> f;
      for (std::size_t k = 0; k < 6; ++k) f[k] = scale * flux[static_cast<Index>(k) * places + q];
      return f;
    };
    auto tau_of = [&](const std::array<T, 6>& f, Index q) {
      return own ? taker + factor * tensor_size(f) / (T(1) + excess[q]) : taker;
    };
    // With heat: the heat's slopes and even parts rescaled, and the heat that crosses the border at the place,
    // carried by u + ½·lift·θ with `v` the velocity across the border (its mismatch added, the heat's shift too).
    // With `store` the rescaled rows are written back.
    auto warm_place = [&](Index q, int a, T v, T tau, bool store) {
      if (store)
        for (Index k = 4; k < 10; ++k) parts[k * places + q] = scale * parts[k * places + q];
      const T slope = store ? parts[(4 + a) * places + q] : scale * parts[(4 + a) * places + q];
      const T t = warm_tau(*r, tau, taker);
      taken[static_cast<std::size_t>(q)] = crossing(parts[q], v, half[a], t, slope);
    };
    // With heat, once the heat crossing every place is known: its mean per patch made equal to the giver's, with
    // `store` through rows 11–13 (the patch's axis, zero along the others).
    auto warm_means = [&](bool store) {
      passage.means_shared(work.warm_given.data(), same_starts, taken.data(), work.warm_missing.data());
      if (!store) return;
#pragma omp for schedule(static) nowait
      for (Index q = 0; q < places; ++q) {
        const Index p = numbers[static_cast<std::size_t>(q)];
        const int a = axes[static_cast<std::size_t>(p)];
        for (int b = 0; b < 3; ++b)
          parts[(1 + b) * places + q] = b == a ? work.warm_missing[static_cast<std::size_t>(p)] : T(0);
      }
    };
    if (then) {
      // The writes finish the rows as they read them (Finish, warm_finish); here only what they cannot do: the
      // receiver's τ per place under the turbulence model, and with heat the heat crossing each place, which
      // needs the finished velocity, slope and τ there, and its mean per patch.
      if (own || warmed) {
#pragma omp for schedule(static)
        for (Index q = 0; q < places; ++q) {
          const T tau = own ? tau_of(scaled(q), q) : taker;
          if (own) received[static_cast<std::size_t>(q)] = tau;
          if (warmed) {
            const Index p = numbers[static_cast<std::size_t>(q)];
            const int a = axes[static_cast<std::size_t>(p)];
            T v = u[a][q] + missing[static_cast<std::size_t>(p)];
            v = v + shift[a] * parts[q];
            warm_place(q, a, v, tau, false);
          }
        }
      }
      // The means end with a barrier, so every value and every patch's mismatch is in place.
      if (warmed) warm_means(false);
      const Finish<T> finish{missing.data(), axes, scale, taker, own ? received.data() : nullptr, warmed,
                             {shift[0], shift[1], shift[2]}};
      then(&finish);
    } else if (own || warmed) {
#pragma omp for schedule(static)
      for (Index q = 0; q < places; ++q) {
        const Index p = numbers[static_cast<std::size_t>(q)];
        const int a = axes[static_cast<std::size_t>(p)];
        u[a][q] = u[a][q] + missing[static_cast<std::size_t>(p)];
        const std::array<T, 6> f = scaled(q);
        const T tau = tau_of(f, q);
        received[static_cast<std::size_t>(q)] = tau;
        for (std::size_t k = 0; k < 6; ++k) flux[static_cast<Index>(k) * places + q] = f[k] * tau;
      }
      if (warmed) {
#pragma omp for schedule(static)
        for (Index q = 0; q < places; ++q) {
          // The velocity that carries the heat, u + ½·lift·θ, the same in both blocks.
          for (int a = 0; a < 3; ++a) u[a][q] = u[a][q] + shift[a] * parts[q];
          const int a = axes[static_cast<std::size_t>(numbers[static_cast<std::size_t>(q)])];
          warm_place(q, a, u[a][q], received[static_cast<std::size_t>(q)], true);
        }
        warm_means(true);
      }
    } else {
      // Every place takes the receiver's own τ: the same products, a patch's places at a time, row after row.
      const auto starts = passage.target_starts();
      ylvara::for_share(
          patches, [&](Index p) { return starts[static_cast<std::size_t>(p)]; },
          [&](Index p, Index from, Index to) {
            const Index first = starts[static_cast<std::size_t>(p)] + from, end = first + (to - from);
            T* __restrict v = u[axes[static_cast<std::size_t>(p)]];
            const T more = missing[static_cast<std::size_t>(p)];
            for (Index q = first; q < end; ++q) v[q] = v[q] + more;
            for (Index k = 0; k < 6; ++k) {
              T* __restrict row = flux + k * places;
              for (Index q = first; q < end; ++q) row[q] = (scale * row[q]) * taker;
            }
          });
    }
  }
}

template <class T>
void replaced(const T* const* fields, Index count, const Grid& grid, const NodeBox& box,
              const std::vector<NodeBox>& targets, const std::vector<const T*>& stacks, Index first, bool outside,
              bool when, T* const* out) {
  auto chosen = [&](Index x, Index y, Index z) {
    const bool in = box[0][0] <= x && x < box[0][1] && box[1][0] <= y && y < box[1][1] && box[2][0] <= z &&
                    z < box[2][1];
    return when && in != outside;
  };
  for (Index k = 0; k < count; ++k) {
    const T* f = fields[k];
    T* o = out[k];
#pragma omp parallel for schedule(static)
    for (Index x = 0; x < grid[0]; ++x)
      for (Index y = 0; y < grid[1]; ++y)
        for (Index z = 0; z < grid[2]; ++z) {
          const Index n = (x * grid[1] + y) * grid[2] + z;
          o[n] = chosen(x, y, z) ? T(0) : f[n];
        }
    // Each target adds its row at the chosen nodes it covers, targets in order.
    for (std::size_t j = 0; j < targets.size(); ++j) {
      const NodeBox& t = targets[j];
      const Index sx = t[0][1] - t[0][0], sy = t[1][1] - t[1][0], sz = t[2][1] - t[2][0];
      const T* row = stacks[j] + (first + k) * sx * sy * sz;
#pragma omp parallel for schedule(static)
      for (Index i = 0; i < sx; ++i)
        for (Index j2 = 0; j2 < sy; ++j2)
          for (Index l = 0; l < sz; ++l) {
            const Index x = t[0][0] + i, y = t[1][0] + j2, z = t[2][0] + l;
            if (!chosen(x, y, z)) continue;
            const Index n = (x * grid[1] + y) * grid[2] + z;
            o[n] = o[n] + row[(i * sy + j2) * sz + l];
          }
    }
  }
}

void reached(const BlockSides& block, const Index* x, const Index* y, const Index* z, Index n, bool* free) {
  const Index* at[3] = {x, y, z};
  for (Index k = 0; k < static_cast<Index>(Q) * n; ++k) free[k] = true;
  for (int side = 0; side < 6; ++side) {
    const std::size_t axis = static_cast<std::size_t>(axis_of(side));
    const Index layer = high_of(side) ? block.grid[axis] - 1 : 0;
    const Kind kind = block.sides[static_cast<std::size_t>(side)].kind;
    std::vector<int> decided;
    if (kind == Kind::wall || kind == Kind::slip) {
      for (int i : inward(side)) decided.push_back(i);
    } else if (kind == Kind::outlet || kind == Kind::stream || kind == Kind::inlet) {
      for (int i = 0; i < static_cast<int>(Q); ++i) decided.push_back(i);
    }
    for (int i : decided)
      for (Index k = 0; k < n; ++k)
        if (at[axis][k] == layer) free[static_cast<Index>(i) * n + k] = false;
  }
}

template void passed<float>(const quellit::Passage&, const float* const*, const Way&, float*);
template void passed<double>(const quellit::Passage&, const double* const*, const Way&, double*);
template void passed<float>(const quellit::Passage&, const float* const*, const Way&, float*, PassScratch<float>&,
                            const float* const*, const WarmWay&, const std::function<void(const Finish<float>*)>&);
template void passed<double>(const quellit::Passage&, const double* const*, const Way&, double*,
                             PassScratch<double>&, const double* const*, const WarmWay&,
                             const std::function<void(const Finish<double>*)>&);
template void passed_ready<float>(const quellit::Passage&, PassScratch<float>&, bool);
template void passed_ready<double>(const quellit::Passage&, PassScratch<double>&, bool);
template void passed_shared<float>(const quellit::Passage&, const float* const*, const Way&, float*,
                                   PassScratch<float>&, const float* const*, const WarmWay&,
                                   const std::function<void(const Finish<float>*)>&);
template void passed_shared<double>(const quellit::Passage&, const double* const*, const Way&, double*,
                                    PassScratch<double>&, const double* const*, const WarmWay&,
                                    const std::function<void(const Finish<double>*)>&);
template void replaced<float>(const float* const*, Index, const Grid&, const NodeBox&, const std::vector<NodeBox>&,
                              const std::vector<const float*>&, Index, bool, bool, float* const*);
template void replaced<double>(const double* const*, Index, const Grid&, const NodeBox&, const std::vector<NodeBox>&,
                               const std::vector<const double*>&, Index, bool, bool, double* const*);

}  // namespace drovane::lattice
