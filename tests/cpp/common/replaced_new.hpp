// Replacements of the global allocation functions, for a test program that
// counts its allocations or has them fail on demand. A program has one of
// each: include this in one of its source files only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace test_common {

// Every operator new of the program so far.
inline std::atomic<std::size_t> g_news{0};

// While not negative: how many more allocations the calling thread's operator
// new makes before it fails.
inline thread_local long tl_allocations_left = -1;

}  // namespace test_common

// In terms of malloc and free (the compiler cannot see that they pair up).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    test_common::g_news.fetch_add(1, std::memory_order_relaxed);
    long& left = test_common::tl_allocations_left;
    if (left == 0) throw std::bad_alloc();
    if (left > 0) --left;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
