#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "krylov_fixtures.hpp"
#include "morvell/solve/gmres.hpp"
#include "morvell/sparse_matrix.hpp"
#include "support/internal_error.hpp"
#include "support/out_of_memory.hpp"

namespace {

using namespace krylov_test;
using morvell::gmres;
using morvell::Hessenberg;
using morvell::KrylovBasis;
using morvell::KrylovBuffers;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- the three building blocks -------------------------------------------

TEST(GmresBlocks, BuffersAreSizedForTheRestartLength) {
    const KrylovBuffers buf = KrylovBuffers::make(3, 5);
    EXPECT_EQ(buf.v_basis.values.size(), 20u);
    EXPECT_EQ(buf.z_basis.values.size(), 15u);
    EXPECT_EQ(buf.hessenberg.values.size(), 12u);
    EXPECT_EQ(buf.hessenberg.cols, 3u);
    EXPECT_EQ(buf.hessenberg.ld, 4u);
    EXPECT_EQ(buf.givens_c.size(), 3u);
    EXPECT_EQ(buf.givens_s.size(), 3u);
    EXPECT_EQ(buf.g_rhs.size(), 4u);
    EXPECT_EQ(buf.arnoldi_w.size(), 5u);
    EXPECT_EQ(buf.v_basis.count + buf.z_basis.count, 0u);
    for (double v : buf.v_basis.values) EXPECT_EQ(v, 0.0);
}

// A size that cannot exist is a memory failure that names the workspace, its
// whole size (computed past what a machine word holds) and its shape.
TEST(GmresBlocks, ImpossibleWorkspaceSizeIsAMemoryFailure) {
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    const struct {
        std::size_t m, n;
        const char* text;
    } cases[] = {
        // m + 1 wraps
        {big, 2, "Unable to allocate 2.72e+39 bytes for the GMRES workspace (18446744073709551615 steps, n_dofs 2)"},
        // n·(m+1) wraps
        {std::size_t{1} << 40, std::size_t{1} << 30,
         "Unable to allocate 9.69e+24 bytes for the GMRES workspace (1099511627776 steps, n_dofs 1073741824)"},
        // beyond max_size
        {std::size_t{1} << 61, 1,
         "Unable to allocate 4.25e+37 bytes for the GMRES workspace (2305843009213693952 steps, n_dofs 1)"},
    };
    for (const auto& c : cases) {
        try {
            (void)KrylovBuffers::make(c.m, c.n);
            ADD_FAILURE() << "no exception for m = " << c.m;
        } catch (const std::bad_alloc& e) {
            EXPECT_NE(dynamic_cast<const support::OutOfMemory*>(&e), nullptr);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

TEST(GmresBlocks, ModifiedGramSchmidtOrthogonalisesAgainstEachColumnInTurn) {
    KrylovBuffers buf = KrylovBuffers::make(2, 3);
    const double inv = 1.0 / std::sqrt(2.0);
    const double v0[] = {inv, inv, 0.0};
    const double v1[] = {inv, -inv, 0.0};
    std::copy(v0, v0 + 3, buf.v_basis.column(0).begin());
    std::copy(v1, v1 + 3, buf.v_basis.column(1).begin());
    buf.v_basis.count = 2;
    std::vector<double> w{3.0, 1.0, 2.0};
    const auto [h, max_abs] = morvell::modified_gram_schmidt(w, buf.v_basis, buf.hessenberg, 1);
    // d0 = 4/√2 and d1 = 2/√2, each from the w left by the previous column.
    EXPECT_DOUBLE_EQ(buf.hessenberg.at(0, 1), 4.0 * inv);
    EXPECT_DOUBLE_EQ(buf.hessenberg.at(1, 1), 2.0 * inv);
    EXPECT_DOUBLE_EQ(h, 2.0);
    EXPECT_EQ(buf.hessenberg.at(2, 1), h);
    EXPECT_DOUBLE_EQ(max_abs, 4.0 * inv);
    EXPECT_NEAR(w[0], 0.0, 1e-15);
    EXPECT_NEAR(w[1], 0.0, 1e-15);
    EXPECT_EQ(w[2], 2.0);
    EXPECT_EQ(buf.hessenberg.at(0, 0), 0.0);  // other columns untouched
}

TEST(GmresBlocks, ModifiedGramSchmidtWithEmptyColumns) {
    KrylovBuffers buf = KrylovBuffers::make(2, 0);
    std::vector<double> w;
    const auto [h, max_abs] = morvell::modified_gram_schmidt(w, buf.v_basis, buf.hessenberg, 1);
    EXPECT_EQ(h, 0.0);
    EXPECT_EQ(max_abs, 0.0);
    EXPECT_TRUE(std::signbit(buf.hessenberg.at(0, 1)));  // dot products start from -0.0
    EXPECT_TRUE(std::signbit(buf.hessenberg.at(1, 1)));
}

TEST(GmresBlocks, ModifiedGramSchmidtIgnoresNanInItsMaximum) {
    KrylovBuffers buf = KrylovBuffers::make(1, 2);
    buf.v_basis.column(0)[0] = 1.0;
    std::vector<double> w{kNan, 1.0};
    const auto [h, max_abs] = morvell::modified_gram_schmidt(w, buf.v_basis, buf.hessenberg, 0);
    EXPECT_TRUE(std::isnan(h));
    EXPECT_EQ(max_abs, 0.0);
}

TEST(GmresBlocks, PreviousRotationsAreAppliedInOrder) {
    Hessenberg hess{std::vector<double>(4 * 3, 0.0), 3, 4};
    hess.at(0, 2) = 1.0;
    hess.at(1, 2) = 2.0;
    hess.at(2, 2) = 3.0;
    const std::vector<double> c{0.6, 0.0, 9.0};
    const std::vector<double> s{0.8, 1.0, 9.0};
    morvell::apply_previous_givens(hess, c, s, 2);
    // Rotation 0 on rows 0,1: (0.6+1.6, 1.2-0.8) = (2.2, 0.4); rotation 1 on rows 1,2: (3, -0.4).
    EXPECT_DOUBLE_EQ(hess.at(0, 2), 0.6 * 1.0 + 0.8 * 2.0);
    EXPECT_DOUBLE_EQ(hess.at(1, 2), 3.0);
    EXPECT_DOUBLE_EQ(hess.at(2, 2), -(0.6 * 2.0 - 0.8 * 1.0));
    EXPECT_EQ(hess.at(3, 2), 0.0);

    Hessenberg untouched = hess;
    morvell::apply_previous_givens(untouched, c, s, 0);
    EXPECT_EQ(untouched.values, hess.values);
}

TEST(GmresBlocks, TriangularSolveCutsOffNegligibleDiagonals) {
    Hessenberg hess{std::vector<double>(4 * 3, 0.0), 3, 4};
    // [2 1 1; 0 4 2; 0 0 d]
    hess.at(0, 0) = 2.0;
    hess.at(0, 1) = 1.0;
    hess.at(0, 2) = 1.0;
    hess.at(1, 1) = 4.0;
    hess.at(1, 2) = 2.0;
    hess.at(2, 2) = 0.5;
    const std::vector<double> g{5.0, 10.0, 1.0, 123.0};
    bool none_cut = false;
    EXPECT_EQ(morvell::solve_upper_triangular(hess, g, 3, &none_cut), (std::vector<double>{0.75, 1.5, 2.0}));
    EXPECT_FALSE(none_cut);
    // A leading block only.
    EXPECT_EQ(morvell::solve_upper_triangular(hess, g, 2), (std::vector<double>{1.25, 2.5}));
    EXPECT_TRUE(morvell::solve_upper_triangular(hess, g, 0).empty());

    // (0.5 + 1)·1e-14 > 1e-15: the component is zeroed and enters the rows above as 0.
    hess.at(2, 2) = 1e-15;
    const std::vector<double> g2{5.0, 10.0, 0.5};
    bool cut = false;
    EXPECT_EQ(morvell::solve_upper_triangular(hess, g2, 3, &cut), (std::vector<double>{1.25, 2.5, 0.0}));
    EXPECT_TRUE(cut);
    // A zero value left out loses nothing.
    const std::vector<double> g3{5.0, 10.0, 0.0};
    cut = false;
    EXPECT_EQ(morvell::solve_upper_triangular(hess, g3, 3, &cut), (std::vector<double>{1.25, 2.5, 0.0}));
    EXPECT_FALSE(cut);
    // A NaN diagonal fails the cut-off test and is divided by.
    hess.at(2, 2) = kNan;
    EXPECT_TRUE(std::isnan(morvell::solve_upper_triangular(hess, g2, 3)[2]));
}

// ---- gmres against a dense solve -------------------------------------------

// Alternates Jacobi and the identity: a preconditioner that changes between
// applications, which the stored directions must follow.
class AlternatingPreconditioner : public morvell::Operator {
public:
    explicit AlternatingPreconditioner(std::vector<double> d) : jacobi_(std::move(d)) {}
    void apply(std::span<const double> x, std::span<double> y) const override {
        if (calls_++ % 2 == 0)
            jacobi_.apply(x, y);
        else
            std::copy(x.begin(), x.end(), y.begin());
    }

private:
    DiagonalOperator jacobi_;
    mutable std::size_t calls_ = 0;
};

TEST(Gmres, MatchesDenseSolveOnNonsymmetricSystems) {
    for (const std::size_t n : {std::size_t{1}, std::size_t{6}, std::size_t{40}}) {
        const std::vector<double> a = random_nonsymmetric(n, 21 + n);
        const DenseOperator op(n, a);
        const std::vector<double> b = random_vector(n, 8 + n);
        const std::vector<double> want = dense_solve(n, a, b);
        const DiagonalOperator jacobi(inverse_diagonal(n, a));
        AlternatingPreconditioner alternating(inverse_diagonal(n, a));

        struct Run {
            const char* name;
            const morvell::Operator* m;
            std::size_t restart;
        };
        const Run runs[] = {
            {"plain, one long cycle", nullptr, 200},
            {"plain, restarted", nullptr, 5},
            {"jacobi, restarted", &jacobi, 5},
            {"changing preconditioner", &alternating, 7},
        };
        for (const Run& r : runs) {
            const auto out = gmres(op, n, r.m, b, 1e-12, 2000, r.restart);
            ASSERT_TRUE(out.has_value());
            EXPECT_TRUE(out->converged) << r.name << ", n = " << n;
            EXPECT_LE(relative_residual(op, out->x, b), 1e-11) << r.name;
            for (std::size_t i = 0; i < n; ++i)
                EXPECT_NEAR(out->x[i], want[i], 1e-9 * (1.0 + std::fabs(want[i]))) << r.name;
        }
    }
}

// ---- stopping rules ----------------------------------------------------------

struct GmresCase {
    const char* name;
    std::vector<double> a;  // row-major, n = b.size()
    std::vector<double> b;
    double tol;
    std::size_t maxiter;
    std::size_t restart;
    bool with_m;            // identity preconditioner through ScriptedOperator
    std::size_t a_nan_at;   // operator call that returns a NaN
    std::size_t want_iterations;
    bool want_converged;
    std::size_t want_a;
    std::size_t want_m;
    double m_scale = 1.0;   // every output of the preconditioner is multiplied by it
};

class GmresStoppingRules : public ::testing::TestWithParam<GmresCase> {};

TEST_P(GmresStoppingRules, EndsWhereTheRuleSays) {
    const GmresCase& c = GetParam();
    const std::size_t n = c.b.size();
    DenseOperator dense(n, c.a);
    ScriptedOperator op(dense);
    op.nan_at = c.a_nan_at;
    IdentityOperator identity;
    ScriptedOperator m(identity);
    if (c.m_scale != 1.0) {
        m.scale_from = 0;
        m.scale = c.m_scale;
    }
    const auto out = gmres(op, n, c.with_m ? &m : nullptr, c.b, c.tol, c.maxiter, c.restart);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->iterations, c.want_iterations);
    EXPECT_EQ(out->converged, c.want_converged);
    EXPECT_EQ(out->x.size(), n);
    EXPECT_EQ(op.calls, c.want_a);
    EXPECT_EQ(m.calls, c.want_m);
    // A result that is not converged without any application is all NaN
    // (a zero right-hand side under a NaN or negative tol keeps x = 0).
    if (!c.want_converged && c.want_a == 0 && c.tol >= 0.0) {
        for (double v : out->x) EXPECT_TRUE(std::isnan(v)) << c.name;
    }
}

// A 6x6 nonsymmetric system that no few GMRES steps solve.
const std::vector<double> kHard = random_nonsymmetric(6, 77);
const std::vector<double> kOnes6(6, 1.0);
const std::vector<double> kEye3{1, 0, 0, 0, 1, 0, 0, 0, 1};
// diag(1, 1 + 1e-15): the second Arnoldi vector is rounding noise, h ≈ 5e-16.
const std::vector<double> kNearlyEye2{1, 0, 0, 1 + 1e-15};
constexpr std::size_t kHugeRestart = std::size_t{1'000'000'000'000};

INSTANTIATE_TEST_SUITE_P(
    Table, GmresStoppingRules,
    ::testing::Values(
        // ‖b‖ below 2^-52: nothing applied.
        GmresCase{"zero_rhs", kEye3, {0, 0, 0}, 1e-8, 10, 3, true, kNever, 0, true, 0, 0},
        GmresCase{"empty", {}, {}, 1e-8, 10, 3, true, kNever, 0, true, 0, 0},
        // ... and a NaN or negative tol is never met, not even there.
        GmresCase{"zero_rhs_nan_tol", kEye3, {0, 0, 0}, kNan, 10, 3, true, kNever, 0, false, 0, 0},
        GmresCase{"zero_rhs_negative_tol", kEye3, {0, 0, 0}, -1.0, 10, 3, true, kNever, 0, false, 0, 0},
        // A preconditioner that returns zeros: the direction is zero, and so
        // is the whole Hessenberg column. The rotation's estimate of 0 means
        // nothing (the triangular solve leaves the direction out): the true
        // residual decides, and misses the target.
        GmresCase{"zero_preconditioner", kHard, kOnes6, 1e-8, 10, 5, true, kNever, 1, false, 3, 1, 0.0},
        GmresCase{"zero_preconditioner_restart_one", kHard, kOnes6, 1e-8, 10, 1, true, kNever, 1, false, 3, 1, 0.0},
        // maxiter 0: A applied to x = 0 once, M never; converged iff ‖b‖ <= tol·‖b‖.
        GmresCase{"maxiter_zero_tol_one", kHard, kOnes6, 1.0, 0, 3, true, kNever, 0, true, 1, 0},
        GmresCase{"maxiter_zero", kHard, kOnes6, 0.5, 0, 3, true, kNever, 0, false, 1, 0},
        // Identity and a unit vector: h = 0 zeroes the estimate, which is
        // tested before the breakdown (and before the limit).
        GmresCase{"identity_unit", kEye3, {0, 1, 0}, 1e-8, 10, 3, false, kNever, 1, true, 2, 0},
        GmresCase{"identity_unit_at_limit", kEye3, {0, 1, 0}, 0.0, 1, 3, true, kNever, 1, true, 2, 1},
        // maxiter < restart: one short cycle ending on the limit, no true residual.
        GmresCase{"maxiter_below_restart", kHard, kOnes6, 1e-14, 3, 5, true, kNever, 3, false, 4, 3},
        // A restart far beyond maxiter behaves the same (and allocates for maxiter).
        GmresCase{"huge_restart", kHard, kOnes6, 1e-14, 3, kHugeRestart, true, kNever, 3, false, 4, 3},
        // Two full cycles, the second ending on the limit.
        GmresCase{"two_cycles", kHard, kOnes6, 1e-14, 4, 2, true, kNever, 4, false, 6, 4},
        // restart 1: a fresh true residual after every step.
        GmresCase{"restart_one", kHard, kOnes6, 1e-14, 4, 1, true, kNever, 4, false, 8, 4},
        // restart 0 is taken as 1 and ends.
        GmresCase{"restart_zero", kHard, kOnes6, 1e-14, 4, 0, true, kNever, 4, false, 8, 4},
        // Small h: breakdown, one true residual, which misses tol = 1e-16; no restart.
        GmresCase{"breakdown", kNearlyEye2, {1, 1}, 1e-16, 10, 5, true, kNever, 1, false, 3, 1},
        // A NaN in w (second operator call = the first step): breakdown, not converged.
        GmresCase{"nan_breakdown", kHard, kOnes6, 1e-8, 10, 5, true, 1, 1, false, 3, 1},
        // ... unless that step is the last permitted one: the limit wins.
        GmresCase{"nan_at_limit", kHard, kOnes6, 1e-8, 1, 5, true, 1, 1, false, 2, 1},
        // A right-hand side that is not finite (an entry, or only its norm):
        // not converged, nothing applied.
        GmresCase{"nan_rhs", kEye3, {1, kNan, 1}, 1e-8, 10, 3, true, kNever, 0, false, 0, 0},
        GmresCase{"inf_rhs", kEye3, {1, kInf, 1}, 1e-8, 10, 3, true, kNever, 0, false, 0, 0},
        GmresCase{"norm_overflows", kEye3, {1e155, -1e155, 1e155}, 1e-8, 10, 3, true, kNever, 0, false, 0, 0}),
    [](const ::testing::TestParamInfo<GmresCase>& info) { return std::string(info.param.name); });

TEST(Gmres, BreakdownWhoseTrueResidualMeetsTheTargetConverges) {
    // The operator's third call (the true residual after the breakdown)
    // returns b exactly, so the residual is zero.
    const std::vector<double> b{1, 1};
    DenseOperator dense(2, kNearlyEye2);
    ScriptedOperator op(dense);
    op.fixed_at = 2;
    op.fixed = b;
    const auto out = gmres(op, 2, nullptr, b, 1e-16, 10, 5);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->converged);
    EXPECT_EQ(out->iterations, 1u);
    EXPECT_EQ(op.calls, 3u);
}

TEST(Gmres, RestartBeyondMaxiterGivesTheSameResultBitForBit) {
    const std::size_t n = 6;
    const DenseOperator op(n, kHard);
    const DiagonalOperator jacobi(inverse_diagonal(n, kHard));
    for (const std::size_t maxiter : {std::size_t{1}, std::size_t{4}}) {
        const auto small = gmres(op, n, &jacobi, kOnes6, 1e-14, maxiter, maxiter);
        const auto huge = gmres(op, n, &jacobi, kOnes6, 1e-14, maxiter, kHugeRestart);
        ASSERT_TRUE(small && huge);
        EXPECT_EQ(small->iterations, huge->iterations);
        EXPECT_EQ(std::memcmp(small->x.data(), huge->x.data(), n * sizeof(double)), 0);
    }
    // restart 0 is restart 1.
    const auto one = gmres(op, n, &jacobi, kOnes6, 1e-14, 5, 1);
    const auto zero = gmres(op, n, &jacobi, kOnes6, 1e-14, 5, 0);
    ASSERT_TRUE(one && zero);
    EXPECT_EQ(std::memcmp(one->x.data(), zero->x.data(), n * sizeof(double)), 0);
}

// restart and maxiter both 2^64 - 1: no workspace of that many steps can
// exist. The run fails as an allocation would, before any operator call, and
// a run with the workspace clamped by a small maxiter still works.
TEST(Gmres, WorkspaceBeyondAddressableMemoryIsAMemoryFailure) {
    const std::size_t big = std::numeric_limits<std::size_t>::max();
    DenseOperator op(2, {2, 0, 0, 3});
    EXPECT_THROW((void)gmres(op, 2, nullptr, std::vector<double>{1, 1}, 1e-8, big, big), std::bad_alloc);
    EXPECT_EQ(op.applies, 0u);
    const auto clamped = gmres(op, 2, nullptr, std::vector<double>{1, 1}, 1e-12, 10, big);
    ASSERT_TRUE(clamped.has_value());
    EXPECT_TRUE(clamped->converged);
    EXPECT_NEAR(clamped->x[0], 0.5, 1e-12);
    EXPECT_NEAR(clamped->x[1], 1.0 / 3.0, 1e-12);
}

TEST(Gmres, ApplicationErrorsEndTheRun) {
    const std::size_t n = 6;
    DenseOperator dense(n, kHard);
    IdentityOperator identity;
    struct Case {
        const char* name;
        bool fail_a;
        std::size_t fail_at;
    };
    // restart 2: A calls are start, step, step, start, step, ...; M calls are steps.
    const Case cases[] = {
        {"A at the first cycle start", true, 0},
        {"A in the first step", true, 1},
        {"A at the second cycle start", true, 3},
        {"M in the first step", false, 0},
        {"M in the third step", false, 2},
    };
    for (const Case& c : cases) {
        ScriptedOperator a(dense);
        ScriptedOperator m(identity);
        (c.fail_a ? a : m).fail_at = c.fail_at;
        const auto out = gmres(a, n, &m, kOnes6, 1e-14, 10, 2);
        ASSERT_FALSE(out.has_value()) << c.name;
        EXPECT_EQ(out.error().message(), "synchronization failure at test.scripted.lock") << c.name;
    }
    // The true residual after a breakdown can fail too.
    DenseOperator nearly(2, kNearlyEye2);
    ScriptedOperator a(nearly);
    a.fail_at = 2;
    EXPECT_FALSE(gmres(a, 2, nullptr, std::vector<double>{1, 1}, 1e-16, 10, 5).has_value());
}

TEST(Gmres, ConcurrentRunsOnAParallelOperatorAreReproducible) {
    // A nonsymmetric tridiagonal CSR matrix above the serial product limit.
    const std::size_t n = 20'001;
    morvell::SparseMatrix::Indices indptr{0}, indices;
    morvell::SparseMatrix::Values data;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) indices.push_back(static_cast<std::uint32_t>(i - 1)), data.push_back(-1.3);
        indices.push_back(static_cast<std::uint32_t>(i)), data.push_back(3.0 + 1e-2 * static_cast<double>(i % 11));
        if (i + 1 < n) indices.push_back(static_cast<std::uint32_t>(i + 1)), data.push_back(-0.7);
        indptr.push_back(static_cast<std::uint32_t>(indices.size()));
    }
    const morvell::SparseMatrix a(indptr, indices, data, n);
    const std::vector<double> b = random_vector(n, 5);
    const auto want = gmres(a, n, nullptr, b, 1e-10, 200, 10);
    ASSERT_TRUE(want);
    EXPECT_TRUE(want->converged);

    std::vector<morvell::KrylovOutcome> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = *gmres(a, n, nullptr, b, 1e-10, 200, 10); });
    for (auto& th : threads) th.join();
    for (const auto& g : got) {
        EXPECT_EQ(g.iterations, want->iterations);
        EXPECT_EQ(std::memcmp(g.x.data(), want->x.data(), n * sizeof(double)), 0);
    }
}

}  // namespace
