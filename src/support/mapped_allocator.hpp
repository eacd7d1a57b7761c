// An allocator that takes large blocks straight from the system.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "support/pool_worker.hpp"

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

// Blocks of at least kMappedBlockBytes made on the pool's worker threads
// (those marked by tl_pool_worker), and of at least kCallerMappedBlockBytes
// made on any other thread, are mapped and unmapped on their own; smaller
// ones come from operator new. The C library keeps what a thread frees in
// that thread's own heap, where it stays resident and no other thread's later
// allocation can reuse it, so work that lands on another worker each call
// leaves its peak behind in every worker's heap. A mapping goes back to the
// system when it is freed: nothing is held for reuse, between calls or within
// one, and freeing it leaves the C library's own thresholds as they are
// (freeing a large block that it had mapped raises the size below which it
// keeps blocks in the threads' heaps). Measured on 200 calls of a 200,000-row
// solve at 32 threads: mapped from 1 MiB on, the resident set grew to 3.1
// times the one-thread figure; from 256 KiB on, to 1.9; from 64 KiB on, to
// 1.7. The thread that calls into the pool keeps blocks below 2 MiB in its
// own heap, where the rest of the call and the next call reuse them: one
// thread's page faults and peak stay close to those of the C library's heap
// alone (one thread, 1M rows: mapped from 64 KiB, a quarter more page faults
// and 4-6 % more time; from 1 MiB, 2-7 % more time in a loop of calls; in the
// heap up to 4 MiB, a 6 % higher peak over three calls).
inline constexpr std::size_t kMappedBlockBytes = std::size_t{64} << 10;
inline constexpr std::size_t kCallerMappedBlockBytes = std::size_t{2} << 20;

// The system limits how many mappings a process holds (65530 by default;
// the process has others: libraries, thread stacks, the neighbour lists of
// factorisations in progress). Past this many live mapped blocks in the
// process, further large blocks come from operator new.
inline constexpr std::size_t kMaxMappedBlocks = 16384;
inline std::atomic<std::size_t> mapped_blocks{0};

namespace detail {

// A large block that operator new serves starts this far past a multiple of
// kHeapBlockAlign, where no mapping starts (mappings start on page
// boundaries, and pages are whole multiples of 4 KiB): deallocation tells
// them apart by the address alone.
inline constexpr std::size_t kHeapBlockAlign = 4096;
inline constexpr std::size_t kHeapBlockOffset = 64;

#ifdef SUPPORT_HAS_MMAP
// A fresh private mapping of `bytes`, or nullptr when the system refuses it.
inline void* map_block(std::size_t bytes) noexcept {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// Gives the pages of [p, p + bytes) back to the system. The kernel merges a
// fresh mapping with a neighbouring one of the same kind, so unmapping a
// block can split a mapping in two, which fails when the process holds as
// many mappings as it may. The pages are then dropped (MADV_DONTNEED) but
// the range stays mapped: its address space stays taken for the life of the
// process, while the callers, which count the block as gone either way, no
// longer count it among the live mappings (mapped_blocks, mapped_lists).
inline void unmap_block(void* p, std::size_t bytes) noexcept {
    if (munmap(p, bytes) != 0) (void)madvise(p, bytes, MADV_DONTNEED);
}
#endif

inline void* allocate_large(std::size_t bytes) {
    // A block is one object: at most PTRDIFF_MAX bytes, so that differences
    // of pointers into it fit in std::ptrdiff_t. The margin keeps the heap
    // road's block, kHeapBlockOffset bytes longer, within that bound too;
    // kHeapBlockAlign is simply a margin larger than the offset.
    if (bytes > static_cast<std::size_t>(PTRDIFF_MAX) - kHeapBlockAlign) throw std::bad_array_new_length();
#if defined(SUPPORT_HAS_MMAP) && !defined(SUPPORT_ASAN)
    const bool map = tl_pool_worker || bytes >= kCallerMappedBlockBytes;
    if (map && mapped_blocks.fetch_add(1, std::memory_order_relaxed) < kMaxMappedBlocks) {
        if (void* p = map_block(bytes)) return p;
        mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (map) mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
#endif
    auto* p = static_cast<char*>(::operator new(bytes + kHeapBlockOffset, std::align_val_t{kHeapBlockAlign}));
    return p + kHeapBlockOffset;
}

inline void deallocate_large(void* p, std::size_t bytes) noexcept {
    if (reinterpret_cast<std::uintptr_t>(p) % kHeapBlockAlign == kHeapBlockOffset) {
        ::operator delete(static_cast<char*>(p) - kHeapBlockOffset, std::align_val_t{kHeapBlockAlign});
        return;
    }
#ifdef SUPPORT_HAS_MMAP
    unmap_block(p, bytes);
    mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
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

// The core's large arrays: those that pool threads build and the core keeps
// or frees later (factors, Gramian, subdomain blocks), and the vectors of a
// solve (the solver's and the Krylov methods'), made on the calling thread
// or, in a batch, on a worker.
template <class T>
using MappedVector = std::vector<T, MappedAllocator<T>>;

}  // namespace support
