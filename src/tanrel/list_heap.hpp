// Storage for one graph's mid-sized neighbour lists: blocks of 512 bytes to
// 16 KiB (powers of two) handed out by the buddy system from 2 MiB mappings
// that the heap owns and gives back to the system when it goes (past
// support::kMaxMappedBlocks live mappings in the process, from operator new).
//
// Not the C library's heap: a factorisation runs on whichever of the pool's
// threads takes it, and the C library keeps what a thread frees in that
// thread's own heap, resident; call after call, every worker's heap would
// end up holding a factorisation's peak.
//
// A freed block merges with its twin (the other half of the block twice its
// size) when that is free too, so the blocks that lists leave behind as they
// grow recombine into larger ones; a block whose upper twin is free grows in
// place.
#pragma once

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

// Under AddressSanitizer free blocks are poisoned past their links, so that
// a list running past its block or a block used after its release is
// reported as for the C library's blocks.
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
    static constexpr unsigned kMinShift = 9;  // 512 bytes
    static constexpr unsigned kOrders = 6;    // 512 bytes to 16 KiB
    static constexpr std::size_t kUnitBytes = std::size_t{1} << (kMinShift + kOrders - 1);
    static constexpr std::size_t kSlabBytes = std::size_t{2} << 20;

    static constexpr std::size_t block_bytes(unsigned order) { return std::size_t{1} << (kMinShift + order); }
    // The smallest order whose blocks hold `bytes` (at most kUnitBytes).
    static constexpr unsigned order_for(std::size_t bytes) {
        return bytes <= block_bytes(0) ? 0u : static_cast<unsigned>(std::bit_width(bytes - 1)) - kMinShift;
    }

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

    // A block of `order`, aligned to its size; nullptr when the system
    // refuses the memory.
    void* allocate(unsigned order) {
        unsigned k = order;
        while (k < kOrders && free_[k] == nullptr) ++k;
        char* block;
        if (k < kOrders) {
            block = reinterpret_cast<char*>(free_[k]);
            unlink(free_[k], k);
        } else {
            block = new_unit();
            if (block == nullptr) return nullptr;
            k = kOrders - 1;
        }
        // Split down to the order asked for; the upper halves stay free.
        while (k > order) {
            --k;
            push(block + block_bytes(k), k);
        }
        TANREL_UNPOISON(block, block_bytes(order));
        return block;
    }

    // Gives back a block of `order` that allocate or grow_in_place made.
    void release(void* p, unsigned order) noexcept {
        auto* block = static_cast<char*>(p);
        while (order + 1 < kOrders) {
            char* twin = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(block) ^ block_bytes(order));
            if (!is_free(twin, order)) break;
            unlink(reinterpret_cast<FreeBlock*>(twin), order);
            if (twin < block) block = twin;
            ++order;
        }
        push(block, order);
    }

    // Makes the block of `order` at p one of order + 1 at the same address,
    // when p is a lower half whose upper twin is free.
    bool grow_in_place(void* p, unsigned order) noexcept {
        if (order + 1 >= kOrders) return false;
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        if ((at & block_bytes(order)) != 0) return false;
        char* twin = static_cast<char*>(p) + block_bytes(order);
        if (!is_free(twin, order)) return false;
        unlink(reinterpret_cast<FreeBlock*>(twin), order);
        TANREL_UNPOISON(twin, block_bytes(order));
        return true;
    }

private:
    // The first unit of every slab holds its header: the slabs' chain and
    // one word of free bits per unit, bit i for node i of the unit's tree of
    // blocks (node 0 the whole unit, 1-2 its halves, 3-6 their halves, ...).
    static constexpr std::size_t kUnitsPerSlab = kSlabBytes / kUnitBytes;
    struct SlabHeader {
        SlabHeader* next;
        bool mapped;  // else from operator new
        std::uint64_t free_bits[kUnitsPerSlab];
    };
    static_assert(sizeof(SlabHeader) <= kUnitBytes && (std::size_t{1} << kOrders) - 1 <= 64);

    // A free block's first bytes link it into the free list of its order.
    struct FreeBlock {
        FreeBlock* prev;
        FreeBlock* next;
    };

    static SlabHeader* slab_of(const void* p) {
        return reinterpret_cast<SlabHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSlabBytes - 1));
    }
    static std::uint64_t& bits_of(const void* p) {
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        return slab_of(p)->free_bits[(at & (kSlabBytes - 1)) / kUnitBytes];
    }
    static std::uint64_t bit_of(const void* p, unsigned order) {
        const auto offset = reinterpret_cast<std::uintptr_t>(p) & (kUnitBytes - 1);
        const unsigned depth = kOrders - 1 - order;
        return std::uint64_t{1} << (((std::size_t{1} << depth) - 1) + (offset >> (kMinShift + order)));
    }
    static bool is_free(const void* p, unsigned order) { return (bits_of(p) & bit_of(p, order)) != 0; }

    void push(char* p, unsigned order) {
        TANREL_UNPOISON(p, sizeof(FreeBlock));
        TANREL_POISON(p + sizeof(FreeBlock), block_bytes(order) - sizeof(FreeBlock));
        auto* b = ::new (static_cast<void*>(p)) FreeBlock{nullptr, free_[order]};
        if (b->next != nullptr) b->next->prev = b;
        free_[order] = b;
        bits_of(p) |= bit_of(p, order);
    }
    void unlink(FreeBlock* b, unsigned order) {
        if (b->prev != nullptr)
            b->prev->next = b->next;
        else
            free_[order] = b->next;
        if (b->next != nullptr) b->next->prev = b->prev;
        bits_of(b) &= ~bit_of(b, order);
    }

    // A fresh unit, from the current slab or a new one.
    char* new_unit() {
        if (next_unit_ == slab_end_) {
            bool mapped = false;
            auto* slab = static_cast<char*>(map_slab(mapped));
            if (slab == nullptr) return nullptr;
            auto* header = ::new (static_cast<void*>(slab)) SlabHeader{slabs_, mapped, {}};
            slabs_ = header;
            next_unit_ = slab + kUnitBytes;
            slab_end_ = slab + kSlabBytes;
        }
        char* unit = next_unit_;
        next_unit_ += kUnitBytes;
        return unit;
    }

    // kSlabBytes aligned to their size: the block of a free bit and the
    // twin of a block are found by masking its address. Mapped (twice the
    // size, then trimmed to the aligned part) while the process holds fewer
    // than support::kMaxMappedBlocks of the allocator's mappings.
    static void* map_slab(bool& mapped) {
#ifdef TANREL_LIST_HEAP_MMAP
        auto& count = support::mapped_blocks;
        if (count.fetch_add(1, std::memory_order_relaxed) < support::kMaxMappedBlocks) {
            void* raw = mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (raw == MAP_FAILED) {
                count.fetch_sub(1, std::memory_order_relaxed);
                return nullptr;
            }
            const auto begin = reinterpret_cast<std::uintptr_t>(raw);
            const std::uintptr_t slab = (begin + kSlabBytes - 1) & ~(kSlabBytes - 1);
            if (slab > begin) munmap(raw, slab - begin);
            if (slab + kSlabBytes < begin + 2 * kSlabBytes)
                munmap(reinterpret_cast<void*>(slab + kSlabBytes), begin + 2 * kSlabBytes - (slab + kSlabBytes));
            mapped = true;
            return reinterpret_cast<void*>(slab);
        }
        count.fetch_sub(1, std::memory_order_relaxed);
#endif
        mapped = false;
        return ::operator new(kSlabBytes, std::align_val_t{kSlabBytes}, std::nothrow);
    }
    static void unmap_slab(SlabHeader* slab) noexcept {
        TANREL_UNPOISON(slab, kSlabBytes);
#ifdef TANREL_LIST_HEAP_MMAP
        if (slab->mapped) {
            munmap(slab, kSlabBytes);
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
        free_ = {};
        next_unit_ = slab_end_ = nullptr;
    }
    void take_over(ListHeap& o) noexcept {
        slabs_ = std::exchange(o.slabs_, nullptr);
        free_ = std::exchange(o.free_, {});
        next_unit_ = std::exchange(o.next_unit_, nullptr);
        slab_end_ = std::exchange(o.slab_end_, nullptr);
    }

    SlabHeader* slabs_ = nullptr;
    std::array<FreeBlock*, kOrders> free_{};
    char* next_unit_ = nullptr;
    char* slab_end_ = nullptr;
};

}  // namespace tanrel
