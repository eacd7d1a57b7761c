/*
 * Tests the block-elimination local solver. One side of a subdomain's cross-tabulation is
 * eliminated through its diagonal, and the reduced system on the smaller side is solved by a dense
 * anchored Cholesky factor or by an approximate factor. Subdomains come from the fixture helpers,
 * and solve_local is driven through the solve helper. Results are checked against dense products
 * with the local matrix, a dense replay of the solver's steps, CG iteration counts, or the serial
 * run bit for bit. ReducedFactor::solve_in_place is also checked directly on small factors whose
 * answers can be worked by hand.
 */
#include "vexal/operator/local_solver/block_elim_solver.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "local_solver_fixture.hpp"
#include "support/internal_error.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"

namespace {

using namespace local_solver_fixture;
using vexal::AnchoredDenseCholesky;
using vexal::BlockElimSolver;
using vexal::LocalSolverConfig;
using vexal::ReducedFactor;

// Euclidean norm; the tests use it to scale residual and orthogonality tolerances to the size of
// their inputs.
double norm(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

// Values are uniform in [-1, 1) from a seeded 64-bit Mersenne Twister, so the same seed always
// gives the same vector.
std::vector<double> random_vector(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// Runs solve_local with fresh work vectors of scratch_size entries (filled
// with garbage: the solver must not rely on them) and returns the local
// correction.
std::vector<double> solve(const BlockElimSolver& s, const std::vector<double>& b, bool parallel = false) {
    // Both buffers are scratch_size long, which is more than b. The huge sentinel values turn any
    // read of a slot the solver did not write first into an obviously wrong result.
    std::vector<double> rhs(s.scratch_size(), 1e300), out(s.scratch_size(), -1e300);
    std::copy(b.begin(), b.end(), rhs.begin());
    auto ok = s.solve_local(rhs, out, parallel);
    EXPECT_TRUE(ok.has_value());
    // Only the first n_local entries of out are the correction; the entries behind them are
    // scratch.
    return std::vector<double>(out.begin(), out.begin() + std::ptrdiff_t(s.n_local()));
}

// The threshold is far above any test subdomain, so the dense reduced factor is always chosen; the
// first test asserts this.
LocalSolverConfig dense_config() {
    LocalSolverConfig c;
    c.dense_threshold = 1'000'000;
    return c;
}

// A threshold of 0 forces the approximate factor. With approx unset it is the "exact Schur" case
// below. The split and seed values are fixed so that the factor is reproducible.
LocalSolverConfig sparse_config(std::optional<vexal::ApproxSchurConfig> approx) {
    LocalSolverConfig c;
    c.dense_threshold = 0;
    c.approx_schur = approx;
    c.tanrel.split_merge = 2;
    c.tanrel.seed = 0;
    return c;
}

struct Shape {
    std::size_t n_q, n_r;
};

// With the exact dense factor the local solve inverts the local matrix on
// the complement of its null vector F 1 (F = +1 on q, -1 on r).
TEST(LocalSolve, DenseRoadSolvesLocalSystem) {
    // The shapes cover both directions (q is eliminated when n_q >= n_r, so a tie such as 6x6
    // eliminates q), the minimal 1x1, and one-level sides.
    const std::vector<Shape> shapes = {{9, 4}, {4, 9}, {6, 6}, {1, 1}, {2, 1}, {1, 3}, {24, 17}, {17, 24}};
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(std::to_string(sh.n_q) + "x" + std::to_string(sh.n_r));
        // The seed differs per shape; for example, 9x4 uses 11 * 9 + 4 = 103.
        CrossTab ct = random_connected_cross_tab(sh.n_q, sh.n_r, 3, 11 * sh.n_q + sh.n_r);
        const std::vector<double> a = dense_local_matrix(ct);
        const BlockElimSolver s = make_solver(std::move(ct), dense_config());
        ASSERT_TRUE(std::holds_alternative<ReducedFactor::Dense>(s.reduced_factor().value));
        EXPECT_EQ(s.eliminate_first(), sh.n_q >= sh.n_r);
        EXPECT_EQ(s.n_local(), sh.n_q + sh.n_r);
        EXPECT_EQ(s.n_reduced(), std::min(sh.n_q, sh.n_r));
        // Scratch holds the local vector and then the reduced one; for 9x4 that is 13 + 4 = 17
        // entries.
        EXPECT_EQ(s.scratch_size(), s.n_local() + s.n_reduced());

        const std::vector<double> b = random_vector(s.n_local(), sh.n_q);
        const std::vector<double> x = solve(s, b);
        const std::vector<double> ax = dense_matvec(a, x);
        // The local matrix is singular, so the residual is measured against the fixture's
        // consistent part of b rather than b itself.
        const std::vector<double> c = consistent_rhs(b, sh.n_q);
        std::vector<double> res(c.size());
        for (std::size_t i = 0; i < c.size(); ++i) res[i] = ax[i] - c[i];
        EXPECT_LE(norm(res), 1e-10 * norm(b));

        // The correction is orthogonal to the null vector.
        double fx = 0.0;
        // Sums F x, adding q entries and subtracting r entries.
        for (std::size_t i = 0; i < x.size(); ++i) fx += i < sh.n_q ? x[i] : -x[i];
        EXPECT_LE(std::abs(fx), 1e-12 * (1.0 + norm(x)));
    }
}

// Preconditioned CG on the consistent local system, the local solve as the
// preconditioner; returns the iterations to a relative residual of 1e-8.
std::size_t pcg_iterations(const std::vector<double>& a, const std::vector<double>& b,
                           const BlockElimSolver* precond, std::size_t max_iter) {
    const std::size_t n = b.size();
    auto dot = [](const std::vector<double>& u, const std::vector<double>& v) {
        double s = 0.0;
        for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
        return s;
    };
    // x starts at zero, so the first residual is b itself.
    std::vector<double> x(n, 0.0), r = b;
    // With no preconditioner, z = r and this is plain CG.
    std::vector<double> z = precond ? solve(*precond, r) : r;
    std::vector<double> p = z;
    double rz = dot(r, z);
    const double target = 1e-8 * norm(b);
    for (std::size_t it = 1; it <= max_iter; ++it) {
        const std::vector<double> ap = dense_matvec(a, p);
        const double alpha = rz / dot(p, ap);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] += alpha * p[i];
            r[i] -= alpha * ap[i];
        }
        // Returns the iteration at which the residual first reaches the target; max_iter + 1 means
        // it never converged.
        if (norm(r) <= target) return it;
        z = precond ? solve(*precond, r) : r;
        const double rz_new = dot(r, z);
        for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + (rz_new / rz) * p[i];
        rz = rz_new;
    }
    return max_iter + 1;
}

// The approximate factor (of the exact or the sampled Schur complement) is
// not exact, but it must be a good preconditioner of the local system: on
// elongated, poorly connected subdomains it must cut the CG iterations
// several times over.
TEST(LocalSolve, ApproximateFactorPreconditionsLocalSystem) {
    struct Case {
        const char* name;
        std::optional<vexal::ApproxSchurConfig> approx;
    };
    const std::vector<Case> cases = {
        {"exact Schur", std::nullopt},
        {"sampled split 1", vexal::ApproxSchurConfig{0, 1}},
        {"sampled split 3", vexal::ApproxSchurConfig{7, 3}},
    };
    const std::vector<Shape> shapes = {{300, 120}, {120, 300}, {150, 150}};
    for (const Case& c : cases)
        for (const Shape& sh : shapes) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(sh.n_q) + "x" + std::to_string(sh.n_r));
            CrossTab ct = random_connected_cross_tab(sh.n_q, sh.n_r, 2, sh.n_q * 7 + sh.n_r, 3);
            const std::vector<double> a = dense_local_matrix(ct);
            const BlockElimSolver s = make_solver(std::move(ct), sparse_config(c.approx));
            ASSERT_TRUE(std::holds_alternative<ReducedFactor::Approx>(s.reduced_factor().value));

            // The right-hand side is made consistent first; otherwise CG on the singular matrix
            // has no solution to converge to.
            const std::vector<double> b = consistent_rhs(random_vector(s.n_local(), 5), sh.n_q);
            const std::size_t plain = pcg_iterations(a, b, nullptr, 2000);
            const std::size_t preconditioned = pcg_iterations(a, b, &s, 2000);
            // Both bounds must hold together; for example, 20 preconditioned iterations pass only
            // if plain CG needs more than 60.
            EXPECT_LE(preconditioned, 25u) << "plain CG: " << plain;
            EXPECT_LT(3 * preconditioned, plain);
        }
}

// F b constant: the mean removal leaves nothing to solve.
TEST(LocalSolve, SignFlippedConstantGivesZero) {
    for (const LocalSolverConfig& config : {dense_config(), sparse_config(std::nullopt)})
        for (const Shape& sh : {Shape{8, 5}, Shape{5, 8}}) {
            const BlockElimSolver s = make_solver(random_connected_cross_tab(sh.n_q, sh.n_r, 2, 3), config);
            std::vector<double> b(s.n_local());
            // b is exactly F 1, and the check is exact equality with 0.0, not a tolerance.
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = i < sh.n_q ? 1.0 : -1.0;
            for (double v : solve(s, b)) EXPECT_EQ(v, 0.0);
        }
}

// One q level and no r level: q is eliminated, nothing is kept.
TEST(LocalSolve, SingleLevelSubdomainGivesZero) {
    // A 1x0 block: one q row and no columns; indptr {0, 0} marks that row as empty.
    CsrBlock block;
    block.nrows = 1;
    block.ncols = 0;
    block.indptr = {0, 0};
    CrossTab ct = cross_tab_from_block(block);
    ct.diag_q = {2.0};
    const BlockElimSolver s = make_solver(std::move(ct), dense_config());
    EXPECT_TRUE(s.eliminate_first());
    // With n_r = 0 the dense factor keeps m = 0 levels.
    EXPECT_EQ(std::get<ReducedFactor::Dense>(s.reduced_factor().value).m, 0u);
    // The single local value is removed as its own mean, so 5.0 becomes 0.0.
    EXPECT_EQ(solve(s, {5.0}), std::vector<double>{0.0});
}

TEST(LocalSolve, SerialAndParallelAreBitIdenticalAboveSerialLimit) {
    // Both sides above 10,000 levels: the reduced right-hand side and the
    // back substitution both run in chunks when allowed.
    for (const Shape& sh : {Shape{12'000, 10'500}, Shape{10'500, 12'000}}) {
        const BlockElimSolver s = make_solver(random_connected_cross_tab(sh.n_q, sh.n_r, 2, 99),
                                              sparse_config(vexal::ApproxSchurConfig{0, 1}));
        const std::vector<double> b = random_vector(s.n_local(), 1);
        const std::vector<double> serial = solve(s, b, false);
        const std::vector<double> parallel = solve(s, b, true);
        ASSERT_EQ(serial.size(), parallel.size());
        for (std::size_t i = 0; i < serial.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(serial[i]), std::bit_cast<std::uint64_t>(parallel[i])) << i;
    }
}

TEST(LocalSolve, BackSubstitutionInChunksMatchesSerialBitForBit) {
    // 10,001 rows puts the eliminated side just past the 10,000 levels above which the chunked
    // path runs.
    const CrossTab ct = random_connected_cross_tab(10'001, 300, 4, 5);
    const std::size_t rows = ct.block.nrows;
    const std::vector<double> scaled = random_vector(rows, 2), x_keep = random_vector(ct.block.ncols, 3);
    std::vector<double> inv_diag(rows);
    for (std::size_t i = 0; i < rows; ++i) inv_diag[i] = 1.0 / ct.diag_q[i];
    std::vector<double> serial(rows), parallel(rows);
    vexal::backsub_block_from_scaled_rhs(serial, scaled, ct.block, inv_diag, x_keep, false);
    vexal::backsub_block_from_scaled_rhs(parallel, scaled, ct.block, inv_diag, x_keep, true);
    for (std::size_t i = 0; i < rows; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(serial[i]), std::bit_cast<std::uint64_t>(parallel[i])) << i;
        double s = 0.0;
        for (std::uint32_t p = ct.block.indptr[i]; p < ct.block.indptr[i + 1]; ++p)
            s = s + ct.block.data[p] * x_keep[ct.block.indices[p]];
        ASSERT_EQ(serial[i], s * inv_diag[i] + scaled[i]);
    }
}

TEST(LocalSolve, ShortWorkVectorIsInternalError) {
    const BlockElimSolver s = make_solver(random_connected_cross_tab(5, 3, 1, 1), dense_config());
    // rhs is one entry short of scratch_size while out is full length.
    std::vector<double> rhs(s.scratch_size() - 1, 0.0), out(s.scratch_size(), 0.0);
    const std::vector<double> before = rhs;
    // A short buffer throws InternalError rather than returning an error value.
    EXPECT_THROW((void)s.solve_local(rhs, out, false), support::InternalError);
    EXPECT_EQ(rhs, before);  // tested before anything is written
}

// An approximate factor with a ground vertex but no columns solves as the
// identity, which exposes the handling of the ground slot: a 0.0 joins the
// reduced right-hand side before its mean is removed; with q eliminated the
// ground value is left at position n_local, with r eliminated the back
// substitution overwrites it.
TEST(LocalSolve, GroundSlotOfApproximateFactor) {
    for (const Shape& sh : {Shape{7, 4}, Shape{4, 7}}) {
        SCOPED_TRACE(std::to_string(sh.n_q) + "x" + std::to_string(sh.n_r));
        const CrossTab ct = random_connected_cross_tab(sh.n_q, sh.n_r, 2, 8);
        const bool q_elim = sh.n_q >= sh.n_r;
        const std::size_t n_local = sh.n_q + sh.n_r, n_keep = std::min(sh.n_q, sh.n_r);
        const std::size_t n_elim = n_local - n_keep;
        const std::vector<double>& d_elim = q_elim ? ct.diag_q : ct.diag_r;
        std::vector<double> inv(n_elim);
        for (std::size_t i = 0; i < n_elim; ++i) inv[i] = 1.0 / d_elim[i];
        // An empty elimination sequence leaves the factor as the identity. The first size, n_keep
        // + 1, is the work length that solve_in_place demands, as the 4-for-3 error test below
        // shows.
        const ReducedFactor identity{ReducedFactor::Approx{tanrel::EliminationSequence{}, n_keep + 1, n_keep}};
        const BlockElimSolver s(std::make_shared<const CrossTab>(ct), inv, identity, q_elim, n_local, n_keep + 1);

        const std::vector<double> b = random_vector(n_local, 4);
        std::vector<double> rhs(s.scratch_size(), 0.0), out(s.scratch_size(), 0.0);
        std::copy(b.begin(), b.end(), rhs.begin());
        ASSERT_TRUE(s.solve_local(rhs, out, false).has_value());

        // The same steps, written densely.
        auto centre = [](std::vector<double>& v) {
            double m = 0.0;
            for (double x : v) m += x;
            m /= static_cast<double>(v.size());
            for (double& x : v) x -= m;
        };
        const std::vector<double> a = dense_local_matrix(ct);  // off-diagonal blocks C and C'
        // Offsets of the eliminated and kept blocks in the local ordering: the eliminated side
        // starts at 0 when q is eliminated, otherwise at n_q.
        const std::size_t e0 = q_elim ? 0 : sh.n_q, k0 = q_elim ? sh.n_q : 0;
        std::vector<double> c(n_local);
        // c = F b, centred next.
        for (std::size_t i = 0; i < n_local; ++i) c[i] = i < sh.n_q ? b[i] : -b[i];
        centre(c);
        std::vector<double> scaled(n_elim), red(n_keep + 1, 0.0);
        // scaled = D_elim^-1 c_elim, entry by entry.
        for (std::size_t e = 0; e < n_elim; ++e) scaled[e] = c[e0 + e] * inv[e];
        for (std::size_t k = 0; k < n_keep; ++k) {
            red[k] = c[k0 + k];
            // a is row-major n_local x n_local, so this adds row k of the kept-by-eliminated block
            // times scaled.
            for (std::size_t e = 0; e < n_elim; ++e) red[k] += a[(k0 + k) * n_local + e0 + e] * scaled[e];
        }
        // The mean runs over n_keep + 1 entries, including the ground 0.0. For example, [1, 2, 0]
        // has mean 1 and becomes [0, 1, -1], so the ground slot ends up nonzero.
        centre(red);
        std::vector<double> x(n_local);
        for (std::size_t k = 0; k < n_keep; ++k) x[k0 + k] = red[k];
        for (std::size_t e = 0; e < n_elim; ++e) {
            double t = 0.0;
            for (std::size_t k = 0; k < n_keep; ++k) t += a[(e0 + e) * n_local + k0 + k] * red[k];
            // Back substitution: x_elim = D^-1 C red + scaled.
            x[e0 + e] = t * inv[e] + scaled[e];
        }
        centre(x);
        for (std::size_t i = 0; i < n_local; ++i)
            EXPECT_NEAR(out[i], i < sh.n_q ? x[i] : -x[i], 1e-13) << i;
        if (q_elim) {
            // Only with q eliminated does the kept side end at n_local, so the ground value is
            // left there; with r eliminated, back substitution overwrites that slot.
            EXPECT_NEAR(out[n_local], red[n_keep], 1e-13);
        }
    }
}

TEST(ReducedFactorSolve, ApproxRejectsShortWorkBuffer) {
    const ReducedFactor f{ReducedFactor::Approx{tanrel::EliminationSequence{}, 4, 3}};
    std::vector<double> x(3, 1.0);
    auto r = f.solve_in_place(x);
    ASSERT_FALSE(r.has_value());
    // Work length 3 is below the required 4, which is the factor's first size.
    EXPECT_EQ(r.error().message, "work buffer too small: got 3, need at least 4");
    EXPECT_EQ(r.error().context, "vexal.local.block_elim.reduced_approx");
    EXPECT_EQ(r.error().full_message(),
              "vexal.local.block_elim.reduced_approx: work buffer too small: got 3, need at least 4");
}

TEST(ReducedFactorSolve, DenseSolvesMinorAndPinsAnchor) {
    // m = 3: L of the 2 x 2 minor [[4, 2], [2, 5]] is [[2, 0], [1, 2]].
    const ReducedFactor f{AnchoredDenseCholesky{{2.0, 0.0, 1.0, 2.0}, 3}};
    EXPECT_EQ(f.n_reduced(), 3u);
    std::vector<double> x = {8.0, 9.0, 123.0};
    ASSERT_TRUE(f.solve_in_place(x).has_value());
    // [[4, 2], [2, 5]] y = [8, 9] gives y = [1.375, 1.25].
    EXPECT_DOUBLE_EQ(x[0], 1.375);
    EXPECT_DOUBLE_EQ(x[1], 1.25);
    // The anchor entry is set to 0.0 whatever it held before, here 123.
    EXPECT_EQ(x[2], 0.0);

    // With m = 1 only the anchor exists, so the result is 0.0.
    const ReducedFactor one{AnchoredDenseCholesky{{}, 1}};
    std::vector<double> y = {7.0};
    ASSERT_TRUE(one.solve_in_place(y).has_value());
    EXPECT_EQ(y[0], 0.0);

    const ReducedFactor zero{AnchoredDenseCholesky{{}, 0}};
    std::vector<double> none;
    // With m = 0 an empty vector is accepted.
    EXPECT_TRUE(zero.solve_in_place(none).has_value());
}

}  // namespace
