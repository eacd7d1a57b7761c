#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "design_fixtures.hpp"
#include "support/internal_error.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/operator/gramian.hpp"

namespace {

using vexal::FactorMajorStore;
using vexal::WeightedDesign;
using vexal_test::Layout;
using vexal_test::Problem;

std::vector<std::uint64_t> bits_of(std::span<const double> v) {
    std::vector<std::uint64_t> b;
    for (double x : v) b.push_back(std::bit_cast<std::uint64_t>(x));
    return b;
}

WeightedDesign<FactorMajorStore> factor_major_design(std::vector<std::vector<std::uint32_t>> columns,
                                                     std::optional<std::vector<double>> weights = {}) {
    const std::size_t n = columns.empty() ? 0 : columns[0].size();
    return WeightedDesign<FactorMajorStore>(
        std::move(*FactorMajorStore::create(std::move(columns), std::move(weights), n)));
}

TEST(WeightedDesignTest, CountsLevelsAndNumbersDofsFactorByFactor) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::uint32_t>> columns;
        std::vector<std::size_t> n_levels, offsets;
        std::size_t n_dofs;
    };
    const std::vector<Case> cases = {
        {"codes 0 and 5", {{0, 5, 5, 0}}, {6}, {0}, 6},
        {"3, 1 and 4 levels", {{2, 0, 1}, {0, 0, 0}, {3, 1, 0}}, {3, 1, 4}, {0, 3, 4}, 8},
        {"single observation", {{7}, {0}, {2}}, {8, 1, 3}, {0, 8, 9}, 12},
        // The largest code counts in 64 bits: 2^32 levels, not 0.
        {"largest code", {{4294967295u}, {1}}, {4294967296ull, 2}, {0, 4294967296ull}, 4294967298ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto design = factor_major_design(c.columns);
        ASSERT_EQ(design.factors().size(), c.n_levels.size());
        for (std::size_t f = 0; f < c.n_levels.size(); ++f) {
            EXPECT_EQ(design.factors()[f].n_levels, c.n_levels[f]);
            EXPECT_EQ(design.factors()[f].offset, c.offsets[f]);
        }
        EXPECT_EQ(design.n_dofs(), c.n_dofs);
        EXPECT_EQ(design.n_obs(), c.columns[0].size());
    }
    // An empty store is the callers' to reject; the design refuses it.
    EXPECT_THROW(factor_major_design({{}}), support::InternalError);
}

// Every product against the dense design, for every store layout, weighted
// or not, with levels no observation uses. All of these sizes run serially,
// where the sums have a fixed order, so the comparison is exact.
TEST(WeightedDesignTest, ProductsMatchTheDenseDesign) {
    struct Case {
        std::size_t n_obs;
        std::vector<std::uint32_t> levels;
        bool weighted;
        bool unused;
    };
    const Case cases[] = {
        {1, {3, 1}, false, false},  {7, {4, 2, 3}, true, false}, {300, {40, 9}, false, true},
        {300, {40, 9}, true, true}, {500, {30, 25, 11}, true, true},
    };
    std::uint64_t seed = 1;
    for (const auto& c : cases) {
        for (Layout layout : vexal_test::kLayouts) {
            SCOPED_TRACE(std::string(vexal_test::layout_name(layout)) + " n_obs=" +
                         std::to_string(c.n_obs) + (c.weighted ? " weighted" : ""));
            Problem p = vexal_test::random_problem(c.n_obs, c.levels, c.weighted, ++seed, c.unused);
            std::size_t n_dofs;
            const auto d = vexal_test::dense_design(p, &n_dofs);
            const auto x = vexal_test::random_vector(n_dofs, ++seed);
            const auto v = vexal_test::random_vector(c.n_obs, ++seed);
            const auto y0 = vexal_test::random_vector(c.n_obs, ++seed);

            // Dense oracles.
            std::vector<double> dx(c.n_obs, 0.0), dtv(n_dofs, 0.0), dtwv(n_dofs, 0.0);
            for (std::size_t i = 0; i < c.n_obs; ++i) {
                const double w = p.weights ? (*p.weights)[i] : 1.0;
                for (std::size_t j = 0; j < n_dofs; ++j) {
                    dx[i] += d[i * n_dofs + j] * x[j];
                    dtv[j] += d[i * n_dofs + j] * v[i];
                    dtwv[j] += d[i * n_dofs + j] * (w * v[i]);
                }
            }

            vexal_test::with_design(p, layout, [&](const auto& design) {
                ASSERT_EQ(design.n_dofs(), n_dofs);
                // y is not cleared: D·x is added to what it holds.
                std::vector<double> y = y0;
                design.gather_add(x, y);
                for (std::size_t i = 0; i < c.n_obs; ++i) EXPECT_NEAR(y[i], y0[i] + dx[i], 1e-14);

                // out longer than n_dofs, filled with garbage: all overwritten.
                std::vector<double> out(n_dofs + 3, 123.0);
                design.rmatvec_wdt(v, out);
                for (std::size_t j = 0; j < n_dofs; ++j) EXPECT_EQ(out[j], dtwv[j]) << j;
                for (std::size_t j = n_dofs; j < out.size(); ++j) EXPECT_EQ(out[j], 0.0);

                std::fill(out.begin(), out.end(), 123.0);
                design.rmatvec_dt(v, out);
                for (std::size_t j = 0; j < n_dofs; ++j) EXPECT_EQ(out[j], dtv[j]) << j;
                for (std::size_t j = n_dofs; j < out.size(); ++j) EXPECT_EQ(out[j], 0.0);
            });
        }
    }
}

// gather_add gives the serial sums bit for bit on both sides of the parallel
// threshold and for every layout; calling it twice adds twice.
TEST(WeightedDesignTest, GatherAddIsBitIdenticalAcrossRegimesAndLayouts) {
    for (std::size_t n_obs : {std::size_t{10'000}, std::size_t{10'001}, std::size_t{60'000}}) {
        Problem p = vexal_test::random_problem(n_obs, {3'000, 700, 5}, true, n_obs);
        std::size_t n_dofs;
        vexal_test::expected_offsets(p, &n_dofs);
        const auto x = vexal_test::random_vector(n_dofs, 11);
        const auto y0 = vexal_test::random_vector(n_obs, 12);
        std::vector<double> expected = y0;
        vexal_test::reference_gather_add(p, x, expected);
        std::vector<double> expected_twice = expected;
        vexal_test::reference_gather_add(p, x, expected_twice);
        for (Layout layout : vexal_test::kLayouts) {
            SCOPED_TRACE(std::string(vexal_test::layout_name(layout)) + " n_obs=" + std::to_string(n_obs));
            vexal_test::with_design(p, layout, [&](const auto& design) {
                std::vector<double> y = y0;
                design.gather_add(x, y);
                EXPECT_EQ(bits_of(y), bits_of(expected));
                design.gather_add(x, y);
                EXPECT_EQ(bits_of(y), bits_of(expected_twice));
            });
        }
    }
}

// The three regimes of the scatter: serial, per-task buffers (fewer than
// 100,000 levels) and atomic adds (100,000 levels or more), chosen per factor.
// Dyadic values make every grouping of the sums exact, so lost or doubled
// additions show up as a plain mismatch.
TEST(WeightedDesignTest, ScatterRegimesGiveTheExactSums) {
    struct Case {
        std::size_t n_obs;
        std::vector<std::uint32_t> levels;
        bool hot;     // nearly all observations of factor 0 on levels 0 to 2
        bool sorted;  // factor 0 in runs of consecutive observations, as a panel sorted by unit
    };
    const Case cases[] = {
        {10'000, {99'999, 100'000, 7}, false, false},  // all serial
        {20'000, {99'999, 100'000, 7}, false, false},  // buffers, atomic, buffers
        {60'000, {250'000, 64}, false, false},         // atomic, buffers with several tasks
        {200'000, {100'000, 3}, true, false},          // atomic adds under heavy contention
        {700'000, {100'000, 5}, false, true},          // atomic adds of runs of 7
    };
    std::uint64_t seed = 100;
    for (const auto& c : cases) {
        for (bool weighted : {false, true}) {
            Problem p = vexal_test::random_problem(c.n_obs, c.levels, weighted, ++seed);
            if (c.hot) {
                for (std::size_t i = 0; i < c.n_obs; ++i) p.columns[0][i] = i % 3;
                p.columns[0][c.n_obs / 2] = c.levels[0] - 1;
            }
            if (c.sorted)
                for (std::size_t i = 0; i < c.n_obs; ++i)
                    p.columns[0][i] = static_cast<std::uint32_t>(i * c.levels[0] / c.n_obs);
            const auto v = vexal_test::dyadic_vector(c.n_obs, ++seed);
            const auto expected_wdt = vexal_test::reference_rmatvec(p, v, true);
            const auto expected_dt = vexal_test::reference_rmatvec(p, v, false);
            for (Layout layout : {Layout::ColumnMajor, Layout::RowMajor}) {
                SCOPED_TRACE(std::string(vexal_test::layout_name(layout)) +
                             " n_obs=" + std::to_string(c.n_obs) + (weighted ? " weighted" : ""));
                vexal_test::with_design(p, layout, [&](const auto& design) {
                    std::vector<double> out(design.n_dofs());
                    for (int rep = 0; rep < 3; ++rep) {
                        design.rmatvec_wdt(v, out);
                        ASSERT_EQ(out, expected_wdt);
                    }
                    design.rmatvec_dt(v, out);
                    ASSERT_EQ(out, expected_dt);
                });
            }
        }
    }
}

// An unweighted store gives exactly D'·v, and so do weights that are all 1.0.
TEST(WeightedDesignTest, UnitWeightsEqualNoWeights) {
    for (std::size_t n_obs : {std::size_t{500}, std::size_t{30'000}}) {
        Problem p = vexal_test::random_problem(n_obs, {50, 20}, false, 7);
        const auto v = vexal_test::dyadic_vector(n_obs, 8);
        std::vector<double> unweighted, unit;
        vexal_test::with_design(p, Layout::ColumnMajor, [&](const auto& design) {
            unweighted.resize(design.n_dofs());
            design.rmatvec_wdt(v, unweighted);
        });
        p.weights.emplace(n_obs, 1.0);
        vexal_test::with_design(p, Layout::ColumnMajor, [&](const auto& design) {
            unit.resize(design.n_dofs());
            design.rmatvec_wdt(v, unit);
        });
        EXPECT_EQ(unweighted, vexal_test::reference_rmatvec(p, v, false));
        EXPECT_EQ(unit, unweighted);
    }
}

// A NaN entry of v poisons exactly the levels its observation uses, in every
// regime of the scatter (weights themselves are finite: the stores refuse
// others).
TEST(WeightedDesignTest, NanEntryMakesExactlyItsLevelsNan) {
    for (std::size_t n_obs : {std::size_t{200}, std::size_t{20'000}}) {
        for (std::uint32_t big : {50u, 150'000u}) {
            SCOPED_TRACE("n_obs=" + std::to_string(n_obs) + " levels=" + std::to_string(big));
            Problem p = vexal_test::random_problem(n_obs, {big, 30}, true, n_obs + big);
            const std::size_t bad = n_obs / 3;
            std::vector<double> v(n_obs, 1.0);
            v[bad] = std::numeric_limits<double>::quiet_NaN();
            vexal_test::with_design(p, Layout::ColumnMajor, [&](const auto& design) {
                std::vector<double> out(design.n_dofs());
                design.rmatvec_wdt(v, out);
                const std::size_t nan0 = p.columns[0][bad];
                const std::size_t nan1 = design.factors()[1].offset + p.columns[1][bad];
                for (std::size_t j = 0; j < out.size(); ++j)
                    EXPECT_EQ(std::isnan(out[j]), j == nan0 || j == nan1) << j;
            });
        }
    }
}

// Too-short vectors stop the call before anything is read or written.
TEST(WeightedDesignTest, ShortVectorsStopTheCallUntouched) {
    for (std::size_t n_obs : {std::size_t{50}, std::size_t{20'000}}) {
        Problem p = vexal_test::random_problem(n_obs, {10, 4}, true, 3);
        vexal_test::with_design(p, Layout::ColumnMajor, [&](const auto& design) {
            const std::size_t n = design.n_obs(), m = design.n_dofs();
            std::vector<double> x(m, 1.0), x_short(m - 1, 1.0);
            std::vector<double> y(n, 5.0), y_short(n - 1, 5.0);
            std::vector<double> out(m, 5.0), out_short(m - 1, 5.0);
            EXPECT_THROW(design.gather_add(x_short, y), support::InternalError);
            EXPECT_THROW(design.gather_add(x, y_short), support::InternalError);
            EXPECT_THROW(design.rmatvec_wdt(y_short, out), support::InternalError);
            EXPECT_THROW(design.rmatvec_wdt(y, out_short), support::InternalError);
            EXPECT_THROW(design.rmatvec_dt(y_short, out), support::InternalError);
            EXPECT_THROW(design.rmatvec_dt(y, out_short), support::InternalError);
            EXPECT_EQ(y, std::vector<double>(n, 5.0));
            EXPECT_EQ(y_short, std::vector<double>(n - 1, 5.0));
            EXPECT_EQ(out, std::vector<double>(m, 5.0));
            EXPECT_EQ(out_short, std::vector<double>(m - 1, 5.0));
        });
    }
}

}  // namespace

namespace {

// A store borrows the caller's array: a code raised beyond its factor's level
// count after the design counted the levels must stop every reader with the
// internal error instead of indexing out of bounds. Row-major (strided reads)
// and column-major (contiguous columns) views, 20,000 observations so the
// parallel regimes run.
TEST(DesignCodesChangedUnderTheStore, EveryReaderStops) {
    const std::size_t n = 20'000;
    for (const bool column_major : {false, true}) {
        std::vector<std::uint32_t> codes(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t a = column_major ? i : 2 * i, b = column_major ? n + i : 2 * i + 1;
            codes[a] = static_cast<std::uint32_t>(i % 7);
            codes[b] = static_cast<std::uint32_t>(i % 5);
        }
        vexal::CategoriesView view{codes.data(), n, 2, column_major ? 1 : 2, column_major ? static_cast<std::ptrdiff_t>(n) : 1};
        auto store = vexal::ArrayStore::create(view, std::nullopt);
        ASSERT_TRUE(store.has_value());
        const vexal::WeightedDesign<vexal::ArrayStore> design(std::move(*store));
        codes[column_major ? n + n / 2 : 2 * (n / 2) + 1] = 1'000'000;  // factor 1 has 5 levels

        std::vector<double> x(design.n_dofs(), 1.0), y(n, 0.0), out(design.n_dofs(), 0.0);
        EXPECT_THROW(design.gather_add(x, y), support::InternalError);
        EXPECT_THROW(design.rmatvec_wdt(y, out), support::InternalError);
        EXPECT_THROW(vexal::cross_tab::find_all_active_levels(design), support::InternalError);
        EXPECT_THROW((void)vexal::Gramian::build(design), support::InternalError);
    }
}

}  // namespace
