// W values of a field type side by side, with that type's arithmetic lane by lane: the node functions
// instantiated on it work on W neighbouring nodes at once and round exactly as they do on one node.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "drovane/lattice/node.hpp"
#include "ylvara/vectors.hpp"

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
  // Lanes `first` to `last` − 1 only, at p + first ...: a masked store, leaving the memory of the other lanes
  // (which may be another thread's) untouched.
  DROVANE_NODE void store(T* p, int first, int last) const {
    V& to = *reinterpret_cast<V*>(p);
    if constexpr (sizeof(V) == 64)
      asm("kmovq %1, %%k1\n\tvmovdqu8 %2, %0%{%%k1%}" : "+m"(to) : "r"(bytes_of(first, last)), "v"(v) : "k1");
    else if constexpr (sizeof(V) == 32)
      asm("vmaskmovps %2, %1, %0" : "+m"(to) : "x"(words_of(first, last)), "x"(v));
    else
      for (int k = first; k < last; ++k) p[k] = v[k];
  }
  // Lanes `first` to `last` − 1 from p + first ..., the others those of `keep`: a masked load, which reads no
  // memory of the other lanes (which may lie outside any array).
  DROVANE_NODE static Lanes load(const T* p, int first, int last, Lanes keep) {
    const V& from = *reinterpret_cast<const V*>(p);
    V out = keep.v;
    if constexpr (sizeof(V) == 64) {
      asm("kmovq %1, %%k1\n\tvmovdqu8 %2, %0%{%%k1%}" : "+v"(out) : "r"(bytes_of(first, last)), "m"(from) : "k1");
    } else if constexpr (sizeof(V) == 32) {
      const Words words = words_of(first, last);
      V loaded;
      asm("vmaskmovps %2, %1, %0" : "=x"(loaded) : "x"(words), "m"(from));
      Mask chosen;
      std::memcpy(&chosen, &words, sizeof chosen);
      out = chosen ? loaded : out;
    } else {
      for (int k = first; k < last; ++k) out[k] = p[k];
    }
    return out;
  }
  // All lanes to an address aligned to a whole vector, past the caches.
  DROVANE_NODE void stream(T* p) const { ylvara::stream_vector(p, v); }

  DROVANE_NODE friend Lanes operator+(Lanes a, Lanes b) { return a.v + b.v; }
  DROVANE_NODE friend Lanes operator-(Lanes a, Lanes b) { return a.v - b.v; }
  DROVANE_NODE friend Lanes operator*(Lanes a, Lanes b) { return a.v * b.v; }
  DROVANE_NODE friend Lanes operator/(Lanes a, Lanes b) { return a.v / b.v; }
  DROVANE_NODE friend Lanes operator-(Lanes a) { return -a.v; }

 private:
  typedef std::int32_t Words __attribute__((vector_size(32)));
  // The masks of lanes `first` to `last` − 1: a bit per byte of 64-byte lanes, a word per 4 bytes of 32-byte ones.
  DROVANE_NODE static std::uint64_t bytes_of(int first, int last) {
    return ((last - first) * sizeof(T) == 64 ? ~std::uint64_t{0}
                                             : ((std::uint64_t{1} << ((last - first) * sizeof(T))) - 1))
           << (first * sizeof(T));
  }
  DROVANE_NODE static Words words_of(int first, int last) {
    Words mask;
    for (int k = 0; k < 8; ++k) {
      const int lane = k * 4 / static_cast<int>(sizeof(T));
      mask[k] = lane >= first && lane < last ? -1 : 0;
    }
    return mask;
  }
};

// `when` lane by lane: a where the mask is set, b elsewhere.
template <class T, int W>
DROVANE_NODE Lanes<T, W> chosen(typename Lanes<T, W>::Mask when, Lanes<T, W> a, Lanes<T, W> b) {
  return when ? a.v : b.v;
}

}  // namespace drovane::lattice

#pragma GCC diagnostic pop
