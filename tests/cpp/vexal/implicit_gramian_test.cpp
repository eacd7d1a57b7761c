#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/watchdog.hpp"
#include "design_fixtures.hpp"
#include "pool/pool.hpp"
#include "support/internal_error.hpp"
#include "vexal/operator/implicit_gramian.hpp"

namespace {

using vexal::ImplicitGramian;
using vexal_test::Layout;
using vexal_test::Problem;

// The dense D'WD (n_dofs x n_dofs, row-major).
std::vector<double> dense_gramian(const Problem& p, std::size_t* n_dofs) {
    const auto d = vexal_test::dense_design(p, n_dofs);
    const std::size_t m = *n_dofs;
    std::vector<double> g(m * m, 0.0);
    for (std::size_t i = 0; i < p.n_obs; ++i) {
        const double w = p.weights ? (*p.weights)[i] : 1.0;
        for (std::size_t a = 0; a < m; ++a)
            if (d[i * m + a] != 0.0)
                for (std::size_t b = 0; b < m; ++b) g[a * m + b] += d[i * m + a] * w * d[i * m + b];
    }
    return g;
}

// Against the dense Gramian, for unit vectors (columns of D'WD: total weight
// of a level, weight shared by two levels, 0.0 for other levels of the same
// factor and for unused levels), the zero vector and a random one.
TEST(ImplicitGramianTest, AppliesTheDenseGramian) {
    struct Case {
        std::size_t n_obs;
        std::vector<std::uint32_t> levels;
        bool weighted;
    };
    const Case cases[] = {{40, {6, 4}, false}, {40, {6, 4}, true}, {120, {9, 5, 7}, true}};
    std::uint64_t seed = 20;
    for (const auto& c : cases) {
        for (Layout layout : vexal_test::kLayouts) {
            SCOPED_TRACE(std::string(vexal_test::layout_name(layout)) + (c.weighted ? " weighted" : ""));
            Problem p = vexal_test::random_problem(c.n_obs, c.levels, c.weighted, ++seed, true);
            std::size_t m;
            const auto g = dense_gramian(p, &m);
            vexal_test::with_design(p, layout, [&](const auto& design) {
                const ImplicitGramian op(design);
                std::vector<double> x(m), y(m, 7.0);
                op.apply(x, y);
                EXPECT_EQ(y, std::vector<double>(m, 0.0));
                for (std::size_t j = 0; j < m; ++j) {
                    std::fill(x.begin(), x.end(), 0.0);
                    x[j] = 1.0;
                    op.apply(x, y);
                    for (std::size_t a = 0; a < m; ++a) EXPECT_EQ(y[a], g[a * m + j]) << a << "," << j;
                }
                x = vexal_test::random_vector(m, ++seed);
                op.apply(x, y);
                for (std::size_t a = 0; a < m; ++a) {
                    double ga = 0.0;
                    for (std::size_t b = 0; b < m; ++b) ga += g[a * m + b] * x[b];
                    EXPECT_NEAR(y[a], ga, 1e-12);
                }
                // try_apply is the plain application.
                std::vector<double> y2(m);
                ASSERT_TRUE(op.try_apply(x, y2).has_value());
                EXPECT_EQ(y2, y);
            });
        }
    }
}

// The scratch vector is cleared for every application: applying twice to the
// same x gives the same bits (serial sums).
TEST(ImplicitGramianTest, RepeatedApplicationsAreIdentical) {
    Problem p = vexal_test::random_problem(10'000, {500, 90}, true, 5);
    vexal_test::with_design(p, Layout::ColumnMajor, [&](const auto& design) {
        const ImplicitGramian op(design);
        const auto x = vexal_test::random_vector(design.n_dofs(), 6);
        std::vector<double> y1(design.n_dofs()), y2(design.n_dofs());
        op.apply(x, y1);
        op.apply(x, y2);
        EXPECT_EQ(y1, y2);
    });
}

// A failed precondition while the lock is held poisons it; later
// applications stop with an internal error too.
TEST(ImplicitGramianTest, InternalErrorPoisonsTheScratchLock) {
    Problem p = vexal_test::random_problem(30, {4, 3}, false, 9);
    vexal_test::with_design(p, Layout::FactorMajor, [&](const auto& design) {
        const ImplicitGramian op(design);
        const std::size_t m = design.n_dofs();
        std::vector<double> x(m, 1.0), y(m), y_short(m - 1);
        op.apply(x, y);
        EXPECT_THROW(op.apply(x, y_short), support::InternalError);
        EXPECT_THROW(op.apply(x, y), support::InternalError);
        // A fresh operator over the same design is unaffected.
        const ImplicitGramian fresh(design);
        fresh.apply(x, y);
    });
}

// Applications from inside pool tasks, on one shared operator and on one per
// task, and on the shared one from threads outside the pool at the same time,
// with designs large enough that each application runs its own parallel loops
// while holding the scratch lock. Waiting threads must not pick up an outer
// task that blocks on the same lock, an outside thread must not hold the lock
// while it waits for a place among the pool's threads, and results must stay
// exact (dyadic data: any grouping of the sums is exact).
TEST(ImplicitGramianTest, ConcurrentApplicationsInsidePoolTasks) {
    Problem p = vexal_test::random_problem(30'000, {2'000, 150'000}, true, 13);
    vexal_test::with_design(p, Layout::ColumnMajor, [&](const auto& design) {
        const std::size_t m = design.n_dofs();
        const auto x = vexal_test::dyadic_vector(m, 14);
        const ImplicitGramian shared(design);
        std::vector<double> expected(m);
        shared.apply(x, expected);

        constexpr std::size_t kTasks = 16;
        std::atomic<std::size_t> mismatches{0};
        test_common::within_seconds(60, "concurrent applications", [&] {
            std::atomic<bool> done{false};
            std::vector<std::thread> outside;
            for (int t = 0; t < 4; ++t)
                outside.emplace_back([&] {
                    std::vector<double> y(m);
                    do {
                        shared.apply(x, y);
                        if (y != expected) mismatches.fetch_add(1);
                    } while (!done.load());
                });
            for (int round = 0; round < 12; ++round) {
                pool::parallel_for(
                    kTasks,
                    [&](std::size_t b, std::size_t e) {
                        for (std::size_t t = b; t < e; ++t) {
                            std::vector<double> y(m);
                            if (t % 2 == 0) {
                                shared.apply(x, y);
                            } else {
                                const ImplicitGramian own(design);
                                own.apply(x, y);
                            }
                            if (y != expected) mismatches.fetch_add(1);
                        }
                    },
                    1);
            }
            done = true;
            for (auto& t : outside) t.join();
        });
        EXPECT_EQ(mismatches.load(), 0u);
    });
}

}  // namespace
