/*
 * Tests the two observation stores. ArrayStore reads factor codes through a strided view and keeps
 * its own copy of the weights, while FactorMajorStore takes one code column per factor. Both
 * validate at create and return errors that carry a message and a typed payload. Both rescale
 * weights by a power of four and keep its exponent. Both throw InternalError when an observation
 * or factor index is out of range. The 3x2 kCodes table, laid out row-major and column-major, is
 * the shared input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <optional>
#include <span>
#include <vector>

#include "support/internal_error.hpp"
#include "vexal/observation.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using vexal::ArrayStore;
using vexal::CategoriesView;
using vexal::FactorMajorStore;
using vexal::VexalError;

// 3 observations x 2 factors: codes[obs][f].
constexpr std::uint32_t kCodes[3][2] = {{4, 10}, {5, 11}, {6, 12}};

// Observation by observation: {4, 10, 5, 11, 6, 12}.
std::vector<std::uint32_t> row_major() {
    std::vector<std::uint32_t> d;
    for (auto& row : kCodes)
        for (auto c : row) d.push_back(c);
    return d;
}

// Factor by factor: {4, 5, 6, 10, 11, 12}.
std::vector<std::uint32_t> col_major() {
    std::vector<std::uint32_t> d;
    for (int f = 0; f < 2; ++f)
        for (auto& row : kCodes) d.push_back(row[f]);
    return d;
}

TEST(ArrayStoreTest, ReadsThroughStridesAndOffersColumnsOnlyForUnitObservationStride) {
    const auto rm = row_major();
    const auto cm = col_major();
    struct Case {
        const char* name;
        CategoriesView view;
        bool has_columns;
    };
    // View fields as used here are data, n_obs, n_factors, observation stride and factor stride.
    // The reversed case starts at rm.data() + 4, which is row {6, 12}, and steps back two entries
    // per observation.
    const Case cases[] = {
        {"row-major", {rm.data(), 3, 2, 2, 1}, false},
        {"column-major", {cm.data(), 3, 2, 1, 3}, true},
        // Rows reversed: start at the last row, negative observation stride.
        {"reversed rows", {rm.data() + 4, 3, 2, -2, 1}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = ArrayStore::create(c.view, std::nullopt);
        ASSERT_TRUE(store.has_value());
        EXPECT_EQ(store->n_obs(), 3u);
        EXPECT_EQ(store->n_factors(), 2u);
        for (std::size_t f = 0; f < 2; ++f) {
            const auto column = store->factor_column(f);
            // A column span is offered only when the observation stride is 1.
            EXPECT_EQ(column.has_value(), c.has_columns);
            for (std::size_t i = 0; i < 3; ++i) {
                // In the reversed view, observation i reads stored row 2 - i.
                const std::size_t row = c.view.obs_stride < 0 ? 2 - i : i;
                EXPECT_EQ(store->level(i, f), kCodes[row][f]);
                if (column) {
                    EXPECT_EQ((*column)[i], kCodes[row][f]);
                }
            }
        }
    }
    // A single factor in row-major data is contiguous too.
    const std::vector<std::uint32_t> one = {3, 1, 2};
    // With one factor, a row-major view has observation stride 1, so the column is contiguous.
    auto single = ArrayStore::create({one.data(), 3, 1, 1, 1}, std::nullopt);
    ASSERT_TRUE(single.has_value());
    ASSERT_TRUE(single->factor_column(0).has_value());
    EXPECT_EQ(single->factor_column(0)->size(), 3u);
}

TEST(ArrayStoreTest, CopiesWeightsAndRejectsWrongLength) {
    const auto cm = col_major();
    std::vector<double> w = {0.5, 2.0, -1.0};
    auto store = ArrayStore::create({cm.data(), 3, 2, 1, 3}, std::span<const double>(w));
    ASSERT_TRUE(store.has_value());
    // Changing the caller's vector after create must not show in the store.
    w[0] = 99.0;  // the store owns a copy
    ASSERT_TRUE(store->weights().has_value());
    EXPECT_EQ(store->weight(0), 0.5);
    EXPECT_EQ(store->weight(2), -1.0);

    auto unweighted = ArrayStore::create({cm.data(), 3, 2, 1, 3}, std::nullopt);
    EXPECT_FALSE(unweighted->weights().has_value());
    // An unweighted store reports weight 1.0 for every observation.
    EXPECT_EQ(unweighted->weight(1), 1.0);

    const std::vector<double> short_w = {1.0, 1.0};
    auto bad = ArrayStore::create({cm.data(), 3, 2, 1, 3}, std::span<const double>(short_w));
    ASSERT_FALSE(bad.has_value());
    // The length check reports the actual length and then the expected one.
    EXPECT_EQ(bad.error().message(), "weights has length 2, expected 3");

    // Non-finite weights are refused, naming the first.
    for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        const std::vector<double> nf = {1.0, 1.0, v};
        auto rejected = ArrayStore::create({cm.data(), 3, 2, 1, 3}, std::span<const double>(nf));
        ASSERT_FALSE(rejected.has_value());
        // Besides the message, the error carries a typed NonFiniteWeight payload that holds the
        // index.
        const auto* e = rejected.error().get_if<vexal::VexalError::NonFiniteWeight>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->index, 2u);
        EXPECT_EQ(rejected.error().message(), "weights contain a non-finite value at index 2");
    }
}

// Both stores keep weights whose largest magnitude is not in [1, 4) multiplied
// by the power of four that brings it there, exactly, and that exponent;
// weights already in [1, 4), and all-zero weights, exactly as given.
TEST(StoreWeightScale, LargestMagnitudeIsBroughtIntoOneToFour) {
    const double max = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    struct Case {
        std::vector<double> weights;
        int exponent;  // of the expected factor 2^exponent
    };
    // Worked cases: 4.0 is outside [1, 4), and 2^-2 brings it to 1. 0.5 times 2^2 gives 2. 2^-31
    // times 2^32 gives 2, while 2^-30 times 2^30 gives 1. 3 * 2^63 times 2^-64 gives 1.5. The
    // largest double times 2^-1022 lands just under 4. denorm_min times 2^1074 gives 1. Every
    // exponent is even.
    const Case cases[] = {
        {{1.0, 0.3, -2.5}, 0},
        {{0.0, 1e-300, std::nextafter(4.0, 0.0)}, 0},
        {{-3.5, 0.25, 0.0}, 0},
        {{0.0, -0.0, 0.0}, 0},
        {{4.0, 1.0, 0.5}, -2},
        {{-8.0, 1.0, 0.5}, -2},
        {{0.5, 0.25, 0.0}, 2},
        {{std::ldexp(1.0, -30), std::ldexp(3.0, -40), 0.0}, 30},
        {{std::ldexp(1.0, -31), 1e-20, 0.0}, 32},
        {{std::ldexp(3.0, 63), 1.0, 7.0}, -64},
        {{max, 1.0, -max}, -1022},
        {{tiny, 0.0, tiny}, 1074},
        {{std::ldexp(1.0, -1030), std::ldexp(1.0, -1040), 0.0}, 1030},
    };
    const auto cm = col_major();
    for (const auto& c : cases) {
        SCOPED_TRACE("weights[0] = " + std::to_string(c.weights[0]) + ", factor 2^" + std::to_string(c.exponent));
        auto array = ArrayStore::create({cm.data(), 3, 2, 1, 3}, std::span<const double>(c.weights));
        auto factor_major = FactorMajorStore::create({{0, 1, 2}}, c.weights, 3);
        ASSERT_TRUE(array.has_value() && factor_major.has_value());
        // The exponent is kept, so that what is built can be brought back.
        EXPECT_EQ(array->weight_exponent(), c.exponent);
        EXPECT_EQ(factor_major->weight_exponent(), c.exponent);
        double largest = 0.0;
        for (std::size_t i = 0; i < 3; ++i) {
            // ldexp by a power of two is exact here, so exact equality is expected.
            const double expected = std::ldexp(c.weights[i], c.exponent);
            EXPECT_EQ(array->weight(i), expected) << i;
            EXPECT_EQ(factor_major->weight(i), expected) << i;
            // The sign of zero weights is kept too, as in the -0.0 case.
            EXPECT_EQ(std::signbit(array->weight(i)), std::signbit(c.weights[i])) << i;
            largest = std::max(largest, std::fabs(expected));
        }
        // An all-zero weight vector has no largest magnitude to check.
        if (largest != 0.0) {
            EXPECT_GE(largest, 1.0);
            EXPECT_LT(largest, 4.0);
        }
    }
}

TEST(FactorMajorStoreTest, ChecksColumnsBeforeWeights) {
    using Cols = std::vector<std::vector<std::uint32_t>>;
    struct Case {
        const char* name;
        Cols columns;
        std::optional<std::vector<double>> weights;
        std::optional<std::string> error;
    };
    // The "column 2 and weights wrong" case shows that a bad column is reported before bad
    // weights. "length before finiteness" shows that the length error wins over an infinite entry.
    const std::vector<Case> cases = {
        {"valid, unweighted", Cols{{0, 1, 2}, {2, 2, 2}}, std::nullopt, std::nullopt},
        {"valid, weighted", Cols{{0, 1, 2}}, std::vector<double>{1, 2, 3}, std::nullopt},
        {"column 2 and weights wrong", Cols{{0, 1, 2}, {0, 0, 0}, {1, 1}, {1}},
         std::vector<double>{1.0}, "factor 2 has 2 observations, expected 3"},
        {"weights wrong", Cols{{0, 1, 2}}, std::vector<double>{1.0, 2.0, 3.0, 4.0},
         "weights has length 4, expected 3"},
        {"zero and negative weights pass", Cols{{0, 1, 2}}, std::vector<double>{0.0, -1.0, -0.0}, std::nullopt},
        {"NaN weight", Cols{{0, 1, 2}}, std::vector<double>{1.0, std::nan(""), -kInf},
         "weights contain a non-finite value at index 1"},
        {"infinite weight", Cols{{0, 1, 2}}, std::vector<double>{1.0, 2.0, -kInf},
         "weights contain a non-finite value at index 2"},
        {"length before finiteness", Cols{{0, 1, 2}}, std::vector<double>{kInf, 1.0},
         "weights has length 2, expected 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = FactorMajorStore::create(c.columns, c.weights, 3);
        if (c.error) {
            ASSERT_FALSE(store.has_value());
            EXPECT_EQ(store.error().message(), *c.error);
            // A failed create has nothing further to inspect.
            continue;
        }
        ASSERT_TRUE(store.has_value());
        EXPECT_EQ(store->n_obs(), 3u);
        EXPECT_EQ(store->n_factors(), c.columns.size());
        EXPECT_EQ(store->weights().has_value(), c.weights.has_value());
        for (std::size_t f = 0; f < c.columns.size(); ++f) {
            ASSERT_TRUE(store->factor_column(f).has_value());
            for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(store->level(i, f), c.columns[f][i]);
        }
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(store->weight(i), c.weights ? (*c.weights)[i] : 1.0);
    }
    // The typed FactorLengthMismatch payload names the first bad factor, the expected count and
    // the actual count.
    auto mismatch = FactorMajorStore::create(Cols{{0, 1, 2}, {0, 0, 0}, {1, 1}}, std::nullopt, 3);
    const auto* p = mismatch.error().get_if<VexalError::FactorLengthMismatch>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->factor, 2u);
    EXPECT_EQ(p->expected, 3u);
    EXPECT_EQ(p->actual, 2u);
}

TEST(ObservationStoreTest, IndicesOutsideTheStoreStopTheCall) {
    const auto cm = col_major();
    auto array = ArrayStore::create({cm.data(), 3, 2, 1, 3}, std::nullopt);
    auto factor_major = FactorMajorStore::create({{0, 1, 2}, {0, 0, 0}}, std::vector<double>{1, 1, 1}, 3);
    // Each index is one past the end (3 observations, 2 factors), and each access throws instead
    // of returning an error.
    EXPECT_THROW(array->level(3, 0), support::InternalError);
    EXPECT_THROW(array->level(0, 2), support::InternalError);
    EXPECT_THROW(array->weight(3), support::InternalError);
    EXPECT_THROW(array->factor_column(2), support::InternalError);
    EXPECT_THROW(factor_major->level(3, 0), support::InternalError);
    EXPECT_THROW(factor_major->level(0, 2), support::InternalError);
    EXPECT_THROW(factor_major->weight(3), support::InternalError);
    EXPECT_THROW(factor_major->factor_column(2), support::InternalError);
}

}  // namespace
