// The Krylov solvers' reductions, each in one fixed order on the calling
// thread so that every run rounds the same way, and the outcome both give a
// right-hand side that is not finite.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "morvell/solve/cg.hpp"

namespace morvell::krylov_detail {

// Smallest x with 1.0 + x != 1.0 (2^-52).
inline constexpr double kMachineEpsilon = 2.220446049250313e-16;

// ⟨u, v⟩ over the first n entries: starts from -0.0, adds one term at a time
// in index order.
inline double dot(std::span<const double> u, std::span<const double> v, std::size_t n) {
    double sum = -0.0;
    for (std::size_t i = 0; i < n; ++i) sum += u[i] * v[i];
    return sum;
}

// Σ u_i² from +0.0 in index order.
inline double sum_of_squares(std::span<const double> u) {
    double sum = 0.0;
    for (double v : u) sum += v * v;
    return sum;
}

inline double norm(std::span<const double> u) { return std::sqrt(sum_of_squares(u)); }

// The outcome of a right-hand side below the zero test: x = 0, no
// iteration, converged for every tol >= 0 (a NaN or negative tol is never
// met).
inline KrylovOutcome zero_outcome(std::size_t n, double tol) {
    return KrylovOutcome{std::vector<double>(n, 0.0), 0, tol >= 0.0};
}

// The outcome of a right-hand side that is not finite: x all NaN, no
// iteration, not converged.
inline KrylovOutcome non_finite_outcome(std::size_t n) {
    return KrylovOutcome{std::vector<double>(n, std::numeric_limits<double>::quiet_NaN()), 0, false};
}

}  // namespace morvell::krylov_detail
