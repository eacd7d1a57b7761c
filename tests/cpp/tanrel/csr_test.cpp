/*
 * Tests the CSR input check and the errors it reports. A table of malformed matrices, each naming
 * the first defect in check order, goes through validate_csr and then through factorize, and both
 * must report the same defect. Other tests cover the factorisation config errors: a split_merge of
 * 0, or a split too large for the ordering under a given limit. They also cover the text of every
 * CsrError variant, and cast_slice, which narrows a span to u32 values or returns the error it is
 * handed. Error gives kind(), csr() or config(), and an outer message() that puts a fixed prefix
 * before the inner text.
 */
#include "tanrel/csr.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tanrel/decomposition.hpp"
#include "tanrel/error.hpp"
#include "plain_vector.hpp"

namespace {

using tanrel::CsrError;
using tanrel::Error;

// One malformed matrix: the arrays and n exactly as they are passed to validate_csr, the CsrError
// expected back, and that error's exact text.
struct ValidationCase {
    const char* name;
    std::vector<std::uint32_t> row_ptrs;
    std::vector<std::uint32_t> col_indices;
    std::vector<double> values;
    std::uint32_t n;
    CsrError expected;
    std::string message;
};

// Each case names the first defect in check order; several carry later
// defects too, to pin down which one wins.
const std::vector<ValidationCase>& validation_cases() {
    // A function-local static, so the table is built once and shared by both tests that loop over
    // it. The order the cases pin down is: row_ptrs length, then col_indices against values
    // lengths, then row_ptrs[0], then row_ptrs[n] against nnz, then non-decreasing offsets, then
    // columns in storage order. For example, the first case has three offsets for n = 3, so
    // row_ptrs_length(4, 3) wins although its start is 5 and its offsets decrease.
    static const std::vector<ValidationCase> cases = {
        {"short row_ptrs beats every other defect", {5, 1, 0}, {9, 9}, {1.0}, 3,
         CsrError::row_ptrs_length(4, 3), "row_ptrs length != n + 1 (expected 4, got 3)"},
        {"long row_ptrs", {0, 0, 0}, {}, {}, 1, CsrError::row_ptrs_length(2, 3),
         "row_ptrs length != n + 1 (expected 2, got 3)"},
        {"lengths differ beats a bad start", {1, 2, 7}, {0, 1}, {1.0}, 2, CsrError::length_mismatch(2, 1),
         "col_indices and values have different lengths (2 != 1)"},
        {"lengths differ beats a bad end", {0, 1, 9}, {0}, {1.0, 2.0}, 2, CsrError::length_mismatch(1, 2),
         "col_indices and values have different lengths (1 != 2)"},
        {"start not zero beats a bad end and a bad column", {2, 2, 9}, {7}, {1.0}, 2, CsrError::row_ptrs_start(2),
         "row_ptrs[0] must be 0 (got 2)"},
        {"end differs from nnz", {0, 1, 2}, {0, 1, 1}, {1.0, 1.0, 1.0}, 2, CsrError::row_ptrs_end(2, 3),
         "row_ptrs[n] must equal nnz (2 != 3)"},
        {"decreasing offsets beat a bad column", {0, 2, 1, 3}, {0, 5, 2}, {1.0, 1.0, 1.0}, 3,
         CsrError::row_ptrs_decreasing(1, 2, 1), "row_ptrs is not non-decreasing at row 1: 2 > 1"},
        {"first bad column in storage order", {0, 2, 3}, {1, 2, 2}, {1.0, 1.0, 1.0}, 2,
         CsrError::column_out_of_bounds(1, 2, 2), "column index out of bounds at position 1: 2 >= 2"},
        {"column far out of range", {0, 1}, {4294967295u}, {1.0}, 1,
         CsrError::column_out_of_bounds(0, 4294967295u, 1), "column index out of bounds at position 0: 4294967295 >= 1"},
        {"n = 0 with entries", {0}, {0}, {1.0}, 0, CsrError::row_ptrs_end(0, 1), "row_ptrs[n] must equal nnz (0 != 1)"},
    };
    // Returns a reference to the static, so callers copy nothing.
    return cases;
}

// Each failure is checked at three levels: its kind, the CsrError value with its text, and the
// outer message carrying the "invalid CSR matrix: " prefix.
TEST(TanrelValidation, EachDefectReportsItsExactMessage) {
    for (const ValidationCase& c : validation_cases()) {
        auto r = tanrel::validate_csr(c.row_ptrs, c.col_indices, c.values, c.n);
        ASSERT_FALSE(r.has_value()) << c.name;
        ASSERT_EQ(r.error().kind(), Error::Kind::InvalidCsr) << c.name;
        EXPECT_EQ(*r.error().csr(), c.expected) << c.name;
        EXPECT_EQ(r.error().csr()->message(), c.message) << c.name;
        EXPECT_EQ(r.error().message(), "invalid CSR matrix: " + c.message) << c.name;
    }
}

TEST(TanrelValidation, FactorizeReportsTheSameDefectsEvenWithSplitZero) {
    // A bad input with split_merge 0 reports the CSR defect: the
    // configuration is checked after the input.
    for (const ValidationCase& c : validation_cases()) {
        // The first config field is split_merge, and 0 alone is refused (see
        // ConfigErrorAndTheOuterTexts), so getting the CSR text back shows that the input is
        // checked before the config.
        auto r = tanrel::factorize(c.row_ptrs, c.col_indices, c.values, c.n, {0u, 0});
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), "invalid CSR matrix: " + c.message) << c.name;
    }
}

TEST(TanrelValidation, AcceptsWhatItDoesNotExamine) {
    // n = 0; unsorted rows, repeated columns, NaN, infinite and positive
    // off-diagonal values; empty rows.
    EXPECT_TRUE(tanrel::validate_csr(std::vector<std::uint32_t>{0}, {}, {}, 0).has_value());
    // Row 0 holds columns 2, 0, 2, 1: unsorted, with 2 repeated. Row 1 is empty because rp[1] ==
    // rp[2] == 4.
    const std::vector<std::uint32_t> rp{0, 4, 4, 6};
    const std::vector<std::uint32_t> ci{2, 0, 2, 1, 0, 0};
    const std::vector<double> v{NAN, 1.0, INFINITY, 5.0, -0.0, 0.0};
    EXPECT_TRUE(tanrel::validate_csr(rp, ci, v, 3).has_value());
    // Nothing was written into the caller's arrays.
    EXPECT_EQ(ci, (std::vector<std::uint32_t>{2, 0, 2, 1, 0, 0}));
}

TEST(TanrelValidation, ConfigErrorAndTheOuterTexts) {
    const std::vector<std::uint32_t> rp{0, 1};
    const std::vector<std::uint32_t> ci{0};
    const std::vector<double> v{1.0};
    // A valid 1x1 matrix, so the only defect is split_merge 0.
    auto r = tanrel::factorize(rp, ci, v, 1, {0u, 7});
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(r.error().kind(), Error::Kind::InvalidConfig);
    EXPECT_EQ(*r.error().config(), tanrel::ConfigError::invalid_split_merge(0));
    EXPECT_EQ(r.error().config()->message(), "split_merge must be >= 1 (got 0)");
    EXPECT_EQ(r.error().message(), "invalid factorization config: split_merge must be >= 1 (got 0)");
    // The text shows the full u32 value, so it is not cut or shown as signed.
    EXPECT_EQ(tanrel::ConfigError::invalid_split_merge(4294967295u).message(),
              "split_merge must be >= 1 (got 4294967295)");
    // 1 is the smallest split accepted, and leaving the split out (nullopt) is accepted too.
    EXPECT_TRUE(tanrel::factorize(rp, ci, v, 1, {1u, 7}).has_value());
    EXPECT_TRUE(tanrel::factorize(rp, ci, v, 1, {std::nullopt, 7}).has_value());
}

// The ordering's 2·n·k + 1 buckets are sized from vertices x split: a split
// whose scale passes the limit fails before anything is sized from it (with
// the production limit, 2 x 4294967295 buckets would not fit a u32 key).
TEST(TanrelValidation, SplitTooLargeForTheOrderingIsAConfigError) {
    // [5.0]: one vertex and a ground vertex.
    const std::vector<std::uint32_t> rp{0, 1};
    const std::vector<std::uint32_t> ci{0};
    const std::vector<double> v{5.0};
    // The positive diagonal 5.0 adds a ground vertex, which is why the error reports 2 vertices
    // and 2 * 2 * 4294967295 + 1 buckets.
    auto huge = tanrel::factorize(rp, ci, v, 1, {4294967295u, 0});
    ASSERT_FALSE(huge.has_value());
    ASSERT_EQ(huge.error().kind(), Error::Kind::InvalidConfig);
    EXPECT_EQ(*huge.error().config(), tanrel::ConfigError::split_merge_too_large(4294967295u, 2));
    EXPECT_EQ(huge.error().message(),
              "invalid factorization config: split_merge 4294967295 is too large for 2 vertices (the ordering "
              "would need 2 * 2 * 4294967295 + 1 buckets, more than u32 keys can address)");

    // A path of three vertices, no ground: scale 3 x 4 = 12, at the limit or
    // above it. The single-edge road has no split to refuse.
    const std::vector<std::uint32_t> prp{0, 2, 5, 7};
    const std::vector<std::uint32_t> pci{0, 1, 0, 1, 2, 1, 2};
    const std::vector<double> pv{1.0, -1.0, -1.0, 2.0, -1.0, -1.0, 1.0};
    // The sixth argument is the limit that the scale is checked against.
    const auto at_limit = tanrel::factorize(prp, pci, pv, 3, {4u, 9}, 12);
    const auto unlimited = tanrel::factorize(prp, pci, pv, 3, {4u, 9});
    ASSERT_TRUE(at_limit.has_value() && unlimited.has_value());
    // At the limit the sequence matches the one with no limit given, so the limit only gates the
    // call and never changes the result.
    EXPECT_EQ(at_limit->sequence, unlimited->sequence);
    const auto above = tanrel::factorize(prp, pci, pv, 3, {4u, 9}, 11);
    ASSERT_FALSE(above.has_value());
    // The error reports 3 vertices: every row of this path sums to 0, so no ground vertex is
    // added.
    EXPECT_EQ(*above.error().config(), tanrel::ConfigError::split_merge_too_large(4u, 3));
    EXPECT_TRUE(tanrel::factorize(prp, pci, pv, 3, {std::nullopt, 9}, 1).has_value());
}

// The variants no operation produces still carry their texts.
TEST(TanrelValidation, EveryCsrMessage) {
    // Each factory is paired with its exact text, so any change to wording or to the numbers shown
    // fails here.
    const std::vector<std::pair<CsrError, std::string>> table = {
        {CsrError::row_ptr_not_machine_size(3), "row_ptr value at position 3 cannot be represented as usize"},
        {CsrError::col_index_not_machine_size(4), "column index at position 4 cannot be represented as usize"},
        {CsrError::row_out_of_bounds(5, 2), "row index out of bounds: 5 >= 2"},
        {CsrError::row_ptr_exceeds_u32(), "row_ptr exceeds u32::MAX"},
        {CsrError::col_index_exceeds_u32(), "col_index exceeds u32::MAX"},
        {CsrError::n_exceeds_target(9), "n exceeds target index type (n=9)"},
        {CsrError::n_exceeds_u32(4294967296u), "n exceeds u32::MAX (n=4294967296)"},
        {CsrError::row_ptr_exceeds_target(), "row_ptr exceeds target index type"},
        {CsrError::col_index_exceeds_target(), "col_index exceeds target index type"},
        {CsrError::not_csr(), "expected CSR matrix, got CSC"},
        {CsrError::not_square(3, 4), "expected square matrix (got 3x4)"},
        {CsrError::dimension_exceeds_u32(4294967296u), "matrix dimension exceeds u32::MAX (n=4294967296)"},
        {CsrError::conversion_failed(), "input conversion panicked"},
    };
    // The same text must also come back through Error::invalid_csr with the prefix, just as in the
    // validation path.
    for (const auto& [e, text] : table) {
        EXPECT_EQ(e.message(), text);
        EXPECT_EQ(Error::invalid_csr(e).message(), "invalid CSR matrix: " + text);
    }
}

// A u32 span is copied unchanged, u32 max included. A u64 span narrows when every value fits.
// 4294967296, one past u32 max, yields exactly the error passed in, so the caller picks which
// error is reported.
TEST(TanrelValidation, CastSliceCopiesOrReportsTheGivenError) {
    const std::vector<std::uint32_t> small{0, 7, 4294967295u};
    auto same = tanrel::csr::cast_slice(std::span<const std::uint32_t>(small), CsrError::row_ptr_exceeds_u32());
    ASSERT_TRUE(same.has_value());
    // plain turns the result into a std::vector so it can be compared with the input.
    EXPECT_EQ(test_support::plain(*same), small);

    const std::vector<std::uint64_t> wide_ok{1, 4294967295u};
    auto ok = tanrel::csr::cast_slice(std::span<const std::uint64_t>(wide_ok), CsrError::col_index_exceeds_u32());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(test_support::plain(*ok), (std::vector<std::uint32_t>{1, 4294967295u}));

    const std::vector<std::uint64_t> wide_bad{1, 4294967296u};
    auto bad = tanrel::csr::cast_slice(std::span<const std::uint64_t>(wide_bad), CsrError::col_index_exceeds_u32());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), CsrError::col_index_exceeds_u32());
}

}  // namespace
