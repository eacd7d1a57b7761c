// An allocator that takes large blocks straight from the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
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
// next request, from any thread (others are unmapped to make room): a call
// that repeats the previous one's sizes finds its memory mapped and
// resident, where a fresh mapping would fault in and zero every page again
// (200 calls of a 200,000-row solve: 2.2 times the page faults and 5-9 %
// more CPU time at 8 threads without the cache). A request takes the cached
// mapping that fits it best, trimmed or grown, so that no block is mapped
// afresh while freed ones wait here: the cache adds nothing to a call's
// peak. What is kept is bounded for the process, whatever the worker count.
// Blocks handed out from the cache hold what was written to them before.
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
inline void* slot_address(std::uint64_t entry) {
    return reinterpret_cast<void*>(entry & ((std::uint64_t{1} << kCachePagesShift) - 1));
}
inline std::size_t slot_length(std::uint64_t entry) { return (entry >> kCachePagesShift) * kPageBytes; }

// Unmaps the mapping of an entry taken out of its slot.
inline void unmap_entry(std::uint64_t entry) noexcept {
    munmap(slot_address(entry), slot_length(entry));
    g_cached_bytes.fetch_sub(slot_length(entry), std::memory_order_relaxed);
}

// A cached mapping for `length` bytes (whole pages), taken out of the
// cache, or nullptr. With `exact`, only one of exactly that length. Else
// the one that fits best: the shortest that holds `length` bytes, its tail
// past them unmapped, or failing that the longest, grown to `length` (the
// system moves its pages; nothing is copied). So no fresh mapping is made
// for a block while freed ones wait in the cache, and what the cache holds
// adds nothing to a call's peak.
inline void* take_cached(std::size_t length, bool exact) {
    while (g_cached_bytes.load(std::memory_order_relaxed) != 0) {
        // The best entry: by shortfall first (none before some), then by how
        // far its length is from `length`.
        std::atomic<std::uint64_t>* best = nullptr;
        std::uint64_t best_entry = 0;
        std::pair<bool, std::size_t> best_rank{};
        for (auto& slot : g_cache) {
            const std::uint64_t entry = slot.load(std::memory_order_relaxed);
            if (entry == 0) continue;
            const std::size_t have = slot_length(entry);
            if (exact && have != length) continue;
#ifndef MREMAP_MAYMOVE
            if (have < length) continue;
#endif
            const std::pair<bool, std::size_t> rank{have < length, have < length ? length - have : have - length};
            if (best == nullptr || rank < best_rank) {
                best = &slot;
                best_entry = entry;
                best_rank = rank;
            }
        }
        if (best == nullptr) return nullptr;
        if (!best->compare_exchange_strong(best_entry, 0, std::memory_order_acquire, std::memory_order_relaxed))
            continue;  // taken meanwhile: look again
        const std::size_t have = slot_length(best_entry);
        g_cached_bytes.fetch_sub(have, std::memory_order_relaxed);
        auto* p = static_cast<char*>(slot_address(best_entry));
        if (have > length) munmap(p + length, have - length);
#ifdef MREMAP_MAYMOVE
        if (have < length) {
            void* grown = mremap(p, have, length, MREMAP_MAYMOVE);
            if (grown == MAP_FAILED) {
                munmap(p, have);
                return nullptr;
            }
            return grown;
        }
#endif
        return p;
    }
    return nullptr;
}

// Unmaps every cached mapping (when the system refuses a new one: under a
// limit on memory the cache's share may be what is missing).
inline void flush_cache() noexcept {
    for (auto& slot : g_cache) {
        const std::uint64_t entry = slot.exchange(0, std::memory_order_acquire);
        if (entry != 0) unmap_entry(entry);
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
            unmap_entry(entry);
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
        if (void* cached = take_cached(mapped_length(bytes), false)) return cached;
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
