/*
 * Tests for subdomain cores and entries. They check that building a core requires as many weights
 * as indices. They compare restriction and plain and atomic prolongation, bit for bit, against
 * sums written out directly. Out-of-range indices must throw before any write, concurrent atomic
 * prolongation must lose no addition, and building an entry checks the index count before the
 * scratch size. A fake solver that doubles its input lets a restrict, solve and prolongate
 * sequence be checked by hand. Every test builds its cores through make_core, which records a
 * failed build as a test failure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "morvell/domain.hpp"
#include "morvell/local_solve.hpp"
#include "support/internal_error.hpp"
#include "pool/pool.hpp"

namespace {

using morvell::PartitionWeights;
using morvell::SubdomainCore;
using morvell::Uniform;
using morvell::Weights;

// Unwraps a core that must build. EXPECT_TRUE only records a failure and does not stop the test,
// so a bad case still reaches value() and shows up at the caller.
SubdomainCore make_core(std::vector<std::uint32_t> idx, PartitionWeights w) {
    auto core = SubdomainCore::create(std::move(idx), std::move(w));
    EXPECT_TRUE(core.has_value());
    return std::move(core).value();
}

TEST(SubdomainCore, CreateChecksWeightCountForBothKinds) {
    struct Case {
        std::vector<std::uint32_t> idx;
        PartitionWeights w;
        bool ok;
        std::size_t weight_count;
    };
    // A Uniform{n} counts as n weights and a Weights counts the length of its vector. Each count
    // must equal the two indices: 3, 1 and 0 are rejected and 2 is accepted. An empty index list
    // with Uniform{0} builds.
    const std::vector<Case> cases = {
        {{4, 9}, Uniform{3}, false, 3},
        {{4, 9}, Weights{{1.0, 0.5, 0.25}}, false, 3},
        {{4, 9}, Uniform{1}, false, 1},
        {{4, 9}, Weights{{}}, false, 0},
        {{4, 9}, Uniform{2}, true, 2},
        {{4, 9}, Weights{{1.0, 0.5}}, true, 2},
        {{}, Uniform{0}, true, 0},
    };
    // Accepted cases keep their indices and weights unchanged. Rejected cases must carry the
    // length-mismatch error with both counts.
    for (const Case& c : cases) {
        auto core = SubdomainCore::create(c.idx, c.w);
        ASSERT_EQ(core.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(core->global_indices(), c.idx);
            EXPECT_EQ(core->partition_weights(), c.w);
            // The bound is one past the largest index: {4, 9} gives 10. With no indices it is 0.
            EXPECT_EQ(core->index_bound(), c.idx.empty() ? 0u : 10u);
            continue;
        }
        const auto* e = core.error().get_if<morvell::SubdomainCoreBuildError::PartitionWeightLengthMismatch>();
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->index_count, 2u);
        EXPECT_EQ(e->weight_count, c.weight_count);
    }
    // Checks the exact text that debug() gives for a length mismatch.
    EXPECT_EQ(SubdomainCore::create({4, 9}, Uniform{3}).error().debug(),
              "PartitionWeightLengthMismatch { index_count: 2, weight_count: 3 }");
}

// restrict and prolongate_add against a direct computation, for both kinds of
// weights and for local vectors shorter and longer than the index count.
TEST(SubdomainCore, RestrictAndProlongateMatchDirectComputation) {
    // The indices are unordered and the largest is 7, so a global vector of 9 entries covers them.
    // The global values include -0.0 and 1e300, which the bitwise comparisons below tell apart
    // from 0.0 and from rounded results.
    const std::vector<std::uint32_t> idx = {7, 0, 3, 5};
    const std::vector<double> w = {0.5, 0.7071067811865475, 2.0, -1.0};
    const std::vector<double> global = {1.5, -2.0, 3.25, 4.0, 0.1, -0.0, 6.0, 1e300, 9.0};
    for (bool weighted : {false, true}) {
        // The same indices are used once with Uniform and once with explicit weights, so
        // restriction multiplies by w[j] only in the weighted run.
        const SubdomainCore core = weighted ? make_core(idx, Weights{w}) : make_core(idx, Uniform{4});
        // The weight each local entry gets when prolongated: 1.0 under Uniform, so one expected
        // formula serves both runs.
        const auto wj = [&](std::size_t j) { return weighted ? w[j] : 1.0; };
        for (std::size_t local_len : {std::size_t{2}, std::size_t{4}, std::size_t{6}}) {
            std::vector<double> local(local_len, -99.0);
            core.restrict(global, local);
            // Only the first min(local_len, 4) local entries are used. With local_len 2, only
            // global[7] and global[0] are read. With local_len 6, entries 4 and 5 must keep their
            // -99.0.
            const std::size_t k = std::min<std::size_t>(local_len, 4);
            for (std::size_t j = 0; j < local_len; ++j) {
                if (j < k) {
                    const double expect = weighted ? w[j] * global[idx[j]] : global[idx[j]];
                    // Comparing bit patterns rather than values catches a sign flip on the -0.0
                    // read through index 5.
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(local[j]), std::bit_cast<std::uint64_t>(expect));
                } else {
                    EXPECT_EQ(local[j], -99.0);
                }
            }

            std::vector<double> sol(local_len);
            for (std::size_t j = 0; j < local_len; ++j) sol[j] = 0.3 * static_cast<double>(j) - 1.1;
            // Both prolongations start from the same copy of global and must match the directly
            // summed expectation exactly, including cells no index touches.
            std::vector<double> g = global, g_atomic = global, expect = global;
            for (std::size_t j = 0; j < k; ++j) expect[idx[j]] += sol[j] * wj(j);
            core.prolongate_add(sol, g);
            core.prolongate_add_atomic(sol, g_atomic);
            for (std::size_t i = 0; i < global.size(); ++i) {
                EXPECT_EQ(std::bit_cast<std::uint64_t>(g[i]), std::bit_cast<std::uint64_t>(expect[i])) << i;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(g_atomic[i]), std::bit_cast<std::uint64_t>(expect[i])) << i;
            }
        }
    }
}

TEST(SubdomainCore, RejectsGlobalVectorShorterThanAnIndex) {
    // Index 8 is out of range for a global vector of length 8. Every call throws InternalError,
    // and the unchanged global vector shows that nothing was written first.
    const SubdomainCore core = make_core({1, 8}, Uniform{2});
    std::vector<double> global(8, 1.0), local(2, 0.0);
    EXPECT_THROW(core.restrict(global, local), support::InternalError);
    EXPECT_THROW(core.prolongate_add(local, global), support::InternalError);
    EXPECT_THROW(core.prolongate_add_atomic(local, global), support::InternalError);
    EXPECT_EQ(global, std::vector<double>(8, 1.0));
    // An empty core touches nothing and accepts any vector.
    const SubdomainCore empty = make_core({}, Uniform{0});
    std::vector<double> none;
    empty.restrict(none, local);
    empty.prolongate_add(local, none);
}

// Many threads adding overlapping subdomains into shared cells lose no
// addition. Values are small multiples of 1/4, so every order gives the
// same exact sum and the comparison can be exact.
TEST(SubdomainCore, AtomicProlongationLosesNoAdditionUnderContention) {
    // There are 4000 subdomains of 48 random indices into only 64 cells, so cells are shared
    // heavily across threads. The fixed seed 5 makes the input the same every run. Odd subdomains
    // use explicit weights and even ones use Uniform.
    constexpr std::size_t n_dofs = 64, n_sub = 4'000, len = 48;
    std::mt19937_64 rng(5);
    std::vector<SubdomainCore> cores;
    std::vector<std::vector<double>> sols;
    for (std::size_t s = 0; s < n_sub; ++s) {
        std::vector<std::uint32_t> idx(len);
        std::vector<double> w(len), sol(len);
        for (std::size_t j = 0; j < len; ++j) {
            idx[j] = static_cast<std::uint32_t>(rng() % n_dofs);
            w[j] = (rng() % 2) ? 0.5 : 1.0;
            sol[j] = static_cast<double>(static_cast<int>(rng() % 9) - 4) * 0.5;
        }
        cores.push_back(s % 2 ? make_core(std::move(idx), Weights{std::move(w)}) : make_core(std::move(idx), Uniform{len}));
        sols.push_back(std::move(sol));
    }
    // The serial reference adds the subdomains in order with the non-atomic call. parallel_for
    // then hands disjoint ranges [b, e) of subdomains to workers that write into the same cells.
    std::vector<double> serial(n_dofs, 0.0), cells(n_dofs, 0.0);
    for (std::size_t s = 0; s < n_sub; ++s) cores[s].prolongate_add(sols[s], serial);
    pool::parallel_for(n_sub, [&](std::size_t b, std::size_t e) {
        for (std::size_t s = b; s < e; ++s) cores[s].prolongate_add_atomic(sols[s], cells);
    });
    EXPECT_EQ(cells, serial);
}

// The call must return with the NaN cell still NaN. Adding 0.0 to -0.0 yields +0.0 under IEEE
// rules, and a bitwise check confirms this.
TEST(SubdomainCore, AtomicAddProgressesOnNaNAndNegativeZeroCells) {
    const SubdomainCore core = make_core({0, 1}, Uniform{2});
    std::vector<double> cells = {std::numeric_limits<double>::quiet_NaN(), -0.0};
    const std::vector<double> sol = {1.0, 0.0};
    core.prolongate_add_atomic(sol, cells);
    EXPECT_TRUE(std::isnan(cells[0]));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(cells[1]), std::bit_cast<std::uint64_t>(0.0));
}

// A local solver that reports chosen sizes and doubles its right-hand side.
class FakeSolver final : public morvell::LocalSolver {
public:
    // Reports the sizes it is given. When n_local is 0, solve_local returns an error. Otherwise it
    // writes 2·rhs into the first n_local entries of out and ignores the flag.
    FakeSolver(std::size_t n_local, std::size_t scratch) : n_local_(n_local), scratch_(scratch) {}
    std::size_t n_local() const override { return n_local_; }
    std::size_t scratch_size() const override { return scratch_; }
    std::expected<void, morvell::LocalSolveError> solve_local(std::span<double> rhs, std::span<double> out,
                                                              bool) const override {
        if (n_local_ == 0) return std::unexpected(morvell::LocalSolveError{"empty", "test.fake"});
        for (std::size_t j = 0; j < n_local_; ++j) out[j] = 2.0 * rhs[j];
        return {};
    }

private:
    std::size_t n_local_, scratch_;
};

TEST(SubdomainEntry, ChecksIndexCountBeforeScratchSize) {
    using morvell::SubdomainEntryBuildError;
    // The first two cases differ only in scratch size yet report the same mismatch, showing that
    // the index count is checked first. In the wrapped case, 4 + (kMax - 1) is 2^64 + 2 modulo
    // 2^64, so the scratch passed is 2.
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    struct Case {
        std::size_t n_indices, n_local, scratch;
        const char* message;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {5, 4, 2, "index count (5) does not match solver n_local (4)"},
        {5, 4, 8, "index count (5) does not match solver n_local (4)"},
        {0, 1, 1, "index count (0) does not match solver n_local (1)"},
        {4, 4, 3, "scratch size (3) is smaller than required minimum (4)"},
        // A wrapped n_local + n_reduced reports the wrapped sum.
        {4, 4, 4 + (kMax - 1), "scratch size (2) is smaller than required minimum (4)"},
        {4, 4, 4, nullptr},
        {4, 4, kMax, nullptr},
        {0, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        // The indices 0, 3, 6, … are distinct and the weight count always equals the index count,
        // so make_core succeeds for every case. Any failure comes from the entry's own checks.
        std::vector<std::uint32_t> idx(c.n_indices);
        for (std::size_t j = 0; j < c.n_indices; ++j) idx[j] = static_cast<std::uint32_t>(3 * j);
        auto entry = morvell::SubdomainEntry<FakeSolver>::create(make_core(idx, Uniform{c.n_indices}),
                                                                 FakeSolver(c.n_local, c.scratch));
        if (c.message == nullptr) {
            ASSERT_TRUE(entry.has_value());
            EXPECT_EQ(entry->core().global_indices(), idx);
            EXPECT_EQ(entry->solver().n_local(), c.n_local);
            continue;
        }
        ASSERT_FALSE(entry.has_value());
        EXPECT_EQ(entry.error().message(), c.message);
    }
    // Besides the message, each failure exposes its typed variant with the two sizes it compared.
    auto mismatch = morvell::SubdomainEntry<FakeSolver>::create(make_core({1, 2, 3, 4, 5}, Uniform{5}), FakeSolver(4, 2));
    const auto* e = mismatch.error().get_if<SubdomainEntryBuildError::IndexCountMismatch>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index_count, 5u);
    EXPECT_EQ(e->n_local, 4u);
    auto small = morvell::SubdomainEntry<FakeSolver>::create(make_core({1, 2}, Uniform{2}), FakeSolver(2, 1));
    const auto* s = small.error().get_if<SubdomainEntryBuildError::ScratchTooSmall>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->scratch_size, 1u);
    EXPECT_EQ(s->required, 2u);
}

// Restrict, solve and prolongate through an entry, as a sweep does.
TEST(SubdomainEntry, RestrictSolveProlongateThroughEntry) {
    // Two indices, {2, 0}, with weights 0.5 and 0.25, and a solver for two unknowns. The vectors
    // have length 3, but only the first two local entries are used. Global entry 1 lies in no
    // index, so y[1] stays 0.
    auto entry = morvell::SubdomainEntry<FakeSolver>::create(make_core({2, 0}, Weights{{0.5, 0.25}}), FakeSolver(2, 3));
    ASSERT_TRUE(entry.has_value());
    const std::vector<double> x = {8.0, 100.0, 4.0};
    std::vector<double> rhs(3, 7.0), out(3, 7.0), y(3, 0.0);
    entry->core().restrict(x, rhs);
    ASSERT_TRUE(entry->solver().solve_local(rhs, out, false).has_value());
    entry->core().prolongate_add(out, y);
    // y[2] = 0.5 * (2 * 0.5 * 4), y[0] = 0.25 * (2 * 0.25 * 8)
    EXPECT_EQ(y, (std::vector<double>{1.0, 0.0, 2.0}));
}

}  // namespace
