/*
 * Tests the sparse matrix's product y = A x and the checks around it. Each matrix is built from
 * row offsets, column indices, values and a dimension. Results are compared exactly, including the
 * sign of zero and whether NaN and infinity stay in their own rows. A random matrix checks that
 * repeated products match a serial row-by-row sum bit for bit. Malformed offsets or out-of-range
 * columns must throw support::InternalError rather than read past an array.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "morvell/sparse_matrix.hpp"
#include "support/internal_error.hpp"

namespace {

using morvell::SparseMatrix;

// [ 2 0 -1 ]
// [ 0 0  0 ]   (an empty row)
// [ 4 1  3 ]
SparseMatrix small_matrix() { return SparseMatrix({0, 2, 2, 5}, {0, 2, 0, 1, 2}, {2.0, -1.0, 4.0, 1.0, 3.0}, 3); }

TEST(SparseMatrixProduct, SmallMatrixAndLongerOutput) {
    const SparseMatrix a = small_matrix();
    EXPECT_TRUE(a.has_valid_offsets());
    // The bound is one past the largest stored column: column 2 gives 3, and column 5 gives 6
    // further down.
    EXPECT_EQ(a.column_bound(), 3u);
    const std::vector<double> x{1.0, 10.0, 100.0};
    std::vector<double> y(5, 99.0);  // positions past dim come out 0.0
    a.matvec(x, y);
    // Row 0 is 2*1 + (-1)*100 = -98, the empty row 1 is 0, and row 2 is 4*1 + 1*10 + 3*100 = 314.
    EXPECT_EQ(y, (std::vector<double>{2.0 - 100.0, 0.0, 4.0 + 10.0 + 300.0, 0.0, 0.0}));
    // EXPECT_EQ treats -0.0 and +0.0 as equal, so only signbit shows that the empty row came out
    // as +0.0.
    EXPECT_FALSE(std::signbit(y[1]));

    // As an Operator, through the default try_apply.
    std::vector<double> y2(3, -1.0);
    const morvell::Operator& op = a;
    ASSERT_TRUE(op.try_apply(x, y2).has_value());
    EXPECT_EQ(y2, (std::vector<double>{-98.0, 0.0, 314.0}));
}

TEST(SparseMatrixProduct, RowSumsStartFromPositiveZero) {
    // The only term of row 0 is -0.0; the row must still be +0.0.
    const SparseMatrix a({0, 1, 2}, {0, 1}, {-1.0, 1.0}, 2);
    const std::vector<double> x{0.0, -0.0};
    std::vector<double> y(2, 5.0);
    a.matvec(x, y);
    EXPECT_EQ(y[0], 0.0);
    EXPECT_FALSE(std::signbit(y[0]));
    EXPECT_FALSE(std::signbit(y[1]));
}

TEST(SparseMatrixProduct, ZeroDimensionClearsOutput) {
    // A zero-dimension matrix still has one offset, 0; an empty input is enough, and the whole
    // output, all four entries, is zeroed.
    const SparseMatrix a({0}, {}, {}, 0);
    std::vector<double> y(4, 3.0);
    a.matvec(std::span<const double>(), y);
    EXPECT_EQ(y, std::vector<double>(4, 0.0));
}

TEST(SparseMatrixProduct, NanAndInfinityStayInTheirRows) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The rows are NaN*1, 1*inf and 1*2, so a NaN or infinity reaches only its own row.
    const SparseMatrix a({0, 1, 2, 3}, {0, 1, 2}, {nan, 1.0, 1.0}, 3);
    const std::vector<double> x{1.0, inf, 2.0};
    std::vector<double> y(3);
    a.matvec(x, y);
    EXPECT_TRUE(std::isnan(y[0]));
    EXPECT_EQ(y[1], inf);
    EXPECT_EQ(y[2], 2.0);
}

// Random CSR with a few entries per row (some rows empty), and the product
// computed row by row in storage order as the reference.
struct RandomCsr {
    SparseMatrix::Indices indptr, indices;
    SparseMatrix::Values data;
};

// Rows get 0 to 6 entries, with columns in [0, n) that may repeat and are unsorted, and values in
// [-1000, 1000); n must be at least 1 because of n - 1.
RandomCsr random_csr(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::size_t> count(0, 6);
    std::uniform_int_distribution<std::uint32_t> col(0, static_cast<std::uint32_t>(n - 1));
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    RandomCsr m;
    m.indptr.push_back(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = count(rng);
        for (std::size_t k = 0; k < c; ++k) {
            m.indices.push_back(col(rng));
            m.data.push_back(val(rng) * 1e3);
        }
        m.indptr.push_back(static_cast<std::uint32_t>(m.indices.size()));
    }
    return m;
}

TEST(SparseMatrixProduct, ParallelChunksMatchSerialRowsBitForBit) {
    for (const std::size_t n : {std::size_t{10'000}, std::size_t{10'001}, std::size_t{40'000}}) {
        const RandomCsr m = random_csr(n, 1234 + n);
        std::mt19937_64 rng(n);
        std::uniform_real_distribution<double> val(-1.0, 1.0);
        std::vector<double> x(n);
        for (double& v : x) v = val(rng);

        std::vector<double> want(n);
        for (std::size_t i = 0; i < n; ++i) {
            double sum = 0.0;
            for (std::size_t j = m.indptr[i]; j < m.indptr[i + 1]; ++j) sum += m.data[j] * x[m.indices[j]];
            // Adding 0.0 turns a -0.0 sum into +0.0, as matvec does for rows whose terms are all
            // -0.0.
            want[i] = 0.0 + sum;
        }

        const SparseMatrix a(m.indptr, m.indices, m.data, n);
        for (int rep = 0; rep < 3; ++rep) {
            // Starting from NaN exposes any row left unwritten, and memcmp on the bits catches a
            // different summation order or sign of zero; three repeats catch results that vary
            // between runs.
            std::vector<double> y(n, std::numeric_limits<double>::quiet_NaN());
            a.matvec(x, y);
            EXPECT_EQ(std::memcmp(y.data(), want.data(), n * sizeof(double)), 0) << "n = " << n;
        }
    }
}

TEST(SparseMatrixProduct, BrokenStructureIsAnInternalErrorNotAnOutOfBoundsAccess) {
    struct Case {
        const char* what;
        SparseMatrix::Indices indptr, indices;
        SparseMatrix::Values data;
        std::size_t dim;
    };
    // The first case has 2 offsets where dimension 2 needs 3; in the last two, the final offset 3
    // exceeds the 2 indices or the 2 values.
    const Case broken[] = {
        {"offsets too short", {0, 1}, {0}, {1.0}, 2},
        {"offsets decrease", {0, 2, 1}, {0, 1}, {1.0, 1.0}, 2},
        {"offsets past indices", {0, 1, 3}, {0, 1}, {1.0, 1.0, 1.0}, 2},
        {"offsets past data", {0, 1, 3}, {0, 1, 1}, {1.0, 1.0}, 2},
    };
    for (const Case& c : broken) {
        const SparseMatrix a(c.indptr, c.indices, c.data, c.dim);
        EXPECT_FALSE(a.has_valid_offsets()) << c.what;
        std::vector<double> x(8, 1.0), y(8);
        EXPECT_THROW(a.matvec(x, y), support::InternalError) << c.what;
    }

    // The offsets are valid here, so only the length checks remain: the input must cover
    // column_bound and the output must cover dim.
    const SparseMatrix a({0, 1, 2}, {0, 5}, {1.0, 1.0}, 2);  // column 5 in a 2x2 matrix
    EXPECT_TRUE(a.has_valid_offsets());
    EXPECT_EQ(a.column_bound(), 6u);
    std::vector<double> x(2, 1.0), y(2);
    EXPECT_THROW(a.matvec(x, y), support::InternalError);
    std::vector<double> short_y(1);
    std::vector<double> long_x(6, 1.0);
    EXPECT_THROW(a.matvec(long_x, short_y), support::InternalError);
    a.matvec(long_x, y);  // an input long enough for every stored column is fine
    EXPECT_EQ(y, (std::vector<double>{1.0, 1.0}));
}

}  // namespace
