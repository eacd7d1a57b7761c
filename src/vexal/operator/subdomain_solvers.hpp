// The local solvers of all subdomains of a factor-pair decomposition, built
// at once: one Schwarz entry (subdomain core and BlockElimSolver) per
// (subdomain, cross-table) pair.
#pragma once

#include <expected>
#include <vector>

#include "morvell/local_solve.hpp"
#include "vexal/config.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/error.hpp"
#include "vexal/operator/local_solver/block_elim_solver.hpp"

namespace vexal {

// One entry per (subdomain, cross-table) pair, in the order of `domains`
// (consumed), built in parallel on the pool; the largest subdomain's build
// starts at once, beside the others, so none of them waits behind it. The first pair to
// fail stops the others and its error is returned, with no entry kept;
// which of several failing pairs is first depends on thread timing, but a
// build with any failure never succeeds.
std::expected<std::vector<FeEntry>, VexalError> build_entries_from_pairs(factor_pairs::DomainList domains,
                                                                         const LocalSolverConfig& local);

}  // namespace vexal
