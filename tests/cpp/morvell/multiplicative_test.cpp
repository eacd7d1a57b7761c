#include "morvell/schwarz/multiplicative.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/forked_child.hpp"
#include "common/watchdog.hpp"
#include "schwarz_fakes.hpp"
#include "support/internal_error.hpp"

namespace {

using morvell::ApplyError;
using schwarz_test::Entry;
using schwarz_test::FakeControl;
using schwarz_test::Piece;

// residual -= A · (R' c) with a dense n x n matrix A.
class DenseUpdater final {
public:
    DenseUpdater(std::size_t n, std::shared_ptr<const std::vector<double>> a) : n_(n), a_(std::move(a)) {}
    void update_residual(std::span<const std::uint32_t> global_indices, std::span<const double> correction,
                         std::span<double> residual) {
        for (std::size_t j = 0; j < global_indices.size(); ++j)
            for (std::size_t m = 0; m < n_; ++m) residual[m] -= (*a_)[m * n_ + global_indices[j]] * correction[j];
    }
    const std::vector<double>* matrix() const { return a_.get(); }

private:
    std::size_t n_;
    std::shared_ptr<const std::vector<double>> a_;
};

using Precond = morvell::MultiplicativeSchwarzPreconditioner<schwarz_test::FakeSolver, DenseUpdater>;

std::shared_ptr<const std::vector<double>> random_symmetric(std::size_t n, std::uint64_t seed) {
    auto r = schwarz_test::random_vector(n * n, seed);
    std::vector<double> a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = i == j ? 4.0 + r[i * n + j] : 0.3 * (r[i * n + j] + r[j * n + i]);
    return std::make_shared<const std::vector<double>>(std::move(a));
}

// The sweep written directly: before each visit the residual is recomputed
// from scratch as x - A·y. `order` lists the visited pieces.
std::vector<double> direct_sweep(const std::vector<Piece>& pieces, const std::vector<double>& a,
                                 const std::vector<double>& x, const std::vector<std::size_t>& order) {
    const std::size_t n = x.size();
    std::vector<double> y(n, 0.0), r(n);
    for (std::size_t i : order) {
        for (std::size_t m = 0; m < n; ++m) {
            double s = 0.0;
            for (std::size_t k = 0; k < n; ++k) s += a[m * n + k] * y[k];
            r[m] = x[m] - s;
        }
        const Piece& p = pieces[i];
        auto local = schwarz_test::local_correction(p, r);
        for (std::size_t j = 0; j < p.indices.size(); ++j) y[p.indices[j]] += schwarz_test::weight_of(p, j) * local[j];
    }
    return y;
}

std::vector<std::size_t> sweep_order(std::size_t n, bool symmetric, std::size_t stop_after = SIZE_MAX) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i) order.push_back(i);
    if (symmetric)
        for (std::size_t i = n; i-- > 0;) order.push_back(i);
    if (stop_after < order.size()) order.resize(stop_after);
    return order;
}

struct Setup {
    std::vector<Piece> pieces;
    std::shared_ptr<const std::vector<double>> a;
    std::size_t n;
};

Setup make_setup(std::size_t n_pieces, std::size_t n, std::uint64_t seed) {
    return {schwarz_test::random_pieces(n_pieces, n, 6, seed), random_symmetric(n, seed + 1), n};
}

Precond make_precond(const Setup& s, bool symmetric, std::vector<std::shared_ptr<FakeControl>> controls = {},
                     bool nested = false) {
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < s.pieces.size(); ++i)
        entries.push_back(schwarz_test::make_entry(s.pieces[i], i < controls.size() ? controls[i] : nullptr, nested));
    return Precond(std::move(entries), DenseUpdater(s.n, s.a), s.n, symmetric);
}

bool bit_equal(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Multiplicative, SweepMatchesDirectImplementation) {
    for (bool symmetric : {false, true}) {
        auto s = make_setup(12, 30, 4);
        // An entry with no index: skipped, its solver never called.
        auto never = std::make_shared<FakeControl>();
        s.pieces.insert(s.pieces.begin() + 5, Piece{{}, {}, {}});
        std::vector<std::shared_ptr<FakeControl>> controls(s.pieces.size());
        controls[5] = never;
        auto pc = make_precond(s, symmetric, controls);

        const auto x = schwarz_test::random_vector(30, 8);
        const auto expected = direct_sweep(s.pieces, *s.a, x, sweep_order(s.pieces.size(), symmetric));
        for (int round = 0; round < 2; ++round) {  // the scratch is reused
            std::vector<double> y(30, std::numeric_limits<double>::quiet_NaN());
            ASSERT_TRUE(pc.try_apply(x, y).has_value());
            EXPECT_LT(schwarz_test::max_rel_diff(y, expected), 1e-12) << "symmetric " << symmetric;
        }
        EXPECT_EQ(never->calls.load(), 0);
    }
}

TEST(Multiplicative, VisitsForwardThenBackwardWhenSymmetric) {
    for (bool symmetric : {false, true}) {
        auto s = make_setup(4, 10, 2);
        std::vector<std::size_t> visited;
        std::vector<std::shared_ptr<FakeControl>> controls;
        for (std::size_t i = 0; i < 4; ++i) {
            controls.push_back(std::make_shared<FakeControl>());
            controls.back()->hook = [&visited, i] { visited.push_back(i); };
        }
        auto pc = make_precond(s, symmetric, controls);
        std::vector<double> x(10, 1.0), y(10);
        ASSERT_TRUE(pc.try_apply(x, y).has_value());
        EXPECT_EQ(visited, sweep_order(4, symmetric));
    }
}

TEST(Multiplicative, NoEntriesGiveZero) {
    Precond pc({}, DenseUpdater(0, std::make_shared<const std::vector<double>>()), 3, true);
    std::vector<double> x{1, 2, 3}, y(3, 5.0);
    ASSERT_TRUE(pc.try_apply(x, y).has_value());
    EXPECT_EQ(y, std::vector<double>(3, 0.0));
}

// A failure stops the sweep with the failing entry's index; y keeps the
// corrections of the steps before it. In the backward sweep the index is the
// entry's own.
TEST(Multiplicative, FailureReportsEntryAndKeepsEarlierCorrections) {
    struct Case {
        bool symmetric;
        std::size_t failing;
        int fail_on_call;
        std::size_t steps_done;
    };
    for (const Case c : {Case{false, 2, 1, 2}, Case{true, 3, 1, 3}, Case{true, 1, 2, 5 + 3}}) {
        auto s = make_setup(5, 20, 11);
        std::vector<std::shared_ptr<FakeControl>> controls(5);
        controls[c.failing] = std::make_shared<FakeControl>();
        controls[c.failing]->fail_on_call = c.fail_on_call;
        auto pc = make_precond(s, c.symmetric, controls);
        const auto x = schwarz_test::random_vector(20, 3);
        std::vector<double> y(20, 9.0);
        auto r = pc.try_apply(x, y);
        ASSERT_FALSE(r.has_value());
        const auto* f = r.error().get_if<ApplyError::LocalSolveFailed>();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->subdomain, c.failing);
        EXPECT_EQ(r.error().message(), "subdomain " + std::to_string(c.failing) +
                                           " local solve failed: test.fake_solver: fake failure");
        const auto expected = direct_sweep(s.pieces, *s.a, x, sweep_order(5, c.symmetric, c.steps_done));
        EXPECT_LT(schwarz_test::max_rel_diff(y, expected), 1e-12);
    }
}

TEST(Multiplicative, PoisonedLocksFailWithTheirLabels) {
    auto s = make_setup(3, 8, 1);
    for (int which : {0, 1}) {
        auto pc = make_precond(s, false);
        (which == 0 ? pc.scratch_lock() : pc.updater_lock()).set_poisoned(true);
        std::vector<double> x(8, 1.0), y(8, 7.0);
        auto r = pc.try_apply(x, y);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), which == 0 ? "synchronization failure at multiplicative.scratch.lock"
                                                  : "synchronization failure at multiplicative.updater.lock");
        EXPECT_EQ(y, std::vector<double>(8, 7.0));
    }
}

// An internal error inside the sweep poisons the locks it held.
TEST(Multiplicative, InternalErrorPoisonsTheLocks) {
    auto s = make_setup(3, 8, 1);
    auto control = std::make_shared<FakeControl>();
    control->hook = [] { support::internal_error("boom"); };
    auto pc = make_precond(s, false, {nullptr, control});
    std::vector<double> x(8, 1.0), y(8);
    EXPECT_THROW((void)pc.try_apply(x, y), support::InternalError);
    EXPECT_TRUE(pc.scratch_lock().is_poisoned());
    EXPECT_TRUE(pc.updater_lock().is_poisoned());
}

TEST(Multiplicative, CloneIsBitIdenticalAndIndependent) {
    auto s = make_setup(10, 40, 6);
    auto pc = make_precond(s, true);
    auto cloned = pc.clone();
    ASSERT_TRUE(cloned.has_value());
    const Precond& copy = *cloned;
    EXPECT_EQ(copy.n_dofs(), pc.n_dofs());
    EXPECT_TRUE(copy.symmetric());
    ASSERT_EQ(copy.entries().size(), pc.entries().size());
    EXPECT_NE(&copy.entries()[0].solver(), &pc.entries()[0].solver());
    EXPECT_EQ(copy.entries()[0].core(), pc.entries()[0].core());
    bool same_matrix = false;
    copy.with_updater([&](const DenseUpdater& cu) {
        pc.with_updater([&](const DenseUpdater& pu) { same_matrix = cu.matrix() == pu.matrix(); });
    });
    EXPECT_TRUE(same_matrix);

    const auto x = schwarz_test::random_vector(40, 1);
    std::vector<double> reference(40);
    ASSERT_TRUE(pc.try_apply(x, reference).has_value());

    // Both applied at the same time, over and over: no shared work vector.
    std::atomic<int> mismatches{0};
    auto run = [&](const Precond& p) {
        std::vector<double> y(40);
        for (int k = 0; k < 50; ++k)
            if (!p.try_apply(x, y) || !bit_equal(y, reference)) mismatches.fetch_add(1);
    };
    std::thread t1(run, std::cref(pc)), t2(run, std::cref(copy));
    t1.join();
    t2.join();
    EXPECT_EQ(mismatches.load(), 0);

    // Fresh locks: poisoning the source leaves the copy working.
    pc.scratch_lock().set_poisoned(true);
    std::vector<double> y(40);
    ASSERT_TRUE(copy.try_apply(x, y).has_value());
    EXPECT_TRUE(bit_equal(y, reference));
}

TEST(Multiplicative, CloneWithPoisonedUpdaterFailsWithTheSynchronizationFailure) {
    auto s = make_setup(2, 6, 1);
    auto pc = make_precond(s, false);
    pc.updater_lock().set_poisoned(true);
    auto copy = pc.clone();
    ASSERT_FALSE(copy.has_value());
    EXPECT_EQ(copy.error(), ApplyError::synchronization_failure("multiplicative.updater.lock"));
    EXPECT_EQ(copy.error().message(), "synchronization failure at multiplicative.updater.lock");
    // The lock was released on the way out: once cleared, copying works.
    pc.updater_lock().set_poisoned(false);
    EXPECT_TRUE(pc.clone().has_value());
}

// Many applies at once from the pool's own workers (the batch-solve shape),
// with local solves that run parallel loops of their own while the scratch
// lock is held. A worker waiting inside such a loop must not pick up another
// apply: it would block on the scratch lock it holds itself. The test marks
// the thread while it applies and counts an apply started on a thread that is
// already applying, instead of letting it deadlock.
thread_local bool t_applying = false;

// 24 pieces over 200 degrees of freedom, large enough that the nested loops
// of their local solves split.
Setup nested_setup() {
    auto s = make_setup(24, 200, 13);
    for (auto& p : s.pieces) {
        while (p.indices.size() < 6) p.indices.push_back(static_cast<std::uint32_t>(150 + p.indices.size()));
        std::sort(p.indices.begin(), p.indices.end());
        p.indices.erase(std::unique(p.indices.begin(), p.indices.end()), p.indices.end());
        p.weights.assign(p.weights.empty() ? 0 : p.indices.size(), 0.9);
        p.m = schwarz_test::random_vector(p.indices.size() * p.indices.size(), p.indices.size());
    }
    return s;
}

TEST(Multiplicative, ConcurrentAppliesWithNestedLocalLoopsNeverReenter) {
    auto s = nested_setup();
    auto pc = make_precond(s, false, {}, /*nested=*/true);
    const auto x = schwarz_test::random_vector(200, 2);
    const auto expected = direct_sweep(s.pieces, *s.a, x, sweep_order(s.pieces.size(), false));
    std::atomic<int> bad{0}, reentered{0};
    for (int round = 0; round < 2; ++round)
        pool::parallel_for(
            512,
            [&](std::size_t b, std::size_t e) {
                std::vector<double> y(200);
                for (std::size_t c = b; c < e; ++c) {
                    if (t_applying) {
                        reentered.fetch_add(1);
                        continue;
                    }
                    t_applying = true;
                    if (!pc.try_apply(x, y) || schwarz_test::max_rel_diff(y, expected) > 1e-12) bad.fetch_add(1);
                    t_applying = false;
                }
            },
            1);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(reentered.load(), 0);
}

// Applies on one preconditioner at once from many pool tasks and from
// threads outside the pool, with local solves that run parallel loops. A
// thread that took the scratch lock and only then waited for a place among
// the pool's threads, all of them taken by tasks blocked on that lock, would
// wait forever. Every apply must give a lone apply's result bit for bit.
TEST(Multiplicative, AppliesFromPoolTasksAndOutsideThreadsAtOnceFinish) {
    auto s = nested_setup();
    auto pc = make_precond(s, false, {}, /*nested=*/true);
    const auto x = schwarz_test::random_vector(200, 2);
    std::vector<double> reference(200);
    ASSERT_TRUE(pc.try_apply(x, reference).has_value());

    std::atomic<int> bad{0}, outside_applies{0};
    auto apply_and_check = [&] {
        std::vector<double> y(200);
        if (!pc.try_apply(x, y) || !bit_equal(y, reference)) bad.fetch_add(1);
    };
    test_common::within_seconds(60, "applies from pool tasks and outside threads", [&] {
        std::atomic<bool> done{false};
        std::vector<std::thread> outside;
        for (int t = 0; t < 4; ++t)
            outside.emplace_back([&] {
                do {
                    apply_and_check();
                    outside_applies.fetch_add(1);
                } while (!done.load());
            });
        for (int round = 0; round < 8; ++round)
            pool::parallel_for(
                64,
                [&](std::size_t b, std::size_t e) {
                    for (std::size_t c = b; c < e; ++c) apply_and_check();
                },
                1);
        done = true;
        for (auto& t : outside) t.join();
    });
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(outside_applies.load(), 4);
}

}  // namespace

namespace {
// The process forks while another thread is inside an apply, so the child
// inherits both locks held. Its apply fails at once with the scratch lock's
// synchronization failure, leaving y untouched, and a copy with the updater
// lock's, instead of never returning; the parent's apply finishes and the
// parent's locks stay usable.
TEST(Multiplicative, ApplyInAChildForkedDuringAnApplyFailsFast) {
    auto s = make_setup(3, 8, 1);
    auto control = std::make_shared<FakeControl>();
    std::atomic<bool> inside{false}, release{false};
    control->hook = [&] {
        if (inside.exchange(true)) return;  // only the first solve waits
        while (!release) std::this_thread::yield();
    };
    auto pc = make_precond(s, false, {control});
    const std::vector<double> x(8, 1.0);
    std::vector<double> y_parent(8);
    std::expected<void, ApplyError> parent_result;
    std::thread applier([&] { parent_result = pc.try_apply(x, y_parent); });
    while (!inside) std::this_thread::yield();

    const int status = test_common::run_in_forked_child([&] {
        bool ok = true;
        for (int round = 0; round < 2; ++round) {
            std::vector<double> y(8, 7.0);
            auto r = pc.try_apply(x, y);
            ok = ok && !r.has_value() &&
                 r.error().message() == "synchronization failure at multiplicative.scratch.lock" &&
                 y == std::vector<double>(8, 7.0);
            auto copy = pc.clone();
            ok = ok && !copy.has_value() &&
                 copy.error().message() == "synchronization failure at multiplicative.updater.lock";
        }
        return ok;
    });
    release = true;
    applier.join();
    EXPECT_TRUE(test_common::exited_cleanly(status));

    ASSERT_TRUE(parent_result.has_value());
    EXPECT_FALSE(pc.scratch_lock().is_poisoned());
    std::vector<double> y_again(8);
    ASSERT_TRUE(pc.try_apply(x, y_again).has_value());
    EXPECT_TRUE(bit_equal(y_again, y_parent));
}
}  // namespace
