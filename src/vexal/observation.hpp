// Where the level codes and the weights of the observations live.
//
// Two stores implement one interface (the `ObservationStore` concept): an
// `ArrayStore` views a two-dimensional array of codes owned by its caller
// (the one-shot solves: their own column-major copy of `categories`); the
// persistent solver keeps a factor-major copy in a `FactorMajorStore`. The
// weighted design (vexal/design.hpp) is written once over the concept.
//
// `level`, `weight` and `factor_column` check their indices and stop the call
// with support::InternalError when one is outside the store. The hot loops of the
// design check the extents once and then read through `level_unchecked`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vexal/error.hpp"

namespace vexal {

// A codes-and-weights source for the weighted design.
template <class S>
concept ObservationStore = requires(const S& s, std::size_t obs, std::size_t f) {
    { s.n_obs() } -> std::same_as<std::size_t>;
    { s.n_factors() } -> std::same_as<std::size_t>;
    // Level code of observation obs in factor f (checked).
    { s.level(obs, f) } -> std::same_as<std::uint32_t>;
    // The same without the index check; obs < n_obs and f < n_factors.
    { s.level_unchecked(obs, f) } -> std::same_as<std::uint32_t>;
    // The weight vector (n_obs entries), absent when unweighted.
    { s.weights() } -> std::same_as<std::optional<std::span<const double>>>;
    // Weight of observation obs; exactly 1.0 when unweighted (checked).
    { s.weight(obs) } -> std::same_as<double>;
    // The n_obs codes of factor f as one contiguous run, when held that way.
    { s.factor_column(f) } -> std::same_as<std::optional<std::span<const std::uint32_t>>>;
    // The held weights are the given ones times 2^weight_exponent (even; 0
    // when they were kept as given or absent).
    { s.weight_exponent() } -> std::same_as<int>;
};

// A non-owning two-dimensional view of u32 level codes: rows are
// observations, columns are factors. Strides count elements and may be zero
// or negative (broadcast or reversed arrays).
struct CategoriesView {
    const std::uint32_t* data = nullptr;
    std::size_t n_obs = 0;
    std::size_t n_factors = 0;
    std::ptrdiff_t obs_stride = 0;     // between consecutive observations
    std::ptrdiff_t factor_stride = 0;  // between consecutive factors
};

// The store of the one-shot solves: a view of codes read in place (they must
// stay alive and unchanged while the store exists: the design checks every
// code against the level counts it scanned) plus a copy of the weights.
class ArrayStore {
public:
    // Copies the weights. Fails with WeightsLengthMismatch {expected: n_obs,
    // actual: weights length} when their length is not n_obs, then with
    // NonFiniteWeight at the first NaN or infinite weight. Weights whose
    // largest magnitude is not in [1, 4) are kept multiplied by the power of
    // four that brings it there (the solution is the same); weight_exponent()
    // says which.
    static std::expected<ArrayStore, VexalError> create(
        CategoriesView categories, std::optional<std::span<const double>> weights);

    std::size_t n_obs() const { return categories_.n_obs; }
    std::size_t n_factors() const { return categories_.n_factors; }
    const CategoriesView& categories() const { return categories_; }

    std::uint32_t level(std::size_t obs, std::size_t f) const;
    std::uint32_t level_unchecked(std::size_t obs, std::size_t f) const {
        return categories_.data[static_cast<std::ptrdiff_t>(obs) * categories_.obs_stride +
                                static_cast<std::ptrdiff_t>(f) * categories_.factor_stride];
    }
    std::optional<std::span<const double>> weights() const;
    double weight(std::size_t obs) const;
    // Present for every factor exactly when the observation stride is 1.
    std::optional<std::span<const std::uint32_t>> factor_column(std::size_t f) const;
    int weight_exponent() const { return weight_exponent_; }

private:
    ArrayStore(CategoriesView categories, std::optional<std::vector<double>> weights, int weight_exponent = 0)
        : categories_(categories), weights_(std::move(weights)), weight_exponent_(weight_exponent) {}

    CategoriesView categories_;
    std::optional<std::vector<double>> weights_;
    int weight_exponent_ = 0;
};

// The store of the persistent solver: one owned vector of codes per factor.
class FactorMajorStore {
public:
    // Checks, in this order: every column holds n_obs codes (the first that
    // does not gives FactorLengthMismatch), then the weights length
    // (WeightsLengthMismatch), then that every weight is finite (the first
    // NaN or infinite one gives NonFiniteWeight). On failure everything
    // passed in is released. Weights whose largest magnitude is not in
    // [1, 4) are scaled into it as ArrayStore::create does.
    static std::expected<FactorMajorStore, VexalError> create(
        std::vector<std::vector<std::uint32_t>> columns,
        std::optional<std::vector<double>> weights, std::size_t n_obs);

    std::size_t n_obs() const { return n_obs_; }
    std::size_t n_factors() const { return columns_.size(); }
    const std::vector<std::vector<std::uint32_t>>& columns() const { return columns_; }

    std::uint32_t level(std::size_t obs, std::size_t f) const;
    std::uint32_t level_unchecked(std::size_t obs, std::size_t f) const { return columns_[f][obs]; }
    std::optional<std::span<const double>> weights() const;
    double weight(std::size_t obs) const;
    // Always present.
    std::optional<std::span<const std::uint32_t>> factor_column(std::size_t f) const;
    int weight_exponent() const { return weight_exponent_; }

private:
    FactorMajorStore(std::vector<std::vector<std::uint32_t>> columns,
                     std::optional<std::vector<double>> weights, std::size_t n_obs, int weight_exponent)
        : columns_(std::move(columns)), weights_(std::move(weights)), n_obs_(n_obs),
          weight_exponent_(weight_exponent) {}

    std::vector<std::vector<std::uint32_t>> columns_;
    std::optional<std::vector<double>> weights_;
    std::size_t n_obs_;
    int weight_exponent_ = 0;
};

static_assert(ObservationStore<ArrayStore>);
static_assert(ObservationStore<FactorMajorStore>);

}  // namespace vexal
