// The Gramian D'WD assembled explicitly as one symmetric CSR matrix over all
// DOFs. Two builders: from the observations (Gramian::build) and from the
// per-pair cross-tabulations the preconditioner build already made
// (Gramian::from_pair_blocks). The accumulators behind them are in
// vexal/operator/gramian_assembly.hpp.
//
// Entries: the diagonal at DOF(f, l) sums the weights of the observations at
// level l of factor f; the entry at (DOF(q, a), DOF(r, b)) of two different
// factors sums the weights of the observations at both levels. Two levels of
// one factor never meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "morvell/sparse_matrix.hpp"
#include "vexal/design.hpp"
#include "vexal/error.hpp"
#include "vexal/index_limits.hpp"
#include "vexal/observation.hpp"

namespace vexal {

struct PairBlockData;  // vexal/domain/factor_pairs.hpp

// D'WD as one shared, immutable SparseMatrix of dimension n_dofs. Copies
// share the matrix.
class Gramian {
public:
    explicit Gramian(std::shared_ptr<const morvell::SparseMatrix> matrix);

    const morvell::SparseMatrix& matrix() const { return *matrix_; }
    const std::shared_ptr<const morvell::SparseMatrix>& shared_matrix() const { return matrix_; }

    // Straight from the observations: build_full_matrix, then
    // build_symmetric_csr. Fails only with NumericOverflow.
    template <ObservationStore S>
    static std::expected<Gramian, VexalError> build(const WeightedDesign<S>& design);

    // From the pairs' cross-tabulations, in pair order. Row g of level i of
    // factor f holds the entries of the blocks where f is the second factor
    // (block_t row i), then the diagonal (stored whatever its value), then the
    // blocks where f is the first factor (block row i): ascending without a
    // sort. Rows of inactive levels, and of factors in no block, are empty.
    // Fails with NumericOverflow as build_symmetric_csr (`offset_limit` is
    // lowered only by tests).
    static std::expected<Gramian, VexalError> from_pair_blocks(std::span<const PairBlockData> blocks,
                                                               std::size_t n_factors, std::size_t n_dofs,
                                                               std::uint64_t offset_limit = kU32Max);

private:
    std::shared_ptr<const morvell::SparseMatrix> matrix_;
};

extern template std::expected<Gramian, VexalError> Gramian::build(const WeightedDesign<ArrayStore>&);
extern template std::expected<Gramian, VexalError> Gramian::build(const WeightedDesign<FactorMajorStore>&);

}  // namespace vexal
