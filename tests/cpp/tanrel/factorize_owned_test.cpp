// The factorisation of a handed-over matrix against the one that copies a
// borrowed view: the same sequences and the same errors.
#include "tanrel/decomposition.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tanrel_fixtures.hpp"

namespace {

using tanrel_test::Csr;
using tanrel_test::WEdge;

// Hands the four CSR arrays and n to factorize separately, the entry that copies a borrowed view;
// max_scale defaults to tanrel::kMaxOrderingScale and is lowered only for the oversized-split case
// below.
std::expected<tanrel::Factorization, tanrel::Error> factor_copied(const Csr& c, const tanrel::FactorizationConfig& config,
                                                                  std::uint64_t max_scale = tanrel::kMaxOrderingScale) {
    return tanrel::factorize(c.row_ptrs, c.col_indices, c.values, c.n, config, max_scale);
}

// Same matrix, configuration and max_scale as factor_copied, but handed over through
// tanrel_test::owned, so any difference between the two results comes from the entry point alone.
std::expected<tanrel::Factorization, tanrel::Error> factor_owned(const Csr& c, const tanrel::FactorizationConfig& config,
                                                                 std::uint64_t max_scale = tanrel::kMaxOrderingScale) {
    return tanrel::factorize(tanrel_test::owned(c), config, max_scale);
}

// A random graph Laplacian on n vertices with about degree·n/2 edges
// (repeated pairs included), excess on every `excess_every`-th diagonal (0:
// none, so no ground vertex), and its rows scrambled: entries in random order
// and a few rows holding a column twice, as the factorisation accepts them.
Csr scrambled_laplacian(std::uint32_t n, std::uint32_t degree, std::uint32_t excess_every, std::uint64_t seed) {
    // All randomness below, including the edges, the excess, the halving and the shuffles, comes
    // from this one generator, so a seed fixes the whole scrambled matrix and both entries factor
    // identical input.
    std::mt19937_64 rng(seed);
    // Exponents from -3 to 3, so weights spread from 1e-3 to 1e3.
    std::uniform_real_distribution<double> logw(-3.0, 3.0);
    std::vector<WEdge> edges;
    // n·degree/2 draws with self-pairs dropped, so the edge count is at most that: n = 300, degree
    // = 6 gives 900 draws.
    for (std::uint32_t e = 0; e < n * degree / 2; ++e) {
        const auto u = static_cast<std::uint32_t>(rng() % n), v = static_cast<std::uint32_t>(rng() % n);
        if (u != v) edges.push_back({u, v, std::pow(10.0, logw(rng))});
    }
    std::vector<double> excess(n, 0.0);
    // Excess lands on vertices 0, excess_every, 2·excess_every and so on: n = 300 with 13 gives 24
    // rows (0 through 299), and excess_every = 1 gives every row.
    if (excess_every != 0)
        for (std::uint32_t i = 0; i < n; i += excess_every) excess[i] = std::pow(10.0, logw(rng));
    Csr sorted = tanrel_test::laplacian(n, edges, excess);

    Csr c;
    c.n = n;
    c.row_ptrs.push_back(0);
    for (std::uint32_t i = 0; i < n; ++i) {
        std::vector<std::pair<std::uint32_t, double>> row;
        for (std::uint32_t p = sorted.row_ptrs[i]; p < sorted.row_ptrs[i + 1]; ++p) {
            const std::uint32_t j = sorted.col_indices[p];
            const double a = sorted.values[p];
            // Every seventh off-diagonal entry is stored as two halves.
            if (j != i && rng() % 7 == 0) {
                row.push_back({j, a / 2});
                row.push_back({j, a / 2});
            } else {
                row.push_back({j, a});
            }
        }
        // Shuffling after the split scatters the two halves and the diagonal anywhere within the
        // row.
        std::shuffle(row.begin(), row.end(), rng);
        for (const auto& [j, a] : row) {
            c.col_indices.push_back(j);
            c.values.push_back(a);
        }
        c.row_ptrs.push_back(static_cast<std::uint32_t>(c.col_indices.size()));
    }
    return c;
}

// One family of test matrices; excess_every = 0 means no row has excess and so no ground vertex is
// expected.
struct Shape {
    const char* name;
    std::uint32_t n;
    std::uint32_t degree;
    std::uint32_t excess_every;
};

TEST(TanrelFactorizeOwned, SameSequenceAsTheCopyingEntry) {
    const std::vector<Shape> shapes = {
        {"Laplacian, no ground vertex", 300, 6, 0},
        {"excess on a few rows: ground vertex", 300, 6, 13},
        {"excess on every row: ground vertex adjacent to all", 120, 3, 1},
        {"dense", 60, 50, 0},
        {"sparse, many isolated vertices", 400, 1, 0},
    };
    // nullopt leaves split_merge unset; 1 to 3 are valid values for it.
    const std::vector<std::optional<std::uint32_t>> splits = {std::nullopt, 1u, 2u, 3u};
    for (const Shape& s : shapes) {
        // For the largest seed, seed + 1 wraps to 0 for the matrix while the configuration still
        // gets the full value.
        for (std::uint64_t seed : {0ull, 7ull, 0xFFFF'FFFF'FFFF'FFFFull}) {
            const Csr a = scrambled_laplacian(s.n, s.degree, s.excess_every, seed + 1);
            for (const auto& split : splits) {
                const tanrel::FactorizationConfig config{split, seed};
                const auto copied = factor_copied(a, config);
                const auto owned = factor_owned(a, config);
                // A nullopt split is printed as 0 in the failure label.
                const std::string what = std::string(s.name) + ", seed " + std::to_string(seed) + ", split " +
                                         std::to_string(split.value_or(0));
                ASSERT_TRUE(copied.has_value() && owned.has_value()) << what;
                EXPECT_EQ(owned->sequence, copied->sequence) << what;
                EXPECT_EQ(owned->n_total, copied->n_total) << what;
                EXPECT_EQ(owned->n, copied->n) << what;
                // Any excess row adds one ground vertex, so n_total is n + 1 exactly when
                // excess_every is non-zero (its row 0 always gets excess).
                EXPECT_EQ(owned->n_total, s.excess_every != 0 ? s.n + 1 : s.n) << what;
                EXPECT_GT(owned->sequence.row_idx.size(), 0u) << what;
            }
        }
    }
}

// The smallest inputs: no vertices, one vertex with a zero diagonal, and one with diagonal 5 whose
// excess makes a ground vertex.
TEST(TanrelFactorizeOwned, EmptyAndOneVertex) {
    const std::vector<Csr> cases = {
        Csr{{0}, {}, {}, 0},
        Csr{{0, 1}, {0}, {0.0}, 1},
        Csr{{0, 1}, {0}, {5.0}, 1},  // a ground vertex
    };
    for (const Csr& a : cases)
        for (const auto& split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{2u}}) {
            const auto copied = factor_copied(a, {split, 3});
            const auto owned = factor_owned(a, {split, 3});
            ASSERT_TRUE(copied.has_value() && owned.has_value()) << a.n;
            EXPECT_EQ(owned->sequence, copied->sequence) << a.n;
            EXPECT_EQ(owned->n_total, copied->n_total) << a.n;
        }
}

TEST(TanrelFactorizeOwned, RejectsBadInputWithTheSameErrors) {
    struct Bad {
        const char* name;
        Csr matrix;
    };
    const std::vector<Bad> bad = {
        {"short row_ptrs", Csr{{0, 1}, {0}, {1.0}, 3}},
        {"lengths differ", Csr{{0, 1, 2}, {0, 1}, {1.0}, 2}},
        {"start not zero", Csr{{1, 1, 2}, {0}, {1.0}, 2}},
        {"end differs from nnz", Csr{{0, 1, 2}, {0, 1, 1}, {1.0, 1.0, 1.0}, 2}},
        {"decreasing offsets", Csr{{0, 2, 1, 3}, {0, 1, 2}, {1.0, 1.0, 1.0}, 3}},
        {"column out of bounds", Csr{{0, 2, 3}, {1, 2, 1}, {1.0, 1.0, 1.0}, 2}},
    };
    for (const Bad& b : bad) {
        // The input is checked before the configuration: split 0 reports the
        // matrix's defect.
        for (const auto& split : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{0u}}) {
            const auto copied = factor_copied(b.matrix, {split, 0});
            const auto owned = factor_owned(b.matrix, {split, 0});
            ASSERT_FALSE(copied.has_value()) << b.name;
            ASSERT_FALSE(owned.has_value()) << b.name;
            EXPECT_EQ(owned.error().kind(), tanrel::Error::Kind::InvalidCsr) << b.name;
            // The error's CSR detail and its text must match between the two entries, not just its
            // kind.
            EXPECT_EQ(*owned.error().csr(), *copied.error().csr()) << b.name;
            EXPECT_EQ(owned.error().message(), copied.error().message()) << b.name;
        }
    }

    // A good matrix: split 0, and a split too large for the ordering.
    const Csr path = tanrel_test::laplacian(3, {{0, 1, 1.0}, {1, 2, 1.0}});
    // On a well-formed matrix, split 0 reaches the configuration check and fails there.
    const auto zero = factor_owned(path, {0u, 0});
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message(), "invalid factorization config: split_merge must be >= 1 (got 0)");
    // With max_scale lowered to 11, split 4 on the 3-vertex path is rejected; the expected error
    // is built from the split 4 and the vertex count 3.
    const auto huge_copied = factor_copied(path, {4u, 0}, 11);
    const auto huge_owned = factor_owned(path, {4u, 0}, 11);
    ASSERT_FALSE(huge_copied.has_value() || huge_owned.has_value());
    EXPECT_EQ(*huge_owned.error().config(), *huge_copied.error().config());
    EXPECT_EQ(*huge_owned.error().config(), tanrel::ConfigError::split_merge_too_large(4u, 3));
}

}  // namespace
