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

// Fails with ZeroDiagonal (from either road) or LocalSolverBuild (invalid
// Schur complement CSR, failed factorisation).
std::expected<ReducedSchurFactor, VexalError> build_reduced_schur_factor(const CrossTab& cross_tab,
                                                                         const LocalSolverConfig& config);

// The CSR arrays of the Schur complement (Laplacian of the sampled edges, or
// the exact rows concatenated); inv_diag and eliminate_first are left empty
// for the caller to move in.
SchurResult schur_csr_from_edges(std::span<const SchurEdge> edges, std::size_t n);
SchurResult schur_csr_from_rows(std::span<const SchurRow> rows);

}  // namespace vexal
