// The local-solver interface and the subdomain entry that joins a subdomain
// core to its local solver.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "morvell/domain.hpp"
#include "morvell/error.hpp"

namespace morvell {

// The solver of one subdomain's local system.
class LocalSolver {
public:
    virtual ~LocalSolver() = default;

    // Number of local degrees of freedom; equals the subdomain's index count.
    virtual std::size_t n_local() const = 0;

    // Required length of each of the two work vectors of solve_local; at
    // least n_local.
    virtual std::size_t scratch_size() const = 0;

    // Solves the local system. On entry the first n_local elements of rhs
    // hold the restricted residual; the rest of rhs and all of out are
    // scratch (reused between subdomains without clearing). On success the
    // first n_local elements of out hold the local solution. Both vectors
    // hold at least scratch_size elements. allow_inner_parallel lets the
    // solver run parallel loops of its own on the pool. Called concurrently
    // on different solvers with distinct vectors; must not mutate the solver.
    virtual std::expected<void, LocalSolveError> solve_local(std::span<double> rhs, std::span<double> out,
                                                             bool allow_inner_parallel) const = 0;

protected:
    LocalSolver() = default;
    LocalSolver(const LocalSolver&) = default;
    LocalSolver& operator=(const LocalSolver&) = default;
    LocalSolver(LocalSolver&&) = default;
    LocalSolver& operator=(LocalSolver&&) = default;
};

// A concrete local-solver type held by value in an entry. The sweeps call it
// through the concrete type, so a solver class marked `final` is called
// directly, without going through the vtable.
template <class S>
concept LocalSolverType = std::derived_from<S, LocalSolver> && std::move_constructible<S>;

// The two construction checks of an entry, in order: the index count must
// equal n_local, then scratch_size must be at least n_local.
std::expected<void, SubdomainEntryBuildError> check_subdomain_entry(std::size_t index_count, std::size_t n_local,
                                                                    std::size_t scratch_size);

// One subdomain of a Schwarz preconditioner: its core and its local solver.
// Its position in the preconditioner's entry list is its subdomain index.
// Immutable after construction.
template <LocalSolverType S>
class SubdomainEntry {
public:
    using Solver = S;

    // Fails with IndexCountMismatch when the core's index count is not the
    // solver's n_local, else with ScratchTooSmall when its scratch_size is
    // below its n_local.
    static std::expected<SubdomainEntry, SubdomainEntryBuildError> create(SubdomainCore core, S solver) {
        if (auto ok = check_subdomain_entry(core.n_indices(), solver.n_local(), solver.scratch_size()); !ok)
            return std::unexpected(std::move(ok).error());
        return SubdomainEntry(std::move(core), std::move(solver));
    }

    const SubdomainCore& core() const { return core_; }
    const S& solver() const { return solver_; }

private:
    SubdomainEntry(SubdomainCore core, S solver) : core_(std::move(core)), solver_(std::move(solver)) {}

    SubdomainCore core_;
    S solver_;
};

}  // namespace morvell
