#include "tanrel/decomposition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "tanrel_fixtures.hpp"

namespace {

using tanrel::EliminationSequence;
using tanrel_test::Csr;
using tanrel_test::laplacian;
using tanrel_test::WEdge;

Csr from_dense(std::uint32_t n, const std::vector<double>& a) {
    Csr c;
    c.n = n;
    c.row_ptrs.push_back(0);
    for (std::uint32_t i = 0; i < n; ++i) {
        for (std::uint32_t j = 0; j < n; ++j)
            if (a[i * n + j] != 0.0 || i == j) {
                c.col_indices.push_back(j);
                c.values.push_back(a[i * n + j]);
            }
        c.row_ptrs.push_back(static_cast<std::uint32_t>(c.col_indices.size()));
    }
    return c;
}

struct HandCase {
    const char* name;
    Csr matrix;
    std::optional<std::uint32_t> split;
    std::size_t n_total;
    EliminationSequence expected;
};

// Small factorisations worked out by hand, down to the pop order: equal keys
// pop the higher index first, a moved vertex goes to the front of its bucket.
std::vector<HandCase> hand_cases() {
    const Csr triangle = laplacian(3, {{0, 1, 1.0}, {0, 2, 1.0}, {1, 2, 3.0}});
    // Vertex 2 goes first: neighbours 0 (1.0) then 1 (3.0), D = 4: values
    // 0.25 and 1, one fill edge 0-1 of 0.75, pivot 2.25. Then vertex 1 sees
    // its edge to 0 twice (1.0 + 0.75) and pivots on its diagonal 1.75.
    const EliminationSequence triangle_seq{{2, 1}, {0, 2, 3}, {0, 1, 0}, {0.25, 1.0, 1.0}, {1.0 / 2.25, 1.0 / 1.75}};
    return {
        {"1x1 zero: one vertex, nothing recorded", from_dense(1, {0.0}), std::nullopt, 1, EliminationSequence{}},
        {"1x1 positive: a ground vertex", from_dense(1, {5.0}), std::nullopt, 2,
         EliminationSequence{{1}, {0, 1}, {0}, {1.0}, {0.2}}},
        {"2x2 Laplacian", laplacian(2, {{0, 1, 1.0}}), std::nullopt, 2,
         EliminationSequence{{1}, {0, 1}, {0}, {1.0}, {1.0}}},
        {"2x2 Laplacian, split 2", laplacian(2, {{0, 1, 1.0}}), 2u, 2,
         EliminationSequence{{1}, {0, 1}, {0}, {1.0}, {1.0}}},
        {"path", laplacian(3, {{0, 1, 1.0}, {1, 2, 1.0}}), std::nullopt, 3,
         EliminationSequence{{2, 1}, {0, 1, 2}, {1, 0}, {1.0, 1.0}, {1.0, 1.0}}},
        {"star: the centre jumps ahead once its key drops", laplacian(4, {{0, 1, 1.0}, {0, 2, 2.0}, {0, 3, 3.0}}),
         std::nullopt, 4, EliminationSequence{{3, 2, 0}, {0, 1, 2, 3}, {0, 0, 1}, {1.0, 1.0, 1.0}, {1.0 / 3, 0.5, 1.0}}},
        {"triangle with one sampled edge", triangle, std::nullopt, 3, triangle_seq},
        // Split 2: two draws of 0.375 each instead of one of 0.75; the same
        // sequence.
        {"triangle with one sampled edge, split 2", triangle, 2u, 3, triangle_seq},
        // Row 0 has excess 1: ground vertex 2, popped first (equal keys).
        {"excess makes a ground vertex", from_dense(2, {2.0, -1.0, -1.0, 1.0}), std::nullopt, 3,
         EliminationSequence{{2, 0}, {0, 1, 2}, {0, 1}, {1.0, 1.0}, {1.0, 1.0}}},
        // Vertex 0 has no edges: popped at key 0, an empty column whose
        // diagonal 0 gives a zero reciprocal.
        {"isolated vertex", laplacian(3, {{1, 2, 1.0}}), std::nullopt, 3,
         EliminationSequence{{0, 2}, {0, 0, 1}, {1}, {1.0}, {0.0, 1.0}}},
    };
}

TEST(TanrelFactorize, HandCheckedSequences) {
    for (const HandCase& c : hand_cases()) {
        auto f = tanrel_test::factor(c.matrix, c.split, 0);
        ASSERT_TRUE(f.has_value()) << c.name << ": " << f.error().message();
        EXPECT_EQ(f->n_total, c.n_total) << c.name;
        EXPECT_EQ(f->n, c.matrix.n) << c.name;
        const EliminationSequence& s = f->sequence;
        EXPECT_EQ(s.elim_order, c.expected.elim_order) << c.name;
        EXPECT_EQ(s.col_ptr, c.expected.col_ptr) << c.name;
        EXPECT_EQ(s.row_idx, c.expected.row_idx) << c.name;
        EXPECT_EQ(s.vals, c.expected.vals) << c.name;
        EXPECT_EQ(s.inv_diag, c.expected.inv_diag) << c.name;
        EXPECT_TRUE(s.is_consistent(f->n_total)) << c.name;
    }
}

TEST(TanrelFactorize, SolveOfHandCheckedSequences) {
    // Nothing recorded: x unchanged.
    std::vector<double> x{3.5, -1.0};
    EliminationSequence{}.solve_in_place(x);
    EXPECT_EQ(x, (std::vector<double>{3.5, -1.0}));

    // 2x2 Laplacian: x0 + x1 goes to the kept vertex, and the eliminated one
    // ends at kept + b1 (x1 - x0 = b1 for a consistent right-hand side).
    const EliminationSequence two{{1}, {0, 1}, {0}, {1.0}, {1.0}};
    x = {-2.0, 2.0};
    two.solve_in_place(x);
    EXPECT_EQ(x, (std::vector<double>{0.0, 2.0}));

    // Empty columns scale by their reciprocal unless it is 0.
    const EliminationSequence empties{{0, 1}, {0, 0, 0}, {}, {}, {0.5, 0.0}};
    x = {4.0, 4.0};
    empties.solve_in_place(x);
    EXPECT_EQ(x, (std::vector<double>{2.0, 4.0}));
}

// On a tree the minimum-degree order always takes a leaf, which has one
// neighbour: no sampling, so the factor is exact. The solve must then match
// a dense solve, on every road and seed.
TEST(TanrelFactorize, ExactOnTreesAgainstDenseSolve) {
    std::mt19937_64 rng(21);
    for (int trial = 0; trial < 6; ++trial) {
        const std::uint32_t n = 150 + static_cast<std::uint32_t>(rng() % 100);
        std::vector<WEdge> edges;
        std::uniform_real_distribution<double> wdist(0.1, 10.0);
        for (std::uint32_t v = 1; v < n; ++v)
            edges.push_back({static_cast<std::uint32_t>(rng() % v), v, wdist(rng)});
        std::vector<double> excess(n, 0.0);
        excess[rng() % n] = 0.5;  // one ground edge keeps the graph a tree
        const Csr a = laplacian(n, edges, excess);
        std::vector<double> b(n);
        for (auto& v : b) v = wdist(rng) - 5.0;
        const auto exact = tanrel_test::dense_solve(a, b);
        for (std::optional<std::uint32_t> split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{1u},
                                                    std::optional<std::uint32_t>{3u}}) {
            auto f = tanrel_test::factor(a, split, static_cast<std::uint64_t>(trial));
            ASSERT_TRUE(f.has_value());
            ASSERT_EQ(f->n_total, n + 1u);
            std::vector<double> z, work;
            tanrel_test::apply_factor(*f, b, z, work);
            double err = 0.0, norm = 0.0;
            for (std::uint32_t i = 0; i < n; ++i) {
                err = std::max(err, std::fabs(z[i] - exact[i]));
                norm = std::max(norm, std::fabs(exact[i]));
            }
            EXPECT_LT(err, 1e-9 * norm) << "trial " << trial << " split " << split.value_or(0);
        }
    }
}

// A random sparse graph Laplacian with a little excess on a few diagonals,
// weights spread over four orders of magnitude on a grid plus random
// long-range edges.
Csr random_laplacian(std::uint32_t side, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> logw(-2.0, 2.0);
    const std::uint32_t n = side * side;
    std::vector<WEdge> edges;
    for (std::uint32_t r = 0; r < side; ++r)
        for (std::uint32_t c = 0; c < side; ++c) {
            const std::uint32_t v = r * side + c;
            if (c + 1 < side) edges.push_back({v, v + 1, std::pow(10.0, logw(rng))});
            if (r + 1 < side) edges.push_back({v, v + side, std::pow(10.0, logw(rng))});
        }
    for (std::uint32_t e = 0; e < n / 10; ++e) {
        const auto u = static_cast<std::uint32_t>(rng() % n), v = static_cast<std::uint32_t>(rng() % n);
        if (u != v) edges.push_back({u, v, std::pow(10.0, logw(rng))});
    }
    std::vector<double> excess(n, 0.0);
    for (std::uint32_t i = 0; i < n; i += 97) excess[i] = 0.01;
    return laplacian(n, edges, excess);
}

// Conjugate gradients to a relative residual of 1e-8; returns the iteration
// count. `precondition` maps r to z.
std::size_t cg_iterations(const Csr& a, const std::vector<double>& b,
                          const std::function<void(const std::vector<double>&, std::vector<double>&)>& precondition) {
    const std::size_t n = a.n;
    std::vector<double> x(n, 0.0), r = b, z(n), p, ap;
    auto dot = [](const std::vector<double>& u, const std::vector<double>& v) {
        double s = 0.0;
        for (std::size_t i = 0; i < u.size(); ++i) s += u[i] * v[i];
        return s;
    };
    const double bnorm = std::sqrt(dot(b, b));
    precondition(r, z);
    p = z;
    double rz = dot(r, z);
    for (std::size_t it = 1; it <= 20000; ++it) {
        ap = tanrel_test::csr_times(a, p);
        const double alpha = rz / dot(p, ap);
        for (std::size_t i = 0; i < n; ++i) {
            x[i] += alpha * p[i];
            r[i] -= alpha * ap[i];
        }
        if (std::sqrt(dot(r, r)) <= 1e-8 * bnorm) return it;
        precondition(r, z);
        const double rz_new = dot(r, z);
        const double beta = rz_new / rz;
        rz = rz_new;
        for (std::size_t i = 0; i < n; ++i) p[i] = z[i] + beta * p[i];
    }
    return 20001;
}

TEST(TanrelFactorize, PreconditionsConjugateGradients) {
    const Csr a = random_laplacian(60, 4);  // 3,600 vertices
    std::mt19937_64 rng(8);
    std::vector<double> b(a.n);
    for (auto& v : b) v = static_cast<double>(rng() % 2001) / 1000.0 - 1.0;
    const std::size_t plain =
        cg_iterations(a, b, [](const std::vector<double>& r, std::vector<double>& z) { z = r; });
    for (std::optional<std::uint32_t> split : {std::optional<std::uint32_t>{1u}, std::optional<std::uint32_t>{2u},
                                                std::optional<std::uint32_t>{}}) {
        auto f = tanrel_test::factor(a, split, 7);
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->n_total, a.n + 1u);
        std::vector<double> work;
        const std::size_t pre = cg_iterations(
            a, b, [&](const std::vector<double>& r, std::vector<double>& z) { tanrel_test::apply_factor(*f, r, z, work); });
        EXPECT_LE(3 * pre, plain) << "split " << split.value_or(0) << ": " << pre << " vs " << plain;
        std::cout << "[ info ] split " << (split ? std::to_string(*split) : "none") << ": " << pre
                  << " preconditioned vs " << plain << " plain iterations\n";
    }
}

// The same input and seed give the same sequence bit for bit, on every call
// and on every thread, whatever else runs alongside.
TEST(TanrelFactorize, ReproducibleAcrossCallsAndThreads) {
    const Csr a = random_laplacian(20, 9);
    for (std::optional<std::uint32_t> split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2u}}) {
        auto reference = tanrel_test::factor(a, split, 123);
        ASSERT_TRUE(reference.has_value());
        std::vector<EliminationSequence> results(4);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                // Other factorisations with other seeds first, in varying number.
                for (int k = 0; k < t; ++k) (void)tanrel_test::factor(a, split, 1000 + k);
                results[t] = tanrel_test::factor(a, split, 123)->sequence;
            });
        for (auto& th : threads) th.join();
        for (const auto& r : results) EXPECT_TRUE(r == reference->sequence);
        auto other = tanrel_test::factor(a, split, 124);
        EXPECT_FALSE(other->sequence == reference->sequence) << "the seed should matter";
    }
}

TEST(TanrelFactorize, SequenceRebuiltFromFieldsSolvesTheSame) {
    const Csr a = random_laplacian(12, 2);
    auto f = tanrel_test::factor(a, 2u, 5);
    ASSERT_TRUE(f.has_value());
    const EliminationSequence& s = f->sequence;
    const EliminationSequence copy{s.elim_order, s.col_ptr, s.row_idx, s.vals, s.inv_diag};
    std::vector<double> x1(f->n_total), x2;
    for (std::size_t i = 0; i < x1.size(); ++i) x1[i] = std::sin(static_cast<double>(i));
    x2 = x1;
    s.solve_in_place(x1);
    copy.solve_in_place(x2);
    EXPECT_EQ(x1, x2);

    // Corrupted fields are caught before any solve could go out of bounds.
    EXPECT_TRUE(s.is_consistent(f->n_total));
    EXPECT_FALSE(s.is_consistent(f->n_total - 1));
    EliminationSequence bad = s;
    bad.col_ptr.pop_back();
    EXPECT_FALSE(bad.is_consistent(f->n_total));
    EXPECT_THROW(bad.solve_in_place(x1), support::InternalError);
    bad = s;
    bad.col_ptr[1] = bad.col_ptr[2] + 1;
    EXPECT_FALSE(bad.is_consistent(f->n_total));
}

// NaN and infinite values never fail the factorisation; they flow into the
// factor, and tiny or NaN pivots get a zero reciprocal.
TEST(TanrelFactorize, NonFiniteValuesDoNotFail) {
    Csr a = random_laplacian(8, 3);
    a.values[3] = NAN;
    a.values[10] = -INFINITY;
    a.values[20] = INFINITY;
    for (std::optional<std::uint32_t> split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3u}}) {
        auto f = tanrel_test::factor(a, split, 1);
        ASSERT_TRUE(f.has_value());
        EXPECT_TRUE(f->sequence.is_consistent(f->n_total));
        EXPECT_EQ(f->sequence.column_count(), f->n_total - 1);
        for (double e : f->sequence.inv_diag) EXPECT_FALSE(std::isnan(e));
    }
}

}  // namespace
