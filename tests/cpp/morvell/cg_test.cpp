#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "krylov_fixtures.hpp"
#include "morvell/solve/cg.hpp"
#include "morvell/sparse_matrix.hpp"
#include "support/internal_error.hpp"

namespace {

using namespace krylov_test;
using morvell::cg;

// The breakdown rule on ⟨r, z⟩ ends a run near a relative residual of 2^-26
// (more with a badly conditioned preconditioner), so these oracles use
// tolerances well above that.
TEST(ConjugateGradients, MatchesDenseSolveWithAndWithoutPreconditioner) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
        for (const bool scaled : {false, true}) {
            // Scaled: D·S·D with D = diag(1..n), so that Jacobi has work to do.
            const std::vector<double> s = random_spd(n, 0.2, 11 + n);
            std::vector<double> a(n * n);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j)
                    a[i * n + j] = scaled ? s[i * n + j] * (1.0 + static_cast<double>(i)) * (1.0 + static_cast<double>(j))
                                          : s[i * n + j];
            const DenseOperator op(n, a);
            const DiagonalOperator jacobi(inverse_diagonal(n, a));
            const std::vector<double> b = random_vector(n, 5 + n);
            const std::vector<double> want = dense_solve(n, a, b);
            const double tol = 1e-6;

            for (const morvell::Operator* m : {static_cast<const morvell::Operator*>(nullptr),
                                               static_cast<const morvell::Operator*>(&jacobi)}) {
                const auto out = cg(op, n, m, b, tol, 10 * n + 50);
                ASSERT_TRUE(out.has_value());
                EXPECT_TRUE(out->converged) << "n = " << n;
                // Rounding costs a few extra iterations on the scaled matrices.
                EXPECT_LE(out->iterations, (scaled ? 3 * n : n) + 5) << "n = " << n;
                EXPECT_LE(relative_residual(op, out->x, b), tol);
                // Error bound from the residual: cond(A) stays below 1e3 for the
                // unscaled matrices and 1e7 for the scaled ones.
                const double bound = (scaled ? 1e7 : 1e3) * tol;
                for (std::size_t i = 0; i < n; ++i)
                    EXPECT_NEAR(out->x[i], want[i], bound * (1.0 + std::fabs(want[i]))) << "n = " << n;
            }
        }
    }
}

TEST(ConjugateGradients, JacobiNeedsFewerIterationsOnABadlyScaledSystem) {
    const std::size_t n = 30;
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        a[i * n + i] = std::pow(10.0, static_cast<double>(i % 6));
        if (i + 1 < n) a[i * n + i + 1] = a[(i + 1) * n + i] = 0.01;
    }
    const DenseOperator op(n, a);
    const DiagonalOperator jacobi(inverse_diagonal(n, a));
    const std::vector<double> b = random_vector(n, 3);
    const auto plain = cg(op, n, nullptr, b, 1e-6, 1000);
    const auto pre = cg(op, n, &jacobi, b, 1e-6, 1000);
    ASSERT_TRUE(plain && pre);
    EXPECT_TRUE(plain->converged);
    EXPECT_TRUE(pre->converged);
    EXPECT_LT(pre->iterations, plain->iterations);
    const std::vector<double> want = dense_solve(n, a, b);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(pre->x[i], want[i], 1e-5 * (1.0 + std::fabs(want[i])));
}

// Each stopping rule pinned on a hand-made system. Counts are of operator (A)
// and preconditioner (M) applications.
struct CgCase {
    const char* name;
    std::vector<double> a;  // row-major, n = b.size()
    std::vector<double> b;
    bool with_m;            // identity preconditioner through ScriptedOperator
    double m_scale_from_second = 1.0;  // scale every M output from the 2nd call on
    double tol;
    std::size_t maxiter;
    std::size_t want_iterations;
    bool want_converged;
    std::size_t want_a;
    std::size_t want_m;
};

class CgStoppingRules : public ::testing::TestWithParam<CgCase> {};

TEST_P(CgStoppingRules, EndsWhereTheRuleSays) {
    const CgCase& c = GetParam();
    const std::size_t n = c.b.size();
    DenseOperator op(n, c.a);
    IdentityOperator identity;
    ScriptedOperator m(identity);
    if (c.m_scale_from_second != 1.0) {
        m.scale_from = 1;
        m.scale = c.m_scale_from_second;
    }
    const auto out = cg(op, n, c.with_m ? &m : nullptr, c.b, c.tol, c.maxiter);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->iterations, c.want_iterations);
    EXPECT_EQ(out->converged, c.want_converged);
    EXPECT_EQ(out->x.size(), n);
    EXPECT_EQ(op.applies, c.want_a);
    EXPECT_EQ(m.calls, c.want_m);
    // A result that is not converged without any application is all NaN
    // (a zero right-hand side under a NaN or negative tol keeps x = 0).
    if (!c.want_converged && c.want_a == 0 && c.want_m == 0 && c.tol >= 0.0) {
        for (double v : out->x) EXPECT_TRUE(std::isnan(v)) << c.name;
    }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const std::vector<double> kDiag123{1, 0, 0, 0, 2, 0, 0, 0, 3};

INSTANTIATE_TEST_SUITE_P(
    Table, CgStoppingRules,
    ::testing::Values(
        // ‖b‖ below 2^-52: x = 0 without any application.
        CgCase{"zero_rhs", kDiag123, {0, 0, 0}, true, 1, 1e-8, 10, 0, true, 0, 0},
        CgCase{"tiny_rhs", kDiag123, {1e-17, 0, 0}, true, 1, 1e-8, 10, 0, true, 0, 0},
        CgCase{"empty", {}, {}, true, 1, 1e-8, 10, 0, true, 0, 0},
        // ... and a NaN or negative tol is never met, not even there.
        CgCase{"zero_rhs_nan_tol", kDiag123, {0, 0, 0}, true, 1, kNan, 10, 0, false, 0, 0},
        CgCase{"zero_rhs_negative_tol", kDiag123, {0, 0, 0}, true, 1, -1.0, 10, 0, false, 0, 0},
        // maxiter 0: one M application, no convergence test.
        CgCase{"maxiter_zero", kDiag123, {1, 1, 1}, true, 1, 1e300, 0, 0, false, 0, 1},
        // A loose tolerance still runs one iteration.
        CgCase{"loose_tol", kDiag123, {1, 1, 1}, true, 1, 1e300, 10, 1, true, 1, 1},
        // Identity: exact after one step; convergence beats the limit.
        CgCase{"identity_at_limit", {1, 0, 0, 1}, {3, -4}, true, 1, 0.0, 1, 1, true, 1, 1},
        // Two distinct eigenvalues: converges in iteration 2 = maxiter.
        CgCase{"converge_on_last", {1, 0, 0, 0, 1, 0, 0, 0, 4}, {1, 1, 1}, false, 1, 1e-12, 2, 2, true, 2, 0},
        // Limit: the last permitted iteration still applies M.
        CgCase{"limit", kDiag123, {1, 1, 1}, true, 1, 1e-12, 1, 1, false, 1, 2},
        // p'Ap = 0 (and < 0) in the first iteration.
        CgCase{"zero_curvature", {0, 0, 0, 0}, {1, 2}, true, 1, 1e-8, 10, 1, false, 1, 1},
        CgCase{"negative_curvature", {-1, 0, 0, -2}, {1, 2}, false, 1, 1e-8, 10, 1, false, 1, 0},
        // ⟨r, z⟩ collapses below 2^-52·|⟨r0, z0⟩|: breakdown before the limit.
        CgCase{"rz_breakdown", kDiag123, {1, 1, 1}, true, 1e-20, 1e-12, 10, 1, false, 1, 2},
        // A right-hand side that is not finite: not converged, nothing applied.
        CgCase{"nan_rhs", kDiag123, {1, kNan, 1}, true, 1, 1e-8, 4, 0, false, 0, 0},
        CgCase{"inf_rhs", kDiag123, {1, -kInf, 1}, true, 1, 1e-8, 4, 0, false, 0, 0},
        CgCase{"norm_overflows", kDiag123, {1e155, 1e155, 1e155}, true, 1, 1e-8, 4, 0, false, 0, 0}),
    [](const ::testing::TestParamInfo<CgCase>& info) { return std::string(info.param.name); });

TEST(ConjugateGradients, ZeroCurvatureLeavesXAtZero) {
    const DenseOperator op(2, {0, 0, 0, 0});
    const auto out = cg(op, 2, nullptr, std::vector<double>{1, 2}, 1e-8, 10);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->x, (std::vector<double>{0.0, 0.0}));
}

TEST(ConjugateGradients, UnpreconditionedRunStopsOnRelativeResidualNearTwoToMinus26) {
    // With tol = 0 the run can only end on the breakdown of ⟨r, r⟩, which
    // happens once ‖r‖/‖b‖ < 2^-26 (or on an exact zero residual).
    const std::size_t n = 25;
    const std::vector<double> a = random_spd(n, 0.05, 99);
    const DenseOperator op(n, a);
    const std::vector<double> b = random_vector(n, 4);
    const auto out = cg(op, n, nullptr, b, 0.0, 10'000);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->converged);
    EXPECT_LT(out->iterations, 10'000u);
    EXPECT_LT(relative_residual(op, out->x, b), 1e-7);
}

TEST(ConjugateGradients, ApplicationErrorsEndTheRun) {
    const std::size_t n = 3;
    DenseOperator op(n, kDiag123);
    IdentityOperator identity;
    const std::vector<double> b{1, 1, 1};
    struct Case {
        const char* name;
        bool fail_a;
        std::size_t fail_at;
        std::size_t maxiter;
    };
    const Case cases[] = {
        {"first M", false, 0, 10},
        {"M in the last permitted iteration", false, 1, 1},
        {"first A", true, 0, 10},
        {"A in iteration 2", true, 1, 10},
    };
    for (const Case& c : cases) {
        ScriptedOperator a(op);
        ScriptedOperator m(identity);
        (c.fail_a ? a : m).fail_at = c.fail_at;
        const auto out = cg(a, n, &m, b, 1e-14, c.maxiter);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().message(), "synchronization failure at test.scripted.lock") << c.name;
    }
}

TEST(ConjugateGradients, WrongRightHandSideLengthIsAnInternalError) {
    const DenseOperator op(3, kDiag123);
    EXPECT_THROW((void)cg(op, 3, nullptr, std::vector<double>{1, 1}, 1e-8, 10), support::InternalError);
}

// A 1-D Laplacian plus a shift as CSR, large enough for the parallel product.
morvell::SparseMatrix laplacian(std::size_t n) {
    morvell::SparseMatrix::Indices indptr{0}, indices;
    morvell::SparseMatrix::Values data;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) indices.push_back(static_cast<std::uint32_t>(i - 1)), data.push_back(-1.0);
        indices.push_back(static_cast<std::uint32_t>(i)), data.push_back(2.0 + 1e-3 * static_cast<double>(i % 7));
        if (i + 1 < n) indices.push_back(static_cast<std::uint32_t>(i + 1)), data.push_back(-1.0);
        indptr.push_back(static_cast<std::uint32_t>(indices.size()));
    }
    return morvell::SparseMatrix(indptr, indices, data, n);
}

// The same matrix applied row by row on the calling thread only.
class SerialCsr : public morvell::Operator {
public:
    explicit SerialCsr(const morvell::SparseMatrix& m) : m_(m) {}
    void apply(std::span<const double> x, std::span<double> y) const override {
        for (std::size_t i = 0; i < m_.dim(); ++i) {
            double sum = 0.0;
            for (std::size_t j = m_.indptr()[i]; j < m_.indptr()[i + 1]; ++j)
                sum += m_.data()[j] * x[m_.indices()[j]];
            y[i] = 0.0 + sum;
        }
    }

private:
    const morvell::SparseMatrix& m_;
};

TEST(ConjugateGradients, ParallelOperatorAndConcurrentRunsGiveTheSerialResultBitForBit) {
    const std::size_t n = 20'001;
    const morvell::SparseMatrix a = laplacian(n);
    const SerialCsr serial(a);
    const std::vector<double> b = random_vector(n, 17);
    const auto want = cg(serial, n, nullptr, b, 1e-6, 60);
    ASSERT_TRUE(want);
    EXPECT_EQ(want->iterations, 60u);

    std::vector<morvell::KrylovOutcome> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = *cg(a, n, nullptr, b, 1e-6, 60); });
    for (auto& th : threads) th.join();
    for (const auto& g : got) {
        EXPECT_EQ(g.iterations, want->iterations);
        EXPECT_EQ(g.converged, want->converged);
        EXPECT_EQ(std::memcmp(g.x.data(), want->x.data(), n * sizeof(double)), 0);
    }
}

}  // namespace
