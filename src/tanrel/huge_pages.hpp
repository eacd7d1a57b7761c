// Large per-vertex arrays and list storage are read at random places, one
// line per visit: with 4 KiB pages nearly every visit also misses the
// address translation cache. Asking the kernel for 2 MiB pages on such
// memory, before it is first written, removes most of those misses. The
// request is advice only: without it (and on systems that have no such
// advice) the memory works the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tanrel {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Advises 2 MiB pages for the whole 2 MiB pages inside [p, p + bytes).
inline void advise_huge_pages(void* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// Room for n elements in an empty vector, advised as above before the
// caller fills it.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace tanrel
