#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/dense.hpp"
#include "design_fixtures.hpp"
#include "morvell/solve/cg.hpp"
#include "vexal/operator/implicit_gramian.hpp"

namespace {

using vexal_test::Layout;
using vexal_test::Problem;

// The least-squares residual of the dense design of p.
std::vector<double> dense_least_squares_residual(const Problem& p, const std::vector<double>& y) {
    std::size_t m;
    const auto d = vexal_test::dense_design(p, &m);
    return test_common::least_squares_residual(p.n_obs, m, d,
                                               p.weights ? std::span<const double>(*p.weights) : std::span<const double>(), y);
}

// CG on the implicit Gramian from x = 0 for b = D'W·y, refined on the true
// residual; the demeaned response y - D·x must be the least-squares residual.
TEST(CgEndToEndTest, DemeanedResponseMatchesDenseLeastSquares) {
    struct Case {
        std::size_t n_obs;
        std::vector<std::uint32_t> levels;
        bool weighted;
        bool unused;
    };
    const Case cases[] = {
        {300, {30, 20}, false, false},
        {300, {30, 20}, true, true},
        {400, {25, 15, 8}, false, true},
        {400, {25, 15, 8}, true, false},
        {250, {60, 40, 3}, true, true},  // sparse: many small components
    };
    std::uint64_t seed = 500;
    for (const auto& c : cases) {
        for (Layout layout : {Layout::FactorMajor, Layout::RowMajor}) {
            SCOPED_TRACE(std::string(vexal_test::layout_name(layout)) + " levels=" +
                         std::to_string(c.levels.size()) + (c.weighted ? " weighted" : "") +
                         (c.unused ? " unused" : ""));
            Problem p = vexal_test::random_problem(c.n_obs, c.levels, c.weighted, ++seed, c.unused);
            const auto y = vexal_test::random_vector(c.n_obs, ++seed);
            const auto expected = dense_least_squares_residual(p, y);
            vexal_test::with_design(p, layout, [&](const auto& design) {
                const std::size_t m = design.n_dofs();
                const vexal::ImplicitGramian op(design);
                // CG stops at a breakdown of <r, z> near sqrt(eps)·||b||, so a
                // moderate tolerance plus refinement on the true residual
                // reaches full accuracy (as the solver itself does). Refining
                // stops once D'W·r is rounding noise: CG on noise is unsafe.
                std::vector<double> x(m, 0.0), demeaned = y, b(m);
                double b0_norm = 0.0;
                for (int step = 0; step < 5; ++step) {
                    design.rmatvec_wdt(demeaned, b);
                    double b_norm = 0.0;
                    for (double v : b) b_norm += v * v;
                    b_norm = std::sqrt(b_norm);
                    if (step == 0) b0_norm = b_norm;
                    else if (b_norm <= 1e-12 * b0_norm) break;
                    auto outcome = morvell::cg(op, m, nullptr, b, 1e-7, 5'000);
                    ASSERT_TRUE(outcome.has_value());
                    EXPECT_TRUE(outcome->converged);
                    for (std::size_t j = 0; j < m; ++j) x[j] += outcome->x[j];
                    std::vector<double> dx(c.n_obs, 0.0);
                    design.gather_add(x, dx);
                    for (std::size_t i = 0; i < c.n_obs; ++i) demeaned[i] = y[i] - dx[i];
                }
                double max_err = 0.0;
                for (std::size_t i = 0; i < c.n_obs; ++i)
                    max_err = std::max(max_err, std::abs(demeaned[i] - expected[i]));
                EXPECT_LT(max_err, 1e-10);
            });
        }
    }
}

}  // namespace
