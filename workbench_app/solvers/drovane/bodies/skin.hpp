// The skin of a group of fixed bodies: the fluid nodes next to each surface at which the wall model acts, with
// their normals, friction shares, wall-model weights, probes, links from inside the bodies and the per-body
// stretches of these lists. Built once on the host in double; the step reads it through SkinView.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "drovane/model/lattice.hpp"
#include "drovane/model/windows.hpp"

namespace drovane::bodies {

// The host record of a group's skin; per-node lists have the skin number last (component rows first).
struct Skin {
  std::int64_t bodies = 0, count = 0;  // B and N
  std::int64_t window[3] = {0, 0, 0};
  std::int64_t grid[3] = {0, 0, 0};    // the block's node counts
  std::vector<std::int32_t> body;          // N
  std::vector<double> normal, place;       // (3, N)
  std::vector<double> rubbed, smooth;      // N
  std::vector<std::int32_t> probe;         // (8, N) flat indices into the block
  std::vector<double> share;               // (8, N)
  std::vector<std::int32_t> window_map;    // (B, W0, W1, W2) skin number + 1, or 0
  std::vector<double> outside;             // (B, W0, W1, W2) 1 outside the body, 0 inside or on it
  std::vector<std::int64_t> nodes;         // (3, N) block coordinates
  std::array<std::vector<std::int64_t>, Q> links;  // per direction, skin numbers with a link from inside
  std::vector<std::int64_t> node_parts;            // B + 1 offsets into the skin numbers
  std::array<std::vector<std::int64_t>, Q> link_parts;  // per direction, B + 1 offsets into its links
};

// The skin of the fixed bodies of `group` in a block of `grid` nodes; `stream` is the unit mean-stream direction
// (or zero). Distances are evaluated in Real, as the run evaluates them, then taken in double.
template <class Real>
Skin skin(const GroupView<Real>& group, const std::int64_t grid[3], const double stream[3]);

// The skin numbers grouped by grid node: `order` lists them by flat node index (skin order within a node) and
// group g is order[starts[g]] to order[starts[g + 1] − 1]; a node in the skins of several bodies of a group forms
// one group.
struct SharedNodes {
  std::vector<std::int64_t> order, starts;
};
SharedNodes shared_nodes(const std::int64_t* const nodes[3], std::int64_t count, const std::int64_t grid[3]);

// A skin as the step reads it, in the run's type; arrays as in Skin.
template <class Real>
struct SkinView {
  std::int64_t bodies = 0, count = 0;
  std::int64_t window[3] = {0, 0, 0};
  const std::int32_t* body = nullptr;
  const Real* normal = nullptr;
  const Real* place = nullptr;
  const Real* rubbed = nullptr;
  const Real* smooth = nullptr;
  const std::int32_t* probe = nullptr;
  const Real* share = nullptr;
  const std::int32_t* window_map = nullptr;
  const std::int64_t* nodes[3] = {nullptr, nullptr, nullptr};
  std::array<const std::int64_t*, Q> links{};
  const std::int64_t* node_parts = nullptr;               // B + 1
  std::array<const std::int64_t*, Q> link_parts{};        // B + 1 each
  std::array<const bool*, Q> free{};                      // N each: no box side decides the population
  const SharedNodes* shared = nullptr;  // the skin's nodes grouped by grid node; null: slide groups them itself
};

// A host skin in the run's type, owning what its view points at; every population starts free (no box side
// decides it) until `free` is filled from the block's sides.
template <class Real>
struct SkinData {
  Skin skin;
  std::vector<Real> normal, place, rubbed, smooth, share;
  std::array<std::unique_ptr<bool[]>, Q> free;
  SharedNodes shared;

  explicit SkinData(Skin from) : skin(std::move(from)) {
    auto in_type = [](const std::vector<double>& v) { return std::vector<Real>(v.begin(), v.end()); };
    normal = in_type(skin.normal), place = in_type(skin.place), rubbed = in_type(skin.rubbed);
    smooth = in_type(skin.smooth), share = in_type(skin.share);
    for (auto& f : free) {
      f.reset(new bool[static_cast<std::size_t>(skin.count) + 1]);
      std::fill(f.get(), f.get() + skin.count + 1, true);
    }
    const std::int64_t* nodes[3] = {skin.nodes.data(), skin.nodes.data() + skin.count,
                                    skin.nodes.data() + 2 * skin.count};
    shared = shared_nodes(nodes, skin.count, skin.grid);
  }

  SkinView<Real> view() const {
    SkinView<Real> v;
    v.bodies = skin.bodies, v.count = skin.count;
    for (int a = 0; a < 3; ++a) v.window[a] = skin.window[a], v.nodes[a] = skin.nodes.data() + a * skin.count;
    v.body = skin.body.data(), v.normal = normal.data(), v.place = place.data(), v.rubbed = rubbed.data();
    v.smooth = smooth.data(), v.probe = skin.probe.data(), v.share = share.data();
    v.window_map = skin.window_map.data(), v.node_parts = skin.node_parts.data();
    for (std::size_t q = 0; q < Q; ++q)
      v.links[q] = skin.links[q].data(), v.link_parts[q] = skin.link_parts[q].data(), v.free[q] = free[q].get();
    v.shared = &shared;
    return v;
  }
};

}  // namespace drovane::bodies
