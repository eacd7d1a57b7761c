#include "vexal/observation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/internal_error.hpp"
#include "vexal/power_of_two.hpp"

namespace vexal {

namespace {

// A NaN or infinite weight would turn every sum it enters into NaN or
// infinity, and the solve into a long run to meaningless results: refused
// before any work, naming the first one. Returns the largest magnitude.
std::expected<double, VexalError> check_weights_finite(std::span<const double> weights) {
    double largest = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        if (!std::isfinite(weights[i])) return std::unexpected(VexalError::NonFiniteWeight{i});
        largest = std::max(largest, std::fabs(weights[i]));
    }
    return largest;
}

// Weights whose largest magnitude is not in [1, 4) are multiplied by the power
// of four that brings it there. The least-squares solution does not change
// when every weight is multiplied by one positive number, and a power of four
// does so exactly (square roots of the scaled sums scale exactly too), but the
// factorisations' floors are absolute: weights of any other scale would meet
// them at other entries (or sums would overflow), and the solve would depend
// on the weights' units. So every multiple of a weight vector by a power of
// four is solved as the same vector, bit for bit. Weights already in
// [1, 4), all ordinary data, are left untouched. Returns the exponent applied
// (even; 0 when untouched), so that what is built from the scaled weights can
// be brought back to the weights as given.
int bring_weights_into_range(std::vector<double>& weights, double largest) {
    if (largest == 0.0 || (largest >= 1.0 && largest < 4.0)) return 0;
    int exponent = -std::ilogb(largest);
    if (exponent % 2 != 0) exponent += 1;  // even: the largest lands in [1, 4)
    scale_by_power_of_two(weights, exponent);
    return exponent;
}

}  // namespace

// ---- ArrayStore ----

std::expected<ArrayStore, VexalError> ArrayStore::create(
    CategoriesView categories, std::optional<std::span<const double>> weights) {
    if (!weights) return ArrayStore(categories, std::nullopt);
    if (weights->size() != categories.n_obs)
        return std::unexpected(VexalError::WeightsLengthMismatch{categories.n_obs, weights->size()});
    const auto largest = check_weights_finite(*weights);
    if (!largest) return std::unexpected(largest.error());
    std::vector<double> copy(weights->begin(), weights->end());
    const int exponent = bring_weights_into_range(copy, *largest);
    return ArrayStore(categories, std::move(copy), exponent);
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
    int exponent = 0;
    if (weights) {
        const auto largest = check_weights_finite(*weights);
        if (!largest) return std::unexpected(largest.error());
        exponent = bring_weights_into_range(*weights, *largest);
    }
    return FactorMajorStore(std::move(columns), std::move(weights), n_obs, exponent);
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
