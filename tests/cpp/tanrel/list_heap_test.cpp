#include "tanrel/list_heap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <utility>

namespace {

using tanrel::ListHeap;
constexpr std::size_t kGranule = ListHeap::kGranuleBytes;

struct Live {
    std::size_t granules;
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
// live blocks: blocks stay within one unit, never overlap and keep their
// bytes, and grow in place exactly when the granules after them are free
// and in their unit. Freed granules merge by themselves: once everything is
// released, the units used serve whole-unit requests again before any new
// memory.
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
        return it->first + it->second.granules * kGranule > at;
    };

    for (int step = 0; step < 20000; ++step) {
        const unsigned what = static_cast<unsigned>(rng() % 10);
        if (live.empty() || what < 5) {
            const std::size_t granules = 1 + rng() % ListHeap::kUnitGranules;
            auto* p = static_cast<std::uint8_t*>(heap.allocate(granules));
            ASSERT_NE(p, nullptr);
            const auto at = reinterpret_cast<std::uintptr_t>(p);
            const std::size_t bytes = granules * kGranule;
            ASSERT_EQ(at % kGranule, 0u);
            ASSERT_LE(at % ListHeap::kUnitBytes + bytes, ListHeap::kUnitBytes) << "step " << step;
            ASSERT_FALSE(overlaps(at, bytes)) << "step " << step;
            units_seen.insert(at & ~(ListHeap::kUnitBytes - 1));
            const std::uint8_t fill = next_fill++;
            std::memset(p, fill, bytes);
            live.emplace(at, Live{granules, fill});
            continue;
        }
        auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
        auto* p = reinterpret_cast<std::uint8_t*>(it->first);
        const std::size_t granules = it->second.granules;
        expect_filled(p, granules * kGranule, it->second.fill);
        if (what < 8) {
            const std::size_t to = granules + 1 + rng() % 4;
            const std::size_t index = (it->first % ListHeap::kUnitBytes) / kGranule;
            const bool room = index + to <= ListHeap::kUnitGranules &&
                              !overlaps(it->first + granules * kGranule, (to - granules) * kGranule);
            ASSERT_EQ(heap.grow_in_place(p, granules, to), room) << "step " << step;
            if (room) {
                std::memset(p + granules * kGranule, it->second.fill, (to - granules) * kGranule);
                it->second.granules = to;
            }
        } else {
            heap.release(p, granules);
            live.erase(it);
        }
    }
    for (const auto& [at, block] : live) {
        expect_filled(reinterpret_cast<const std::uint8_t*>(at), block.granules * kGranule, block.fill);
        heap.release(reinterpret_cast<void*>(at), block.granules);
    }

    for (std::size_t i = 0; i < units_seen.size(); ++i) {
        void* p = heap.allocate(ListHeap::kUnitGranules);
        EXPECT_TRUE(units_seen.contains(reinterpret_cast<std::uintptr_t>(p))) << i;
    }
}

// A block takes the unit whose longest free run is the shortest that fits,
// at the first such run.
TEST(ListHeap, BlocksTakeTheTightestRun) {
    ListHeap heap;
    auto* a = static_cast<char*>(heap.allocate(ListHeap::kUnitGranules));
    auto* b = static_cast<char*>(heap.allocate(ListHeap::kUnitGranules));
    heap.release(a + 4 * kGranule, 8);   // a: a run of 8 free granules
    heap.release(b + 20 * kGranule, 3);  // b: a run of 3
    EXPECT_EQ(heap.allocate(3), b + 20 * kGranule);
    EXPECT_EQ(heap.allocate(2), a + 4 * kGranule);
    EXPECT_EQ(heap.allocate(6), a + 6 * kGranule);
}

// A heap given away by a move leaves the source empty; both go without
// touching the other's blocks.
TEST(ListHeap, MovesHandOverTheBlocks) {
    ListHeap a;
    auto* p = static_cast<std::uint8_t*>(a.allocate(3));
    std::memset(p, 9, 3 * kGranule);
    ListHeap b(std::move(a));
    a = ListHeap{};
    void* q = a.allocate(1);
    ASSERT_NE(q, nullptr);
    expect_filled(p, 3 * kGranule, 9);
    b.release(p, 3);
    a.release(q, 1);
}

}  // namespace
