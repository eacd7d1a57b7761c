/*
 * Implements SubdomainCore. create() checks the weight count against the index count before the
 * private constructor records index_bound_. Each of the three transfer methods checks its global
 * vector against that bound once, then loops over the shortest of the indices, local and, for
 * Weights, the weights. restrict gathers values, optionally weighted; prolongate_add scatter-adds
 * them back, and prolongate_add_atomic does the same through support::atomic_add so several
 * threads can share the cells.
 */
#include "morvell/domain.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "support/atomic_add.hpp"
#include "support/internal_error.hpp"

namespace morvell {

std::size_t weight_count(const PartitionWeights& w) {
    // Uniform stores only its count; otherwise the variant holds Weights, whose length is the
    // count.
    if (const auto* u = std::get_if<Uniform>(&w)) return u->count;
    return std::get<Weights>(w).values.size();
}

SubdomainCore::SubdomainCore(std::vector<std::uint32_t> global_indices, PartitionWeights partition_weights)
    : global_indices_(std::move(global_indices)), partition_weights_(std::move(partition_weights)) {
    // One past the largest index, e.g. indices {4, 9, 2} give 10; no indices leave it 0. Widening
    // to size_t before adding 1 keeps index 0xFFFFFFFF from wrapping to 0.
    for (std::uint32_t g : global_indices_) index_bound_ = std::max<std::size_t>(index_bound_, std::size_t{g} + 1);
}

std::expected<SubdomainCore, SubdomainCoreBuildError> SubdomainCore::create(std::vector<std::uint32_t> global_indices,
                                                                           PartitionWeights partition_weights) {
    const std::size_t index_count = global_indices.size();
    const std::size_t count = weight_count(partition_weights);
    // Checked only here, so the private constructor itself accepts any pairing.
    if (count != index_count)
        return std::unexpected(SubdomainCoreBuildError::PartitionWeightLengthMismatch{index_count, count});
    return SubdomainCore(std::move(global_indices), std::move(partition_weights));
}

std::vector<std::uint32_t> SubdomainCore::take_global_indices() && {
    // Reset so the bound matches a core whose indices have been handed away.
    index_bound_ = 0;
    return std::move(global_indices_);
}

void SubdomainCore::restrict(std::span<const double> global, std::span<double> local) const {
    // This one check puts every idx[j] below in range of global; local needs no check because k is
    // clamped to its length.
    SUPPORT_CHECK(global.size() >= index_bound_, "restrict: global vector shorter than a global index");
    const std::uint32_t* idx = global_indices_.data();
    if (const auto* w = std::get_if<Weights>(&partition_weights_)) {
        // A short local or weight vector only shortens the loop and never reads past its end.
        const std::size_t k = std::min({global_indices_.size(), local.size(), w->values.size()});
        const double* wv = w->values.data();
        for (std::size_t j = 0; j < k; ++j) local[j] = wv[j] * global[idx[j]];
    } else {
        const std::size_t k = std::min(global_indices_.size(), local.size());
        for (std::size_t j = 0; j < k; ++j) local[j] = global[idx[j]];
    }
}

void SubdomainCore::prolongate_add(std::span<const double> local, std::span<double> global) const {
    SUPPORT_CHECK(global.size() >= index_bound_, "prolongate_add: global vector shorter than a global index");
    const std::uint32_t* idx = global_indices_.data();
    if (const auto* w = std::get_if<Weights>(&partition_weights_)) {
        const std::size_t k = std::min({global_indices_.size(), local.size(), w->values.size()});
        const double* wv = w->values.data();
        // Repeated global indices accumulate, one term per occurrence.
        for (std::size_t j = 0; j < k; ++j) global[idx[j]] += local[j] * wv[j];
    } else {
        const std::size_t k = std::min(global_indices_.size(), local.size());
        for (std::size_t j = 0; j < k; ++j) global[idx[j]] += local[j];
    }
}

void SubdomainCore::prolongate_add_atomic(std::span<const double> local, std::span<double> cells) const {
    SUPPORT_CHECK(cells.size() >= index_bound_, "prolongate_add_atomic: cells shorter than a global index");
    const std::uint32_t* idx = global_indices_.data();
    if (const auto* w = std::get_if<Weights>(&partition_weights_)) {
        const std::size_t k = std::min({global_indices_.size(), local.size(), w->values.size()});
        const double* wv = w->values.data();
        // Additions from different threads land in no fixed order, so rounding of the sums in
        // cells may differ between runs.
        for (std::size_t j = 0; j < k; ++j) support::atomic_add(cells[idx[j]], local[j] * wv[j]);
    } else {
        const std::size_t k = std::min(global_indices_.size(), local.size());
        for (std::size_t j = 0; j < k; ++j) support::atomic_add(cells[idx[j]], local[j]);
    }
}

}  // namespace morvell
