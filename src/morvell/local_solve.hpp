// The local-solver contract and the subdomain entry that joins a subdomain
// core to its local solver.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <span>
#include <utility>

#include "morvell/domain.hpp"
#include "morvell/error.hpp"
#include "support/expected.hpp"

namespace morvell {

// The solver of one subdomain's local system: a concrete type held by value
// in an entry and called through that type (no virtual dispatch).
//
//   n_local()       number of local degrees of freedom; equals the
//                   subdomain's index count
//   scratch_size()  required length of each of the two work vectors of
//                   solve_local; at least n_local
//   solve_local(rhs, out, allow_inner_parallel)
//                   solves the local system. On entry the first n_local
//                   elements of rhs hold the restricted residual; the rest of
//                   rhs and all of out are scratch (reused between subdomains
//                   without clearing). On success the first n_local elements
//                   of out hold the local solution. Both vectors hold at least
//                   scratch_size elements. allow_inner_parallel lets the
//                   solver run parallel loops of its own on the pool. Called
//                   concurrently on different solvers with distinct vectors;
//                   must not mutate the solver.
template <class S>
concept LocalSolverType =
    std::move_constructible<S> && requires(const S& s, std::span<double> v, bool allow_inner_parallel) {
        { s.n_local() } -> std::convertible_to<std::size_t>;
        { s.scratch_size() } -> std::convertible_to<std::size_t>;
        { s.solve_local(v, v, allow_inner_parallel) } -> std::same_as<std::expected<void, LocalSolveError>>;
    };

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
            return support::error_of(std::move(ok));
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
