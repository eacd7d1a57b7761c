// The elimination sequence's solve with its sweeps run on a schedule of
// overlapping columns, against the plain column-by-column sweeps, bit for
// bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <random>
#include <string>
#include <utility>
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

// Fields that fit the schedule's rule: a random elimination order whose
// columns list only vertices eliminated later (or never), some repeated,
// some columns empty or of one entry.
EliminationSequence ordered_sequence(std::uint32_t n_total, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint32_t> order(n_total);
    for (std::uint32_t i = 0; i < n_total; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    EliminationSequence s;
    for (std::size_t j = 0; j + 1 < n_total; ++j) {
        s.elim_order.push_back(order[j]);
        const std::size_t later = n_total - 1 - j;
        const std::size_t len = rng() % 6 == 0 ? rng() % 2 : 1 + rng() % (2 * later + 30);
        for (std::size_t k = 0; k < len; ++k) {
            s.row_idx.push_back(order[j + 1 + rng() % later]);
            s.vals.push_back(std::ldexp(static_cast<double>(rng() % 1001), -10));
        }
        s.col_ptr.push_back(static_cast<std::uint32_t>(s.row_idx.size()));
        s.inv_diag.push_back(rng() % 7 == 0 ? 0.0 : 0.5 + static_cast<double>(rng() % 100) / 64.0);
    }
    return s;
}

// Rounds a scheduled sweep takes, and its steps one column at a time.
std::pair<std::size_t, std::size_t> rounds_and_steps(const EliminationSequence& s,
                                                     const std::vector<std::uint32_t>& start) {
    std::size_t rounds = 0, steps = 0;
    for (std::size_t j = 0; j < s.column_count(); ++j) {
        const std::size_t len = s.col_ptr[j + 1] - s.col_ptr[j];
        if (len == 0) continue;
        steps += len - 1;
        rounds = std::max<std::size_t>(rounds, start[j] + len - 1);
    }
    return {rounds, steps};
}

}  // namespace

TEST(SequenceSolve, ScheduledSweepsMatchColumnByColumn) {
    struct Case {
        std::string name;
        EliminationSequence sequence;
        std::size_t n_total;
        bool scheduled;  // whether the fields fit the schedule's rule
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
        cases.push_back({split ? "factorised grid, split 2" : "factorised grid", f->sequence, f->n_total, true});
    }
    for (std::uint64_t seed = 1; seed <= 6; ++seed)
        cases.push_back({"ordered fields " + std::to_string(seed), ordered_sequence(seed < 4 ? 12 : 60, seed),
                         seed < 4 ? 12u : 60u, true});
    cases.push_back({"arbitrary fields", arbitrary_sequence(30, 400, 5), 30, false});
    cases.push_back({"arbitrary fields, few vertices", arbitrary_sequence(4, 200, 6), 4, false});
    cases.push_back({"no columns", EliminationSequence{}, 3, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.sequence.is_consistent(c.n_total));
        const tanrel::SweepSchedule schedule = c.sequence.sweep_schedule(c.n_total);
        const std::size_t length = c.scheduled ? c.sequence.column_count() : 0u;
        ASSERT_EQ(schedule.forward.size(), length);
        ASSERT_EQ(schedule.backward.size(), length);
        // Columns start in sweep order, and do overlap.
        for (std::size_t j = 0; j + 1 < length; ++j) {
            EXPECT_LE(schedule.forward[j], schedule.forward[j + 1]);
            EXPECT_GE(schedule.backward[j], schedule.backward[j + 1]);
        }
        for (const auto* start : {&schedule.forward, &schedule.backward}) {
            if (start->empty()) continue;
            const auto [rounds, steps] = rounds_and_steps(c.sequence, *start);
            if (c.name.starts_with("factorised")) {
                EXPECT_LT(rounds, steps);
            }
        }
        for (std::uint64_t seed : {1u, 2u}) {
            std::vector<double> expected = random_vector(c.n_total, seed);
            std::vector<double> scheduled = expected, plain = expected;
            reference_solve(c.sequence, expected);
            c.sequence.solve_in_place(scheduled, schedule);
            c.sequence.solve_in_place(plain);
            EXPECT_EQ(scheduled, expected);
            EXPECT_EQ(plain, expected);
        }
    }
}

// Fields that break the schedule's rule, or do not fit n_total, get no
// schedule (the sweep then runs one column at a time); a schedule of another
// length is refused.
TEST(SequenceSolve, NoScheduleForFieldsOutsideTheRule) {
    const EliminationSequence ok = ordered_sequence(10, 9);
    ASSERT_FALSE(ok.sweep_schedule(10).forward.empty());
    EXPECT_TRUE(ok.sweep_schedule(9).forward.empty());  // a vertex at or beyond n_total

    EliminationSequence twice = ok;
    twice.elim_order[5] = twice.elim_order[2];
    EXPECT_TRUE(twice.sweep_schedule(10).backward.empty());

    // A column listing the pivot of the column before it.
    EliminationSequence earlier = ok;
    std::size_t j = 1;
    while (earlier.col_ptr[j + 1] == earlier.col_ptr[j]) ++j;
    earlier.row_idx[earlier.col_ptr[j]] = earlier.elim_order[j - 1];
    EXPECT_TRUE(earlier.sweep_schedule(10).backward.empty());

    std::vector<double> x(10, 1.0);
    const tanrel::SweepSchedule wrong_length{std::vector<std::uint32_t>(ok.column_count() - 1, 0), {}};
    EXPECT_THROW(ok.solve_in_place(x, wrong_length), support::InternalError);
}
