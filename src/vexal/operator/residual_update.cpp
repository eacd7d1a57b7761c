/*
 * Subtracts a stored sparse matrix times a sparse correction from a residual, one nonzero
 * correction at a time, walking each correction's row of the matrix the updater shares.
 */
#include "vexal/operator/residual_update.hpp"

#include <utility>

#include "support/internal_error.hpp"

namespace vexal {

// A null matrix stops here, so update_residual can dereference matrix_ with no test of its own.
GramianResidualUpdater::GramianResidualUpdater(std::shared_ptr<const morvell::SparseMatrix> matrix)
    : matrix_(std::move(matrix)) {
    SUPPORT_CHECK(matrix_ != nullptr, "residual updater without a matrix");
}

void GramianResidualUpdater::update_residual(std::span<const std::uint32_t> global_indices,
                                             std::span<const double> correction, std::span<double> residual) {
    const morvell::SparseMatrix& a = *matrix_;
    SUPPORT_CHECK(a.has_valid_offsets(), "residual update: matrix row offsets are inconsistent");
    SUPPORT_CHECK(correction.size() == global_indices.size(), "residual update: one correction per global index");
    // Every stored column index must fall inside the residual, so writes through indices[p] stay
    // in range.
    SUPPORT_CHECK(residual.size() >= a.column_bound(), "residual update: residual shorter than a stored column");

    const std::uint32_t* indptr = a.indptr().data();
    const std::uint32_t* indices = a.indices().data();
    const double* data = a.data().data();
    const std::size_t dim = a.dim();
    double* r = residual.data();
    for (std::size_t j = 0; j < global_indices.size(); ++j) {
        const double c = correction[j];
        // Skips a whole row traversal; -0.0 == 0.0, NaN != 0.0.
        if (c == 0.0) continue;
        const std::size_t row = global_indices[j];
        // Checked before indptr[row + 1] is read, which would otherwise run past the offsets.
        SUPPORT_CHECK(row < dim, "residual update: global index outside the matrix");
        // Example: row 3 holding (1, 2.0) and (5, -1.0) with c = 0.5 makes r[1] -= 1.0 and r[5] +=
        // 0.5.
        for (std::size_t p = indptr[row]; p < indptr[row + 1]; ++p) r[indices[p]] = r[indices[p]] - data[p] * c;
    }
}

}  // namespace vexal
