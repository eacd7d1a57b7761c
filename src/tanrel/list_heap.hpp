// Storage for one graph's mid-sized neighbour lists: blocks of 1 to 32
// granules of 512 bytes, carved from 16 KiB units of 2 MiB mappings that the
// heap owns and gives back to the system when it goes (past
// support::kMaxMappedBlocks live mappings, from operator new).
//
// Not the C library's heap: a factorisation runs on whichever of the pool's
// threads takes it, and the C library keeps what a thread frees in that
// thread's own heap, resident; call after call, every worker's heap would
// end up holding a factorisation's peak.
//
// Each unit keeps a bit per granule, set while the granule is free, so that
// freed neighbours merge by themselves; a block takes the first run of free
// granules long enough in the unit whose longest run is the shortest that
// fits (units are listed by their longest run), and grows in place when the
// granules after it are free. The bookkeeping lives in a header apart from
// the blocks: free memory is never written, so memory no list has used
// stays untouched. Against the C library's heap, which merges free
// neighbours across any boundary, a factorisation peaks a few percent higher
// (a dense 10,000-vertex Schur complement: 351 against 330 MB; 1M sparse
// edges with split 2: 398 against 381 MB); power-of-two blocks of the buddy
// system, which merge only aligned twins and hold records of 20 bytes
// badly, peaked 10 % higher.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "support/mapped_allocator.hpp"

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define TANREL_LIST_HEAP_MMAP 1
#endif

// Under AddressSanitizer free granules are poisoned, so that a list running
// past its block or a block used after its release is reported as for the C
// library's blocks.
#ifdef SUPPORT_ASAN
#include <sanitizer/asan_interface.h>
#define TANREL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TANREL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TANREL_POISON(p, n) ((void)(p), (void)(n))
#define TANREL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace tanrel {

class ListHeap {
public:
    static constexpr std::size_t kGranuleBytes = 512;
    static constexpr std::size_t kUnitGranules = 32;
    static constexpr std::size_t kUnitBytes = kGranuleBytes * kUnitGranules;
    static constexpr std::size_t kSlabBytes = std::size_t{2} << 20;

    static constexpr std::size_t granules_for(std::size_t bytes) { return (bytes + kGranuleBytes - 1) / kGranuleBytes; }

    ListHeap() = default;
    ListHeap(ListHeap&& o) noexcept { take_over(o); }
    ListHeap& operator=(ListHeap&& o) noexcept {
        if (this != &o) {
            unmap_all();
            take_over(o);
        }
        return *this;
    }
    ListHeap(const ListHeap&) = delete;
    ListHeap& operator=(const ListHeap&) = delete;
    ~ListHeap() { unmap_all(); }

    // A block of `granules` granules (1 to kUnitGranules); nullptr when the
    // system refuses the memory.
    void* allocate(std::size_t granules) {
        Unit* unit = nullptr;
        for (std::size_t run = granules; run <= kUnitGranules && unit == nullptr; ++run) unit = by_longest_[run];
        if (unit == nullptr) {
            unit = new_unit();
            if (unit == nullptr) return nullptr;
        }
        const unsigned at = first_run(unit->free, granules);
        unit->free &= ~(run_mask(granules) << at);
        relist(unit);
        char* block = base_of(unit) + at * kGranuleBytes;
        TANREL_UNPOISON(block, granules * kGranuleBytes);
        return block;
    }

    // Gives back a block of `granules` granules that allocate made (or
    // grow_in_place grew to that size).
    void release(void* p, std::size_t granules) noexcept {
        Unit* unit = unit_of(p);
        const std::size_t at = index_in_unit(p);
        TANREL_POISON(p, granules * kGranuleBytes);
        unit->free |= run_mask(granules) << at;
        relist(unit);
    }

    // Extends a block of `granules` granules to `to` granules at the same
    // address when the granules after it are free.
    bool grow_in_place(void* p, std::size_t granules, std::size_t to) noexcept {
        const std::size_t at = index_in_unit(p);
        if (at + to > kUnitGranules) return false;
        Unit* unit = unit_of(p);
        const std::uint32_t more = run_mask(to - granules) << (at + granules);
        if ((unit->free & more) != more) return false;
        unit->free &= ~more;
        relist(unit);
        TANREL_UNPOISON(static_cast<char*>(p) + granules * kGranuleBytes, (to - granules) * kGranuleBytes);
        return true;
    }

private:
    // A unit's bookkeeping: its free granules, the longest run of them, and
    // its place in the list of units with that longest run (full units are
    // in none).
    struct Unit {
        std::uint32_t free = 0;
        std::uint32_t longest = 0;
        Unit* prev = nullptr;
        Unit* next = nullptr;
    };
    // The first unit of every slab holds its header: the slabs' chain and
    // the bookkeeping of its units (that of the first one unused).
    static constexpr std::size_t kUnitsPerSlab = kSlabBytes / kUnitBytes;
    struct SlabHeader {
        SlabHeader* next;
        bool mapped;  // else from operator new
        Unit units[kUnitsPerSlab];
    };
    static_assert(sizeof(SlabHeader) <= kUnitBytes);

    static constexpr std::uint32_t run_mask(std::size_t granules) {
        return granules >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << granules) - 1;
    }
    // The lowest granule starting `granules` free ones (there is one).
    static unsigned first_run(std::uint32_t free, std::size_t granules) {
        std::uint32_t starts = free;  // granules starting `have` free ones
        for (std::size_t have = 1; have < granules;) {
            const std::size_t step = std::min(have, granules - have);
            starts &= starts >> step;
            have += step;
        }
        return static_cast<unsigned>(std::countr_zero(starts));
    }
    static std::uint32_t longest_run(std::uint32_t free) {
        std::uint32_t n = 0;
        for (; free != 0; ++n) free &= free >> 1;
        return n;
    }

    static SlabHeader* slab_of(const void* p) {
        return reinterpret_cast<SlabHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabBytes - 1));
    }
    static Unit* unit_of(const void* p) {
        const auto offset = reinterpret_cast<std::uintptr_t>(p) & (kSlabBytes - 1);
        return &slab_of(p)->units[offset / kUnitBytes];
    }
    static std::size_t index_in_unit(const void* p) {
        return (reinterpret_cast<std::uintptr_t>(p) & (kUnitBytes - 1)) / kGranuleBytes;
    }
    static char* base_of(Unit* unit) {
        SlabHeader* slab = slab_of(unit);
        return reinterpret_cast<char*>(slab) + static_cast<std::size_t>(unit - slab->units) * kUnitBytes;
    }

    // Moves a unit to the list of its longest run, after its free granules
    // changed.
    void relist(Unit* unit) {
        const std::uint32_t longest = longest_run(unit->free);
        if (longest == unit->longest) return;
        if (unit->longest != 0) {
            if (unit->prev != nullptr)
                unit->prev->next = unit->next;
            else
                by_longest_[unit->longest] = unit->next;
            if (unit->next != nullptr) unit->next->prev = unit->prev;
        }
        unit->longest = longest;
        unit->prev = nullptr;
        unit->next = nullptr;
        if (longest != 0) {
            unit->next = by_longest_[longest];
            if (unit->next != nullptr) unit->next->prev = unit;
            by_longest_[longest] = unit;
        }
    }

    // A fresh unit, all free and listed, from the current slab or a new one.
    Unit* new_unit() {
        if (next_unit_ == kUnitsPerSlab) {
            bool mapped = false;
            void* memory = map_slab(mapped);
            if (memory == nullptr) return nullptr;
            slabs_ = ::new (memory) SlabHeader{slabs_, mapped, {}};
            next_unit_ = 1;
        }
        Unit* unit = &slabs_->units[next_unit_++];
        unit->free = ~std::uint32_t{0};
        relist(unit);
        return unit;
    }

    // kSlabBytes aligned to their size: the bookkeeping of a block is found
    // by masking its address. Mapped while the process holds fewer than
    // support::kMaxMappedBlocks of the allocator's mappings: the system
    // aligns a mapping of this size by itself where it can back it with
    // large pages; elsewhere one twice the size is trimmed to its aligned
    // part.
    static void* map_slab(bool& mapped) {
#ifdef TANREL_LIST_HEAP_MMAP
        auto& count = support::mapped_blocks;
        if (count.fetch_add(1, std::memory_order_relaxed) < support::kMaxMappedBlocks) {
            if (void* slab = map_aligned_slab()) {
                mapped = true;
                return slab;
            }
            count.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        count.fetch_sub(1, std::memory_order_relaxed);
#endif
        mapped = false;
        return ::operator new(kSlabBytes, std::align_val_t{kSlabBytes}, std::nothrow);
    }
#ifdef TANREL_LIST_HEAP_MMAP
    static void* map_aligned_slab() noexcept {
        void* raw = support::detail::map_block(kSlabBytes);
        if (raw == nullptr || reinterpret_cast<std::uintptr_t>(raw) % kSlabBytes == 0) return raw;
        support::detail::unmap_block(raw, kSlabBytes);
        raw = support::detail::map_block(2 * kSlabBytes);
        if (raw == nullptr) return nullptr;
        const auto begin = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t slab = (begin + kSlabBytes - 1) & ~(kSlabBytes - 1);
        // Trim the ends. The kernel usually merges the fresh mapping with a
        // neighbouring one, so trimming splits a mapping, which fails at the
        // process's limit on mappings: unmap_block then drops the pages but
        // leaves the ends mapped, up to 2 MiB of address space per slab that
        // stays taken for the life of the process.
        if (slab > begin) support::detail::unmap_block(raw, slab - begin);
        if (slab + kSlabBytes < begin + 2 * kSlabBytes)
            support::detail::unmap_block(reinterpret_cast<void*>(slab + kSlabBytes),
                                         begin + 2 * kSlabBytes - (slab + kSlabBytes));
        return reinterpret_cast<void*>(slab);
    }
#endif
    static void unmap_slab(SlabHeader* slab) noexcept {
        TANREL_UNPOISON(slab, kSlabBytes);
#ifdef TANREL_LIST_HEAP_MMAP
        if (slab->mapped) {
            support::detail::unmap_block(slab, kSlabBytes);
            support::mapped_blocks.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
#endif
        ::operator delete(static_cast<void*>(slab), std::align_val_t{kSlabBytes});
    }

    void unmap_all() noexcept {
        while (slabs_ != nullptr) {
            SlabHeader* next = slabs_->next;
            unmap_slab(slabs_);
            slabs_ = next;
        }
        by_longest_ = {};
        next_unit_ = kUnitsPerSlab;
    }
    void take_over(ListHeap& o) noexcept {
        slabs_ = std::exchange(o.slabs_, nullptr);
        by_longest_ = std::exchange(o.by_longest_, {});
        next_unit_ = std::exchange(o.next_unit_, kUnitsPerSlab);
    }

    SlabHeader* slabs_ = nullptr;                           // the current slab first
    std::array<Unit*, kUnitGranules + 1> by_longest_{};    // units by their longest free run
    std::size_t next_unit_ = kUnitsPerSlab;                 // the current slab's first fresh unit
};

}  // namespace tanrel
