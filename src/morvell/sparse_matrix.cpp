/*
 * Builds a compressed-row matrix and checks once, at construction, that its row offsets are
 * consistent and where its largest stored column index lies. Each product then guards its reads
 * and writes with three constant-time checks, clears y past dim, and hands row ranges to the pool,
 * each row summed in storage order.
 */
#include "morvell/sparse_matrix.hpp"

#include <algorithm>

#include "pool/pool.hpp"
#include "support/internal_error.hpp"

namespace morvell {

namespace {

bool offsets_are_valid(const SparseMatrix::Indices& indptr, std::size_t n_indices,
                       std::size_t n_data, std::size_t dim) {
    // With dim == SIZE_MAX, dim + 1 would wrap to 0 and the size test would pass for any indptr.
    if (dim == SIZE_MAX || indptr.size() < dim + 1) return false;
    // Non-decreasing offsets, with indptr[dim] bounded below, keep every row's positions inside
    // both indices and data.
    for (std::size_t i = 0; i < dim; ++i)
        if (indptr[i + 1] < indptr[i]) return false;
    const std::size_t end = indptr[dim];
    return end <= n_indices && end <= n_data;
}

}  // namespace

SparseMatrix::SparseMatrix(Indices indptr, Indices indices, Values data, std::size_t dim)
    : indptr_(std::move(indptr)), indices_(std::move(indices)), data_(std::move(data)), dim_(dim) {
    valid_offsets_ = offsets_are_valid(indptr_, indices_.size(), data_.size(), dim_);
    // With bad offsets column_bound_ stays 0, and matvec refuses the matrix before using it.
    if (!valid_offsets_) return;
    // Largest column index over the stored entries; max is order-free, so the
    // pool may split this any way it likes.
    const std::size_t first = indptr_[0];
    const std::size_t count = indptr_[dim_] - first;
    const std::uint32_t* idx = indices_.data() + first;
    // The +1 gives one past the index: no entries give 0, a lone entry in column 0 gives 1. Chunks
    // hold at least 65,536 entries.
    column_bound_ = pool::parallel_reduce<std::size_t>(
        count, [] { return std::size_t{0}; },
        [idx](std::size_t& acc, std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) acc = std::max<std::size_t>(acc, std::size_t{idx[k]} + 1);
        },
        [](std::size_t l, std::size_t r) { return std::max(l, r); }, 1 << 16);
}

void SparseMatrix::matvec(std::span<const double> x, std::span<double> y) const {
    SUPPORT_CHECK(valid_offsets_, "sparse matrix row offsets are inconsistent");
    SUPPORT_CHECK(y.size() >= dim_, "sparse matrix product: output shorter than the matrix dimension");
    SUPPORT_CHECK(x.size() >= column_bound_, "sparse matrix product: input shorter than a stored column index");

    // Clear y. Rows 0..dim-1 are each written exactly once below (0.0 + sum),
    // so only the positions past dim need their own pass.
    std::fill(y.begin() + static_cast<std::ptrdiff_t>(dim_), y.end(), 0.0);

    const std::uint32_t* indptr = indptr_.data();
    const std::uint32_t* indices = indices_.data();
    const double* data = data_.data();
    const double* xs = x.data();
    double* ys = y.data();
    // Raw pointers are captured by value; each chunk writes only its own rows of y, so chunks
    // never share an output slot.
    pool::chunked(dim_, [=](std::size_t row_begin, std::size_t row_end) {
        for (std::size_t i = row_begin; i < row_end; ++i) {
            const std::size_t row_end_pos = indptr[i + 1];
            double sum = 0.0;
            for (std::size_t j = indptr[i]; j < row_end_pos; ++j) sum += data[j] * xs[indices[j]];
            ys[i] = 0.0 + sum;
        }
    });
}

}  // namespace morvell
