// The residual-updater contract of the multiplicative Schwarz sweep, and the
// sweep's class template declared for code that only names it (its
// definition, with the pool, is in morvell/schwarz/multiplicative.hpp).
#pragma once

#include <concepts>
#include <cstdint>
#include <span>

#include "morvell/local_solve.hpp"

namespace morvell {

// How the sweep keeps the global residual current: a concrete type held by
// value in the preconditioner. update_residual(global_indices, correction,
// residual) does residual -= A * (the correction scattered to
// global_indices), with one correction value per global index. Copying an
// updater must give one over the same operator (clone relies on it).
template <class U>
concept ResidualUpdaterType =
    std::copy_constructible<U> && requires(U& u, std::span<const std::uint32_t> global_indices,
                                           std::span<const double> correction, std::span<double> residual) {
        u.update_residual(global_indices, correction, residual);
    };

template <LocalSolverType S, ResidualUpdaterType U>
class MultiplicativeSchwarzPreconditioner;

}  // namespace morvell
