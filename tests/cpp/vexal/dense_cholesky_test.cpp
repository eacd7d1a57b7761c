/*
 * Tests cholesky_lower_in_place, which factors a symmetric matrix in place through a
 * StridedMatrixView built from a data pointer, size n and row stride, and reports success as a
 * bool. Random positive definite matrices are factored, and L L^T is rebuilt from the lower
 * triangle and compared with the input. Small hand-made cases cover the 1 x 1 view, the empty view
 * and each way a pivot can fail.
 */
#include "vexal/operator/local_solver/dense_cholesky.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using vexal::StridedMatrixView;
using vexal::cholesky_lower_in_place;

// A random symmetric positive definite n x n matrix (B B^T + n I), row-major.
std::vector<double> random_spd(std::size_t n, unsigned seed) {
    // Adding n to each diagonal entry of B B^T, which is positive semidefinite, keeps every
    // eigenvalue at least n, so the factorisation must succeed.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> b(n * n);
    for (double& v : b) v = u(rng);
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += b[i * n + k] * b[j * n + k];
            a[i * n + j] = s + (i == j ? double(n) : 0.0);
        }
    return a;
}

TEST(DenseCholesky, FactorReproducesMatrixThroughStridedViewAndReadsOnlyLowerTriangle) {
    for (std::size_t n : {1u, 2u, 5u, 24u}) {
        const std::vector<double> a = random_spd(n, unsigned(n));
        // Store with a wider stride; fill the upper triangle and the padding
        // with sentinels that must be neither read nor written.
        const std::size_t stride = n + 3;
        const double sentinel = 12345.0;
        std::vector<double> buf(n * stride, sentinel);
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j <= i; ++j) buf[i * stride + j] = a[i * n + j];

        ASSERT_TRUE(cholesky_lower_in_place(StridedMatrixView{buf.data(), n, stride})) << n;

        for (std::size_t i = 0; i < n; ++i) {
            // The upper triangle and the padding must still hold the sentinel, so the factor
            // writes only the lower triangle.
            for (std::size_t j = i + 1; j < stride; ++j) EXPECT_EQ(buf[i * stride + j], sentinel);
            EXPECT_GT(buf[i * stride + i], 0.0);
            for (std::size_t j = 0; j <= i; ++j) {
                double s = 0.0;
                // Rebuilds (L L^T)[i][j] from the factor, summing k only up to j because L is
                // lower triangular; the tolerance grows with the size of the entry.
                for (std::size_t k = 0; k <= j; ++k) s += buf[i * stride + k] * buf[j * stride + k];
                EXPECT_NEAR(s, a[i * n + j], 1e-12 * (1.0 + std::abs(a[i * n + j]))) << n << " " << i << " " << j;
            }
        }
    }
}

TEST(DenseCholesky, OneByOneIsSquareRoot) {
    double v = 6.25;
    ASSERT_TRUE(cholesky_lower_in_place(StridedMatrixView{&v, 1, 1}));
    // 6.25 and 2.5 are exact in binary, so the square root is checked with equality; the n = 0
    // view with a null pointer must report success.
    EXPECT_EQ(v, 2.5);
    EXPECT_TRUE(cholesky_lower_in_place(StridedMatrixView{nullptr, 0, 0}));
}

TEST(DenseCholesky, FailsOnPivotNotGreaterThanZero) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> a;  // 3 x 3 row-major, lower triangle used
    };
    // NaN fails the greater-than-zero test just as zero and negatives do, and a NaN off the
    // diagonal reaches the second pivot through its square. Indefinite case: pivot 1, then l21 = 2
    // and the next pivot is 1 - 4 = -3.
    const std::vector<Case> cases = {
        {"zero first pivot", {0, 0, 0, 1, 2, 0, 0, 0, 3}},
        {"negative pivot", {-1, 0, 0, 0, 2, 0, 0, 0, 3}},
        {"NaN pivot", {1, 0, 0, 0, nan, 0, 0, 0, 3}},
        {"NaN off-diagonal", {1, 0, 0, nan, 2, 0, 0, 0, 3}},
        // A connected graph Laplacian is singular: its last pivot is exactly 0.
        {"Laplacian", {2, 0, 0, -1, 2, 0, -1, -1, 2}},
        {"indefinite", {1, 0, 0, 2, 1, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        std::vector<double> a = c.a;
        EXPECT_FALSE(cholesky_lower_in_place(StridedMatrixView{a.data(), 3, 3})) << c.name;
    }
}

}  // namespace
