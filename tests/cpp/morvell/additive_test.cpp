/*
 * Tests the additive Schwarz executor by building it from fake solver entries through the helpers
 * below, then calling try_apply with each combination of reduction strategy and inner parallelism.
 * Results are checked against a dense sum, and failures are checked for which entry is reported
 * and whether y stays untouched. The buffer pool is shared by an executor, its copies and every
 * thread applying it; several tests inspect its elements after applies return to pin down which
 * buffers are taken, returned or dropped. Locks are poisoned from solver hooks during a sweep to
 * reach the take, return and stock error paths.
 */
#include "morvell/schwarz/additive/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "schwarz_fakes.hpp"

namespace {

using morvell::AdditiveExecutor;
using morvell::AdditiveSweepBuffers;
using morvell::ApplyError;
using morvell::AtomicAccumulator;
using morvell::BufferPool;
using morvell::ReductionBuffers;
using morvell::SchwarzBuffers;
using schwarz_test::Entry;
using schwarz_test::FakeControl;
using schwarz_test::Piece;

using Executor = AdditiveExecutor<schwarz_test::FakeSolver>;

// Largest scratch size over the entries, or 0 for an empty list; every executor built here is
// given this value as its scratch bound.
std::size_t scratch_max_of(const std::vector<Entry>& entries) {
    std::size_t m = 0;
    for (const auto& e : entries) m = std::max(m, e.solver().scratch_size());
    return m;
}

// The scratch bound is read before the entries are moved into the shared vector. Each executor
// starts with its own empty pool, so pool contents seen by a test come only from its own applies
// or its own pushes.
Executor make_executor(std::vector<Entry> entries, std::size_t n_dofs) {
    const std::size_t scratch_max = scratch_max_of(entries);
    return Executor(std::make_shared<const std::vector<Entry>>(std::move(entries)), std::make_shared<BufferPool>(),
                    n_dofs, scratch_max);
}

// A null control gives an entry whose fake solver never fails and has no hook; `nested` is passed
// unchanged to every entry.
std::vector<Entry> make_entries(const std::vector<Piece>& pieces, bool nested = false) {
    std::vector<Entry> entries;
    for (const auto& p : pieces) entries.push_back(schwarz_test::make_entry(p, nullptr, nested));
    return entries;
}

// Variant index of each pooled element in pool order: 0 is an AtomicAccumulator (the
// atomic-scatter kind) and 1 is ReductionBuffers, as the expectations below rely on.
std::vector<std::size_t> pool_kinds(const Executor& ex) {
    std::vector<std::size_t> kinds;
    for (const auto& e : ex.buffer_pool()->elements) kinds.push_back(e.index());
    return kinds;
}

const char* strategy_name(bool parallel_reduction) { return parallel_reduction ? "ParallelReduction" : "AtomicScatter"; }

// ---------------------------------------------------------------------------
// Results against a direct dense computation of sum_i R_i' W_i A_i^-1 W_i R_i x.

struct OracleCase {
    // Passed to random_pieces as piece count, vector length and largest piece size.
    std::size_t n_pieces, n_dofs, max_size;
    bool nested;
};

// Parameters are the case, whether the parallel reduction is used, and whether inner parallel
// solves are allowed; Combine yields 4 × 2 × 2 = 16 instances.
class AdditiveOracle : public ::testing::TestWithParam<std::tuple<OracleCase, bool, bool>> {};

TEST_P(AdditiveOracle, MatchesDenseSum) {
    const auto [c, parallel_reduction, allow_inner] = GetParam();
    // The seed depends on n_dofs so each case gets different pieces.
    auto pieces = schwarz_test::random_pieces(c.n_pieces, c.n_dofs, c.max_size, 17 + c.n_dofs);
    // One piece without any index, whose solver must never be called.
    auto never = std::make_shared<FakeControl>();
    auto entries = make_entries(pieces, c.nested);
    // Inserted at entries.size() / 2 (for 40 pieces, index 20), while `expected` is computed from
    // `pieces` alone, so the empty entry must add nothing and must not shift any other entry's
    // contribution.
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(entries.size() / 2),
                   schwarz_test::make_entry(Piece{{}, {}, {}}, never));
    auto ex = make_executor(std::move(entries), c.n_dofs);

    const auto x = schwarz_test::random_vector(c.n_dofs, 5);
    const auto expected = schwarz_test::dense_additive(pieces, x, c.n_dofs);
    for (int round = 0; round < 3; ++round) {  // later rounds reuse pooled buffers
        // NaN start values mean an apply that adds into y instead of overwriting it cannot pass
        // the comparison.
        std::vector<double> y(c.n_dofs, std::numeric_limits<double>::quiet_NaN());
        ASSERT_TRUE(ex.try_apply(x, y, parallel_reduction, allow_inner).has_value());
        EXPECT_LT(schwarz_test::max_rel_diff(y, expected), 1e-13) << strategy_name(parallel_reduction);
    }
    EXPECT_EQ(never->calls.load(), 0);
    // Between applies every pooled accumulator is zero.
    for (const auto& e : ex.buffer_pool()->elements) {
        if (const auto* a = std::get_if<AtomicAccumulator>(&e)) {
            for (double v : a->cells) ASSERT_EQ(v, 0.0);
        }
        if (const auto* r = std::get_if<ReductionBuffers>(&e)) {
            for (const auto& s : r->sets)
                for (double v : s.accumulator) ASSERT_EQ(v, 0.0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdditiveOracle,
    ::testing::Combine(::testing::Values(OracleCase{1, 7, 7, false},       // one piece
                                         OracleCase{40, 60, 12, false},    // heavy overlap
                                         OracleCase{300, 9000, 40, false},  // several y chunks
                                         OracleCase{64, 3000, 30, true}),  // nested local loops
                       ::testing::Bool(), ::testing::Bool()));

TEST(Additive, UniformEntryOverEverythingGivesItsLocalSolution) {
    // The third field is a row-major 4×4 matrix: rows (2,0,0,1), (0,3,0,0), (0,0,4,0), (1,0,0,5).
    // Applied to x it gives 2·1 + 1·3 = 5, 3·(−2) = −6, 4·0.5 = 2 and 1·1 + 5·3 = 16, which is the
    // expected y.
    Piece p{{0, 1, 2, 3}, {}, {2, 0, 0, 1, 0, 3, 0, 0, 0, 0, 4, 0, 1, 0, 0, 5}};
    const std::vector<double> x{1.0, -2.0, 0.5, 3.0};
    for (bool pr : {false, true}) {
        auto ex = make_executor(make_entries({p}), 4);
        // Starting at 9 shows y is overwritten, since accumulation would give 14, 3, 11 and 25.
        std::vector<double> y(4, 9.0);
        ASSERT_TRUE(ex.try_apply(x, y, pr, false).has_value());
        EXPECT_EQ(y, (std::vector<double>{2.0 + 3.0, -6.0, 2.0, 1.0 + 15.0})) << strategy_name(pr);
    }
}

TEST(Additive, NoEntriesGiveZero) {
    for (bool pr : {false, true}) {
        // No entries, 5000 dofs and inner parallelism allowed: the result must still be exactly
        // zero everywhere.
        auto ex = make_executor({}, 5000);
        std::vector<double> x(5000, 1.0), y(5000, std::numeric_limits<double>::quiet_NaN());
        ASSERT_TRUE(ex.try_apply(x, y, pr, true).has_value());
        for (double v : y) ASSERT_EQ(v, 0.0);
    }
    // An empty ReductionBuffers (left by a failed stock) also yields zeros.
    auto ex = make_executor({}, 3);
    // Pushed by hand so the parallel-reduction apply below takes this set-less element from the
    // pool.
    ex.buffer_pool()->elements.push_back(ReductionBuffers{});
    std::vector<double> x(3, 1.0), y(3, 7.0);
    ASSERT_TRUE(ex.try_apply(x, y, true, false).has_value());
    EXPECT_EQ(y, std::vector<double>(3, 0.0));
}

// ---------------------------------------------------------------------------
// Failures of local solves.

TEST(Additive, FailedSolveReportsItsEntryAndLeavesYUntouched) {
    auto pieces = schwarz_test::random_pieces(50, 400, 10, 3);
    for (bool pr : {false, true}) {
        auto fails = std::make_shared<FakeControl>();
        fails->fail = true;
        std::vector<Entry> entries;
        for (std::size_t i = 0; i < pieces.size(); ++i)
            entries.push_back(schwarz_test::make_entry(pieces[i], i == 23 ? fails : nullptr));
        auto ex = make_executor(std::move(entries), 400);
        const auto x = schwarz_test::random_vector(400, 1);
        std::vector<double> y(400, 7.0);
        auto r = ex.try_apply(x, y, pr, false);
        ASSERT_FALSE(r.has_value());
        const auto* f = r.error().get_if<ApplyError::LocalSolveFailed>();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->subdomain, 23u);
        // The message joins the subdomain index with the fake solver's own label and reason.
        EXPECT_EQ(r.error().message(), "subdomain 23 local solve failed: test.fake_solver: fake failure");
        // A failed apply leaves all 400 values at 7, so no partial sum reaches y.
        EXPECT_EQ(y, std::vector<double>(400, 7.0));
    }
}

// Entry 3 fails only once entry 7 has failed (or after a timeout). Whenever
// entry 3 was visited at all, the lower index must win the join even though
// entry 7 failed first.
TEST(Additive, LowestVisitedFailingIndexIsReported) {
    auto pieces = schwarz_test::random_pieces(16, 100, 5, 9);
    for (bool pr : {false, true}) {
        // Twenty rounds because which entries get visited before the failure stops the sweep
        // depends on thread timing.
        for (int round = 0; round < 20; ++round) {
            std::atomic<bool> seven_failed{false};
            auto c3 = std::make_shared<FakeControl>();
            auto c7 = std::make_shared<FakeControl>();
            c3->fail = true;
            c7->fail = true;
            // Entry 3's solve spins for up to 200 ms until entry 7's hook has run, so entry 7
            // normally fails first.
            c3->hook = [&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
                while (!seven_failed.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            };
            c7->hook = [&] { seven_failed = true; };
            std::vector<Entry> entries;
            for (std::size_t i = 0; i < pieces.size(); ++i)
                entries.push_back(schwarz_test::make_entry(pieces[i], i == 3 ? c3 : i == 7 ? c7 : nullptr));
            auto ex = make_executor(std::move(entries), 100);
            std::vector<double> x(100, 1.0), y(100, 0.0);
            auto r = ex.try_apply(x, y, pr, false);
            ASSERT_FALSE(r.has_value());
            const auto* f = r.error().get_if<ApplyError::LocalSolveFailed>();
            ASSERT_NE(f, nullptr);
            // If entry 3 never ran, 7 is the only failure and must be reported.
            EXPECT_EQ(f->subdomain, c3->calls.load() > 0 ? 3u : 7u) << strategy_name(pr);
        }
    }
}

TEST(Additive, ApplyAfterFailureEqualsFreshExecutor) {
    auto pieces = schwarz_test::random_pieces(120, 5000, 25, 21);
    const auto x = schwarz_test::random_vector(5000, 8);
    for (bool pr : {false, true}) {
        auto control = std::make_shared<FakeControl>();
        control->fail = true;
        auto build = [&] {
            std::vector<Entry> entries;
            for (std::size_t i = 0; i < pieces.size(); ++i)
                entries.push_back(schwarz_test::make_entry(pieces[i], i == 100 ? control : nullptr));
            return make_executor(std::move(entries), 5000);
        };
        auto ex = build();
        std::vector<double> y(5000, 0.0);
        ASSERT_FALSE(ex.try_apply(x, y, pr, false).has_value());
        // The failed apply returned its single element to the pool, so the next apply reuses a
        // buffer touched by a failed sweep.
        ASSERT_EQ(ex.buffer_pool()->elements.size(), 1u);  // zeroed and returned
        control->fail = false;
        ASSERT_TRUE(ex.try_apply(x, y, pr, false).has_value());

        auto fresh = build();
        std::vector<double> y_fresh(5000, 0.0);
        ASSERT_TRUE(fresh.try_apply(x, y_fresh, pr, false).has_value());
        // Compared both with a fresh executor and with the dense sum, so leftover data from the
        // failed sweep would show up.
        EXPECT_LT(schwarz_test::max_rel_diff(y, y_fresh), 1e-13) << strategy_name(pr);
        EXPECT_LT(schwarz_test::max_rel_diff(y, schwarz_test::dense_additive(pieces, x, 5000)), 1e-13);
    }
}

// ---------------------------------------------------------------------------
// The buffer pool.

// Five applies hold their buffers at the same moment (each one's only solve
// waits for the others), then return them: the pool keeps four.
TEST(Additive, PoolKeepsAtMostFourElements) {
    for (bool pr : {false, true}) {
        auto control = std::make_shared<FakeControl>();
        std::atomic<int> inside{0};
        // Each of the five threads' only solve spins until all five are inside it, with a
        // 10-second cap, so five applies hold pool elements at the same moment.
        control->hook = [&] {
            inside.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (inside.load() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        };
        // The piece is the 2×2 identity, so a correct apply returns y equal to x.
        auto ex = make_executor({schwarz_test::make_entry(Piece{{0, 1}, {}, {1, 0, 0, 1}}, control)}, 2);
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int t = 0; t < 5; ++t)
            threads.emplace_back([&] {
                std::vector<double> x{1.0, 2.0}, y(2);
                if (ex.try_apply(x, y, pr, false) && y == x) ok.fetch_add(1);
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(inside.load(), 5);
        EXPECT_EQ(ok.load(), 5);
        // Four elements of the kind for the strategy in use: 1 for the reduction, 0 for atomic
        // scatter.
        EXPECT_EQ(pool_kinds(ex), std::vector<std::size_t>(4, pr ? 1u : 0u)) << strategy_name(pr);
    }
}

// The search takes the first element of the wanted kind and moves the last
// element into its place; the used element goes to the back.
TEST(Additive, PoolSearchesByKindAndSwapRemoves) {
    auto ex = make_executor({}, 3);
    auto& els = ex.buffer_pool()->elements;
    // Builds ReductionBuffers holding `n_sets` sets, each made with 3 dofs and 0 scratch.
    auto reduction_with = [](std::size_t n_sets) {
        ReductionBuffers r;
        for (std::size_t i = 0; i < n_sets; ++i) r.sets.emplace_back(3, 0);
        return SchwarzBuffers(std::move(r));
    };
    // The pool is now kinds [1, 0, 1, 0], with one set in the first reduction element and two in
    // the second.
    els.push_back(reduction_with(1));
    els.push_back(AtomicAccumulator{morvell::WorkVector(3, 0.0)});
    els.push_back(reduction_with(2));
    els.push_back(AtomicAccumulator{morvell::WorkVector(3, 0.0)});

    std::vector<double> x(3, 1.0), y(3);
    // Trace: kind 1 is first found at index 0 (one set); the last element, an accumulator, moves
    // into its place, giving [A, A, R2]; after the apply the used element is pushed back, giving
    // [A, A, R2, R1], that is kinds {0, 0, 1, 1}.
    ASSERT_TRUE(ex.try_apply(x, y, true, false).has_value());
    ASSERT_EQ(pool_kinds(ex), (std::vector<std::size_t>{0, 0, 1, 1}));
    EXPECT_EQ(std::get<ReductionBuffers>(els[2]).sets.size(), 2u);
    EXPECT_EQ(std::get<ReductionBuffers>(els[3]).sets.size(), 1u);

    // Asking for kind 1 when only kind 0 is pooled makes a new element and
    // leaves the kind-0 elements in place.
    auto ex2 = make_executor({}, 3);
    ex2.buffer_pool()->elements.push_back(AtomicAccumulator{morvell::WorkVector(3, 0.0)});
    ex2.buffer_pool()->elements.push_back(AtomicAccumulator{morvell::WorkVector(3, 0.0)});
    ASSERT_TRUE(ex2.try_apply(x, y, true, false).has_value());
    // The new kind-1 element is appended after the two untouched accumulators.
    EXPECT_EQ(pool_kinds(ex2), (std::vector<std::size_t>{0, 0, 1}));
}

TEST(Additive, CopiesShareEntriesAndPool) {
    auto ex = make_executor(make_entries(schwarz_test::random_pieces(5, 20, 4, 2)), 20);
    // A copy, not a move: both executors refer to the same entries and the same pool.
    Executor copy = ex;
    std::vector<double> x(20, 1.0), y(20);
    ASSERT_TRUE(copy.try_apply(x, y, false, false).has_value());
    EXPECT_EQ(ex.buffer_pool(), copy.buffer_pool());
    EXPECT_EQ(&ex.entries(), &copy.entries());
    // One apply through the copy leaves exactly one element in the shared pool.
    EXPECT_EQ(ex.buffer_pool()->elements.size(), 1u);
}

// ---------------------------------------------------------------------------
// Poisoned locks.

TEST(Additive, PoisonedPoolOnTakeFailsAndChangesNothing) {
    for (bool pr : {false, true}) {
        auto ex = make_executor(make_entries(schwarz_test::random_pieces(5, 20, 4, 2)), 20);
        ex.buffer_pool()->elements.push_back(AtomicAccumulator{morvell::WorkVector(20, 0.0)});
        // Poisoned before the apply, so taking a buffer fails before any solve runs.
        ex.buffer_pool()->mutex.set_poisoned(true);
        std::vector<double> x(20, 1.0), y(20, 7.0);
        auto r = ex.try_apply(x, y, pr, false);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "synchronization failure at additive.buf_pool.lock.pop");
        EXPECT_EQ(y, std::vector<double>(20, 7.0));
        // The single pooled accumulator stays in place.
        EXPECT_EQ(pool_kinds(ex), std::vector<std::size_t>{0});
    }
}

// A solve poisons the pool lock while the sweep runs: giving the buffers back
// fails. A successful sweep reports the push label with y already written; a
// failed sweep reports its own error.
TEST(Additive, PoisonedPoolOnReturnDropsBuffers) {
    auto pieces = schwarz_test::random_pieces(6, 30, 5, 4);
    const auto x = schwarz_test::random_vector(30, 2);
    for (bool pr : {false, true}) {
        for (bool sweep_fails : {false, true}) {
            auto control = std::make_shared<FakeControl>();
            std::vector<Entry> entries;
            for (std::size_t i = 0; i < pieces.size(); ++i)
                entries.push_back(schwarz_test::make_entry(pieces[i], i == 2 ? control : nullptr));
            auto ex = make_executor(std::move(entries), 30);
            // The hook holds a raw pointer to the pool, which the executor owns for the whole
            // apply.
            auto pool_ptr = ex.buffer_pool().get();
            // Poisoned from inside entry 2's solve, after the buffers were taken and before they
            // go back.
            control->hook = [pool_ptr] { pool_ptr->mutex.set_poisoned(true); };
            control->fail = sweep_fails;
            std::vector<double> y(30, 7.0);
            auto r = ex.try_apply(x, y, pr, false);
            ASSERT_FALSE(r.has_value());
            // Returning the buffers failed, so they are dropped and the pool is left empty.
            EXPECT_TRUE(ex.buffer_pool()->elements.empty());
            if (sweep_fails) {
                EXPECT_EQ(r.error().message(), "subdomain 2 local solve failed: test.fake_solver: fake failure");
                EXPECT_EQ(y, std::vector<double>(30, 7.0));
            } else {
                EXPECT_EQ(r.error().message(), "synchronization failure at additive.buf_pool.lock.push");
                EXPECT_LT(schwarz_test::max_rel_diff(y, schwarz_test::dense_additive(pieces, x, 30)), 1e-13);
            }
        }
    }
}

// A poisoned stock discards the sweep's result and hands back no sets.
TEST(Additive, PoisonedStockDiscardsTheSweep) {
    auto pieces = schwarz_test::random_pieces(6, 30, 5, 4);
    auto control = std::make_shared<FakeControl>();
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < pieces.size(); ++i)
        entries.push_back(schwarz_test::make_entry(pieces[i], i == 4 ? control : nullptr));
    const std::size_t scratch_max = scratch_max_of(entries);
    // Two sets of 30 dofs with the entries' scratch bound; entry 4's hook poisons the stock lock
    // while the sweep runs.
    morvell::additive::ReductionStock stock;
    stock.sets.emplace_back(30, scratch_max);
    stock.sets.emplace_back(30, scratch_max);
    control->hook = [&stock] { stock.mutex.set_poisoned(true); };
    const auto x = schwarz_test::random_vector(30, 2);
    std::vector<double> y(30, 7.0);
    morvell::ReductionThreadLists own_lists;
    auto outcome = morvell::additive::parallel_reduction_sweep<schwarz_test::FakeSolver>(entries, x, y, stock,
                                                                                         own_lists, 30, scratch_max,
                                                                                         false);
    ASSERT_FALSE(outcome.result.has_value());
    // The error names the step where the sets are taken back out of the stock, and `sets` comes
    // back empty.
    EXPECT_EQ(outcome.result.error().message(), "synchronization failure at additive.reduction.pool.into_inner");
    EXPECT_TRUE(outcome.sets.empty());
    // Every per-thread list is also left empty.
    own_lists.for_each([](const auto& own) { EXPECT_TRUE(own.empty()); });
    EXPECT_EQ(y, std::vector<double>(30, 7.0));
}

// ---------------------------------------------------------------------------
// Concurrency: many threads applying one executor at once.

TEST(Additive, ConcurrentAppliesMatchSingleThread) {
    constexpr std::size_t kDofs = 6000;
    auto pieces = schwarz_test::random_pieces(150, kDofs, 30, 77);
    auto ex = make_executor(make_entries(pieces, true), kDofs);
    std::vector<std::vector<double>> xs, expected;
    for (int k = 0; k < 4; ++k) {
        xs.push_back(schwarz_test::random_vector(kDofs, 100 + k));
        expected.push_back(schwarz_test::dense_additive(pieces, xs.back(), kDofs));
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // With t = 1 in round 2: k = 3, the strategy is atomic scatter since (1 + 2) is odd, and there
    // is no inner parallelism since 2 % 3 ≠ 0. Inner solves are allowed only in rounds 0, 3 and 6.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            std::vector<double> y(kDofs);
            for (int round = 0; round < 8; ++round) {
                const int k = (t + round) % 4;
                const bool pr = (t + round) % 2 == 0;
                const bool inner = round % 3 == 0;
                if (!ex.try_apply(xs[k], y, pr, inner) || schwarz_test::max_rel_diff(y, expected[k]) > 1e-13)
                    failures.fetch_add(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Six concurrent threads may take up to six elements at once, but only four may be kept in the
    // pool afterwards.
    EXPECT_LE(ex.buffer_pool()->elements.size(), 4u);

    // The same from inside the pool's own workers (the batch-solve shape).
    failures = 0;
    // Items 0 to 23 arrive as ranges [b, e). Item c uses x number c % 4 and the reduction when c
    // is even, and always allows inner parallelism, so applies start from inside the pool's own
    // workers.
    pool::parallel_for(
        24,
        [&](std::size_t b, std::size_t e) {
            std::vector<double> y(kDofs);
            for (std::size_t c = b; c < e; ++c) {
                const std::size_t k = c % 4;
                if (!ex.try_apply(xs[k], y, c % 2 == 0, true) || schwarz_test::max_rel_diff(y, expected[k]) > 1e-13)
                    failures.fetch_add(1);
            }
        },
        1);
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
