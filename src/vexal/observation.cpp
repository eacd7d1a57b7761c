#include "vexal/observation.hpp"

#include <utility>

#include "support/internal_error.hpp"

namespace vexal {

// ---- ArrayStore ----

std::expected<ArrayStore, VexalError> ArrayStore::create(
    CategoriesView categories, std::optional<std::span<const double>> weights) {
    if (!weights) return ArrayStore(categories, std::nullopt);
    if (weights->size() != categories.n_obs)
        return std::unexpected(VexalError::WeightsLengthMismatch{categories.n_obs, weights->size()});
    return ArrayStore(categories, std::vector<double>(weights->begin(), weights->end()));
}

std::uint32_t ArrayStore::level(std::size_t obs, std::size_t f) const {
    SUPPORT_CHECK(obs < n_obs() && f < n_factors(), "ArrayStore::level: index outside the store");
    return level_unchecked(obs, f);
}

std::optional<std::span<const double>> ArrayStore::weights() const {
    if (!weights_) return std::nullopt;
    return std::span<const double>(*weights_);
}

double ArrayStore::weight(std::size_t obs) const {
    SUPPORT_CHECK(obs < n_obs(), "ArrayStore::weight: observation outside the store");
    return weights_ ? (*weights_)[obs] : 1.0;
}

std::optional<std::span<const std::uint32_t>> ArrayStore::factor_column(std::size_t f) const {
    SUPPORT_CHECK(f < n_factors(), "ArrayStore::factor_column: factor outside the store");
    if (categories_.obs_stride != 1) return std::nullopt;
    return std::span<const std::uint32_t>(
        categories_.data + static_cast<std::ptrdiff_t>(f) * categories_.factor_stride,
        categories_.n_obs);
}

// ---- FactorMajorStore ----

std::expected<FactorMajorStore, VexalError> FactorMajorStore::create(
    std::vector<std::vector<std::uint32_t>> columns, std::optional<std::vector<double>> weights,
    std::size_t n_obs) {
    // Columns first, then weights: the first offending column is reported.
    for (std::size_t k = 0; k < columns.size(); ++k)
        if (columns[k].size() != n_obs)
            return std::unexpected(
                VexalError::FactorLengthMismatch{k, n_obs, columns[k].size()});
    if (weights && weights->size() != n_obs)
        return std::unexpected(VexalError::WeightsLengthMismatch{n_obs, weights->size()});
    return FactorMajorStore(std::move(columns), std::move(weights), n_obs);
}

std::uint32_t FactorMajorStore::level(std::size_t obs, std::size_t f) const {
    SUPPORT_CHECK(obs < n_obs_ && f < columns_.size(),
               "FactorMajorStore::level: index outside the store");
    return level_unchecked(obs, f);
}

std::optional<std::span<const double>> FactorMajorStore::weights() const {
    if (!weights_) return std::nullopt;
    return std::span<const double>(*weights_);
}

double FactorMajorStore::weight(std::size_t obs) const {
    SUPPORT_CHECK(obs < n_obs_, "FactorMajorStore::weight: observation outside the store");
    return weights_ ? (*weights_)[obs] : 1.0;
}

std::optional<std::span<const std::uint32_t>> FactorMajorStore::factor_column(std::size_t f) const {
    SUPPORT_CHECK(f < columns_.size(), "FactorMajorStore::factor_column: factor outside the store");
    return std::span<const std::uint32_t>(columns_[f]);
}

}  // namespace vexal
