#include "support/poison_mutex.hpp"

#include <pthread.h>

namespace support::detail {

namespace {
std::atomic<std::uint32_t> g_fork_generation{0};
void count_fork_in_child() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any lock exists: registered
// on first use instead, a fork from another thread could catch the
// registration half done and leave the child waiting for good on it.
[[maybe_unused]] const bool g_counting_forks = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
}  // namespace

std::uint32_t fork_generation() { return g_fork_generation.load(std::memory_order_relaxed); }

}  // namespace support::detail
