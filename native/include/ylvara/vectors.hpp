// What the vectorised kernels share: which vector widths this processor runs, the vector of W neighbouring values,
// its load and store, and the store of a whole vector past the caches.
#pragma once

#include <cstring>
#include <type_traits>

namespace ylvara {

// The values at p and after it, as one V: the value itself (V is T), or a GCC vector of neighbouring values.
// Wide vectors are only returned into functions compiled for their width, where this is inlined, so no vector
// crosses a call whose convention the ABI warning is about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class V, class T>
inline __attribute__((always_inline)) V lanes_at(const T* p) {
  if constexpr (std::is_same_v<V, T>) {
    return *p;
  } else {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

// The store of a V at p that lanes_at loads.
template <class V, class T>
inline __attribute__((always_inline)) void put_lanes(T* p, V v) {
  if constexpr (std::is_same_v<V, T>)
    *p = v;
  else
    std::memcpy(p, &v, sizeof v);
}
#pragma GCC diagnostic pop

// W neighbouring values of T as one GCC vector; W = 1 gives T itself.
template <class T, int W>
struct VectorOf {
  typedef T type __attribute__((vector_size(W * sizeof(T))));
};
template <class T>
struct VectorOf<T, 1> {
  using type = T;
};

inline bool has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
}

inline bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

// The widest vectors this processor runs, in bytes: 64, 32 or 16.
inline int widest_vector() {
  static const int widest = has_avx512() ? 64 : has_avx2() ? 32 : 16;
  return widest;
}

// Whether this processor runs vectors of that many bytes.
inline bool runs_vector(int bytes) {
  return bytes == 16 || (bytes == 32 && has_avx2()) || (bytes == 64 && has_avx512());
}

// v (a GCC vector of 16, 32 or 64 bytes) to p, aligned to a whole vector, past the caches. Only the bits move, so
// the single-precision form serves doubles too. Used only inside functions compiled for the vector's width, where
// it is inlined.
template <class V>
inline __attribute__((always_inline)) void stream_vector(void* p, V v) {
  V& to = *static_cast<V*>(p);
  if constexpr (sizeof(V) == 16)
    asm("movntps %1, %0" : "=m"(to) : "x"(v));
  else if constexpr (sizeof(V) == 32)
    asm("vmovntps %1, %0" : "=m"(to) : "x"(v));
  else
    asm("vmovntps %1, %0" : "=m"(to) : "v"(v));
}

}  // namespace ylvara
