#include "support/poison_mutex.hpp"

#include <pthread.h>

namespace support::detail {

namespace {
std::atomic<std::uint32_t> g_fork_generation{0};
void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint32_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

void watch_forks() {
    static const bool registered = [] { return pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0; }();
    (void)registered;
}

}  // namespace support::detail
