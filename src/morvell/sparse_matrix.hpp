// A square matrix in compressed-row form with its parallel product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "morvell/operator.hpp"
#include "support/mapped_allocator.hpp"

namespace morvell {

// Rows i = 0 .. dim-1 hold the entries at positions indptr[i] .. indptr[i+1]-1
// of `indices` (column) and `data` (value). Immutable once built; users share
// it through std::shared_ptr<const SparseMatrix>.
//
// The constructor takes the arrays as they are (a matrix read back from a
// pickle is not rejected) and records once whether the row offsets are sound
// and the largest column index, so that every product can check its bounds
// in constant time and never read or write out of bounds.
class SparseMatrix final : public Operator {
public:
    // Large and built on the pool's threads: mapped arrays.
    using Indices = support::MappedVector<std::uint32_t>;
    using Values = support::MappedVector<double>;

    SparseMatrix(Indices indptr, Indices indices, Values data, std::size_t dim);

    const Indices& indptr() const { return indptr_; }
    const Indices& indices() const { return indices_; }
    const Values& data() const { return data_; }
    std::size_t dim() const { return dim_; }

    // indptr has at least dim+1 entries, does not decrease, and indptr[dim]
    // is within both `indices` and `data`.
    bool has_valid_offsets() const { return valid_offsets_; }
    // One past the largest column index stored in rows 0..dim-1 (0 without
    // entries): the shortest x a product may be given. Meaningful only with
    // valid offsets.
    std::size_t column_bound() const { return column_bound_; }

    // y = A·x. y is first cleared over its whole length; rows are computed
    // serially up to 10,000 rows, above that in chunks of 4,096 rows on the
    // pool. Each row sums in storage order, so the result does not depend on
    // the threads. Requires valid offsets, y.size() >= dim and
    // x.size() >= column_bound() (else an internal error).
    void matvec(std::span<const double> x, std::span<double> y) const;

    void apply(std::span<const double> x, std::span<double> y) const override { matvec(x, y); }

private:
    Indices indptr_;
    Indices indices_;
    Values data_;
    std::size_t dim_;
    bool valid_offsets_ = false;
    std::size_t column_bound_ = 0;
};

}  // namespace morvell
