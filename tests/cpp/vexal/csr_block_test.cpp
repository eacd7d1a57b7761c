/*
 * Checks CsrBlock, a compressed sparse row block whose row i holds entries indptr[i] to
 * indptr[i+1] of indices and data, against hand-worked tables and independent oracles. Blocks come
 * from from_dense_table or from random_block. transpose is checked entry by entry and by a round
 * trip, rows_per_task against a table of sizes, and spmv_assign_add against reference_product.
 * Floating results are compared through bits_of, so a signed zero or a last-bit change in the
 * summation order counts as a failure. Bad shapes, column indices and buffer lengths must raise
 * support::InternalError, and spmv_assign_add must throw before it writes anything.
 */
#include "vexal/domain/csr_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/internal_error.hpp"
#include "plain_vector.hpp"

namespace {

using vexal::CsrBlock;

// Quiet NaN is used both as a stored entry, which from_dense_table must keep, and as an spmv
// input, where it must reach only the rows that use it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns each double into its raw 64 bits, so vector equality tells -0.0 from 0.0 and catches any
// last-bit difference; comparing the doubles directly would count the two zeros as equal.
template <class V = std::vector<double>>
std::vector<std::uint64_t> bits_of(const V& v) {
    std::vector<std::uint64_t> out;
    out.reserve(v.size());
    for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
}

// A random block whose rows have 0..max_row_len entries with ascending,
// distinct columns; values span several magnitudes so that the summation
// order shows in the last bits.
CsrBlock random_block(std::size_t nrows, std::size_t ncols, std::size_t max_row_len, std::uint64_t seed) {
    // A fixed seed keeps each block reproducible; callers pass a distinct seed per case.
    std::mt19937_64 rng(seed);
    CsrBlock b;
    b.nrows = nrows;
    b.ncols = ncols;
    b.indptr.assign(1, 0);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    // used marks the columns already taken in the current row, so a repeated draw is skipped and a
    // row can end up shorter than len.
    std::vector<char> used(ncols, 0);
    for (std::size_t i = 0; i < nrows; ++i) {
        const std::size_t len = rng() % (max_row_len + 1);
        std::vector<std::uint32_t> cols;
        for (std::size_t t = 0; t < len; ++t) {
            const auto c = static_cast<std::uint32_t>(rng() % ncols);
            if (!used[c]) {
                used[c] = 1;
                cols.push_back(c);
            }
        }
        std::sort(cols.begin(), cols.end());
        for (std::uint32_t c : cols) {
            // Clearing the mark here resets used for the next row without a pass over all ncols
            // entries.
            used[c] = 0;
            b.indices.push_back(c);
            // The scale 10^(k-6) with k in 0..11 spans 1e-6 to 1e5, so any change in the order of
            // additions alters the rounded sums.
            b.data.push_back(val(rng) * std::pow(10.0, static_cast<double>(rng() % 12) - 6.0));
        }
        b.indptr.push_back(static_cast<std::uint32_t>(b.data.size()));
    }
    return b;
}

// The product as stated, written independently of the library.
std::vector<double> reference_product(const CsrBlock& b, const std::vector<double>& x, const std::vector<double>& base) {
    std::vector<double> out(b.nrows);
    for (std::size_t i = 0; i < b.nrows; ++i) {
        // Accumulation starts from base[i] and adds the row's products left to right in storage
        // order; the bit-exact comparisons below hold the library to exactly this order.
        double acc = base[i];
        for (std::size_t k = b.indptr[i]; k < b.indptr[i + 1]; ++k) acc = acc + b.data[k] * x[b.indices[k]];
        out[i] = acc;
    }
    return out;
}

TEST(CsrBlock, FromDenseTableKeepsNaNAndDropsBothZeros) {
    // 3 x 4 table; row 1 is all zeros of both signs.
    const std::vector<double> table = {
        1.5, 0.0,  -0.0, 2.0,   //
        0.0, -0.0, 0.0,  -0.0,  //
        kNaN, 0.0, -3.0, 0.0,
    };
    // Row 0 keeps columns 0 and 3, row 1 keeps nothing, and row 2 keeps the NaN at column 0 and -3
    // at column 2: -0.0 counts as zero, but NaN, which compares unequal to zero, stays.
    const CsrBlock b = CsrBlock::from_dense_table(table, 3, 4);
    EXPECT_EQ(b.nrows, 3u);
    EXPECT_EQ(b.ncols, 4u);
    EXPECT_EQ(test_support::plain(b.indptr), (std::vector<std::uint32_t>{0, 2, 2, 4}));
    EXPECT_EQ(test_support::plain(b.indices), (std::vector<std::uint32_t>{0, 3, 0, 2}));
    ASSERT_EQ(b.data.size(), 4u);
    EXPECT_EQ(b.data[0], 1.5);
    EXPECT_EQ(b.data[1], 2.0);
    EXPECT_TRUE(std::isnan(b.data[2]));
    EXPECT_EQ(b.data[3], -3.0);
}

TEST(CsrBlock, FromDenseTableDegenerateShapes) {
    struct Case {
        std::size_t nrows, ncols;
        std::vector<double> table;
        std::vector<std::uint32_t> indptr;
    };
    // Zero rows still give the single leading 0 in indptr, zero columns give nrows + 1 zeros, and
    // an all-zero table of both signs gives only empty rows.
    const std::vector<Case> cases = {
        {0, 5, {}, {0}},
        {3, 0, {}, {0, 0, 0, 0}},
        {2, 2, {0.0, -0.0, -0.0, 0.0}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const CsrBlock b = CsrBlock::from_dense_table(c.table, c.nrows, c.ncols);
        EXPECT_EQ(test_support::plain(b.indptr), c.indptr);
        EXPECT_TRUE(b.indices.empty());
        EXPECT_TRUE(b.data.empty());
        EXPECT_EQ(b.nrows, c.nrows);
        EXPECT_EQ(b.ncols, c.ncols);
    }
}

TEST(CsrBlock, FromDenseTableRejectsShortTable) {
    const std::vector<double> table(5, 1.0);
    // Two rows of three columns need six values; five must be refused rather than read past the
    // end.
    EXPECT_THROW(CsrBlock::from_dense_table(table, 2, 3), support::InternalError);
}

TEST(CsrBlock, TransposeMovesEmptyRowsToEmptyColumns) {
    // 3 x 4 block: row 1 empty, column 2 empty.
    const std::vector<double> table = {
        1.0, 0.0, 0.0, 2.0,  //
        0.0, 0.0, 0.0, 0.0,  //
        3.0, 4.0, 0.0, 5.0,
    };
    const CsrBlock b = CsrBlock::from_dense_table(table, 3, 4);
    // Worked: column 0 holds rows 0 and 2 (values 1, 3), column 1 holds row 2 (4), column 2 holds
    // nothing, and column 3 holds rows 0 and 2 (2, 5), giving indptr 0, 2, 3, 3, 5.
    const CsrBlock t = b.transpose();
    EXPECT_EQ(t.nrows, 4u);
    EXPECT_EQ(t.ncols, 3u);
    EXPECT_EQ(test_support::plain(t.indptr), (std::vector<std::uint32_t>{0, 2, 3, 3, 5}));
    EXPECT_EQ(test_support::plain(t.indices), (std::vector<std::uint32_t>{0, 2, 2, 0, 2}));
    EXPECT_EQ(test_support::plain(t.data), (std::vector<double>{1.0, 3.0, 4.0, 2.0, 5.0}));

    // Transposing back must restore the original arrays exactly, values included bit for bit.
    const CsrBlock tt = t.transpose();
    EXPECT_EQ(tt.indptr, b.indptr);
    EXPECT_EQ(tt.indices, b.indices);
    EXPECT_EQ(bits_of(tt.data), bits_of(b.data));
    EXPECT_EQ(tt.nrows, b.nrows);
    EXPECT_EQ(tt.ncols, b.ncols);
}

TEST(CsrBlock, TransposeTwiceIsIdentityOnRandomBlocks) {
    const CsrBlock b = random_block(700, 300, 9, 7);
    const CsrBlock t = b.transpose();
    // Every entry (i, c, v) of b is (c, i, v) of t.
    for (std::size_t i = 0; i < b.nrows; ++i) {
        for (std::size_t k = b.indptr[i]; k < b.indptr[i + 1]; ++k) {
            const std::uint32_t c = b.indices[k];
            bool found = false;
            // Scans transposed row c for column i; found reflects the last match, which must also
            // carry identical bits.
            for (std::size_t p = t.indptr[c]; p < t.indptr[c + 1]; ++p)
                if (t.indices[p] == i) found = (std::bit_cast<std::uint64_t>(t.data[p]) == std::bit_cast<std::uint64_t>(b.data[k]));
            EXPECT_TRUE(found);
        }
    }
    // Each transposed row must list its columns in strictly ascending order, which also rules out
    // duplicates.
    for (std::size_t r = 0; r < t.nrows; ++r)
        for (std::size_t p = t.indptr[r] + 1; p < t.indptr[r + 1]; ++p) EXPECT_LT(t.indices[p - 1], t.indices[p]);
    const CsrBlock tt = t.transpose();
    EXPECT_EQ(tt.indptr, b.indptr);
    EXPECT_EQ(tt.indices, b.indices);
    EXPECT_EQ(bits_of(tt.data), bits_of(b.data));
}

TEST(CsrBlock, TransposeRejectsColumnOutsideBlock) {
    CsrBlock b;
    b.nrows = 1;
    b.ncols = 2;
    b.indptr = {0, 1};
    // Column 2 equals ncols, one past the last valid column, so transpose must throw.
    b.indices = {2};
    b.data = {1.0};
    EXPECT_THROW((void)b.transpose(), support::InternalError);
}

TEST(CsrBlock, RowsPerTaskRule) {
    struct Case {
        std::size_t nnz, nrows, expected;
    };
    // The expected values fit 32768 / d, with d = nnz / nrows rounded down, held within 256 to
    // 8192: d = 0 and d = 4 give 8192, d = 8 gives 4096, d = 16 gives 2048, d = 128 and d = 200
    // give 256, and d = 9 gives 3640.
    const std::vector<Case> cases = {
        {0, 20'000, 8192},        {4 * 20'000, 20'000, 8192}, {8 * 20'000, 20'000, 4096},
        {16 * 20'000, 20'000, 2048}, {128 * 20'000, 20'000, 256}, {200 * 20'000, 20'000, 256},
        {40'000 * 20'000ull, 20'000, 256},  // d > 32768: quotient 0, raised to 256
        {9 * 20'000 + 19'999, 20'000, 3640},  // d rounds down to 9
    };
    for (const Case& c : cases) EXPECT_EQ(CsrBlock::rows_per_task(c.nnz, c.nrows), c.expected) << c.nnz;
}

TEST(CsrBlock, SpmvEmptyRowCopiesBaseAndLeavesTail) {
    // Row 0: 2 * x1; row 1 empty; row 2: 1 * x0 + 3 * x2.
    const std::vector<double> table = {0.0, 2.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 3.0};
    const CsrBlock b = CsrBlock::from_dense_table(table, 3, 3);
    const std::vector<double> x = {1.0, 10.0, 100.0};
    const std::vector<double> base = {0.5, -0.0, -1.0};
    std::vector<double> out = {7.0, 7.0, 7.0, 42.0, -8.0};
    // Worked: row 0 is 0.5 + 2 * 10 = 20.5 and row 2 is -1 + 1 * 1 + 3 * 100 = 300. Empty row 1
    // must copy base's -0.0 bit for bit, which a sum started at +0.0 would not. The slots of out
    // past nrows keep 42 and -8.
    b.spmv_assign_add(x, base, out, true);
    EXPECT_EQ(out[0], 20.5);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(out[1]), std::bit_cast<std::uint64_t>(-0.0));
    EXPECT_EQ(out[2], 300.0);
    EXPECT_EQ(out[3], 42.0);
    EXPECT_EQ(out[4], -8.0);
}

TEST(CsrBlock, SpmvSerialAndParallelAreBitIdentical) {
    // 10,000 rows never run in parallel; 10,001 and a large block do.
    for (std::size_t nrows : {std::size_t{10'000}, std::size_t{10'001}, std::size_t{50'000}}) {
        // The seed equals nrows, so each size gets its own block of 3000 columns with up to 40
        // entries per row.
        const CsrBlock b = random_block(nrows, 3'000, 40, nrows);
        std::mt19937_64 rng(99);
        std::uniform_real_distribution<double> val(-1e3, 1e3);
        std::vector<double> x(b.ncols), base(nrows);
        for (double& v : x) v = val(rng);
        for (double& v : base) v = val(rng);
        // The three extra slots preset to 5.0 must stay untouched in both runs.
        std::vector<double> serial(nrows + 3, 5.0), parallel(nrows + 3, 5.0);
        b.spmv_assign_add(x, base, serial, false);
        // Whether or not the rows are split into tasks, the result must equal the serial run bit
        // for bit.
        b.spmv_assign_add(x, base, parallel, true);
        EXPECT_EQ(bits_of(serial), bits_of(parallel)) << nrows;
        std::vector<double> ref = reference_product(b, x, base);
        ref.insert(ref.end(), 3, 5.0);
        // The serial run must also equal reference_product exactly, which pins the order of
        // additions.
        EXPECT_EQ(bits_of(serial), bits_of(ref)) << nrows;
    }
}

TEST(CsrBlock, SpmvPropagatesNaNToItsRowsOnly) {
    const std::vector<double> table = {1.0, 0.0, 0.0, 1.0};
    const CsrBlock b = CsrBlock::from_dense_table(table, 2, 2);
    const std::vector<double> x = {kNaN, 2.0};
    const std::vector<double> base = {0.0, 0.0};
    std::vector<double> out(2);
    // Row 0 gets 1 * NaN. Row 1 stores only column 1 because the zero at column 0 was dropped, so
    // no 0 * NaN reaches it and it stays at 0 + 1 * 2 = 2.
    b.spmv_assign_add(x, base, out, false);
    EXPECT_TRUE(std::isnan(out[0]));
    EXPECT_EQ(out[1], 2.0);
}

TEST(CsrBlock, SpmvRejectsShortBuffersBeforeWriting) {
    const CsrBlock b = CsrBlock::from_dense_table(std::vector<double>{1.0, 2.0, 3.0, 4.0}, 2, 2);
    const std::vector<double> x2 = {1.0, 1.0}, x1 = {1.0}, base2 = {0.0, 0.0}, base1 = {0.0};
    std::vector<double> out1 = {9.0};
    // out1 has one slot for two rows; the throw must come before out1[0] changes.
    EXPECT_THROW(b.spmv_assign_add(x2, base2, out1, false), support::InternalError);
    EXPECT_EQ(out1[0], 9.0);
    std::vector<double> out2 = {9.0, 9.0};
    // A base of one entry and an x of one entry for two columns are each refused, and out2 keeps
    // its fill.
    EXPECT_THROW(b.spmv_assign_add(x2, base1, out2, false), support::InternalError);
    EXPECT_THROW(b.spmv_assign_add(x1, base2, out2, false), support::InternalError);
    EXPECT_EQ(out2, (std::vector<double>{9.0, 9.0}));
}

}  // namespace
