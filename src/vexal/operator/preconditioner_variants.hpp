// The contents of the fixed-effects preconditioner's two variants, and its
// build from the subdomains of all factor pairs. Internal: includes the pool.
#pragma once

#include <cstddef>
#include <expected>

#include "morvell/schwarz/additive/executor.hpp"
#include "morvell/schwarz/multiplicative.hpp"
#include "vexal/config.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/error.hpp"
#include "vexal/operator/gramian.hpp"
#include "vexal/operator/preconditioner.hpp"

namespace vexal {

using FeAdditiveExecutor = morvell::AdditiveExecutor<BlockElimSolver>;

struct FePreconditioner::Additive {
    FeAdditiveExecutor executor;
    std::size_t n_subdomains = 0;
    std::size_t n_dofs = 0;
    std::size_t total_inner_parallel_work = 0;
    std::size_t max_inner_parallel_work = 0;
    std::size_t total_scatter_dofs = 0;
    ReductionStrategy reduction = ReductionStrategy::Auto;

    AdditiveStats stats() const {
        return {n_subdomains, n_dofs, total_inner_parallel_work, max_inner_parallel_work, total_scatter_dofs};
    }
};

// Builds the entries of all subdomains (consumed) and wraps them: Additive
// with the configured reduction strategy, or Multiplicative over the
// Gramian's matrix (which it shares). Fails with the first entry build
// error, SubdomainIndexOutOfBounds for a global index >= n_dofs, or
// LocalSolverBuild when Multiplicative is asked for without a Gramian.
std::expected<FePreconditioner, VexalError> build_from_domains(factor_pairs::DomainList domains, std::size_t n_dofs,
                                                               const Gramian* gramian,
                                                               const PreconditionerConfig& config);

// The same over entries already built (in the order of their subdomains),
// for a caller that builds them beside other work.
std::expected<FePreconditioner, VexalError> assemble_from_entries(std::vector<FeEntry> entries, std::size_t n_dofs,
                                                                  const Gramian* gramian,
                                                                  const PreconditionerConfig& config);

}  // namespace vexal
