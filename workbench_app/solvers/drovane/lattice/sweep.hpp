// The fused sweep of a 3D block step: collision, streaming, slip sides and walls for every node in one pass over
// memory. Each source node is collided once, and its 19 populations formed, into a small buffer of collided rows
// (three planes of a slab of rows, kept in the core's own cache), from which the populations of a vector of nodes
// arrive and are summed into the ten moments in registers. Where the flow sides all lie across x or across y
// (flows_in_sweep), each of their lines is written as soon as the row next to it has arrived; otherwise they are
// left to the caller, and so are the rows on the layers of flow sides across x and y, which they write over whole.
#pragma once

#include "drovane/lattice/stream.hpp"

namespace drovane::lattice {

// `vector_bytes` 16, 32 or 64 chooses the vectors (SSE2, AVX2, AVX-512) where the processor has them, 0 the
// widest it has; every width gives the same bits. With `ghosts` (no flow sides) each row's ghost nodes take their
// finished values as the row is stored, and the rows wholly of ghosts only those.
template <class T>
void swept(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out,
           int vector_bytes = 0, const Ghosts<T>* ghosts = nullptr);

// The sweep's work for every thread of an enclosing parallel region, all calling it with the same arguments: each
// takes units of the sweep as it comes free and returns when none is left, without waiting for the others (the
// region's next barrier or its end does). The arguments are those that check_swept accepts; the output is complete
// only after that barrier. `swept` is this in a region of its own, shared among threads when swept_threaded.
template <class T>
void swept_shared(const StepSetup<T>& setup, const FieldsIn<T>& in, const Shares<T>& shares, T* const* out,
                  int vector_bytes = 0, const Ghosts<T>* ghosts = nullptr);

// Whether `swept` shares a sweep of `setup` among threads.
template <class T>
bool swept_threaded(const StepSetup<T>& setup);

// Throws std::invalid_argument where swept would refuse its arguments: vectors the processor lacks, a wall
// without its share, ghosts with flow sides or for another grid (check_shares, check_ghosts).
template <class T>
void check_swept(const StepSetup<T>& setup, const Shares<T>& shares, int vector_bytes, const Ghosts<T>* ghosts);

// Whether the processor runs vectors of `vector_bytes`.
bool runs_vectors(int vector_bytes);

}  // namespace drovane::lattice
