// Small builders shared by the tanrel tests: CSR matrices from edge lists,
// a dense solver as oracle, and a check of the graph's twin invariant.
#pragma once

#include "common/dense.hpp"
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <optional>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "tanrel/decomposition.hpp"
#include "tanrel/graph.hpp"

namespace tanrel_test {

struct Csr {
    std::vector<std::uint32_t> row_ptrs;
    std::vector<std::uint32_t> col_indices;
    std::vector<double> values;
    std::uint32_t n = 0;
};

struct WEdge {
    std::uint32_t u;
    std::uint32_t v;
    double w;
};

// The Laplacian of the edges plus `excess` on the diagonal, both halves
// stored, rows sorted by column, diagonal always present.
inline Csr laplacian(std::uint32_t n, const std::vector<WEdge>& edges, const std::vector<double>& excess = {}) {
    std::vector<std::vector<std::pair<std::uint32_t, double>>> rows(n);
    std::vector<double> diag(n, 0.0);
    for (std::uint32_t i = 0; i < n && i < excess.size(); ++i) diag[i] += excess[i];
    for (const WEdge& e : edges) {
        rows[e.u].push_back({e.v, -e.w});
        rows[e.v].push_back({e.u, -e.w});
        diag[e.u] += e.w;
        diag[e.v] += e.w;
    }
    Csr c;
    c.n = n;
    c.row_ptrs.push_back(0);
    for (std::uint32_t i = 0; i < n; ++i) {
        rows[i].push_back({i, diag[i]});
        std::stable_sort(rows[i].begin(), rows[i].end(), [](auto& a, auto& b) { return a.first < b.first; });
        for (auto& [j, a] : rows[i]) {
            c.col_indices.push_back(j);
            c.values.push_back(a);
        }
        c.row_ptrs.push_back(static_cast<std::uint32_t>(c.col_indices.size()));
    }
    return c;
}

inline tanrel::OwnedCsr owned(const Csr& c) {
    return {{c.row_ptrs.begin(), c.row_ptrs.end()},
            {c.col_indices.begin(), c.col_indices.end()},
            {c.values.begin(), c.values.end()},
            c.n};
}

inline std::expected<tanrel::Factorization, tanrel::Error> factor(const Csr& c, std::optional<std::uint32_t> split,
                                                                  std::uint64_t seed = 0) {
    return tanrel::factorize(c.row_ptrs, c.col_indices, c.values, c.n, tanrel::FactorizationConfig{split, seed});
}

inline std::vector<double> csr_times(const Csr& c, const std::vector<double>& x) {
    std::vector<double> y(c.n, 0.0);
    for (std::uint32_t i = 0; i < c.n; ++i)
        for (std::uint32_t p = c.row_ptrs[i]; p < c.row_ptrs[i + 1]; ++p) y[i] += c.values[p] * x[c.col_indices[p]];
    return y;
}

// Dense solve of the matrix c.
inline std::vector<double> dense_solve(const Csr& c, std::vector<double> b) {
    const std::size_t n = c.n;
    std::vector<double> a(n * n, 0.0);
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t p = c.row_ptrs[i]; p < c.row_ptrs[i + 1]; ++p) a[i * n + c.col_indices[p]] += c.values[p];
    return test_common::dense_solve(n, std::move(a), std::move(b));
}

// Applies the factor of a grounded system as the approximate inverse of the
// n x n matrix: the right-hand side padded with the ground's balancing entry,
// the solve, then every value relative to the ground vertex's. Without a
// ground vertex the values are returned as solved.
inline void apply_factor(const tanrel::Factorization& f, const std::vector<double>& r, std::vector<double>& z,
                         std::vector<double>& work) {
    const std::size_t n = f.n;
    work.assign(f.n_total, 0.0);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        work[i] = r[i];
        sum += r[i];
    }
    if (f.n_total > n) work[n] = -sum;
    f.sequence.solve_in_place(work);
    const double ground = f.n_total > n ? work[n] : 0.0;
    z.resize(n);
    for (std::size_t i = 0; i < n; ++i) z[i] = work[i] - ground;
}

// Every record's twin points back at it.
template <class E>
void expect_twins_consistent(const tanrel::AdjListGraph<E>& g) {
    for (std::uint32_t u = 0; u < g.vertex_count(); ++u) {
        if (g.eliminated.get(u)) continue;
        for (std::size_t p = 0; p < g.adjacency[u].size(); ++p) {
            const E& e = g.adjacency[u][p];
            ASSERT_LT(e.neighbor, g.vertex_count());
            ASSERT_FALSE(g.eliminated.get(e.neighbor)) << "live vertex " << u << " points at an eliminated one";
            ASSERT_LT(e.rev, g.adjacency[e.neighbor].size());
            const E& twin = g.adjacency[e.neighbor][e.rev];
            ASSERT_EQ(twin.neighbor, u);
            ASSERT_EQ(twin.rev, p);
            ASSERT_EQ(twin.edge_weight, e.edge_weight);
        }
    }
}

}  // namespace tanrel_test
