#include "pool/pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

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

}  // namespace

oneapi::tbb::task_arena& arena() {
    // Leaked on purpose: workers may still be winding down at exit, and a
    // forked child must never run the destructor of its parent's arena.
    static oneapi::tbb::task_arena* a = [] {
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

bool serial_only() { return g_forked_child.load(std::memory_order_relaxed); }

}  // namespace detail

std::size_t worker_count() {
    if (detail::serial_only()) return 1;
    // Every region runs in the one process-wide arena, so the calling thread's
    // pool is that arena whether or not the thread is one of its workers.
    const int n = detail::arena().max_concurrency();
    return n < 1 ? 1 : static_cast<std::size_t>(n);
}

}  // namespace pool
