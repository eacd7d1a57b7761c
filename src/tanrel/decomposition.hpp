// tanrel: randomised approximate Cholesky factorisation of graph Laplacians.
//
// Objects
//   FactorizationConfig   seed and sampling split of one factorisation
//   EliminationSequence   the recorded factor; solves in place
//   OwnedCsr (csr.hpp)    the input matrix as the factorisation owns it
// Entry points
//   factorize             a symmetric, diagonally dominant CSR matrix to its
//                         EliminationSequence (this header), from a borrowed
//                         view (copied) or from an OwnedCsr handed over
//   sample_star_edges     the clique sampling on its own, for callers that
//                         build sampled Schur complements (clique_tree.hpp)
// Errors
//   Values: tanrel::Error (error.hpp) for invalid input or configuration. A
//   broken internal invariant throws support::InternalError.
// Threading
//   No threads of its own and no shared state: every call runs on the
//   calling thread, and any number may run at once.
//
// The factorisation driver and the recorded factor.
//
// `factorize` turns a symmetric, diagonally dominant CSR matrix (in practice a
// graph Laplacian, possibly with positive excess on the diagonal, which goes
// to a ground vertex) into an EliminationSequence: a randomised approximate
// Cholesky factor. It eliminates all vertices but one in dynamic
// minimum-degree order, replacing each eliminated vertex's clique by sampled
// fill edges. The sequence then solves in place by a forward sweep, a
// diagonal scaling and a backward sweep.
//
// One call runs on the calling thread with its own graph, ordering and
// generator, seeded afresh from the configuration: the same input and seed
// give the same sequence bit for bit, in any thread and any call order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "support/mapped_allocator.hpp"
#include "tanrel/csr.hpp"
#include "tanrel/error.hpp"
#include "tanrel/star.hpp"

namespace tanrel {

struct FactorizationConfig {
    // Empty: single edges. A count k: every edge split into k copies, up to
    // k partners drawn per neighbour. A count of 0 is rejected.
    std::optional<std::uint32_t> split_merge;
    std::uint64_t seed = 0;
};

// Start rounds of the columns of the two sweeps of an EliminationSequence's
// solve, one per column (or none: one column at a time).
struct SweepSchedule {
    std::vector<std::uint32_t> forward;
    std::vector<std::uint32_t> backward;
};

// A recorded approximate Cholesky factor: one column per eliminated vertex.
// The fields are the whole state; a sequence can be rebuilt from them. They
// are mapped where large: a factorisation runs on any of the pool's threads.
struct EliminationSequence {
    template <class T>
    using Array = support::MappedVector<T>;
    Array<std::uint32_t> elim_order;  // eliminated vertices in order
    Array<std::uint32_t> col_ptr{0};  // row_idx length after each column, after a leading 0
    Array<std::uint32_t> row_idx;     // neighbours of all columns, column after column
    Array<double> vals;               // one per row_idx entry
    Array<double> inv_diag;           // per column 1 / pivot, or 0.0 for |pivot| <= 1e-14 or NaN

    static EliminationSequence with_capacity(std::size_t n, std::size_t nnz);

    std::size_t column_count() const { return elim_order.size(); }

    // Appends the column of v.
    void record_column(std::uint32_t v, const SampledColumn& column);
    // Appends a column of v without entries; `diag` is v's current diagonal.
    void record_empty_column(std::uint32_t v, double diag);

    // Solves in place on the first n_total entries of x (x must hold at
    // least that many; the caller checks). The vertex never eliminated keeps
    // the value the forward sweep leaves in it.
    void solve_in_place(std::span<double> x) const;

    // The same solve following `schedule` (see sweep_schedule): up to four
    // columns of a sweep in flight at once, in lockstep rounds. Every column
    // does the same arithmetic in the same order and starts only once what
    // it depends on is final, so the result is the same bit for bit, but
    // the columns' dependency chains overlap. An empty schedule of a sweep
    // runs it one column at a time.
    void solve_in_place(std::span<double> x, const SweepSchedule& schedule) const;

    // The start round of every column in each sweep: as early as its
    // dependencies allow, in column order, at most four in flight. Empty
    // when the sequence is not consistent with n_total, eliminates a vertex
    // twice, or has a column listing a vertex eliminated at or before it.
    SweepSchedule sweep_schedule(std::size_t n_total) const;

    // Whether the fields are consistent and every vertex index is below
    // n_total, so that solve_in_place on n_total entries stays in bounds.
    // For sequences rebuilt from outside data.
    bool is_consistent(std::size_t n_total) const;

    friend bool operator==(const EliminationSequence&, const EliminationSequence&) = default;
};

// A factorisation result: the sequence, the number of graph vertices (n, or
// n + 1 with a ground vertex) and the matrix size n.
struct Factorization {
    EliminationSequence sequence;
    std::size_t n_total = 0;
    std::size_t n = 0;
};

// The largest ordering scale (vertices times split count) a factorisation
// accepts. Keys are u32, so a larger scale would only add buckets no key can
// reach, at least 16 GiB of them.
inline constexpr std::uint64_t kMaxOrderingScale = 0xFFFF'FFFFu;

// Fails with InvalidCsr for a bad matrix, with InvalidConfig for split_merge
// 0, and with InvalidConfig (SplitMergeTooLarge) when vertices x split_merge
// passes max_ordering_scale, before anything is sized from it. Tests lower
// the limit; every other caller keeps the default.
std::expected<Factorization, Error> factorize(std::span<const std::uint32_t> row_ptrs,
                                              std::span<const std::uint32_t> col_indices,
                                              std::span<const double> values, std::uint32_t n,
                                              const FactorizationConfig& config,
                                              std::uint64_t max_ordering_scale = kMaxOrderingScale);

// The same factorisation of a matrix the caller hands over: no copy is made,
// and the matrix is freed once the elimination graph holds it, before the
// fill-in grows the graph. The same checks in the same order, the same
// errors, the same sequence.
std::expected<Factorization, Error> factorize(OwnedCsr csr, const FactorizationConfig& config,
                                              std::uint64_t max_ordering_scale = kMaxOrderingScale);

}  // namespace tanrel
