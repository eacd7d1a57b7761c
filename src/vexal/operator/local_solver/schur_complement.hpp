// Block elimination of one subdomain and the Schur complement on its kept
// levels.
//
// A subdomain's local matrix is [[diag(diag_q), block], [block_t, diag(diag_r)]]
// (its CrossTab). The larger side E is eliminated exactly (its block is
// diagonal), leaving S = D_K - C_KE * D_E^-1 * C_EK on the kept side K. On the
// sparse road S comes in one of two forms:
//   - exact: row by row;
//   - sampled: a random sparse edge list whose graph Laplacian stands in for S,
//     built star by star with the clique-tree sampler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "support/mapped_allocator.hpp"
#include "vexal/config.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/domain/csr_block.hpp"
#include "vexal/error.hpp"
#include "vexal/index_limits.hpp"

namespace vexal {

// The elimination plan of one CrossTab, which it borrows and must not
// outlive. The larger side is eliminated; a tie eliminates q.
struct Elimination {
    std::vector<double> inv_diag;      // 1 / d for each eliminated diagonal entry (0 for d = 0), in compact order
    std::span<const double> elim_diag;  // diag_q when q is eliminated, else diag_r
    std::span<const double> keep_diag;  // the other diagonal
    const CsrBlock& keep_rows;          // kept x eliminated: block_t when q is eliminated, else block
    const CsrBlock& elim_rows;          // eliminated x kept: block when q is eliminated, else block_t
    std::size_t n_keep = 0;             // min(n_q, n_r)
    std::size_t n_elim = 0;             // max(n_q, n_r)
    bool eliminate_first = false;       // q is eliminated (n_q >= n_r)

    // An entry of exactly 0 (a level whose rows all weigh 0) gets the
    // reciprocal 0. Fails with ZeroDiagonal at the first other eliminated
    // diagonal entry that is not greater than 0 (negative or NaN).
    static std::expected<Elimination, VexalError> create(const CrossTab& cross_tab);
};

// One stored entry of an exact Schur row.
struct SchurEntry {
    std::uint32_t col = 0;
    double value = 0.0;
    friend bool operator==(const SchurEntry&, const SchurEntry&) = default;
};
// Columns strictly ascending; the diagonal is always present.
using SchurRow = std::vector<SchurEntry>;

// One edge of the sampled Schur complement, u < v (kept-level indices).
struct SchurEdge {
    std::uint32_t u = 0;
    std::uint32_t v = 0;
    double w = 0.0;
    friend bool operator==(const SchurEdge&, const SchurEdge&) = default;
};

// The sampled edges: a large temporary, mapped so that it leaves nothing
// resident once freed.
using SchurEdgeList = std::vector<SchurEdge, support::MappedAllocator<SchurEdge>>;

// The reduced matrix handed from the Schur-complement step to the
// factorisation, in CSR form, with the elimination's inverse diagonal and
// flag moved along for the local solver.
struct SchurResult {
    support::MappedVector<std::uint32_t> row_ptrs;  // n + 1 entries, from 0
    support::MappedVector<std::uint32_t> col_indices;
    support::MappedVector<double> values;
    std::size_t n = 0;  // n_keep
    std::vector<double> inv_diag;
    bool eliminate_first = false;
};

// The most entries a subdomain's Schur complement may hold, sampled draws
// included: its CSR row offsets are u32.
inline constexpr std::uint64_t kMaxSchurEntries = kU32Max;

// The exact Schur complement, one row per kept level in row order. Rows run
// in parallel on the pool; an off-diagonal entry whose terms cancel to
// exactly 0.0 is not stored, the diagonal always is.
std::vector<SchurRow> exact_schur_rows(const Elimination& elim);

// The sampled Schur complement as an edge list sorted by (u, v), each pair
// once. Eliminated level e samples its star from a generator seeded with
// config.seed + e (wrapping). Levels run in parallel; only the summation
// order of duplicate pairs depends on how the pool splits them.
SchurEdgeList sampled_schur_edges(const Elimination& elim, const ApproxSchurConfig& config);

// How many edges sampled_schur_edges draws at most before equal pairs merge:
// for every eliminated level with a >= 2 kept neighbours, a - 1 with the
// single-sample walk and (a - 1)·split with the multi-sample rule. Computed
// in 64 bits from the block's row offsets alone, saturating at 2^64 - 1.
std::uint64_t sampled_draw_bound(const Elimination& elim, std::uint32_t split);

}  // namespace vexal
