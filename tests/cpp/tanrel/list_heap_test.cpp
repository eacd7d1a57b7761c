#include "tanrel/list_heap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using tanrel::ListHeap;

struct Live {
    unsigned order;
    std::uint8_t fill;
};

// Every byte of a live block still holds the value written when it was last
// handed out or grown.
void expect_filled(const std::uint8_t* p, std::size_t bytes, std::uint8_t fill) {
    std::size_t i = 0;
    while (i < bytes && p[i] == fill) ++i;
    EXPECT_EQ(i, bytes) << "byte " << i << " of a block of " << bytes << " changed";
}

// Random allocations, growths in place and releases against a model of the
// live blocks: blocks are aligned to their size, never overlap, keep their
// bytes, and grow in place exactly when they are a lower half whose twin is
// free. Once everything is released the blocks merge back into whole units,
// which serve the next requests before any new memory.
TEST(ListHeap, BlocksStayApartKeepTheirBytesAndMergeBack) {
    std::mt19937_64 rng(7);
    ListHeap heap;
    std::map<std::uintptr_t, Live> live;  // by address
    std::set<std::uintptr_t> units_seen;
    std::uint8_t next_fill = 1;

    const auto overlaps = [&](std::uintptr_t at, std::size_t bytes) {
        auto it = live.upper_bound(at);
        if (it != live.end() && it->first < at + bytes) return true;
        if (it == live.begin()) return false;
        --it;
        return it->first + ListHeap::block_bytes(it->second.order) > at;
    };

    for (int step = 0; step < 20000; ++step) {
        const unsigned what = static_cast<unsigned>(rng() % 10);
        if (live.empty() || what < 5) {
            const auto order = static_cast<unsigned>(rng() % ListHeap::kOrders);
            auto* p = static_cast<std::uint8_t*>(heap.allocate(order));
            ASSERT_NE(p, nullptr);
            const auto at = reinterpret_cast<std::uintptr_t>(p);
            const std::size_t bytes = ListHeap::block_bytes(order);
            ASSERT_EQ(at % bytes, 0u);
            ASSERT_FALSE(overlaps(at, bytes)) << "step " << step;
            units_seen.insert(at & ~(ListHeap::kUnitBytes - 1));
            const std::uint8_t fill = next_fill++;
            std::memset(p, fill, bytes);
            live.emplace(at, Live{order, fill});
            continue;
        }
        auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
        auto* p = reinterpret_cast<std::uint8_t*>(it->first);
        const unsigned order = it->second.order;
        const std::size_t bytes = ListHeap::block_bytes(order);
        expect_filled(p, bytes, it->second.fill);
        if (what < 8) {
            const bool lower_half = order + 1 < ListHeap::kOrders && (it->first & bytes) == 0;
            const bool twin_free = lower_half && !overlaps(it->first + bytes, bytes);
            ASSERT_EQ(heap.grow_in_place(p, order), twin_free) << "step " << step;
            if (twin_free) {
                std::memset(p + bytes, it->second.fill, bytes);
                it->second.order = order + 1;
            }
        } else {
            heap.release(p, order);
            live.erase(it);
        }
    }
    for (const auto& [at, block] : live) {
        expect_filled(reinterpret_cast<const std::uint8_t*>(at), ListHeap::block_bytes(block.order), block.fill);
        heap.release(reinterpret_cast<void*>(at), block.order);
    }

    // Every unit is whole and free again: as many whole units as were used
    // come back from them.
    for (std::size_t i = 0; i < units_seen.size(); ++i) {
        void* p = heap.allocate(ListHeap::kOrders - 1);
        EXPECT_TRUE(units_seen.contains(reinterpret_cast<std::uintptr_t>(p))) << i;
    }
}

TEST(ListHeap, OrdersHoldTheirSizes) {
    EXPECT_EQ(ListHeap::order_for(1), 0u);
    EXPECT_EQ(ListHeap::order_for(ListHeap::block_bytes(0)), 0u);
    EXPECT_EQ(ListHeap::order_for(ListHeap::block_bytes(0) + 1), 1u);
    EXPECT_EQ(ListHeap::order_for(ListHeap::kUnitBytes), ListHeap::kOrders - 1);
    EXPECT_EQ(ListHeap::block_bytes(ListHeap::kOrders - 1), ListHeap::kUnitBytes);
}

// A heap given away by a move leaves the source empty; both go without
// touching the other's blocks.
TEST(ListHeap, MovesHandOverTheBlocks) {
    ListHeap a;
    auto* p = static_cast<std::uint8_t*>(a.allocate(2));
    std::memset(p, 9, ListHeap::block_bytes(2));
    ListHeap b(std::move(a));
    a = ListHeap{};
    void* q = a.allocate(0);
    ASSERT_NE(q, nullptr);
    expect_filled(p, ListHeap::block_bytes(2), 9);
    b.release(p, 2);
    a.release(q, 0);
}

}  // namespace
