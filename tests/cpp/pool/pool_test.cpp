#include "pool/pool.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <oneapi/tbb/info.h>

#include "common/forked_child.hpp"
#include "common/replaced_new.hpp"
#include "common/watchdog.hpp"
#include "support/pool_worker.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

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

// A task knows whether it runs on one of the pool's workers: never on the
// thread that called the loop.
TEST(Pool, WorkersAreMarkedAndTheCallingThreadIsNot) {
    EXPECT_FALSE(support::tl_pool_worker);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> mismatches{0}, on_workers{0};
    pool::parallel_for(
        4096,
        [&](std::size_t, std::size_t) {
            const bool worker = std::this_thread::get_id() != caller;
            if (support::tl_pool_worker != worker) mismatches.fetch_add(1);
            if (worker) on_workers.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        },
        1);
    EXPECT_EQ(mismatches.load(), 0);
    if (pool::worker_count() > 1) {
        EXPECT_GT(on_workers.load(), 0);
    }
    EXPECT_FALSE(support::tl_pool_worker);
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

// Ends the process once the pool has run a loop: with 0 when the loop covered
// every index and, under the sanitizers, a leak check made now finds nothing
// (what the pool keeps for the process must stay reachable).
[[noreturn]] void exit_after_loop_and_leak_check() {
    std::atomic<std::size_t> covered{0};
    pool::chunked(100'000, [&](std::size_t b, std::size_t e) { covered += e - b; });
    if (covered != 100'000 || pool::worker_count() != 4) std::exit(11);
#if defined(__SANITIZE_ADDRESS__)
    if (__lsan_do_recoverable_leak_check() != 0) std::exit(12);
#endif
    std::exit(0);
}

// The pool started on one CPU with four workers (the most the setting
// gives), in a process of its own: its first loop returns while start-up
// tasks of workers that came late are still queued. Nothing of the start-up
// may then be held only by those tasks or by the threading library.
void start_on_one_cpu() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) std::exit(10);
    int first = 0;
    while (!CPU_ISSET(first, &cpus)) ++first;
    CPU_ZERO(&cpus);
    CPU_SET(first, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) std::exit(10);
    setenv("VEXAL_NUM_THREADS", "100000", 1);
    exit_after_loop_and_leak_check();
}

TEST(Pool, StartUpLeavesNothingHeldOnlyByItsQueuedTasks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_on_one_cpu(), ::testing::ExitedWithCode(0), "");
}

// A user with no process of its own, so that a limit on its threads counts
// only those of the one process that switches to it. Root is exempt from
// such a limit. The tests below take users of their own above it.
constexpr uid_t kThreadLimitedUser = 62'100;

bool switch_to_user(uid_t user) { return setgroups(0, nullptr) == 0 && setgid(user) == 0 && setuid(user) == 0; }

bool switch_to_thread_limited_user() { return switch_to_user(kThreadLimitedUser); }

// The pool started with four workers under a limit on threads that lets two
// of them start: it then keeps a limit of its own on the threads it starts.
// The limit is lifted before the leak check, which starts a thread.
void start_under_a_thread_limit() {
    setenv("VEXAL_NUM_THREADS", "4", 1);
    if (!switch_to_thread_limited_user()) std::exit(10);
    rlimit unlimited{};
    if (getrlimit(RLIMIT_NPROC, &unlimited) != 0) std::exit(10);
    rlimit limited = unlimited;
    limited.rlim_cur = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator{}) + 2;
    if (setrlimit(RLIMIT_NPROC, &limited) != 0) std::exit(10);
    pool::detail::arena();
    if (setrlimit(RLIMIT_NPROC, &unlimited) != 0) std::exit(10);
    exit_after_loop_and_leak_check();
}

TEST(Pool, StartUpUnderAThreadLimitLeavesNothingUnreachable) {
    // Whether this process may switch users (root, with the user mapped).
    if (!test_common::exited_cleanly(test_common::run_in_forked_child(switch_to_thread_limited_user)))
        GTEST_SKIP() << "cannot switch to a user with no processes";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_under_a_thread_limit(), ::testing::ExitedWithCode(0), "");
}

// Whether the start-up judges that a limit on threads can bind, for 32
// workers (which want room for 2 x 32 + 64 more threads), by the limit a
// forked child sets: on its user's threads, or on its control group's tasks.
// Exit codes of the child: 0 as expected, 1 otherwise, kCannotSwitch where
// it cannot set the limit up.
constexpr int kCannotSwitch = 10;

struct ThreadRoomCase {
    const char* name;
    rlim_t user_limit;       // 0: the user and its limits are left as they are; else the limit for both
    const char* group_max;   // nullptr: no group of its own; else its pids.max
    bool binds;
};

// A writable hierarchy with the pids controller, or "".
std::string pids_hierarchy() {
    for (const char* root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
        if (std::filesystem::exists(std::string(root) + "/cgroup.procs") && access(root, W_OK) == 0) return root;
    }
    return "";
}

bool write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = std::fputs(text.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written;
}

int judge_thread_room(const ThreadRoomCase& c, const std::string& group) {
    if (!group.empty() && !write_file(group + "/cgroup.procs", std::to_string(getpid()))) return kCannotSwitch;
    if (c.user_limit != 0) {
        const rlimit limit{c.user_limit, c.user_limit};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0 || !switch_to_user(kThreadLimitedUser + 20)) return kCannotSwitch;
    }
    return pool::detail::thread_limit_can_bind(32) == c.binds ? 0 : 1;
}

TEST(Pool, ThreadLimitCanBindWhereItsRoomIsShort) {
    const ThreadRoomCase cases[] = {
        {"a user with room for 40 threads", 41, nullptr, true},
        {"a user with room for 10,000 threads", 10'001, nullptr, false},
        {"a user without a limit", RLIM_INFINITY, nullptr, false},
        {"a group with room for 10 tasks", 0, "11", true},
        {"a group with room for a million tasks", 0, "1000001", false},
        {"a group without a limit", 0, "max", false},
    };
    const std::string hierarchy = pids_hierarchy();
    for (const ThreadRoomCase& c : cases) {
        std::string group;
        if (c.group_max != nullptr) {
            if (hierarchy.empty()) continue;  // needs root and a pids hierarchy
            group = hierarchy + "/vexal-test-" + std::to_string(getpid());
            ASSERT_TRUE(std::filesystem::create_directory(group)) << group;
            ASSERT_TRUE(write_file(group + "/pids.max", c.group_max)) << group;
        }
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(20);
            _exit(judge_thread_room(c, group));
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (!group.empty()) std::filesystem::remove(group);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        if (WEXITSTATUS(status) == kCannotSwitch) {  // not root, no such user, or a hard limit below
            std::printf("%s: cannot be set up here\n", c.name);
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": judged " << (c.binds ? "free" : "bound");
    }
}

// Threads created by a thread other than the process's main thread. Counted
// by this program's own pthread_create, which the threading library calls in
// place of the C library's.
std::atomic<int> g_created_off_the_main_thread{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (gettid() != getpid()) g_created_off_the_main_thread.fetch_add(1, std::memory_order_relaxed);
    return next(thread, attr, start, arg);
}

namespace {

// Exit codes of a start-up under a thread limit.
constexpr int kStartedFine = 0, kWorkerCreated = 20, kLoopWrong = 21;

// In a child forked from a process whose pool has not started: switches to
// `user` (no process of its own), limits its threads to its own one and
// `room` more, and starts the pool with its most workers from the main
// thread. Exits with kWorkerCreated when any other thread created a thread
// meanwhile: a worker that did so under the limit could have failed, and
// its failure ends the process.
[[noreturn]] void start_with_room_for(uid_t user, int room) {
    alarm(20);
    setenv("VEXAL_NUM_THREADS", "100000", 1);
    rlimit limited{};
    if (!switch_to_user(user) || getrlimit(RLIMIT_NPROC, &limited) != 0) _exit(kCannotSwitch);
    limited.rlim_cur = 1 + room;
    if (setrlimit(RLIMIT_NPROC, &limited) != 0) _exit(kCannotSwitch);
    g_created_off_the_main_thread = 0;
    std::atomic<std::size_t> covered{0};
    pool::chunked(100'000, [&](std::size_t b, std::size_t e) { covered += e - b; });
    if (g_created_off_the_main_thread != 0) _exit(kWorkerCreated);
    _exit(covered == 100'000 ? kStartedFine : kLoopWrong);
}

// Many start-ups under a thread limit, children started side by side (a
// round of them per CPU, up to 16, as many rounds as a few seconds allow),
// with room for every worker and with room for some. The threading library
// starts workers in a chain; a worker that was just starting could take the
// calling thread's request for threads and start them itself, rarely (about
// once in a thousand start-ups beside busy processes). The result is a rate:
// a run with no such start-up is no proof.
void start_many_under_thread_limits() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    const int side_by_side = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 16u));
    int runs = 0, worker_created = 0, other = 0;
    std::string first_other;
    for (int round = 0; runs < 4'000 && std::chrono::steady_clock::now() < end; ++round) {
        const int room = round % 2 == 0 ? 40 : 6;
        std::vector<pid_t> children;
        for (int i = 0; i < side_by_side; ++i) {
            const pid_t pid = fork();
            if (pid == 0) start_with_room_for(kThreadLimitedUser + 1 + static_cast<uid_t>(i), room);
            if (pid > 0) children.push_back(pid);
        }
        for (pid_t pid : children) {
            int status = 0;
            if (waitpid(pid, &status, 0) != pid) std::exit(2);
            ++runs;
            if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotSwitch) std::exit(kCannotSwitch);
            if (WIFEXITED(status) && WEXITSTATUS(status) == kWorkerCreated) {
                ++worker_created;
            } else if (!WIFEXITED(status) || WEXITSTATUS(status) != kStartedFine) {
                if (other++ == 0)
                    first_other = "room " + std::to_string(room) + ": " +
                                  (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                       : "exit " + std::to_string(WEXITSTATUS(status)));
            }
        }
    }
    std::fprintf(stderr, "%d start-ups: %d with a thread created by a worker, %d ended otherwise%s%s\n", runs,
                 worker_created, other, other ? ", first: " : "", first_other.c_str());
    std::exit(worker_created == 0 && other == 0 ? 0 : 1);
}

TEST(Pool, StartUpUnderAThreadLimitCreatesEveryThreadOnTheCallingThread) {
    if (!test_common::exited_cleanly(test_common::run_in_forked_child(switch_to_thread_limited_user)))
        GTEST_SKIP() << "cannot switch to a user with no processes";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_many_under_thread_limits(), ::testing::ExitedWithCode(0), "");
}

// A start-up that fails for want of memory, at each of its allocations on the
// calling thread in turn: each try ends in std::bad_alloc and leaves nothing
// behind, and a later one starts the pool. The threading library's own
// one-time set-up is done first: an allocation failing in it waits for good
// (which the pool avoids by starting only with room to spare).
void fail_each_start_up_allocation_in_turn() {
    alarm(20);
    setenv("VEXAL_NUM_THREADS", "4", 1);
    oneapi::tbb::info::default_concurrency();
    for (long fail_at = 0;; ++fail_at) {
        test_common::tl_allocations_left = fail_at;
        try {
            pool::detail::arena();
            test_common::tl_allocations_left = -1;
            break;
        } catch (const std::bad_alloc&) {
            test_common::tl_allocations_left = -1;
        }
    }
    exit_after_loop_and_leak_check();
}

TEST(Pool, StartUpThatRunsOutOfMemoryLeavesNothingBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fail_each_start_up_allocation_in_turn(), ::testing::ExitedWithCode(0), "");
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

namespace {
// An exception thrown inside a task of any region shape reaches the caller
// as itself (a memory failure must stay std::bad_alloc all the way up), with
// the pool usable afterwards.
TEST(Pool, ExceptionsFromTasksReachTheCaller) {
    const std::size_t n = 200'000;
    auto throw_at = [](std::size_t b, std::size_t e) {
        if (b <= 150'000 && 150'000 < e) throw std::bad_alloc();
    };
    EXPECT_THROW(pool::chunked(n, throw_at), std::bad_alloc);
    EXPECT_THROW(pool::parallel_for(n, throw_at, 64), std::bad_alloc);
    EXPECT_THROW(pool::parallel_for_with(n, [] { return 0; }, [&](int&, std::size_t b, std::size_t e) { throw_at(b, e); }, 64),
                 std::bad_alloc);
    EXPECT_THROW((void)pool::parallel_reduce<int>(
                     n, [] { return 0; }, [&](int&, std::size_t b, std::size_t e) { throw_at(b, e); },
                     [](int l, int r) { return l + r; }, 64),
                 std::bad_alloc);
    EXPECT_THROW(pool::join([] {}, [] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_THROW(pool::isolate([&] { pool::parallel_for(n, throw_at, 64); }), std::bad_alloc);
    // Nested: thrown by an inner loop inside an outer task.
    EXPECT_THROW(pool::parallel_for(
                     16, [&](std::size_t, std::size_t) { pool::parallel_for(n, throw_at, 64); }, 1),
                 std::bad_alloc);
    std::atomic<std::size_t> sum{0};
    pool::chunked(n, [&](std::size_t b, std::size_t e) { sum += e - b; });
    EXPECT_EQ(sum.load(), n);
}
}  // namespace

namespace {
// Waits until `flag` is set, at most two seconds (with one thread the setter
// may never run alongside).
void wait_for(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

// A loop of every shape, nested in a task, whose iterations each call `step`;
// returns how many iterations it has.
struct NestedShape {
    const char* name;
    std::size_t iterations;
    void (*run)(const std::function<void()>& step);
};

const NestedShape kNestedShapes[] = {
    {"chunked", 64, [](const std::function<void()>& step) {
         pool::chunked(64 * pool::kChunk, [&](std::size_t, std::size_t) { step(); });
     }},
    {"parallel_for", 64, [](const std::function<void()>& step) {
         pool::parallel_for(64, [&](std::size_t b, std::size_t e) {
             for (std::size_t i = b; i < e; ++i) step();
         });
     }},
    {"parallel_reduce", 64, [](const std::function<void()>& step) {
         (void)pool::parallel_reduce<int>(
             64, [] { return 0; },
             [&](int& acc, std::size_t b, std::size_t e) {
                 for (std::size_t i = b; i < e; ++i) step(), ++acc;
             },
             [](int l, int r) { return l + r; });
     }},
    {"join", 64, [](const std::function<void()>& step) {
         auto half = [&] {
             pool::parallel_for(32, [&](std::size_t b, std::size_t e) {
                 for (std::size_t i = b; i < e; ++i) step();
             });
         };
         pool::join(half, half);
     }},
    {"isolate", 64, [](const std::function<void()>& step) {
         pool::isolate([&] {
             pool::parallel_for(64, [&](std::size_t b, std::size_t e) {
                 for (std::size_t i = b; i < e; ++i) step();
             });
         });
     }},
};

// When one task of a loop throws, the threading library cancels its
// siblings; a loop nested in a sibling then stops early. The code after that
// nested loop must never run as if the loop had finished: it unwinds, and the
// caller of the outer loop sees the original exception.
TEST(Pool, NestedLoopOfACancelledSiblingIsAFailureNotAFinish) {
    for (const NestedShape& shape : kNestedShapes) {
        SCOPED_TRACE(shape.name);
        test_common::within_seconds(60, shape.name, [&] {
            for (int rep = 0; rep < 5; ++rep) {
                std::atomic<bool> started{false}, thrown{false}, after_nested{false};
                std::atomic<std::size_t> executed{0};
                auto failing = [&] {
                    wait_for(started);
                    thrown = true;
                    throw std::bad_alloc();
                };
                auto sibling = [&] {
                    shape.run([&] {
                        started = true;
                        wait_for(thrown);
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        ++executed;
                    });
                    after_nested = true;
                    // What the nested loop would have written is read here.
                    EXPECT_EQ(executed.load(), shape.iterations) << "a cancelled loop returned as finished";
                };
                EXPECT_THROW(pool::join(failing, sibling), std::bad_alloc);
                EXPECT_THROW(pool::parallel_for(
                                 2, [&](std::size_t b, std::size_t) { b == 0 ? failing() : sibling(); }, 1),
                             std::bad_alloc);
            }
        });
    }
    std::atomic<std::size_t> sum{0};
    pool::chunked(100'000, [&](std::size_t b, std::size_t e) { sum += e - b; });
    EXPECT_EQ(sum.load(), 100'000u);
}

// parallel_reduce makes values for split-off tasks and joins them outside
// the task bodies. A throwing identity() or join there once left the loop
// waiting for good; the failure must reach the caller instead.
TEST(Pool, ReduceWithThrowingIdentityOrJoinNeverHangs) {
    const std::size_t n = 20'000;
    auto slow_body = [](std::size_t& acc, std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            volatile double spin = 0.0;
            for (int k = 0; k < 200; ++k) spin = spin + 1.0;
            acc += 1;
        }
    };
    test_common::within_seconds(60, "parallel_reduce with throwing identity or join", [&] {
        for (int rep = 0; rep < 20; ++rep) {
            std::atomic<int> identities{0};
            auto identity_once = [&] {
                if (identities.fetch_add(1) > 0) throw std::bad_alloc();  // every split fails
                return std::size_t{0};
            };
            auto add = [](std::size_t l, std::size_t r) { return l + r; };
            try {
                EXPECT_EQ(pool::parallel_reduce<std::size_t>(n, identity_once, slow_body, add), n);
                EXPECT_EQ(identities.load(), 1);  // no split: the one value saw every index
            } catch (const std::bad_alloc&) {
                EXPECT_GT(identities.load(), 1);
            }
            std::atomic<int> joins{0};
            auto throwing_join = [&](std::size_t, std::size_t) -> std::size_t {
                joins.fetch_add(1);
                throw std::bad_alloc();
            };
            try {
                EXPECT_EQ(pool::parallel_reduce<std::size_t>(n, [] { return std::size_t{0}; }, slow_body,
                                                             throwing_join),
                          n);
                EXPECT_EQ(joins.load(), 0);
            } catch (const std::bad_alloc&) {
                EXPECT_GT(joins.load(), 0);
            }
        }
    });
    EXPECT_EQ(pool::parallel_reduce<std::size_t>(
                  n, [] { return std::size_t{0}; }, slow_body, [](std::size_t l, std::size_t r) { return l + r; }),
              n);
}
}  // namespace

namespace {
// The threading library cancels a loop when it fails itself, and keeps that
// failure in memory it allocates then; when that allocation fails, the loop
// comes back cancelled with nothing to report. The caller must see a memory
// failure, never Cancelled (which reaches Python as an internal error).
// Cancelling a loop's own context from one of its tasks leaves it in exactly
// that state.
TEST(Pool, LoopCancelledWithNothingKeptIsAMemoryFailure) {
    auto cancel_own_loop = [] { oneapi::tbb::task::current_context()->cancel_group_execution(); };
    auto range = [&](std::size_t, std::size_t) { cancel_own_loop(); };
    const std::size_t n = 100'000;
    EXPECT_THROW(pool::chunked(n, range), std::bad_alloc);
    EXPECT_THROW(pool::parallel_for(n, range), std::bad_alloc);
    EXPECT_THROW((void)pool::parallel_reduce<int>(
                     n, [] { return 0; }, [&](int&, std::size_t b, std::size_t e) { range(b, e); },
                     [](int l, int r) { return l + r; }),
                 std::bad_alloc);
    EXPECT_THROW(pool::join([] {}, cancel_own_loop), std::bad_alloc);
    // Nested: the loop that came back cancelled is a task's; its caller's
    // loop reports the same failure.
    EXPECT_THROW(pool::parallel_for(4, [&](std::size_t, std::size_t) { pool::parallel_for(n, range); }), std::bad_alloc);
    std::atomic<std::size_t> sum{0};
    pool::chunked(n, [&](std::size_t b, std::size_t e) { sum += e - b; });
    EXPECT_EQ(sum.load(), n);
}
}  // namespace
