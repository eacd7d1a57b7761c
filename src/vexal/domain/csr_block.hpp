// Rectangular compressed-row block of the fixed-effects model: the
// co-occurrence block of a factor pair's active levels and its transpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/mapped_allocator.hpp"

namespace vexal {

// Row offsets and column indices are u32: a block holds at most 2^32 - 1
// stored entries and columns. Every block built here keeps its columns
// strictly ascending inside each row. A plain value: copying copies all
// three vectors; sharing happens one level up, through a shared CrossTab.
// The vectors are mapped where large: blocks are built on the pool's threads.
struct CsrBlock {
    template <class T>
    using Array = support::MappedVector<T>;
    Array<std::uint32_t> indptr{0};
    Array<std::uint32_t> indices;
    Array<double> data;
    std::size_t nrows = 0;
    std::size_t ncols = 0;

    std::size_t nnz() const { return data.size(); }

    // The entries of a row-major nrows x ncols table that compare unequal to
    // 0.0 (NaN is kept, +0.0 and -0.0 are dropped).
    static CsrBlock from_dense_table(std::span<const double> table, std::size_t nrows, std::size_t ncols);

    // Counting transpose: each result row lists the input rows holding that
    // column in ascending order, so transposing twice gives the input back.
    // Large blocks are counted and placed by chunks of rows on the pool, as
    // is a large table's conversion above, with the serial result.
    CsrBlock transpose() const;

    // out[i] = base[i] + sum over row i of data[k] * x[indices[k]], the sum
    // starting at base[i] and adding the products in stored order, for every
    // i < nrows. Entries of out past nrows are left alone. Rows run in
    // parallel when allowed above 10,000 rows, or with at least 262,144
    // stored entries and more than one task's rows, with bit-identical results.
    void spmv_assign_add(std::span<const double> x, std::span<const double> base, std::span<double> out,
                         bool allow_parallel) const;

    // Rows per pool task of the parallel product: about 32,768 stored entries
    // per task, clamped to 256..8,192 rows.
    static std::size_t rows_per_task(std::size_t nnz, std::size_t nrows);
};

}  // namespace vexal
