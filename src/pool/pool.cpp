#include "pool/pool.hpp"

#include <pthread.h>


#include "support/internal_error.hpp"

namespace pool {
namespace detail {
namespace {

std::atomic<bool> g_started{false};
std::atomic<bool> g_forked_child{false};

void on_fork_child() {
    // The child inherits the arena's bookkeeping but none of its threads.
    if (g_started.load(std::memory_order_relaxed)) g_forked_child.store(true, std::memory_order_relaxed);
}

}  // namespace

oneapi::tbb::task_arena& arena() {
    // Leaked on purpose: workers may still be winding down at exit, and a
    // forked child must never run the destructor of its parent's arena.
    static oneapi::tbb::task_arena* a = [] {
        pthread_atfork(nullptr, nullptr, on_fork_child);
        auto* arena = new oneapi::tbb::task_arena();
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

void internal_error(const std::string& what) { throw InternalError(what); }

}  // namespace pool
