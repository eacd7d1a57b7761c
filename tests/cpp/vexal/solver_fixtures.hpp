// Small random fixed-effects problems and a dense least-squares oracle for
// the solver tests.
#pragma once

#include "common/dense.hpp"
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "vexal/config.hpp"
#include "vexal/observation.hpp"

namespace solver_fixture {

// A problem held column-major (factor after factor), as the solver's fast
// path reads it.
struct Problem {
    std::size_t n_obs = 0;
    std::size_t n_factors = 0;
    std::vector<std::uint32_t> codes;  // column-major: codes[f * n_obs + i]
    std::vector<double> y;
    std::optional<std::vector<double>> weights;

    vexal::CategoriesView view() const {
        vexal::CategoriesView v;
        v.data = codes.data();
        v.n_obs = n_obs;
        v.n_factors = n_factors;
        v.obs_stride = 1;
        v.factor_stride = static_cast<std::ptrdiff_t>(n_obs);
        return v;
    }
    std::optional<std::span<const double>> weight_span() const {
        if (!weights) return std::nullopt;
        return std::span<const double>(*weights);
    }
    std::uint32_t code(std::size_t i, std::size_t f) const { return codes[f * n_obs + i]; }
};

// Observations fall into `groups` disjoint blocks of levels (one connected
// component each); every factor has `levels` levels per group. With
// `gaps`, level 1 of every group is never used (a DOF without observations)
// and an unused top code widens each factor. Weights, when asked for, are
// uniform in [0.5, 2].
inline Problem random_problem(std::size_t n_obs, std::size_t n_factors, std::size_t levels, std::size_t groups,
                              bool weighted, bool gaps, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Problem p;
    p.n_obs = n_obs;
    p.n_factors = n_factors;
    p.codes.resize(n_obs * n_factors);
    std::uniform_int_distribution<std::size_t> pick_group(0, groups - 1);
    std::uniform_int_distribution<std::size_t> pick_level(0, levels - 1);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::size_t i = 0; i < n_obs; ++i) {
        const std::size_t g = pick_group(rng);
        for (std::size_t f = 0; f < n_factors; ++f) {
            std::size_t l = pick_level(rng);
            if (gaps && l == 1) l = 0;
            p.codes[f * n_obs + i] = static_cast<std::uint32_t>(g * levels + l);
        }
    }
    if (gaps) {
        // Make the top code of every factor an unused level: shift nothing,
        // but place one observation's level at the top so the count grows.
        for (std::size_t f = 0; f < n_factors; ++f) p.codes[f * n_obs + 0] = static_cast<std::uint32_t>(groups * levels + 2);
    }
    p.y.resize(n_obs);
    for (auto& v : p.y) v = normal(rng);
    if (weighted) {
        std::uniform_real_distribution<double> w(0.5, 2.0);
        p.weights.emplace(n_obs);
        for (auto& v : *p.weights) v = w(rng);
    }
    return p;
}

// The weighted least-squares residual y - D·x* of the dense design of p.
// Weights must be positive.
inline std::vector<double> dense_residual(const Problem& p) {
    const std::size_t n = p.n_obs;
    std::vector<std::uint32_t> n_levels(p.n_factors, 0);
    for (std::size_t f = 0; f < p.n_factors; ++f)
        for (std::size_t i = 0; i < n; ++i) n_levels[f] = std::max(n_levels[f], p.code(i, f) + 1);
    std::size_t m = 0;
    std::vector<std::size_t> first(p.n_factors);
    for (std::size_t f = 0; f < p.n_factors; ++f) {
        first[f] = m;
        m += n_levels[f];
    }
    std::vector<double> d(n * m, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t f = 0; f < p.n_factors; ++f) d[i * m + first[f] + p.code(i, f)] = 1.0;
    return test_common::least_squares_residual(
        n, m, d, p.weights ? std::span<const double>(*p.weights) : std::span<const double>(), p.y);
}

inline double norm2(std::span<const double> v) {
    double s = 0.0;
    for (double e : v) s += e * e;
    return std::sqrt(s);
}

inline double rel_diff(std::span<const double> a, std::span<const double> b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) d += (a[i] - b[i]) * (a[i] - b[i]);
    return std::sqrt(d) / std::max(norm2(b), 1e-300);
}

// The library's default local solver: sampled Schur complement (seed 0,
// split 1), approximate factorisation with split 2 and seed 0, dense
// threshold 24.
inline vexal::LocalSolverConfig default_local() {
    vexal::LocalSolverConfig c;
    c.tanrel.seed = 0;
    c.tanrel.split_merge = 2;
    c.approx_schur = vexal::ApproxSchurConfig{0, 1};
    c.dense_threshold = 24;
    return c;
}

}  // namespace solver_fixture
