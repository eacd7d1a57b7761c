// The elimination sequence's solve with its backward sweep run in groups of
// independent columns, against the plain column-by-column sweeps, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/internal_error.hpp"
#include "tanrel/decomposition.hpp"
#include "tanrel_fixtures.hpp"

namespace {

using tanrel::EliminationSequence;

// The sweeps one column at a time, as the factor defines them.
void reference_solve(const EliminationSequence& s, std::vector<double>& x) {
    const std::size_t n = s.elim_order.size();
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint32_t v = s.elim_order[j];
        const std::size_t b = s.col_ptr[j], e = s.col_ptr[j + 1];
        if (b == e) {
            if (s.inv_diag[j] != 0.0) x[v] = s.inv_diag[j] * x[v];
            continue;
        }
        double y = x[v];
        for (std::size_t p = b; p + 1 < e; ++p) {
            x[s.row_idx[p]] = x[s.row_idx[p]] + y * s.vals[p];
            y = y * (1.0 - s.vals[p]);
        }
        x[s.row_idx[e - 1]] = x[s.row_idx[e - 1]] + y;
        x[v] = s.inv_diag[j] == 0.0 ? y : s.inv_diag[j] * y;
    }
    for (std::size_t j = n; j-- > 0;) {
        const std::size_t b = s.col_ptr[j], e = s.col_ptr[j + 1];
        if (b == e) continue;
        const std::uint32_t v = s.elim_order[j];
        double t = x[v] + x[s.row_idx[e - 1]];
        for (std::size_t p = e - 1; p-- > b;) t = t * (1.0 - s.vals[p]) + s.vals[p] * x[s.row_idx[p]];
        x[v] = t;
    }
}

std::vector<double> random_vector(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> d;
    std::vector<double> x(n);
    for (double& v : x) v = d(rng);
    return x;
}

// A sequence of arbitrary fields, such as one read back from outside: pivots
// repeated or listed as rows of later columns, a column holding its own
// pivot, empty columns, values of any sign.
EliminationSequence arbitrary_sequence(std::uint32_t n_total, std::size_t columns, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    EliminationSequence s;
    for (std::size_t j = 0; j < columns; ++j) {
        s.elim_order.push_back(static_cast<std::uint32_t>(rng() % n_total));
        const std::size_t len = rng() % 4 == 0 ? 0 : rng() % 12;
        for (std::size_t k = 0; k < len; ++k) {
            s.row_idx.push_back(static_cast<std::uint32_t>(rng() % n_total));
            s.vals.push_back(std::ldexp(static_cast<double>(rng() % 2001) - 1000.0, -10));
        }
        s.col_ptr.push_back(static_cast<std::uint32_t>(s.row_idx.size()));
        s.inv_diag.push_back(rng() % 5 == 0 ? 0.0 : 0.5 + static_cast<double>(rng() % 100) / 64.0);
    }
    return s;
}

// Every group holds one to four consecutive columns, and the groups cover
// them all in order.
void expect_groups_cover(const std::vector<std::uint32_t>& groups, std::size_t columns) {
    ASSERT_GE(groups.size(), 1u);
    EXPECT_EQ(groups.front(), 0u);
    EXPECT_EQ(groups.back(), columns);
    for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
        EXPECT_GT(groups[g + 1], groups[g]);
        EXPECT_LE(groups[g + 1] - groups[g], 4u);
    }
}

}  // namespace

TEST(SequenceSolve, GroupedBackwardSweepMatchesColumnByColumn) {
    struct Case {
        const char* name;
        EliminationSequence sequence;
        std::size_t n_total;
    };
    std::vector<Case> cases;
    for (std::optional<std::uint32_t> split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2u}}) {
        // A grid with random long edges: sparse early columns, denser late ones.
        std::mt19937_64 rng(31);
        std::vector<tanrel_test::WEdge> edges;
        const std::uint32_t side = 40, n = side * side;
        for (std::uint32_t v = 0; v < n; ++v) {
            if (v % side + 1 < side) edges.push_back({v, v + 1, 1.0 + static_cast<double>(rng() % 7)});
            if (v + side < n) edges.push_back({v, v + side, 1.0 + static_cast<double>(rng() % 7)});
            const auto u = static_cast<std::uint32_t>(rng() % n);
            if (u != v) edges.push_back({v, u, 0.5});
        }
        auto f = tanrel_test::factor(tanrel_test::laplacian(n, edges), split, 7);
        ASSERT_TRUE(f.has_value());
        cases.push_back({split ? "factorised grid, split 2" : "factorised grid", f->sequence, f->n_total});
        // Such a factor has independent neighbouring columns to overlap.
        EXPECT_LT(f->sequence.backward_groups(f->n_total).size() - 1, f->sequence.column_count() / 2);
    }
    cases.push_back({"arbitrary fields", arbitrary_sequence(30, 400, 5), 30});
    cases.push_back({"arbitrary fields, few vertices", arbitrary_sequence(4, 200, 6), 4});
    cases.push_back({"no columns", EliminationSequence{}, 3});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.sequence.is_consistent(c.n_total));
        const std::vector<std::uint32_t> groups = c.sequence.backward_groups(c.n_total);
        expect_groups_cover(groups, c.sequence.column_count());
        for (std::uint64_t seed : {1u, 2u}) {
            std::vector<double> expected = random_vector(c.n_total, seed);
            std::vector<double> grouped = expected, plain = expected;
            reference_solve(c.sequence, expected);
            c.sequence.solve_in_place(grouped, groups);
            c.sequence.solve_in_place(plain);
            EXPECT_EQ(grouped, expected);
            EXPECT_EQ(plain, expected);
        }
    }
}

// Fields that do not fit n_total give no groups (the solve then runs column
// by column), and groups that do not cover the columns are refused.
TEST(SequenceSolve, InconsistentInputGivesNoGroups) {
    EliminationSequence s = arbitrary_sequence(10, 20, 9);
    s.elim_order[3] = 10;
    EXPECT_TRUE(s.backward_groups(10).empty());

    const EliminationSequence ok = arbitrary_sequence(10, 20, 10);
    std::vector<double> x(10, 1.0);
    const std::vector<std::uint32_t> short_groups{0, 4, 8};
    EXPECT_THROW(ok.solve_in_place(x, short_groups), support::InternalError);
    const std::vector<std::uint32_t> wide_groups{0, 5, 20};
    const std::vector<std::uint32_t> covering = ok.backward_groups(10);
    EXPECT_THROW(ok.solve_in_place(x, wide_groups), support::InternalError);
    EXPECT_NO_THROW(ok.solve_in_place(x, covering));
}
