#include "pool/pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <vector>

#include "support/internal_error.hpp"
#include "support/poison_mutex.hpp"

namespace {

TEST(Pool, ChunkedCoversEveryIndexOnceInChunksOf4096) {
    for (std::size_t n : {0u, 1u, 10'000u, 10'001u, 4'096u * 5 + 3}) {
        std::vector<int> hits(n, 0);
        std::mutex mu;
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        pool::chunked(n, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) hits[i] += 1;
            std::lock_guard g(mu);
            ranges.emplace_back(b, e);
        });
        for (int h : hits) ASSERT_EQ(h, 1);
        if (n <= pool::kSerialMax) {
            EXPECT_LE(ranges.size(), 1u);
        } else {
            EXPECT_EQ(ranges.size(), (n + 4095) / 4096);
            for (auto [b, e] : ranges) {
                EXPECT_EQ(b % 4096, 0u);
                EXPECT_EQ(e, std::min(b + 4096, n));
            }
        }
    }
}

TEST(Pool, ParallelForRespectsMinimumTaskLength) {
    const std::size_t n = 100'000, min_task = 7'000;
    std::mutex mu;
    std::size_t covered = 0;
    pool::parallel_for(
        n,
        [&](std::size_t b, std::size_t e) {
            EXPECT_GE(e - b, min_task);
            std::lock_guard g(mu);
            covered += e - b;
        },
        min_task);
    EXPECT_EQ(covered, n);
}

TEST(Pool, NestedLoopsAndJoin) {
    std::atomic<std::size_t> total{0};
    pool::parallel_for(64, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            pool::chunked(20'000, [&](std::size_t cb, std::size_t ce) { total += ce - cb; });
        }
    });
    EXPECT_EQ(total.load(), 64u * 20'000u);
    int a = 0, c = 0;
    pool::join([&] { a = 1; }, [&] { c = 2; });
    EXPECT_EQ(a + c, 3);
}

TEST(Pool, ReduceKeepsLowerIndicesOnTheLeft) {
    const std::size_t n = 50'000;
    auto v = pool::parallel_reduce<std::vector<std::size_t>>(
        n, [] { return std::vector<std::size_t>{}; },
        [](std::vector<std::size_t>& acc, std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) acc.push_back(i);
        },
        [](std::vector<std::size_t> l, std::vector<std::size_t> r) {
            l.insert(l.end(), r.begin(), r.end());
            return l;
        });
    std::vector<std::size_t> want(n);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(v, want);
}

TEST(Pool, WorkerCountIsPositive) { EXPECT_GE(pool::worker_count(), 1u); }

TEST(Pool, PoisonedAfterInternalErrorUnwinds) {
    support::PoisonMutex m;
    try {
        support::PoisonGuard g(m);
        EXPECT_FALSE(g.poisoned());
        SUPPORT_CHECK(false, "boom");
    } catch (const support::InternalError&) {
    }
    support::PoisonGuard g(m);
    EXPECT_TRUE(g.poisoned());
}

TEST(Pool, ForkedChildRunsLoopsSerially) {
    std::atomic<std::size_t> parent{0};
    pool::chunked(100'000, [&](std::size_t b, std::size_t e) { parent += e - b; });
    ASSERT_EQ(parent.load(), 100'000u);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);  // never hang
        std::size_t sum = 0;
        pool::chunked(100'000, [&](std::size_t b, std::size_t e) { sum += e - b; });
        _exit(sum == 100'000 && pool::worker_count() == 1 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {
TEST(Pool, ReduceAcceptsNamedCallables) {
    auto identity = [] { return std::size_t{0}; };
    auto body = [](std::size_t& acc, std::size_t b, std::size_t e) { acc += e - b; };
    auto join = [](std::size_t l, std::size_t r) { return l + r; };
    EXPECT_EQ(pool::parallel_reduce<std::size_t>(30'000, identity, body, join), 30'000u);
}
}  // namespace

namespace {
// A thread waiting inside an isolated region must run only that region's
// tasks: no outer task may start on a thread that is inside another outer
// task's isolated wait.
TEST(Pool, IsolatedRegionsDoNotRunOuterTasks) {
    static thread_local int depth = 0;
    std::atomic<int> nested_starts{0};
    std::atomic<double> sink{0.0};
    for (int rep = 0; rep < 5; ++rep) {
        pool::parallel_for(64, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                if (++depth > 1) nested_starts.fetch_add(1);
                pool::isolate([&] {
                    pool::chunked(200'000, [&](std::size_t cb, std::size_t ce) {
                        double s = 0.0;
                        for (std::size_t k = cb; k < ce; ++k) s += static_cast<double>(k) * 1e-9;
                        sink.store(s, std::memory_order_relaxed);
                    });
                });
                --depth;
            }
        });
    }
    EXPECT_EQ(nested_starts.load(), 0);
}
}  // namespace
