// Warm additive applies reuse their work vectors instead of allocating them,
// with either strategy and with nested parallel local solves. Every operator
// new of this test program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "common/replaced_new.hpp"
#include "morvell/schwarz/additive/executor.hpp"
#include "schwarz_fakes.hpp"

TEST(AdditiveAllocations, WarmAppliesAllocateNothing) {
    constexpr std::size_t kDofs = 3000;
    const auto pieces = schwarz_test::random_pieces(120, kDofs, 40, 17);
    std::vector<schwarz_test::Entry> entries;
    std::size_t scratch_max = 0;
    for (const auto& p : pieces) {
        entries.push_back(schwarz_test::make_entry(p, nullptr, true));
        scratch_max = std::max(scratch_max, entries.back().solver().scratch_size());
    }
    const morvell::AdditiveExecutor<schwarz_test::FakeSolver> ex(
        std::make_shared<const std::vector<schwarz_test::Entry>>(std::move(entries)),
        std::make_shared<morvell::BufferPool>(), kDofs, scratch_max);
    const auto x = schwarz_test::random_vector(kDofs, 3);
    std::vector<double> y(kDofs);
    const auto expected = schwarz_test::dense_additive(pieces, x, kDofs);

    for (bool parallel_reduction : {false, true})
        for (bool inner : {false, true}) {
            SCOPED_TRACE(std::string(parallel_reduction ? "ParallelReduction" : "AtomicScatter") +
                         (inner ? ", nested" : ""));
            // Warm up: the work vectors grow to what the threads take at once.
            for (int k = 0; k < 100; ++k) ASSERT_TRUE(ex.try_apply(x, y, parallel_reduction, inner).has_value());
            std::size_t total = 0;
            for (int k = 0; k < 40; ++k) {
                const std::size_t before = test_common::g_news.load();
                ASSERT_TRUE(ex.try_apply(x, y, parallel_reduction, inner).has_value());
                total += test_common::g_news.load() - before;
                EXPECT_LT(schwarz_test::max_rel_diff(y, expected), 1e-13);
            }
            // Work stealing may still, now and then, have more threads (or
            // nested visits) take part at once than in any apply before, and
            // the stock grows by one set or pair; but no apply makes its own
            // (that would be at least two allocations per apply).
            EXPECT_LT(total, 40u);
        }
}
