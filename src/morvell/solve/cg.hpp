// Preconditioned conjugate gradients, and the outcome record shared by the
// Krylov solvers.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "morvell/error.hpp"
#include "morvell/operator.hpp"

namespace morvell {

// What a successful Krylov run returns.
struct KrylovOutcome {
    std::vector<double> x;      // approximate solution, n entries
    std::size_t iterations = 0;
    bool converged = false;
};

// Solves A·x = b from x = 0 for a symmetric positive definite A with an
// optional symmetric preconditioner M (nullptr: identity). Converges when
// ‖r‖/‖b‖ <= tol; at most maxiter iterations. n is A's dimension and the
// length of b. Returns the first ApplyError of A or M instead of an outcome.
//
// Runs on the calling thread, takes no lock; several runs may share one
// operator and preconditioner.
std::expected<KrylovOutcome, ApplyError> cg(const Operator& op, std::size_t n,
                                             const Operator* preconditioner, std::span<const double> b,
                                             double tol, std::size_t maxiter);

}  // namespace morvell
