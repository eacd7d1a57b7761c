// Batch solves: columns equal single solves, empty batches, and the error of
// the lowest failing column.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "solver_fixtures.hpp"
#include "vexal/operator/preconditioner_variants.hpp"
#include "vexal/solver.hpp"

namespace {

using vexal::ArrayStore;
using vexal::KrylovMethod;
using vexal::OperatorRepr;
using vexal::PreconditionerConfig;
using vexal::Solver;

// Shared settings for every solver in these tests: a tolerance of 1e-10, up to 1000 iterations and
// at most 2 refinement passes. Only the Krylov method and the operator representation vary from
// case to case.
vexal::SolverParams params(KrylovMethod m, OperatorRepr op) {
    vexal::SolverParams p;
    p.method = m;
    p.tol = 1e-10;
    p.maxiter = 1000;
    p.max_refinements = 2;
    p.operator_repr = op;
    return p;
}

// Builds k responses. Column j is p.y scaled by 1 + 0.5·j, plus a sine whose frequency grows with
// j, so no column is a multiple of another. For example, column 0 is y[i] + sin(0.1·i) and column
// 2 is 2·y[i] + sin(0.3·i).
std::vector<std::vector<double>> columns_of(const solver_fixture::Problem& p, std::size_t k) {
    // Each column starts as a copy of p.y, so it already has n_obs entries when the loop
    // overwrites them.
    std::vector<std::vector<double>> ys(k, p.y);
    for (std::size_t j = 0; j < k; ++j)
        for (std::size_t i = 0; i < p.n_obs; ++i) ys[j][i] = p.y[i] * (1.0 + 0.5 * j) + std::sin(0.1 * i * (j + 1));
    return ys;
}

// Each column of a batch solve must match a separate single solve of the same response on the same
// Solver. The match is bit for bit where the arithmetic is deterministic.
TEST(SolveBatch, ColumnsEqualSingleSolves) {
    // Arguments: 2000 observations, 3 factors, 40 levels per group, 2 groups, weighted, with
    // unused levels, seed 12.
    const auto p = solver_fixture::random_problem(2000, 3, 40, 2, true, true, 12);
    const auto local = solver_fixture::default_local();
    struct C {
        const char* name;
        KrylovMethod m;
        OperatorRepr op;
        std::optional<PreconditionerConfig> pc;
        // exact marks cases whose batch and single solves must agree bit for bit, including
        // iteration counts and residuals.
        bool exact;
    };
    const C cs[] = {
        {"gmres multiplicative", KrylovMethod::gmres(30), OperatorRepr::Implicit, PreconditionerConfig::multiplicative(local),
         true},
        {"cg explicit unpreconditioned", KrylovMethod::cg(), OperatorRepr::Explicit, std::nullopt, true},
        {"cg additive", KrylovMethod::cg(), OperatorRepr::Implicit,
         PreconditionerConfig::additive(local, vexal::ReductionStrategy::Auto), false},
    };
    // Every span views one vector of ys, so ys must outlive spans and the solves that read them.
    const auto ys = columns_of(p, 5);
    std::vector<std::span<const double>> spans(ys.begin(), ys.end());
    for (const auto& c : cs) {
        auto s = Solver<ArrayStore>::create(p.view(), p.weight_span(), params(c.m, c.op), c.pc);
        ASSERT_TRUE(s.has_value()) << c.name;
        auto b = s->solve_batch(spans);
        ASSERT_TRUE(b.has_value()) << c.name;
        // The batch result is laid out column after column: column j's coefficients fill x[j·nd,
        // (j+1)·nd) and its residuals fill demeaned[j·no, (j+1)·no).
        const std::size_t nd = s->n_dofs(), no = s->n_obs();
        // With 5 columns the flat arrays hold 5·nd and 5·no values, and each per-column array
        // holds 5 entries.
        ASSERT_EQ(b->x.size(), 5 * nd);
        ASSERT_EQ(b->demeaned.size(), 5 * no);
        ASSERT_EQ(b->converged.size(), 5u);
        ASSERT_EQ(b->iterations.size(), 5u);
        ASSERT_EQ(b->residual.size(), 5u);
        ASSERT_EQ(b->time_solve.size(), 5u);
        EXPECT_GE(b->time_total, 0.0);
        for (std::size_t j = 0; j < 5; ++j) {
            auto r = s->solve(ys[j]);
            ASSERT_TRUE(r.has_value());
            // These spans slice column j out of the flat batch arrays, using the offsets of the
            // layout above.
            const std::span<const double> bx(b->x.data() + j * nd, nd), bd(b->demeaned.data() + j * no, no);
            EXPECT_TRUE(b->converged[j]) << c.name;
            if (c.exact) {
                EXPECT_TRUE(std::equal(bx.begin(), bx.end(), r->x.begin())) << c.name << " column " << j;
                EXPECT_TRUE(std::equal(bd.begin(), bd.end(), r->demeaned.begin())) << c.name << " column " << j;
                EXPECT_EQ(b->iterations[j], r->iterations);
                EXPECT_EQ(b->residual[j], r->residual);
            } else {
                // The additive sums group by thread timing: equal up to that.
                EXPECT_LE(solver_fixture::rel_diff(bd, r->demeaned), 1e-8) << c.name << " column " << j;
            }
        }
    }
}

// A batch of zero columns succeeds and yields empty per-column arrays, while the total time is
// still reported.
TEST(SolveBatch, EmptyBatch) {
    const auto p = solver_fixture::random_problem(100, 2, 5, 1, false, false, 2);
    auto s = Solver<ArrayStore>::create(p.view(), std::nullopt, params(KrylovMethod::cg(), OperatorRepr::Implicit),
                                        std::nullopt);
    // An empty list of columns is passed; no response is read.
    auto b = s->solve_batch({});
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->x.empty() && b->demeaned.empty() && b->converged.empty() && b->iterations.empty() &&
                b->residual.empty() && b->time_solve.empty());
    EXPECT_GE(b->time_total, 0.0);
}

// assemble_batch gets hand-built per-column results in which columns 2 and 5 fail. It must report
// column 2's error, the lowest failing index, and not column 5's.
TEST(SolveBatch, LowestFailingColumnWins) {
    std::vector<std::expected<vexal::SolveResult, vexal::VexalError>> results;
    for (std::size_t j = 0; j < 7; ++j) {
        if (j == 2 || j == 5) {
            results.emplace_back(std::unexpected(vexal::VexalError::NumericOverflow{"column " + std::to_string(j)}));
        } else {
            vexal::SolveResult r;
            // The x length 3 and demeaned length 4 match the nd = 3 and no = 4 passed to
            // assemble_batch below.
            r.x.assign(3, double(j));
            r.demeaned.assign(4, double(j));
            results.emplace_back(std::move(r));
        }
    }
    auto b = vexal::detail::assemble_batch(std::move(results), 3, 4);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "numeric overflow: column 2");
}

// A real batch whose nonzero columns fail in the preconditioner: zero
// columns succeed (they never apply it), the others report the apply error.
TEST(SolveBatch, FailingColumnsReportTheApplyError) {
    const auto p = solver_fixture::random_problem(500, 2, 10, 1, false, false, 3);
    auto s = Solver<ArrayStore>::create(
        p.view(), std::nullopt, params(KrylovMethod::gmres(10), OperatorRepr::Implicit),
        PreconditionerConfig::multiplicative(solver_fixture::default_local()));
    ASSERT_TRUE(s.has_value());
    const std::vector<double> zero(p.n_obs, 0.0);
    std::vector<std::span<const double>> cols = {zero, p.y, zero, p.y};
    // Poisons the multiplicative preconditioner's updater lock, so every apply of the
    // preconditioner fails until the lock is cleared.
    s->preconditioner()->as_multiplicative()->updater_lock().set_poisoned(true);
    auto b = s->solve_batch(cols);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "operator apply failed: synchronization failure at multiplicative.updater.lock");
    // A batch of only the first column, which is zero, still succeeds while the lock stays
    // poisoned.
    auto ok = s->solve_batch(std::span<const std::span<const double>>(cols.data(), 1));
    EXPECT_TRUE(ok.has_value());
    // After the lock is cleared, the same Solver solves the full batch, so the earlier failures
    // left no state behind.
    s->preconditioner()->as_multiplicative()->updater_lock().set_poisoned(false);
    EXPECT_TRUE(s->solve_batch(cols).has_value());
}

}  // namespace
