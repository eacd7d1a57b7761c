// Building the Schwarz preconditioner's local solvers: the reduced factor of
// one subdomain, and the entries of all subdomains at once.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "morvell/local_solve.hpp"
#include "vexal/config.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/error.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/operator/local_solver/block_elim_solver.hpp"
#include "vexal/operator/local_solver/schur_complement.hpp"

namespace vexal {

// ---------------------------------------------------------------------------
// Reduced factor of one subdomain
//
// Small subdomains (smaller block of at most `dense_threshold` levels) take
// the dense road: the Schur complement as a dense matrix, anchored by
// dropping the last kept level, factored by dense Cholesky. All others, and
// dense attempts that fail, take the sparse road: the exact or sampled Schur
// complement in CSR form, factored approximately.

// What a subdomain's BlockElimSolver needs besides its CrossTab.
struct ReducedSchurFactor {
    std::vector<double> inv_diag;  // of the eliminated block
    bool eliminate_first = false;
    ReducedFactor reduced_factor;
};

// Fails with ZeroDiagonal (from either road) or LocalSolverBuild (invalid
// Schur complement CSR, failed factorisation).
std::expected<ReducedSchurFactor, VexalError> build_reduced_schur_factor(const CrossTab& cross_tab,
                                                                         const LocalSolverConfig& config);

// The CSR arrays of the Schur complement (Laplacian of the sampled edges, or
// the exact rows concatenated); inv_diag and eliminate_first are left empty
// for the caller to move in.
SchurResult schur_csr_from_edges(std::span<const SchurEdge> edges, std::size_t n);
SchurResult schur_csr_from_rows(std::span<const SchurRow> rows);

// ---------------------------------------------------------------------------
// Local solvers of all subdomains

using FeEntry = morvell::SubdomainEntry<BlockElimSolver>;

// One entry per (subdomain, cross-table) pair, in the order of `domains`
// (consumed), built in one parallel loop on the pool. The first pair to
// fail stops the others and its error is returned, with no entry kept;
// which of several failing pairs is first depends on thread timing, but a
// build with any failure never succeeds.
std::expected<std::vector<FeEntry>, VexalError> build_entries_from_pairs(factor_pairs::DomainList domains,
                                                                         const LocalSolverConfig& local);

}  // namespace vexal
