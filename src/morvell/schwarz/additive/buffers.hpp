// Work vectors of the additive Schwarz sweeps and the small pool that keeps
// them between applies.
//
// An apply takes one pool element of the kind its reduction strategy needs,
// uses it and gives it back, so steady-state applies allocate little and
// concurrent applies on the same executor never share a work vector.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "pool/pool.hpp"
#include "support/mapped_allocator.hpp"
#include "support/poison_mutex.hpp"

namespace morvell {

// Work vectors are made on the pool's threads and kept with the executor:
// mapped where large, so that none stays behind in a thread's heap once
// freed.
using WorkVector = support::MappedVector<double>;

// One thread's work vectors in the ParallelReduction sweep.
struct AdditiveSweepBuffers {
    WorkVector accumulator;     // n_dofs: sum of this set's weighted local solutions
    WorkVector local_rhs;       // scratch_max
    WorkVector local_solution;  // scratch_max

    // All three vectors filled with 0.0.
    AdditiveSweepBuffers(std::size_t n_dofs, std::size_t scratch_max);
};

// One task's local work vectors in the AtomicScatter sweep.
struct LocalWorkVectors {
    WorkVector local_rhs;       // scratch_max
    WorkVector local_solution;  // scratch_max
};

// Kind 0: n_dofs cells used atomically by the AtomicScatter sweep; all 0.0
// while in the pool. `work` keeps the tasks' work vectors of earlier applies,
// so that a warm apply allocates none.
struct AtomicAccumulator {
    WorkVector cells;
    std::vector<LocalWorkVectors> work = {};
};

// Each thread's own list of sets during a ParallelReduction sweep. Kept with
// the sets between applies (empty, with its storage), so that a warm apply
// allocates no per-thread list.
using ReductionThreadLists = pool::PerThread<std::vector<AdditiveSweepBuffers>>;

// Kind 1: the sets of the ParallelReduction sweep; every accumulator all 0.0
// while in the pool.
struct ReductionBuffers {
    std::vector<AdditiveSweepBuffers> sets;
    std::unique_ptr<ReductionThreadLists> thread_lists = {};  // made by the first sweep
};

// One element of the pool; the variant index is the element's kind.
using SchwarzBuffers = std::variant<AtomicAccumulator, ReductionBuffers>;

inline constexpr std::size_t kAtomicAccumulatorKind = 0;
inline constexpr std::size_t kReductionBuffersKind = 1;

// The mutex-guarded list of reusable buffers, shared by every copy of an
// executor. The lock is held only while searching and removing, and while
// appending; never during a sweep.
struct BufferPool {
    // The pool never holds more than this many elements.
    static constexpr std::size_t kMaxElements = 4;

    support::PoisonMutex mutex;
    std::vector<SchwarzBuffers> elements;  // guarded by mutex; order not kept
};

namespace additive {

// y = the sum of the sets' accumulators: y is cut into consecutive chunks of
// 4,096 elements processed in one parallel loop; each chunk is set to 0.0 and
// then receives the accumulators in list order (y[k] = accumulator[k] + y[k]).
// Every accumulator must hold at least y.size() elements.
void reduce_into(std::span<double> y, std::span<const AdditiveSweepBuffers> sets);

// Sets every element of every set's accumulator to 0.0, in chunks of 4,096
// elements processed in one parallel loop. local_rhs and local_solution keep
// their contents.
void clear_accumulators(std::span<AdditiveSweepBuffers> sets);

// Sets every cell to 0.0, in chunks of 4,096 processed in one parallel loop.
void clear_cells(std::span<double> cells);

// y[k] = the value atomically exchanged out of cells[k] for 0.0, in chunks of
// 4,096 processed in one parallel loop. The cells are all 0.0 afterwards.
// cells and y have the same length.
void drain_into(std::span<double> cells, std::span<double> y);

}  // namespace additive
}  // namespace morvell
