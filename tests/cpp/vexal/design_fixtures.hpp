// Small random designs for the design, implicit Gramian and CG tests, built
// over each of the three store layouts.
#pragma once

#include "common/dense.hpp"
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "vexal/design.hpp"
#include "vexal/observation.hpp"

namespace vexal_test {

using test_common::random_vector;

struct Problem {
    std::size_t n_obs = 0;
    std::vector<std::vector<std::uint32_t>> columns;  // one per factor
    std::optional<std::vector<double>> weights;
    // Backing arrays of the in-place stores; kept alive with the problem.
    std::vector<std::uint32_t> column_major;
    std::vector<std::uint32_t> row_major;

    std::size_t n_factors() const { return columns.size(); }
};

// n_obs observations; factor f draws codes uniformly from 0 .. levels[f] - 1,
// skipping every code c with c % 5 == 3 when `unused_levels` (those levels
// then exist but no observation uses them; the largest code is always used).
// Weights, when asked for, are dyadic: sums of them are exact in any order.
// Their largest is 2, so the stores keep them as given and the oracles may
// use them directly.
inline Problem random_problem(std::size_t n_obs, const std::vector<std::uint32_t>& levels,
                              bool weighted, std::uint64_t seed, bool unused_levels = false) {
    std::mt19937_64 rng(seed);
    Problem p;
    p.n_obs = n_obs;
    for (std::uint32_t n_levels : levels) {
        std::uniform_int_distribution<std::uint32_t> pick(0, n_levels - 1);
        std::vector<std::uint32_t> col(n_obs);
        for (auto& c : col) {
            do c = pick(rng);
            while (unused_levels && c % 5 == 3 && c != n_levels - 1);
        }
        col[rng() % n_obs] = n_levels - 1;
        p.columns.push_back(std::move(col));
    }
    if (weighted) {
        static constexpr double kWeights[] = {0.125, 0.25, 0.5, 1.0, 2.0};
        p.weights.emplace(n_obs);
        for (auto& w : *p.weights) w = kWeights[rng() % 5];
        (*p.weights)[rng() % n_obs] = 2.0;
    }
    return p;
}

// Dyadic values in [-4, 4]: sums of their products with the weights above
// are exact, so results of the parallel sums can be compared bit for bit.
inline std::vector<double> dyadic_vector(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> v(n);
    for (auto& x : v) x = static_cast<double>(static_cast<int>(rng() % 33) - 16) / 4.0;
    return v;
}

enum class Layout { FactorMajor, ColumnMajor, RowMajor };

inline const char* layout_name(Layout l) {
    switch (l) {
        case Layout::FactorMajor: return "factor-major";
        case Layout::ColumnMajor: return "column-major";
        case Layout::RowMajor: return "row-major";
    }
    return "?";
}

inline constexpr Layout kLayouts[] = {Layout::FactorMajor, Layout::ColumnMajor, Layout::RowMajor};

// Builds the design of `p` over the store of `layout` and calls body(design).
template <class Body>
void with_design(Problem& p, Layout layout, Body&& body) {
    const std::size_t n = p.n_obs, k = p.n_factors();
    if (layout == Layout::FactorMajor) {
        auto store = vexal::FactorMajorStore::create(p.columns, p.weights, n);
        ASSERT_TRUE(store.has_value());
        const vexal::WeightedDesign<vexal::FactorMajorStore> design(std::move(*store));
        body(design);
        return;
    }
    std::optional<std::span<const double>> w;
    if (p.weights) w = std::span<const double>(*p.weights);
    vexal::CategoriesView view;
    if (layout == Layout::ColumnMajor) {
        p.column_major.clear();
        for (const auto& col : p.columns) p.column_major.insert(p.column_major.end(), col.begin(), col.end());
        view = {p.column_major.data(), n, k, 1, static_cast<std::ptrdiff_t>(n)};
    } else {
        p.row_major.assign(n * k, 0);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t f = 0; f < k; ++f) p.row_major[i * k + f] = p.columns[f][i];
        view = {p.row_major.data(), n, k, static_cast<std::ptrdiff_t>(k), 1};
    }
    auto store = vexal::ArrayStore::create(view, w);
    ASSERT_TRUE(store.has_value());
    const vexal::WeightedDesign<vexal::ArrayStore> design(std::move(*store));
    body(design);
}

// Level counts and offsets as the design should find them.
inline std::vector<std::size_t> expected_offsets(const Problem& p, std::size_t* n_dofs) {
    std::vector<std::size_t> offsets;
    std::size_t off = 0;
    for (const auto& col : p.columns) {
        offsets.push_back(off);
        std::uint32_t mx = 0;
        for (auto c : col) mx = std::max(mx, c);
        off += std::size_t{mx} + 1;
    }
    *n_dofs = off;
    return offsets;
}

// Reference products, one observation after another in the order the design
// promises for its serial regime.
inline void reference_gather_add(const Problem& p, std::span<const double> x, std::span<double> y) {
    std::size_t n_dofs;
    const auto off = expected_offsets(p, &n_dofs);
    for (std::size_t f = 0; f < p.n_factors(); ++f)
        for (std::size_t i = 0; i < p.n_obs; ++i) y[i] += x[off[f] + p.columns[f][i]];
}

inline std::vector<double> reference_rmatvec(const Problem& p, std::span<const double> v,
                                             bool use_weights) {
    std::size_t n_dofs;
    const auto off = expected_offsets(p, &n_dofs);
    std::vector<double> out(n_dofs, 0.0);
    for (std::size_t f = 0; f < p.n_factors(); ++f)
        for (std::size_t i = 0; i < p.n_obs; ++i) {
            const double value = (use_weights && p.weights) ? (*p.weights)[i] * v[i] : v[i];
            out[off[f] + p.columns[f][i]] += value;
        }
    return out;
}

// The dense 0/1 design, row-major n_obs x n_dofs.
inline std::vector<double> dense_design(const Problem& p, std::size_t* n_dofs) {
    const auto off = expected_offsets(p, n_dofs);
    std::vector<double> d(p.n_obs * *n_dofs, 0.0);
    for (std::size_t f = 0; f < p.n_factors(); ++f)
        for (std::size_t i = 0; i < p.n_obs; ++i) d[i * *n_dofs + off[f] + p.columns[f][i]] = 1.0;
    return d;
}

}  // namespace vexal_test
