#include "pool/pool.hpp"

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <optional>

#include <oneapi/tbb/global_control.h>

namespace pool {
namespace detail {
namespace {

std::atomic<bool> g_started{false};
std::atomic<bool> g_forked_child{false};

void on_fork_child() {
    // The child inherits the arena's bookkeeping but none of its threads.
    if (g_started.load(std::memory_order_relaxed)) g_forked_child.store(true, std::memory_order_relaxed);
}

// VEXAL_NUM_THREADS: a positive decimal integer (that fits in an int) sets
// the worker count; anything else is ignored.
std::optional<int> worker_count_setting() {
    const char* text = std::getenv("VEXAL_NUM_THREADS");
    if (text == nullptr || *text == '\0') return std::nullopt;
    long long n = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return std::nullopt;
        n = n * 10 + (*c - '0');
        if (n > INT_MAX) return std::nullopt;
    }
    if (n < 1) return std::nullopt;
    return static_cast<int>(n);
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
