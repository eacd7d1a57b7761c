#include "pool/pool.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/partitioner.h>

namespace pool {
namespace detail {
namespace {

std::atomic<bool> g_started{false};
std::atomic<bool> g_forked_child{false};

void on_fork_child() {
    // The child inherits the arena's bookkeeping but none of its threads.
    if (g_started.load(std::memory_order_relaxed)) g_forked_child.store(true, std::memory_order_relaxed);
}

// The largest worker count the setting may ask for, as a multiple of the
// machine's available parallelism (CPU affinity and quota respected, as for
// the default count). Threads beyond the CPUs only wait for one; and a count
// the system cannot serve is no error the threading library reports: it
// spins for good when its bookkeeping for the threads cannot be allocated,
// and ends the process when a worker fails to start another thread.
constexpr int kMaxWorkersPerCpu = 4;

int max_worker_count() { return kMaxWorkersPerCpu * std::max(oneapi::tbb::info::default_concurrency(), 1); }

// VEXAL_NUM_THREADS: a positive decimal integer sets the worker count, capped
// at max_worker_count(); anything else is ignored.
std::optional<int> worker_count_setting() {
    const char* text = std::getenv("VEXAL_NUM_THREADS");
    if (text == nullptr || *text == '\0') return std::nullopt;
    const long long most = max_worker_count();
    long long n = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        n = std::min(n * 10 + (*c - '0'), most + 1);  // past the cap it only has to stay above it
    }
    if (n < 1) return std::nullopt;
    return static_cast<int>(std::min(n, most));
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Address space a worker may take when it starts: its stack, a margin for
// its guard page and thread-local storage, and the C library's malloc arena
// of its own (64 MiB reserved at its first allocation).
std::size_t address_space_per_worker() {
    const std::size_t stack =
        oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::thread_stack_size);
    return stack + kMiB + 64 * kMiB;
}

// Address space kept free for the threading library's own start-up.
constexpr std::size_t kLibraryStartReserve = 32 * kMiB;

bool address_space_free(std::size_t size) {
    void* probe = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, size);
    return true;
}

// How many of `wanted` workers there is address space for now. A worker that
// cannot get its stack is no error the threading library can report: workers
// start further workers, and a failure there ends the process. Workers
// starting together also take address space from one another (their malloc
// arenas), so each is counted with its arena, and one arena's worth is kept
// spare for the moment an arena is being placed.
int workers_with_room(int wanted) {
    const std::size_t per_worker = address_space_per_worker();
    for (int k = wanted; k > 0; --k)
        if (address_space_free(static_cast<std::size_t>(k) * per_worker + 64 * kMiB)) return k;
    return 0;
}

// How long the pool waits for its workers to arrive when it starts. Workers
// that are late (a busy machine) join later on their own.
constexpr auto kWorkerStartWait = std::chrono::seconds(2);

// Starts the arena's workers now (`threads` of them with the calling thread),
// so that no thread is started during a solve (where a failure to start one
// ends the process or surfaces as an error of the threading library): one
// task per slot, each waiting until all threads have arrived or the wait has
// passed.
void start_workers(oneapi::tbb::task_arena& a, int threads) {
    const int n = a.max_concurrency();
    if (n <= 1) return;
    std::atomic<int> arrived{0};
    const auto deadline = std::chrono::steady_clock::now() + kWorkerStartWait;
    a.execute([&] {
        oneapi::tbb::parallel_for(
            oneapi::tbb::blocked_range<int>(0, n, 1),
            [&](const oneapi::tbb::blocked_range<int>& r) {
                touch_thread_locals();
                arrived.fetch_add(static_cast<int>(r.size()), std::memory_order_acq_rel);
                while (arrived.load(std::memory_order_acquire) < threads &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            },
            oneapi::tbb::simple_partitioner{});
    });
}

std::mutex g_start_mutex;
std::atomic<bool> g_workers_started{false};

// The arena, created on first call, its workers not yet started.
oneapi::tbb::task_arena& created_arena() {
    // Leaked on purpose: workers may still be winding down at exit, and a
    // forked child must never run the destructor of its parent's arena.
    static oneapi::tbb::task_arena* a = [] {
        // The threading library sets itself up under a lock of its own, and
        // an allocation failing there waits for good on that lock: start it
        // only with address space to spare (else std::bad_alloc, and the
        // next call tries again).
        if (!address_space_free(kLibraryStartReserve)) throw std::bad_alloc();
        pthread_atfork(nullptr, nullptr, on_fork_child);
        // The setting is read once, here, when the pool starts.
        const std::optional<int> workers = worker_count_setting();
        if (workers) {
            // The library's process-wide limit caps the threads it starts
            // (also above the machine's count); kept for the process.
            static const auto* const limit = new oneapi::tbb::global_control(
                oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(*workers));
            (void)limit;
        }
        auto* arena = workers ? new oneapi::tbb::task_arena(*workers) : new oneapi::tbb::task_arena();
        arena->initialize();
        g_started.store(true, std::memory_order_relaxed);
        return arena;
    }();
    return *a;
}

}  // namespace

bool is_thread_start_failure(const std::runtime_error& e) {
    // The threading library's texts for a thread it could not create.
    return std::strncmp(e.what(), "pthread_", 8) == 0;
}

oneapi::tbb::task_arena& arena() {
    oneapi::tbb::task_arena* a = &created_arena();
    // The workers start once, with the first call: as many as there is
    // address space for (under a limit on it, fewer than the worker count,
    // possibly none: the calling threads then do all the work); the pool
    // keeps that number. If some cannot be started after all, the pool goes
    // on with those that did (the library does not try again).
    if (!g_workers_started.load(std::memory_order_acquire)) {
        std::lock_guard lock(g_start_mutex);
        if (!g_workers_started.load(std::memory_order_relaxed) && !g_forked_child.load(std::memory_order_relaxed)) {
            const int wanted = a->max_concurrency() - 1;
            int workers = 0;
            if (wanted > 0) {
                workers = workers_with_room(wanted);
                if (workers < wanted) {
                    // The library's process-wide limit (the smallest one in
                    // force counts) keeps it from starting the others.
                    static const auto* const room = new oneapi::tbb::global_control(
                        oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(workers) + 1);
                    (void)room;
                }
            }
            g_workers_started.store(true, std::memory_order_release);
            // A thread that cannot be started is turned into std::bad_alloc
            // by in_arena, the one caller.
            start_workers(*a, workers + 1);
        }
    }
    return *a;
}

bool serial_only() { return g_forked_child.load(std::memory_order_relaxed); }

}  // namespace detail

// The C library allocates a thread's share of a loaded module's thread-local
// storage on the thread's first use, and ends the process when it cannot
// (out of memory). Threads use ours (tl_inside; the module's block is one)
// and the C++ runtime's exception state when they first meet an exception,
// which under memory pressure is exactly when an allocation fails: workers
// touch both when they start, calling threads when they enter.
void touch_thread_locals() noexcept {
    volatile bool* inside = &detail::tl_inside;
    (void)*inside;
    // Declared pure: its result must be used, or the call is dropped.
    volatile int exceptions = std::uncaught_exceptions();
    (void)exceptions;
}

std::size_t worker_count() {
    if (detail::serial_only()) return 1;
    // Every region runs in the one process-wide arena, so the calling thread's
    // pool is that arena whether or not the thread is one of its workers.
    const int n = detail::created_arena().max_concurrency();
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace pool
