// Small dense references shared by the test suites.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace test_common {

// Solves the n x n row-major system a·x = b by Gaussian elimination with
// partial pivoting.
inline std::vector<double> dense_solve(std::size_t n, std::vector<double> a, std::vector<double> b) {
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t piv = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i * n + k]) > std::fabs(a[piv * n + k])) piv = i;
        for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[piv * n + j]);
        std::swap(b[k], b[piv]);
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = a[i * n + k] / a[k * n + k];
            for (std::size_t j = k; j < n; ++j) a[i * n + j] -= f * a[k * n + j];
            b[i] -= f * b[k];
        }
    }
    std::vector<double> x(n, 0.0);
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t j = i + 1; j < n; ++j) s -= a[i * n + j] * x[j];
        x[i] = s / a[i * n + i];
    }
    return x;
}

// n values uniform in [-1, 1), fixed by the seed.
inline std::vector<double> random_vector(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = u(rng);
    return v;
}

// The weighted least-squares residual y - D·x* of min ||W^(1/2)(y - D·x)||,
// unique even when x* is not. `design` is the n x m row-major D; empty
// `weights` mean unit weights (others must be positive). Projects W^(1/2)·y
// off the column space of W^(1/2)·D by Gram-Schmidt (two passes, columns that
// add no new direction dropped) and scales the remainder back.
inline std::vector<double> least_squares_residual(std::size_t n, std::size_t m, const std::vector<double>& design,
                                                  std::span<const double> weights, std::span<const double> y) {
    std::vector<double> sw(n);
    for (std::size_t i = 0; i < n; ++i) sw[i] = weights.empty() ? 1.0 : std::sqrt(weights[i]);

    std::vector<std::vector<double>> basis;
    for (std::size_t j = 0; j < m; ++j) {
        std::vector<double> a(n);
        double norm0 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            a[i] = sw[i] * design[i * m + j];
            norm0 += a[i] * a[i];
        }
        if (norm0 == 0.0) continue;  // a level no observation uses
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& q : basis) {
                double dot = 0.0;
                for (std::size_t i = 0; i < n; ++i) dot += q[i] * a[i];
                for (std::size_t i = 0; i < n; ++i) a[i] -= dot * q[i];
            }
        double norm = 0.0;
        for (double v : a) norm += v * v;
        if (norm <= 1e-20 * norm0) continue;  // dependent column
        norm = std::sqrt(norm);
        for (double& v : a) v /= norm;
        basis.push_back(std::move(a));
    }

    std::vector<double> r(n);
    for (std::size_t i = 0; i < n; ++i) r[i] = sw[i] * y[i];
    for (int pass = 0; pass < 2; ++pass)
        for (const auto& q : basis) {
            double dot = 0.0;
            for (std::size_t i = 0; i < n; ++i) dot += q[i] * r[i];
            for (std::size_t i = 0; i < n; ++i) r[i] -= dot * q[i];
        }
    for (std::size_t i = 0; i < n; ++i) r[i] /= sw[i];
    return r;
}

}  // namespace test_common
