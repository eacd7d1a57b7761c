#include "morvell/solve/cg.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "morvell/solve/vector_ops.hpp"
#include "support/internal_error.hpp"
#include "support/mapped_allocator.hpp"
#include "support/out_of_memory.hpp"

namespace morvell {

using krylov_detail::dot;
using krylov_detail::kMachineEpsilon;
using krylov_detail::non_finite_outcome;
using krylov_detail::norm;
using krylov_detail::zero_outcome;

namespace {

// 2^-1022: floor of the breakdown threshold.
constexpr double kSmallestNormal = 2.2250738585072014e-308;

// z = M·r, or a copy of r without a preconditioner.
std::expected<void, ApplyError> precondition(const Operator* m, std::span<const double> r, std::span<double> z) {
    if (m == nullptr) {
        std::copy(r.begin(), r.end(), z.begin());
        return {};
    }
    return m->try_apply(r, z);
}

}  // namespace

std::expected<KrylovOutcome, ApplyError> cg(const Operator& op, std::size_t n,
                                             const Operator* preconditioner, std::span<const double> b,
                                             double tol, std::size_t maxiter) {
    SUPPORT_CHECK(b.size() == n, "cg: right-hand side length differs from the operator dimension");

    const double bnorm = norm(b);
    // A right-hand side this small is zero: x = 0 solves it.
    if (bnorm < kMachineEpsilon) return zero_outcome(n, tol);
    // A right-hand side with a NaN or infinite entry, or whose norm overflows,
    // has no meaningful solution; every target test would hold (infinity) or
    // fail (NaN) for the wrong reason. Not converged, NaN, nothing applied.
    if (!std::isfinite(bnorm)) return non_finite_outcome(n);

    // The five vectors of the run, allocated up front so that running out of
    // memory names the workspace and its size. The four of the run alone are
    // mapped: a batch makes them on the pool's threads.
    std::vector<double> x;
    support::MappedVector<double> r, z, q, p;
    try {
        x.assign(n, 0.0);
        r.assign(b.begin(), b.end());  // x = 0, so r = b without applying A
        z.assign(n, 0.0);
        q.assign(n, 0.0);
        p.reserve(n);
    } catch (const std::bad_alloc&) {
        support::throw_out_of_memory(5.0 * static_cast<double>(n) * sizeof(double),
                                     "the conjugate-gradient workspace (5 vectors of %zu values)", n);
    }

    if (auto applied = precondition(preconditioner, r, z); !applied)
        return std::unexpected(std::move(applied.error()));
    p = z;
    double rz = dot(r, z, n);

    if (maxiter == 0) return KrylovOutcome{std::move(x), 0, false};

    // Breakdown threshold for ⟨r, z⟩, fixed for the run. A NaN |rz| takes the floor.
    const double abs_rz = std::fabs(rz);
    const double tiny = (abs_rz > kSmallestNormal ? abs_rz : kSmallestNormal) * kMachineEpsilon;

    for (std::size_t k = 1;; ++k) {
        if (auto applied = op.try_apply(p, q); !applied) return std::unexpected(std::move(applied.error()));

        // Curvature: an operator that is not positive definite along p.
        const double pq = dot(p, q, n);
        if (pq <= 0.0) return KrylovOutcome{std::move(x), k, false};

        // One pass: update x and r, sum r².
        const double alpha = rz / pq;
        double rr = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            x[i] = x[i] + alpha * p[i];
            r[i] = r[i] - alpha * q[i];
            rr += r[i] * r[i];
        }
        const double rnorm = std::sqrt(rr);
        if (rnorm / bnorm <= tol) return KrylovOutcome{std::move(x), k, true};

        if (auto applied = precondition(preconditioner, r, z); !applied)
            return std::unexpected(std::move(applied.error()));

        // Breakdown of ⟨r, z⟩: no further progress is representable.
        const double rz_new = dot(r, z, n);
        if (std::fabs(rz_new) < tiny) return KrylovOutcome{std::move(x), k, false};

        const double beta = rz_new / rz;
        for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];

        if (k >= maxiter) return KrylovOutcome{std::move(x), maxiter, false};
        rz = rz_new;
    }
}

}  // namespace morvell
