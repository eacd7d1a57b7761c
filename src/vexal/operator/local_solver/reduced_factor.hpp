// The reduced factor of one subdomain's local solver.
//
// Small subdomains (smaller block of at most `dense_threshold` levels) take
// the dense road: the Schur complement as a dense matrix, anchored by
// dropping the last kept level, factored by dense Cholesky. All others, and
// dense attempts that fail, take the sparse road: the exact or sampled Schur
// complement in CSR form, factored approximately.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vexal/config.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/error.hpp"
#include "vexal/operator/local_solver/block_elim_solver.hpp"
#include "vexal/operator/local_solver/schur_complement.hpp"

namespace vexal {

// What a subdomain's BlockElimSolver needs besides its CrossTab.
struct ReducedSchurFactor {
    std::vector<double> inv_diag;  // of the eliminated block
    bool eliminate_first = false;
    ReducedFactor reduced_factor;
};

// Fails with ZeroDiagonal (from either road), LocalSolverBuild (invalid
// Schur complement CSR, failed factorisation) or NumericOverflow naming
// `subdomain` when the sparse road's Schur complement would hold more than
// max_schur_entries entries; sampled draws are counted before any is made.
// Tests lower the limit; every other caller keeps the default.
std::expected<ReducedSchurFactor, VexalError> build_reduced_schur_factor(
    const CrossTab& cross_tab, const LocalSolverConfig& config, std::size_t subdomain = 0,
    std::uint64_t max_schur_entries = kMaxSchurEntries);

// The CSR arrays of the Schur complement (Laplacian of the sampled edges, or
// the exact rows concatenated); inv_diag and eliminate_first are left empty
// for the caller to move in.
SchurResult schur_csr_from_edges(std::span<const SchurEdge> edges, std::size_t n);
SchurResult schur_csr_from_rows(std::span<const SchurRow> rows);

}  // namespace vexal
