#include "morvell/solve/gmres.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "morvell/solve/vector_ops.hpp"
#include "support/internal_error.hpp"
#include "support/out_of_memory.hpp"

namespace morvell {

using krylov_detail::dot;
using krylov_detail::kMachineEpsilon;
using krylov_detail::non_finite_outcome;
using krylov_detail::norm;
using krylov_detail::zero_outcome;

namespace {

// Breakdown ratio of the Arnoldi step and cut-off of the triangular solve.
constexpr double kSmallRatio = 1e-14;

// A workspace too large for memory is a memory failure of the request, not a
// broken invariant: each size is computed with overflow checks, and one that
// cannot exist is reported as a failed allocation would be, by a
// support::OutOfMemory naming the workspace and its size.
bool checked_mul(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::size_t a, std::size_t b, std::size_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Values of the whole workspace for m steps over n unknowns; false when the
// count does not fit a machine word.
bool workspace_values(std::size_t m, std::size_t n, std::size_t& total) {
    std::size_t m1 = 0, v = 0, z = 0, h = 0, small = 0;
    return checked_add(m, 1, m1) && checked_mul(n, m1, v)       // v_basis
           && checked_mul(n, m, z)                              // z_basis
           && checked_mul(m1, m, h)                             // hessenberg
           && checked_mul(m, 2, small) && checked_add(small, m1, small)  // givens_c, givens_s, g_rhs
           && checked_add(v, z, total) && checked_add(total, h, total) && checked_add(total, small, total) &&
           checked_add(total, n, total);                        // arnoldi_w
}

[[noreturn]] void workspace_out_of_memory(std::size_t m, std::size_t n) {
    // The same count in floating point, which holds any m and n.
    const double dm = static_cast<double>(m);
    const double dn = static_cast<double>(n);
    const double values = dn * (dm + 1.0) + dn * dm + (dm + 1.0) * dm + 3.0 * dm + 1.0 + dn;
    support::throw_out_of_memory(values * sizeof(double), "the GMRES workspace (%zu steps, n_dofs %zu)",
                                 m, n);
}

}  // namespace

KrylovBuffers KrylovBuffers::make(std::size_t m, std::size_t n) {
    // The whole workspace first, the (m+1) x m Hessenberg matrix included
    // (with a large restart on a small model it outweighs the basis), so
    // that a request that cannot exist allocates nothing.
    std::size_t total = 0;
    if (!workspace_values(m, n, total) || total > std::vector<double>().max_size()) workspace_out_of_memory(m, n);
    KrylovBuffers buf;
    support::MappedVector<double> v_basis, z_basis;
    std::vector<double> hessenberg;
    // Every block is taken before any is written: where the system grants
    // address space freely, a workspace that cannot be had as a whole still
    // fails here, before pages of its first blocks are touched.
    try {
        v_basis.reserve(n * (m + 1));
        z_basis.reserve(n * m);
        hessenberg.reserve((m + 1) * m);
        buf.givens_c.reserve(m);
        buf.givens_s.reserve(m);
        buf.g_rhs.reserve(m + 1);
        buf.arnoldi_w.reserve(n);
    } catch (const std::bad_alloc&) {
        workspace_out_of_memory(m, n);
    }
    v_basis.assign(n * (m + 1), 0.0);
    z_basis.assign(n * m, 0.0);
    hessenberg.assign((m + 1) * m, 0.0);
    buf.givens_c.assign(m, 0.0);
    buf.givens_s.assign(m, 0.0);
    buf.g_rhs.assign(m + 1, 0.0);
    buf.arnoldi_w.assign(n, 0.0);
    buf.v_basis = KrylovBasis{std::move(v_basis), n, 0};
    buf.z_basis = KrylovBasis{std::move(z_basis), n, 0};
    buf.hessenberg = Hessenberg{std::move(hessenberg), m, m + 1};
    return buf;
}

std::pair<double, double> modified_gram_schmidt(std::span<double> w, const KrylovBasis& v_basis,
                                                Hessenberg& hessenberg, std::size_t j) {
    SUPPORT_CHECK(j < hessenberg.cols && hessenberg.ld > hessenberg.cols &&
                   hessenberg.values.size() >= hessenberg.ld * hessenberg.cols,
               "modified_gram_schmidt: column outside the Hessenberg matrix");
    SUPPORT_CHECK(v_basis.n == 0 || v_basis.values.size() / v_basis.n >= j + 1,
               "modified_gram_schmidt: basis holds fewer than j+1 columns");

    const std::size_t len = std::min(v_basis.n, w.size());
    double max_abs = 0.0;
    for (std::size_t i = 0; i <= j; ++i) {
        const std::span<const double> v = v_basis.column(i);
        const double d = dot(w, v, len);
        hessenberg.at(i, j) = d;
        for (std::size_t t = 0; t < len; ++t) w[t] = w[t] - d * v[t];
        max_abs = std::fmax(max_abs, std::fabs(d));  // a NaN |d| is ignored
    }
    const double h = norm(w);
    hessenberg.at(j + 1, j) = h;
    return {h, max_abs};
}

void apply_previous_givens(Hessenberg& hessenberg, std::span<const double> givens_c,
                           std::span<const double> givens_s, std::size_t k) {
    SUPPORT_CHECK(k < hessenberg.cols && hessenberg.ld > hessenberg.cols &&
                   hessenberg.values.size() >= hessenberg.ld * hessenberg.cols,
               "apply_previous_givens: column outside the Hessenberg matrix");
    SUPPORT_CHECK(givens_c.size() >= k && givens_s.size() >= k, "apply_previous_givens: too few rotations");
    for (std::size_t i = 0; i < k; ++i) {
        const double a = hessenberg.at(i, k);
        const double b = hessenberg.at(i + 1, k);
        hessenberg.at(i, k) = givens_c[i] * a + givens_s[i] * b;
        hessenberg.at(i + 1, k) = givens_c[i] * b - givens_s[i] * a;
    }
}

std::vector<double> solve_upper_triangular(const Hessenberg& hessenberg, std::span<const double> g,
                                           std::size_t k, bool* cut) {
    SUPPORT_CHECK(k <= hessenberg.cols && hessenberg.ld >= hessenberg.cols &&
                   hessenberg.values.size() >= hessenberg.ld * hessenberg.cols,
               "solve_upper_triangular: block outside the Hessenberg matrix");
    SUPPORT_CHECK(g.size() >= k, "solve_upper_triangular: right-hand side too short");
    std::vector<double> y(k, 0.0);
    for (std::size_t i = k; i-- > 0;) {
        double s = g[i];
        for (std::size_t l = i + 1; l < k; ++l) s = s - hessenberg.at(i, l) * y[l];
        // A diagonal that is negligible against s leaves this component out
        // rather than dividing by (almost) zero; a NaN keeps the division.
        const double diag = hessenberg.at(i, i);
        if ((std::fabs(s) + 1.0) * kSmallRatio > std::fabs(diag)) {
            y[i] = 0.0;
            if (cut != nullptr && s != 0.0) *cut = true;
        } else {
            y[i] = s / diag;
        }
    }
    return y;
}

std::expected<KrylovOutcome, ApplyError> gmres(const Operator& op, std::size_t n,
                                               const Operator* preconditioner, std::span<const double> b,
                                               double tol, std::size_t maxiter, std::size_t restart) {
    SUPPORT_CHECK(b.size() == n, "gmres: right-hand side length differs from the operator dimension");

    // A cycle of zero steps would never move x: take at least one step per cycle.
    const std::size_t m = std::max<std::size_t>(restart, 1);

    const double bnorm = norm(b);
    if (bnorm < kMachineEpsilon) return zero_outcome(n, tol);
    // A right-hand side with a NaN or infinite entry, or whose norm overflows,
    // has no meaningful solution; every target test would hold (infinity) or
    // fail (NaN) for the wrong reason. Not converged, NaN, nothing applied.
    if (!std::isfinite(bnorm)) return non_finite_outcome(n);

    std::vector<double> x(n, 0.0);
    std::vector<double> r(n, 0.0);
    // No cycle ever takes more than maxiter steps, so a restart beyond that
    // needs no room; the steps taken, and so the results, are the same.
    KrylovBuffers buf = KrylovBuffers::make(std::min(m, std::max<std::size_t>(maxiter, 1)), n);
    const std::size_t m_used = buf.hessenberg.cols;
    KrylovBasis& v_basis = buf.v_basis;
    KrylovBasis& z_basis = buf.z_basis;
    Hessenberg& hess = buf.hessenberg;
    std::vector<double>& c = buf.givens_c;
    std::vector<double>& s = buf.givens_s;
    std::vector<double>& g = buf.g_rhs;
    std::vector<double>& w = buf.arnoldi_w;

    const double target = tol * bnorm;
    std::size_t iterations = 0;

    enum class Status { CycleComplete, Converged, Limit, Breakdown };

    for (;;) {
        // Cycle start: the true residual r = b - A·x.
        if (auto applied = op.try_apply(x, r); !applied) return std::unexpected(std::move(applied.error()));
        for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
        const double beta = norm(r);
        if (beta <= target) return KrylovOutcome{std::move(x), iterations, true};
        if (iterations >= maxiter) return KrylovOutcome{std::move(x), iterations, false};

        v_basis.count = 0;
        z_basis.count = 0;
        std::fill(hess.values.begin(), hess.values.end(), 0.0);
        std::fill(c.begin(), c.end(), 0.0);
        std::fill(s.begin(), s.end(), 0.0);
        std::fill(g.begin(), g.end(), 0.0);
        g[0] = beta;

        const double inv_beta = 1.0 / beta;
        for (std::size_t i = 0; i < n; ++i) r[i] = r[i] * inv_beta;
        std::copy(r.begin(), r.end(), v_basis.column(0).begin());
        v_basis.count = 1;

        const std::size_t steps = std::min(m_used, maxiter - iterations);
        const std::size_t it0 = iterations;
        double hmax = 0.0;

        Status status = Status::CycleComplete;
        std::size_t k = steps;
        for (std::size_t j = 0; j < steps; ++j) {
            // z_j = M·v_j (kept for the update: M may change between applications).
            const std::span<double> zj = z_basis.column(j);
            std::fill(zj.begin(), zj.end(), 0.0);
            z_basis.count = j + 1;
            const std::span<const double> vj = v_basis.column(j);
            if (preconditioner != nullptr) {
                if (auto applied = preconditioner->try_apply(vj, zj); !applied)
                    return std::unexpected(std::move(applied.error()));
            } else {
                std::copy(vj.begin(), vj.end(), zj.begin());
            }

            if (auto applied = op.try_apply(zj, w); !applied)
                return std::unexpected(std::move(applied.error()));

            const auto [h, max_abs] = modified_gram_schmidt(w, v_basis, hess, j);
            apply_previous_givens(hess, c, s, j);

            // New rotation zeroing H(j+1, j).
            const double a = hess.at(j, j);
            const double bb = hess.at(j + 1, j);
            const double rho = std::hypot(a, bb);
            if (rho == 0.0) {
                c[j] = 1.0;
                s[j] = 0.0;
            } else {
                c[j] = a / rho;
                s[j] = bb / rho;
            }
            hess.at(j, j) = c[j] * a + s[j] * bb;
            hess.at(j + 1, j) = 0.0;

            const double gj = g[j];
            const double gj1 = g[j + 1];
            g[j] = c[j] * gj + s[j] * gj1;
            g[j + 1] = c[j] * gj1 - s[j] * gj;

            ++iterations;

            // Estimate before limit before breakdown.
            if (std::fabs(g[j + 1]) <= target) {
                status = Status::Converged;
                k = j + 1;
                break;
            }
            if (j == maxiter - it0 - 1) {
                status = Status::Limit;
                iterations = maxiter;
                k = j + 1;
                break;
            }
            hmax = std::fmax(hmax, max_abs);
            hmax = std::fmax(hmax, h);
            if (!(h > kSmallRatio * hmax)) {  // h = 0 and a NaN h both break down
                status = Status::Breakdown;
                k = j + 1;
                break;
            }

            const double inv_h = 1.0 / h;
            const std::span<double> next = v_basis.column(j + 1);
            for (std::size_t t = 0; t < n; ++t) next[t] = w[t] * inv_h;
            v_basis.count = j + 2;
        }
        if (status == Status::CycleComplete) iterations = it0 + steps;

        // x changes once per cycle, along the stored preconditioned directions.
        // The estimate describes the least-squares solution of the small
        // system; when the triangular solve had to leave a component out (a
        // diagonal negligible against its value, e.g. a zero direction),
        // x is not that solution and only its true residual can tell.
        bool cut = false;
        const std::vector<double> y = solve_upper_triangular(hess, g, k, &cut);
        if (status == Status::Converged && cut) status = Status::Breakdown;
        for (std::size_t i = 0; i < k; ++i) {
            const std::span<const double> zi = z_basis.column(i);
            for (std::size_t t = 0; t < n; ++t) x[t] = x[t] + zi[t] * y[i];
        }

        switch (status) {
            case Status::Converged:
                return KrylovOutcome{std::move(x), iterations, true};
            case Status::Limit:
                return KrylovOutcome{std::move(x), maxiter, false};
            case Status::Breakdown: {
                if (auto applied = op.try_apply(x, r); !applied)
                    return std::unexpected(std::move(applied.error()));
                for (std::size_t i = 0; i < n; ++i) r[i] = b[i] - r[i];
                const bool converged = norm(r) <= target;
                return KrylovOutcome{std::move(x), iterations, converged};
            }
            case Status::CycleComplete:
                break;
        }
    }
}

}  // namespace morvell
