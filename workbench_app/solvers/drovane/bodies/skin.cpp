#include "drovane/bodies/skin.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "drovane/bodies/wall_law.hpp"

namespace drovane::bodies {

namespace {

// numpy.gradient of a window with spacing 1: central differences inside, one-sided on the faces.
std::vector<double> gradient(const std::vector<double>& f, const std::int64_t n[3]) {
  const std::int64_t total = n[0] * n[1] * n[2];
  std::vector<double> g(static_cast<std::size_t>(3 * total));
  const std::int64_t stride[3] = {n[1] * n[2], n[2], 1};
  for (std::int64_t i = 0; i < n[0]; ++i)
    for (std::int64_t j = 0; j < n[1]; ++j)
      for (std::int64_t k = 0; k < n[2]; ++k) {
        const std::int64_t at = (i * n[1] + j) * n[2] + k, index[3] = {i, j, k};
        for (int a = 0; a < 3; ++a) {
          const std::int64_t s = stride[a], x = index[a];
          auto v = [&](std::int64_t e) { return f[static_cast<std::size_t>(e)]; };
          const double d = x == 0              ? v(at + s) - v(at)
                           : x == n[a] - 1     ? v(at) - v(at - s)
                                               : (v(at + s) - v(at - s)) / 2.0;
          g[static_cast<std::size_t>(a * total + at)] = d;
        }
      }
  return g;
}

double clip01(double x) { return x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x); }

// Nodes added on every side of a window while its surface geometry is worked out: one for the gradient's central
// difference and two for the smoothness's 5-node box mean. Windows are one node longer above a body than below
// it, so without this room the outer skin nodes on the high side would see a one-sided gradient and a box mean
// mirrored at the window's edge, and a centred body would not be treated alike on both sides.
constexpr std::int64_t ROOM = 3;

// The entries of a padded window's array (components, padded window) that lie in the window itself.
std::vector<double> cropped(const std::vector<double>& padded, int components, const std::int64_t n[3]) {
  const std::int64_t p[3] = {n[0] + 2 * ROOM, n[1] + 2 * ROOM, n[2] + 2 * ROOM};
  const std::int64_t total = n[0] * n[1] * n[2], wide = p[0] * p[1] * p[2];
  std::vector<double> out(static_cast<std::size_t>(components * total));
  for (int c = 0; c < components; ++c)
    for (std::int64_t i = 0; i < n[0]; ++i)
      for (std::int64_t j = 0; j < n[1]; ++j)
        for (std::int64_t k = 0; k < n[2]; ++k)
          out[static_cast<std::size_t>(c * total + (i * n[1] + j) * n[2] + k)] =
              padded[static_cast<std::size_t>(c * wide + ((i + ROOM) * p[1] + j + ROOM) * p[2] + k + ROOM)];
  return out;
}

}  // namespace

template <class Real>
Skin skin(const GroupView<Real>& group, const std::int64_t grid[3], const double stream[3]) {
  if (grid[0] * grid[1] * grid[2] > INT32_MAX)
    throw std::invalid_argument("The block has too many nodes for the skin's 32-bit probe indices.");
  for (int a = 0; a < 3; ++a)
    if (group.window[a] < 2)
      throw std::invalid_argument("A skin needs windows of at least 2 nodes along each axis for the distance's "
                                  "gradient.");
  Skin out;
  out.bodies = group.bodies;
  for (int a = 0; a < 3; ++a) out.grid[a] = grid[a];
  for (int a = 0; a < 3; ++a) out.window[a] = group.window[a];
  const std::int64_t* n = group.window;
  const std::int64_t total = n[0] * n[1] * n[2];
  out.window_map.assign(static_cast<std::size_t>(group.bodies * total), 0);
  out.outside.assign(out.window_map.size(), 0.0);
  out.node_parts.push_back(0);
  for (std::size_t k = 0; k < Q; ++k) out.link_parts[k].push_back(0);
  // Per-node lists gathered body by body, joined component by component at the end.
  std::vector<double> normal[3], place[3];
  std::vector<std::int64_t> nodes[3], probe_rows[8];
  std::vector<double> share_rows[8];

  for (std::int64_t b = 0; b < group.bodies; ++b) {
    // The body's window placed as a body at rest places it: the floored origin clipped into the block.
    std::int64_t origin[3];
    double cw[3];
    for (int a = 0; a < 3; ++a) {
      const double start = std::floor(static_cast<double>(group.origin[3 * b + a]));
      const double last = static_cast<double>(grid[a] - n[a]);
      origin[a] = static_cast<std::int64_t>(start > last ? last : (start > 0.0 ? start : 0.0));
      cw[a] = static_cast<double>(group.center[3 * b + a]) - static_cast<double>(origin[a]);
    }
    // The distance of every window node, in the run's type, from a copy of the group holding this body alone.
    GroupView<Real> one = group;
    one.bodies = 1;
    one.turns = false;
    one.center += 3 * b;
    one.origin += 3 * b;
    one.radius += b;
    if (group.samples) {
      one.samples += b * group.count[0] * group.count[1] * group.count[2];
      one.sample_start += 3 * b;
      one.sample_step += b;
    }
    // The distance over the window with ROOM more nodes on every side; the skin itself lies in the window.
    const std::int64_t wide[3] = {n[0] + 2 * ROOM, n[1] + 2 * ROOM, n[2] + 2 * ROOM};
    std::vector<Real> axis[3];
    Offsets<Real> p;
    for (int a = 0; a < 3; ++a) {
      axis[a].resize(static_cast<std::size_t>(wide[a]));
      for (std::int64_t i = 0; i < wide[a]; ++i)
        axis[a][static_cast<std::size_t>(i)] = static_cast<Real>(static_cast<double>(i - ROOM) - cw[a]);
      p.data[a] = axis[a].data();
      p.stride[a][a + 1] = 1;
    }
    const std::int64_t shape[4] = {1, wide[0], wide[1], wide[2]};
    std::vector<Real> distance(static_cast<std::size_t>(wide[0] * wide[1] * wide[2]));
    surface_distance(one, p, static_cast<const Real*>(nullptr), shape, distance.data());
    const std::vector<double> padded(distance.begin(), distance.end());
    const std::vector<double> d = cropped(padded, 1, n);

    // A node on the surface counts as inside; a fluid node has a link from inside in direction k when the
    // node it would come from, x − c_k (wrapped over the window), is inside.
    std::vector<char> inside(static_cast<std::size_t>(total)), chosen(static_cast<std::size_t>(total));
    std::vector<std::uint32_t> blocked(static_cast<std::size_t>(total), 0);
    for (std::size_t e = 0; e < inside.size(); ++e) inside[e] = d[e] <= 0.0;
    for (std::int64_t i = 0; i < n[0]; ++i)
      for (std::int64_t j = 0; j < n[1]; ++j)
        for (std::int64_t k = 0; k < n[2]; ++k) {
          const std::int64_t at = (i * n[1] + j) * n[2] + k;
          if (inside[static_cast<std::size_t>(at)]) continue;
          std::uint32_t bits = 0;
          for (std::size_t q = 1; q < Q; ++q) {
            const Vector& c = DIRECTIONS[q];
            const std::int64_t x = ((i - c[0]) % n[0] + n[0]) % n[0], y = ((j - c[1]) % n[1] + n[1]) % n[1],
                               z = ((k - c[2]) % n[2] + n[2]) % n[2];
            if (inside[static_cast<std::size_t>((x * n[1] + y) * n[2] + z)]) bits |= 1u << q;
          }
          blocked[static_cast<std::size_t>(at)] = bits;
        }
    std::vector<double> rub(static_cast<std::size_t>(total));
    for (std::int64_t e = 0; e < total; ++e) {
      const std::size_t s = static_cast<std::size_t>(e);
      rub[s] = std::max(0.0, 1.0 - std::fabs(d[s] - RUBBED));
      chosen[s] = blocked[s] != 0 || rub[s] > 0.0;
    }
    const std::vector<double> wide_slope = gradient(padded, wide);
    std::vector<double> wide_smooth(padded.size());
    smoothness(padded.data(), wide_slope.data(), wide, wide_smooth.data());
    const std::vector<double> g = cropped(wide_slope, 3, n), smooth = cropped(wide_smooth, 1, n);

    const std::int64_t count = out.count;
    std::int64_t found = 0;
    std::vector<double> probe_points[3];
    std::array<std::int64_t, Q> body_links{};
    for (std::int64_t e = 0; e < total; ++e) {
      const std::size_t s = static_cast<std::size_t>(e);
      if (!chosen[s]) continue;
      const std::int64_t number = count + found;
      const std::int64_t index[3] = {e / (n[1] * n[2]), e / n[2] % n[1], e % n[2]};
      const double gv[3] = {g[s], g[static_cast<std::size_t>(total) + s], g[2 * static_cast<std::size_t>(total) + s]};
      const double steep = std::sqrt(gv[0] * gv[0] + gv[1] * gv[1] + gv[2] * gv[2]);
      // The wall model fades out on the lee side, where the surface faces downstream.
      const double unit = std::max(steep, 1e-9);
      const double facing = stream[0] * (gv[0] / unit) + stream[1] * (gv[1] / unit) + stream[2] * (gv[2] / unit);
      const double weight = smooth[s] * clip01((LEE[1] - facing) / (LEE[1] - LEE[0]));
      // The normal: the distance gradient where it is steep enough, else the mean direction of the links.
      double nv[3] = {0.0, 0.0, 0.0};
      if (steep > 0.3) {
        for (int a = 0; a < 3; ++a) nv[a] = gv[a];
      } else {
        for (std::size_t q = 1; q < Q; ++q)
          if (blocked[s] >> q & 1u)
            for (int a = 0; a < 3; ++a) nv[a] += WEIGHTS[q] * DIRECTIONS[q][static_cast<std::size_t>(a)];
      }
      const double length = std::max(std::sqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]), 1e-9);
      for (int a = 0; a < 3; ++a) nv[a] /= length;
      out.window_map[static_cast<std::size_t>(b * total + e)] = static_cast<std::int32_t>(number + 1);
      for (std::size_t q = 1; q < Q; ++q)
        if (blocked[s] >> q & 1u) out.links[q].push_back(number), ++body_links[q];
      out.body.push_back(static_cast<std::int32_t>(b));
      for (int a = 0; a < 3; ++a) {
        const std::int64_t node = index[a] + origin[a];
        nodes[a].push_back(node);
        normal[a].push_back(nv[a]);
        place[a].push_back(static_cast<double>(node) - static_cast<double>(group.center[3 * b + a]));
        probe_points[a].push_back(static_cast<double>(node) + nv[a] * (PROBE - d[s]));
      }
      out.rubbed.push_back(rub[s]);
      out.smooth.push_back(weight);
      ++found;
    }
    for (std::int64_t e = 0; e < total; ++e)
      out.outside[static_cast<std::size_t>(b * total + e)] = inside[static_cast<std::size_t>(e)] ? 0.0 : 1.0;
    // The probes' eight nodes and shares.
    std::vector<double> points(static_cast<std::size_t>(3 * found));
    for (int a = 0; a < 3; ++a) std::copy(probe_points[a].begin(), probe_points[a].end(), points.begin() + a * found);
    std::vector<std::int64_t> indices(static_cast<std::size_t>(8 * found));
    std::vector<double> shares(static_cast<std::size_t>(8 * found));
    weights_at(points.data(), found, grid, indices.data(), shares.data());
    for (int r = 0; r < 8; ++r) {
      probe_rows[r].insert(probe_rows[r].end(), indices.begin() + r * found, indices.begin() + (r + 1) * found);
      share_rows[r].insert(share_rows[r].end(), shares.begin() + r * found, shares.begin() + (r + 1) * found);
    }
    out.count += found;
    out.node_parts.push_back(out.count);
    for (std::size_t q = 0; q < Q; ++q) out.link_parts[q].push_back(out.link_parts[q].back() + body_links[q]);
  }
  for (int a = 0; a < 3; ++a) {
    out.normal.insert(out.normal.end(), normal[a].begin(), normal[a].end());
    out.place.insert(out.place.end(), place[a].begin(), place[a].end());
    out.nodes.insert(out.nodes.end(), nodes[a].begin(), nodes[a].end());
  }
  for (int r = 0; r < 8; ++r) {
    for (std::int64_t v : probe_rows[r]) out.probe.push_back(static_cast<std::int32_t>(v));
    out.share.insert(out.share.end(), share_rows[r].begin(), share_rows[r].end());
  }
  return out;
}

SharedNodes shared_nodes(const std::int64_t* const nodes[3], std::int64_t count, const std::int64_t grid[3]) {
  std::vector<std::int64_t> where(static_cast<std::size_t>(count));
  for (std::int64_t j = 0; j < count; ++j)
    where[static_cast<std::size_t>(j)] = (nodes[0][j] * grid[1] + nodes[1][j]) * grid[2] + nodes[2][j];
  SharedNodes s;
  s.order.resize(static_cast<std::size_t>(count));
  std::iota(s.order.begin(), s.order.end(), std::int64_t{0});
  std::stable_sort(s.order.begin(), s.order.end(), [&](std::int64_t a, std::int64_t b) {
    return where[static_cast<std::size_t>(a)] < where[static_cast<std::size_t>(b)];
  });
  for (std::int64_t r = 0; r < count; ++r)
    if (r == 0 || where[static_cast<std::size_t>(s.order[static_cast<std::size_t>(r)])] !=
                      where[static_cast<std::size_t>(s.order[static_cast<std::size_t>(r - 1)])])
      s.starts.push_back(r);
  s.starts.push_back(count);
  return s;
}

template Skin skin(const GroupView<float>&, const std::int64_t[3], const double[3]);
template Skin skin(const GroupView<double>&, const std::int64_t[3], const double[3]);

}  // namespace drovane::bodies
