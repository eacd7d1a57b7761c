// Small hand-made operators for the Krylov solver tests, and a dense solve
// used as the oracle.
#pragma once

#include "common/dense.hpp"
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "morvell/operator.hpp"

namespace krylov_test {

using test_common::dense_solve;
using test_common::random_vector;

inline constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// Row-major dense n x n matrix; counts its applications.
class DenseOperator : public morvell::Operator {
public:
    DenseOperator(std::size_t n, std::vector<double> a) : n_(n), a_(std::move(a)) {}
    void apply(std::span<const double> x, std::span<double> y) const override {
        ++applies;
        for (std::size_t i = 0; i < n_; ++i) {
            double s = 0.0;
            for (std::size_t j = 0; j < n_; ++j) s += a_[i * n_ + j] * x[j];
            y[i] = s;
        }
    }
    std::size_t n() const { return n_; }
    const std::vector<double>& a() const { return a_; }
    mutable std::size_t applies = 0;

private:
    std::size_t n_;
    std::vector<double> a_;
};

// y_i = d_i · x_i.
class DiagonalOperator : public morvell::Operator {
public:
    explicit DiagonalOperator(std::vector<double> d) : d_(std::move(d)) {}
    void apply(std::span<const double> x, std::span<double> y) const override {
        for (std::size_t i = 0; i < d_.size(); ++i) y[i] = d_[i] * x[i];
    }

private:
    std::vector<double> d_;
};

// Wraps an operator and changes what its call number `k` (0-based) does:
// fail, put a NaN into the output, scale the output, or return a fixed vector.
class ScriptedOperator : public morvell::Operator {
public:
    explicit ScriptedOperator(const morvell::Operator& inner) : inner_(inner) {}

    std::size_t fail_at = kNever;
    std::size_t nan_at = kNever;
    std::size_t scale_from = kNever;  // this call and every later one are scaled
    double scale = 1.0;
    std::size_t fixed_at = kNever;
    std::vector<double> fixed;
    mutable std::size_t calls = 0;

    void apply(std::span<const double> x, std::span<double> y) const override { (void)try_apply(x, y); }

    std::expected<void, morvell::ApplyError> try_apply(std::span<const double> x,
                                                       std::span<double> y) const override {
        const std::size_t call = calls++;
        if (call == fail_at)
            return std::unexpected(morvell::ApplyError::synchronization_failure("test.scripted.lock"));
        inner_.apply(x, y);
        if (call == nan_at) y[0] = std::numeric_limits<double>::quiet_NaN();
        if (scale_from != kNever && call >= scale_from)
            for (double& v : y) v *= scale;
        if (call == fixed_at)
            for (std::size_t i = 0; i < y.size(); ++i) y[i] = fixed[i];
        return {};
    }

private:
    const morvell::Operator& inner_;
};

class IdentityOperator : public morvell::Operator {
public:
    void apply(std::span<const double> x, std::span<double> y) const override {
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i];
    }
};

// A random symmetric positive definite matrix B'B + n·shift·I (row-major).
inline std::vector<double> random_spd(std::size_t n, double shift, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> bm(n * n);
    for (double& v : bm) v = u(rng);
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += bm[k * n + i] * bm[k * n + j];
            a[i * n + j] = s + (i == j ? shift * static_cast<double>(n) : 0.0);
        }
    return a;
}

// A random nonsymmetric matrix with a dominant, badly scaled diagonal.
inline std::vector<double> random_nonsymmetric(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a(n * n);
    for (double& v : a) v = u(rng);
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] = (1.0 + static_cast<double>(i)) * (2.0 + std::fabs(u(rng))) + static_cast<double>(n);
    return a;
}

inline std::vector<double> inverse_diagonal(std::size_t n, const std::vector<double>& a) {
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = 1.0 / a[i * n + i];
    return d;
}

// ‖b − A·x‖ / ‖b‖ for a dense A.
inline double relative_residual(const DenseOperator& a, const std::vector<double>& x,
                                const std::vector<double>& b) {
    std::vector<double> ax(b.size());
    a.apply(x, ax);
    --a.applies;
    double rr = 0.0, bb = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        rr += (b[i] - ax[i]) * (b[i] - ax[i]);
        bb += b[i] * b[i];
    }
    return std::sqrt(rr / bb);
}

}  // namespace krylov_test
