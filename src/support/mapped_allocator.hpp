// An allocator that takes large blocks straight from the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define SUPPORT_HAS_MMAP 1
#endif

// Under AddressSanitizer every block comes from operator new, where the
// sanitizer sees each one's bounds.
#if defined(__SANITIZE_ADDRESS__)
#define SUPPORT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SUPPORT_ASAN 1
#endif
#endif

namespace support {

// Blocks of at least kMappedBlockBytes are mapped and unmapped on their own;
// smaller ones come from operator new. For large arrays built on the pool's
// threads: the C library keeps what a thread frees in that thread's own heap,
// where it stays resident and no other thread's later allocation can reuse
// it, so work that lands on another worker each call leaves its peak behind
// in every worker's heap. A freed mapping goes back to the system, or into a
// cache of bounded size that every thread shares (kMappingCacheBytes), and
// freeing it leaves the C library's own thresholds as they are (freeing a
// large block that it had mapped raises the size below which it keeps
// blocks in the threads' heaps). Measured on 200 calls of a 200,000-row
// solve at 32 threads, without the cache: from 1 MiB on, the resident set
// grew to 3.1 times the one-thread figure; from 256 KiB on, to 1.9; from
// 64 KiB on, to 1.7.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{64} << 10;

// The system limits how many mappings a process holds (65530 by default;
// the process has others: libraries, thread stacks, the neighbour lists of
// factorisations in progress). Past this many live mapped blocks in the
// process, further large blocks come from operator new.
inline constexpr std::size_t kMaxMappedBlocks = 16384;
inline std::atomic<std::size_t> mapped_blocks{0};

// Freed mappings of up to this many bytes in all are kept for reuse by the
// next request of exactly their length, from any thread (others are
// unmapped to make room): a call that repeats the previous one's sizes finds its memory
// mapped and resident, where a fresh mapping would fault in and zero every
// page again (200 calls of a 200,000-row solve: 2.2 times the page faults
// and 5-9 % more CPU time at 8 threads without the cache; with 32 MiB,
// 1.9 times and 2-7 %; with 64 MiB, 1.6 times and the CPU time of the C
// library's heaps). What is kept is bounded for the process, whatever the
// worker count. Blocks handed out from the cache hold what was written to
// them before.
inline constexpr std::size_t kMappingCacheBytes = std::size_t{64} << 20;

namespace detail {

// A large block that operator new serves starts this far past a page
// boundary, where every mapping starts: deallocation tells them apart by the
// address alone.
inline constexpr std::size_t kPageBytes = 4096;
inline constexpr std::size_t kHeapBlockOffset = 64;

// The cache: each slot holds a mapping's address with its length in pages
// in the top 16 bits (0 when empty), so that a slot is read and emptied in
// one atomic step.
inline constexpr std::size_t kCacheSlots = 64;
inline constexpr unsigned kCachePagesShift = 48;
inline std::atomic<std::uint64_t> g_cache[kCacheSlots];
inline std::atomic<std::size_t> g_cached_bytes{0};

inline std::size_t mapped_length(std::size_t bytes) { return (bytes + kPageBytes - 1) & ~(kPageBytes - 1); }

#ifdef SUPPORT_HAS_MMAP
// A cached mapping of exactly `length` bytes, taken out of the cache, or
// nullptr.
inline void* take_cached(std::size_t length) {
    if (g_cached_bytes.load(std::memory_order_relaxed) == 0) return nullptr;
    const std::uint64_t pages = length / kPageBytes;
    for (auto& slot : g_cache) {
        std::uint64_t entry = slot.load(std::memory_order_relaxed);
        if (entry == 0 || (entry >> kCachePagesShift) != pages) continue;
        if (slot.compare_exchange_strong(entry, 0, std::memory_order_acquire, std::memory_order_relaxed)) {
            g_cached_bytes.fetch_sub(length, std::memory_order_relaxed);
            return reinterpret_cast<void*>(entry & ((std::uint64_t{1} << kCachePagesShift) - 1));
        }
    }
    return nullptr;
}

// Unmaps every cached mapping (when the system refuses a new one: under a
// limit on memory the cache's share may be what is missing).
inline void flush_cache() noexcept {
    for (auto& slot : g_cache) {
        const std::uint64_t entry = slot.exchange(0, std::memory_order_acquire);
        if (entry == 0) continue;
        const std::size_t length = (entry >> kCachePagesShift) * kPageBytes;
        munmap(reinterpret_cast<void*>(entry & ((std::uint64_t{1} << kCachePagesShift) - 1)), length);
        g_cached_bytes.fetch_sub(length, std::memory_order_relaxed);
    }
}

// A fresh mapping of `bytes`, after emptying the cache if the system refuses
// it at first; nullptr when it refuses it even then.
inline void* map_fresh(std::size_t bytes) noexcept {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED && g_cached_bytes.load(std::memory_order_relaxed) != 0) {
        flush_cache();
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    return p == MAP_FAILED ? nullptr : p;
}

// Keeps a mapping of `length` bytes in the cache, making room by unmapping
// others; unmaps it when it does not fit at all.
inline void give_to_cache(void* p, std::size_t length) noexcept {
    const auto at = reinterpret_cast<std::uint64_t>(p);
    const std::uint64_t pages = length / kPageBytes;
    if (length > kMappingCacheBytes / 4 || pages >> (64 - kCachePagesShift) != 0 || at >> kCachePagesShift != 0) {
        munmap(p, length);
        return;
    }
    while (g_cached_bytes.fetch_add(length, std::memory_order_relaxed) + length > kMappingCacheBytes) {
        g_cached_bytes.fetch_sub(length, std::memory_order_relaxed);
        // Room from the first mapping found.
        bool evicted = false;
        for (auto& slot : g_cache) {
            std::uint64_t entry = slot.load(std::memory_order_relaxed);
            if (entry == 0 || !slot.compare_exchange_strong(entry, 0, std::memory_order_acquire, std::memory_order_relaxed))
                continue;
            const std::size_t old = (entry >> kCachePagesShift) * kPageBytes;
            munmap(reinterpret_cast<void*>(entry & ((std::uint64_t{1} << kCachePagesShift) - 1)), old);
            g_cached_bytes.fetch_sub(old, std::memory_order_relaxed);
            evicted = true;
            break;
        }
        if (!evicted) {
            munmap(p, length);
            return;
        }
    }
    const std::uint64_t entry = at | (pages << kCachePagesShift);
    for (auto& slot : g_cache) {
        std::uint64_t empty = 0;
        if (slot.compare_exchange_strong(empty, entry, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    g_cached_bytes.fetch_sub(length, std::memory_order_relaxed);
    munmap(p, length);
}
#endif

inline void* allocate_large(std::size_t bytes) {
#if defined(SUPPORT_HAS_MMAP) && !defined(SUPPORT_ASAN)
    if (mapped_blocks.fetch_add(1, std::memory_order_relaxed) < kMaxMappedBlocks) {
        if (void* cached = take_cached(mapped_length(bytes))) return cached;
        if (void* p = map_fresh(bytes)) return p;
        mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
#endif
    if (bytes > static_cast<std::size_t>(-1) - kHeapBlockOffset) throw std::bad_array_new_length();
    auto* p = static_cast<char*>(::operator new(bytes + kHeapBlockOffset, std::align_val_t{kPageBytes}));
    return p + kHeapBlockOffset;
}

inline void deallocate_large(void* p, std::size_t bytes) noexcept {
    if (reinterpret_cast<std::uintptr_t>(p) % kPageBytes == kHeapBlockOffset) {
        ::operator delete(static_cast<char*>(p) - kHeapBlockOffset, std::align_val_t{kPageBytes});
        return;
    }
#ifdef SUPPORT_HAS_MMAP
    mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
    give_to_cache(p, mapped_length(bytes));
#else
    (void)bytes;
#endif
}

}  // namespace detail

template <class T>
struct MappedAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types are not supported");
    using value_type = T;

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kMappedBlockBytes) return static_cast<T*>(detail::allocate_large(bytes));
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kMappedBlockBytes) {
            detail::deallocate_large(p, bytes);
            return;
        }
        ::operator delete(p);
    }

    template <class U>
    friend bool operator==(const MappedAllocator&, const MappedAllocator<U>&) noexcept {
        return true;
    }
};

// The arrays that pool threads build and the core keeps or frees later.
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace support
