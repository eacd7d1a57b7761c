// The residual updater of the multiplicative Schwarz sweep over the explicit
// Gramian D'WD, a symmetric sparse matrix shared with the solver.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "morvell/sparse_matrix.hpp"

namespace vexal {

// residual -= A · (R' c): for every nonzero correction value c_j, every stored
// entry (m, a) of row g_j of A subtracts a · c_j from residual[m], in storage
// order. Reading row g_j in place of column g_j relies on A being symmetric.
// Corrections of exactly zero (+0.0 or -0.0) are skipped; NaN is not.
//
// Copies share the matrix.
class GramianResidualUpdater final {
public:
    explicit GramianResidualUpdater(std::shared_ptr<const morvell::SparseMatrix> matrix);

    const std::shared_ptr<const morvell::SparseMatrix>& matrix() const { return matrix_; }

    // global_indices and correction have the same length; every global index
    // is below the matrix dimension and residual covers every stored column.
    void update_residual(std::span<const std::uint32_t> global_indices, std::span<const double> correction,
                         std::span<double> residual);

private:
    std::shared_ptr<const morvell::SparseMatrix> matrix_;
};

}  // namespace vexal
