// Dense Cholesky factorisation for the small reduced systems of the dense
// local-solver road (a few dozen rows at most), so a plain unblocked routine.
#pragma once

#include <cstddef>

namespace vexal {

// A mutable row-major view of an n x n matrix: element (i, j) lives at
// data[i * row_stride + j]. The view does not own the storage.
struct StridedMatrixView {
    double* data = nullptr;
    std::size_t n = 0;
    std::size_t row_stride = 0;

    double& at(std::size_t i, std::size_t j) const { return data[i * row_stride + j]; }
};

// Factors the symmetric matrix held in the lower triangle of `a` (entries
// (i, j) with j <= i; the strict upper triangle is neither read nor written)
// as A = L * L^T and overwrites that lower triangle with L.
//
// Returns false as soon as a pivot is not greater than 0 (NaN included); the
// lower triangle is then partly overwritten and must be discarded.
[[nodiscard]] bool cholesky_lower_in_place(StridedMatrixView a);

}  // namespace vexal
