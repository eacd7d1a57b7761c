/*
 * Checks the operator base class's default try_apply and the library error types. A doubling
 * operator that counts its calls shows that try_apply through a base reference runs apply once and
 * reports success. Table-driven cases compare each error's rendered message or debug text with the
 * expected string. A last test reads a local-solve failure's fields through get_if and compares
 * errors for equality.
 */
#include <gtest/gtest.h>

#include <vector>

#include "morvell/error.hpp"
#include "morvell/operator.hpp"

namespace {

using morvell::ApplyError;
using morvell::LocalSolveError;
using morvell::SubdomainCoreBuildError;
using morvell::SubdomainEntryBuildError;

// Overrides only apply, so try_apply comes from the base class; the call count shows whether apply
// ran.
class Doubling : public morvell::Operator {
public:
    void apply(std::span<const double> x, std::span<double> y) const override {
        ++calls;
        for (std::size_t i = 0; i < x.size(); ++i) y[i] = 2.0 * x[i];
    }
    mutable int calls = 0;
};

TEST(OperatorInterface, DefaultTryApplyRunsApplyAndSucceeds) {
    Doubling op;
    const std::vector<double> x{1.0, -2.5, 0.0};
    // y starts at 7.0 so any slot apply failed to write would show up in the comparison.
    std::vector<double> y(3, 7.0);
    // Calling through a base reference exercises the inherited try_apply.
    const morvell::Operator& base = op;
    ASSERT_TRUE(base.try_apply(x, y).has_value());
    EXPECT_EQ(op.calls, 1);
    EXPECT_EQ(y, (std::vector<double>{2.0, -5.0, 0.0}));
}

TEST(LibraryErrors, MessagesCarryTheirNumbersAndSources) {
    struct Case {
        std::string got;
        std::string want;
    };
    // full_message puts the context first, so "M" with context "C" reads "C: M"; the apply error
    // nests that text after its subdomain prefix.
    const LocalSolveError local{"M", "C"};
    const Case cases[] = {
        {local.full_message(), "C: M"},
        {ApplyError::local_solve_failed(7, local).message(), "subdomain 7 local solve failed: C: M"},
        {ApplyError::local_solve_failed(
             0, LocalSolveError{"pivot not positive", "vexal.local.block_elim.reduced_approx"})
             .message(),
         "subdomain 0 local solve failed: vexal.local.block_elim.reduced_approx: pivot not positive"},
        {ApplyError::synchronization_failure("multiplicative.scratch.lock").message(),
         "synchronization failure at multiplicative.scratch.lock"},
        {ApplyError(ApplyError::SynchronizationFailure{"additive.buf_pool.lock.pop"}).message(),
         "synchronization failure at additive.buf_pool.lock.pop"},
        {SubdomainEntryBuildError(SubdomainEntryBuildError::IndexCountMismatch{5, 4}).message(),
         "index count (5) does not match solver n_local (4)"},
        {SubdomainEntryBuildError(SubdomainEntryBuildError::ScratchTooSmall{3, 18446744073709551615ull})
             .message(),
         "scratch size (3) is smaller than required minimum (18446744073709551615)"},
        {SubdomainCoreBuildError(SubdomainCoreBuildError::PartitionWeightLengthMismatch{2, 3}).debug(),
         "PartitionWeightLengthMismatch { index_count: 2, weight_count: 3 }"},
    };
    // EXPECT_EQ does not stop the test, so every wrong message is reported, not just the first.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LibraryErrors, VariantsCanBeQueried) {
    const ApplyError e = ApplyError::local_solve_failed(3, LocalSolveError{"m", "ctx"});
    const auto* v = e.get_if<ApplyError::LocalSolveFailed>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->subdomain, 3u);
    EXPECT_EQ(v->source.context, "ctx");
    // A local-solve failure holds no synchronization variant, so asking for one yields null.
    EXPECT_EQ(e.get_if<ApplyError::SynchronizationFailure>(), nullptr);
    EXPECT_EQ(e, ApplyError::local_solve_failed(3, LocalSolveError{"m", "ctx"}));
    // Changing only the subdomain from 3 to 4 makes the errors compare unequal.
    EXPECT_NE(e, ApplyError::local_solve_failed(4, LocalSolveError{"m", "ctx"}));
}

}  // namespace
