/*
 * Checks that each VexalError variant reports its Kind and renders an exact message, and that an
 * error can be copied with its payload intact. The first test runs a table of constructed variants
 * against their expected kind and text, including values at the edges of the 64-bit and 32-bit
 * ranges. The second test copies an error and reads its fields back through get_if.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morvell/error.hpp"
#include "vexal/error.hpp"

namespace {

using vexal::VexalError;

// One table row: a constructed error, the Kind it must report and the exact text message() must
// return.
struct MessageCase {
    VexalError error;
    VexalError::Kind kind;
    std::string message;
};

TEST(VexalErrorTest, EveryVariantHasItsExactMessage) {
    // Field order differs from print order: SubdomainIndexOutOfBounds{4, 7, 10, 12} prints "(12 >=
    // 10)", the fourth field before the third. OperatorApply appears twice, and a
    // LocalSolveError{"M", "C"} prints its second field first, as "C: M".
    const std::vector<MessageCase> cases = {
        {VexalError::NoObservations{}, VexalError::Kind::NoObservations, "no observations provided"},
        // Lengths print actual before expected.
        {VexalError::FactorLengthMismatch{2, 100, 99}, VexalError::Kind::FactorLengthMismatch,
         "factor 2 has 99 observations, expected 100"},
        {VexalError::WeightsLengthMismatch{100, 3}, VexalError::Kind::WeightsLengthMismatch,
         "weights has length 3, expected 100"},
        {VexalError::NumericOverflow{"row nnz exceeds u32 at row 5"},
         VexalError::Kind::NumericOverflow, "numeric overflow: row nnz exceeds u32 at row 5"},
        {VexalError::ZeroDiagonal{"r (elim)", 0}, VexalError::Kind::ZeroDiagonal,
         "zero diagonal in r (elim) block at index 0"},
        {VexalError::LocalSolverBuild{"multiplicative preconditioner requires an explicit Gramian"},
         VexalError::Kind::LocalSolverBuild,
         "local solver build failed: multiplicative preconditioner requires an explicit Gramian"},
        {VexalError::SubdomainIndexOutOfBounds{4, 7, 10, 12},
         VexalError::Kind::SubdomainIndexOutOfBounds,
         "subdomain 4: global index at local position 7 is out of bounds (12 >= 10)"},
        {VexalError::OperatorApply{
             morvell::ApplyError::synchronization_failure("additive.buf_pool.lock.pop")},
         VexalError::Kind::OperatorApply,
         "operator apply failed: synchronization failure at additive.buf_pool.lock.pop"},
        {VexalError::OperatorApply{morvell::ApplyError::local_solve_failed(
             7, morvell::LocalSolveError{"M", "C"})},
         VexalError::Kind::OperatorApply,
         "operator apply failed: subdomain 7 local solve failed: C: M"},
        {VexalError::NonFiniteWeight{14}, VexalError::Kind::NonFiniteWeight,
         "weights contain a non-finite value at index 14"},
        // Plain decimal, no grouping, full 64-bit range.
        {VexalError::FactorLengthMismatch{0, 18446744073709551615ull, 1000000},
         VexalError::Kind::FactorLengthMismatch,
         "factor 0 has 1000000 observations, expected 18446744073709551615"},
        {VexalError::SubdomainIndexOutOfBounds{0, 0, 4294967295ull, 4294967295u},
         VexalError::Kind::SubdomainIndexOutOfBounds,
         "subdomain 0: global index at local position 0 is out of bounds "
         "(4294967295 >= 4294967295)"},
    };
    for (const auto& c : cases) {
        // The expected message is streamed as context, so a kind mismatch names the failing row.
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(VexalErrorTest, PayloadIsReadableAndErrorsCopy) {
    const VexalError e = VexalError::WeightsLengthMismatch{100, 3};
    // The payload is read from the copy, so this checks that copying keeps the variant and its
    // fields.
    const VexalError copy = e;
    const auto* p = copy.get_if<VexalError::WeightsLengthMismatch>();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->expected, 100u);
    EXPECT_EQ(p->actual, 3u);
    // get_if yields nullptr when the error holds a different variant.
    EXPECT_EQ(copy.get_if<VexalError::NoObservations>(), nullptr);
}

}  // namespace
