// W values of a field type side by side, with that type's arithmetic lane by lane: the node functions
// instantiated on it work on W neighbouring nodes at once and round exactly as they do on one node.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "drovane/lattice/node.hpp"

// Lanes wider than the build's base instruction set are used only inside functions compiled for a wider one,
// always inlined there, so no vector ever passes a call boundary whose convention the warning is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace drovane::lattice {

template <class T, int W>
struct Lanes {
  typedef T V __attribute__((vector_size(W * sizeof(T))));
  using Int = std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>;
  typedef Int Mask __attribute__((vector_size(W * sizeof(T))));
  V v;

  Lanes() = default;
  DROVANE_NODE Lanes(V x) : v(x) {}
  DROVANE_NODE explicit Lanes(double x) : v(all(static_cast<T>(x))) {}
  DROVANE_NODE explicit Lanes(int x) : v(all(static_cast<T>(x))) {}

  DROVANE_NODE static V all(T x) {
    V out;
    for (int k = 0; k < W; ++k) out[k] = x;
    return out;
  }
  DROVANE_NODE static Lanes load(const T* p) {
    V out;
    std::memcpy(&out, p, sizeof out);
    return out;
  }
  DROVANE_NODE void store(T* p) const { std::memcpy(p, &v, sizeof v); }
  // The first `count` lanes only.
  DROVANE_NODE void store(T* p, int count) const { std::memcpy(p, &v, static_cast<std::size_t>(count) * sizeof(T)); }

  DROVANE_NODE friend Lanes operator+(Lanes a, Lanes b) { return a.v + b.v; }
  DROVANE_NODE friend Lanes operator-(Lanes a, Lanes b) { return a.v - b.v; }
  DROVANE_NODE friend Lanes operator*(Lanes a, Lanes b) { return a.v * b.v; }
  DROVANE_NODE friend Lanes operator/(Lanes a, Lanes b) { return a.v / b.v; }
  DROVANE_NODE friend Lanes operator-(Lanes a) { return -a.v; }
};

// `when` lane by lane: a where the mask is set, b elsewhere.
template <class T, int W>
DROVANE_NODE Lanes<T, W> chosen(typename Lanes<T, W>::Mask when, Lanes<T, W> a, Lanes<T, W> b) {
  return when ? a.v : b.v;
}

}  // namespace drovane::lattice

#pragma GCC diagnostic pop
