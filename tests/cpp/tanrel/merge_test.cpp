/*
 * Tests the merging of one vertex's live neighbour records into one record per neighbour.
 * TnDedupWorkspace sums the weights of repeated neighbours and lists, in duplicates, how many
 * extra records each had. Tn2DedupWorkspace also adds multiplicities, caps them at k, and orders
 * by weight per capped copy. Stars of up to 32 records report duplicates by vertex, while longer
 * ones report them in first-appearance order through scratch slots that must be back at zero
 * afterwards. sort_distinct_keys and merged_less, which fix the output order, are checked against
 * std::sort. Each workspace is constructed with a bound above the largest neighbour index its test
 * uses.
 */
#include "tanrel/builder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>

namespace {

using tanrel::Duplicate;
using tanrel::LiveNeighbor;
using tanrel::MergedNeighbor;

// Vertex 5 appears twice: its weights sum 1.0 + 0.5 = 1.5 with one extra record, and the output is
// ascending by weight, so 1.5 comes before vertex 3's 2.0.
TEST(TanrelMerge, SingleEdgeExample) {
    tanrel::TnDedupWorkspace ws(8);
    std::vector<LiveNeighbor> items{{1.0, 5, 1}, {2.0, 3, 1}, {0.5, 5, 1}};
    std::vector<MergedNeighbor> merged;
    ws.dedup(items, merged);
    EXPECT_EQ(merged, (std::vector<MergedNeighbor>{{5, 1.5}, {3, 2.0}}));
    EXPECT_EQ(ws.duplicates, (std::vector<Duplicate>{{5, 1}}));

    // An empty star clears both outputs, including the duplicate left from the previous call.
    items.clear();
    ws.dedup(items, merged);
    EXPECT_TRUE(merged.empty());
    EXPECT_TRUE(ws.duplicates.empty());
}

// 33 records, one more than 32, take the scatter path; all go to vertex 7, giving a sum of 33 and
// 32 extra records.
TEST(TanrelMerge, ScatterPathForOneNeighbour) {
    tanrel::TnDedupWorkspace ws(10);
    std::vector<LiveNeighbor> items(33, LiveNeighbor{1.0, 7, 1});
    std::vector<MergedNeighbor> merged;
    ws.dedup(items, merged);
    EXPECT_EQ(merged, (std::vector<MergedNeighbor>{{7, 33.0}}));
    EXPECT_EQ(ws.duplicates, (std::vector<Duplicate>{{7, 32}}));
    // The scatter slots are back at zero.
    for (const auto& s : ws.scratch.slots) {
        EXPECT_EQ(s.accum, 0.0);
        EXPECT_EQ(s.count, 0u);
        EXPECT_EQ(s.seen, 0u);
    }
}

// Both paths against a plain map-based merge, on random stars of 1 to 80
// records with integer weights (exact sums): the merged star sorted by
// weight then vertex, duplicates in first-appearance order (scatter) or by
// vertex (sort path).
TEST(TanrelMerge, BothPathsAgreeWithAReferenceMerge) {
    std::mt19937_64 rng(3);
    tanrel::TnDedupWorkspace ws(50);
    std::vector<MergedNeighbor> merged;
    for (int trial = 0; trial < 400; ++trial) {
        // m ranges over 1 to 80, so trials fall on both sides of the 32-record boundary between
        // the two paths.
        const std::size_t m = 1 + rng() % 80;
        const std::uint32_t span = 1 + static_cast<std::uint32_t>(rng() % 50);
        std::vector<LiveNeighbor> items;
        // Integer weights 1 to 4 make every sum exact, so exact equality can be asserted.
        for (std::size_t i = 0; i < m; ++i)
            items.push_back({static_cast<double>(1 + rng() % 4), static_cast<std::uint32_t>(rng() % span), 1});
        std::map<std::uint32_t, std::pair<double, std::uint32_t>> ref;
        std::vector<std::uint32_t> first_seen;
        for (const auto& it : items) {
            if (!ref.count(it.neighbor)) first_seen.push_back(it.neighbor);
            ref[it.neighbor].first += it.weight;
            ref[it.neighbor].second += 1;
        }
        std::vector<MergedNeighbor> expected;
        for (auto& [u, wc] : ref) expected.push_back({u, wc.first});
        std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) {
            return a.weight < b.weight || (a.weight == b.weight && a.neighbor < b.neighbor);
        });
        std::vector<Duplicate> expected_dups;
        // Duplicates are expected in first-appearance order above 32 records and in vertex order
        // at or below it.
        if (m > 32) {
            for (auto u : first_seen)
                if (ref[u].second > 1) expected_dups.push_back({u, ref[u].second - 1});
        } else {
            for (auto& [u, wc] : ref)
                if (wc.second > 1) expected_dups.push_back({u, wc.second - 1});
        }
        ws.dedup(items, merged);
        ASSERT_EQ(merged, expected) << "trial " << trial << " m " << m;
        ASSERT_EQ(ws.duplicates, expected_dups) << "trial " << trial << " m " << m;
    }
}

// NaN weights sort after every number, NaNs by vertex, on stars long
// enough to go through the general sort.
TEST(TanrelMerge, NaNWeightsSortLastInLongStars) {
    for (std::size_t m : {5u, 25u, 40u, 200u, 700u}) {
        tanrel::TnDedupWorkspace ws(m);
        std::vector<LiveNeighbor> items;
        for (std::uint32_t i = 0; i < m; ++i) {
            // Every third weight is NaN; the rest are (i·7) % 5, only 0 to 4, so equal weights are
            // common and the vertex must break ties; vertices m-1-i are distinct, so nothing
            // merges.
            const double w = i % 3 == 0 ? NAN : static_cast<double>((i * 7) % 5);
            items.push_back({w, static_cast<std::uint32_t>(m - 1 - i), 1});
        }
        std::vector<MergedNeighbor> merged;
        ws.dedup(items, merged);
        ASSERT_EQ(merged.size(), m);
        std::size_t first_nan = m;
        // Any number found at an index past the first NaN fails, so all numbers must precede every
        // NaN.
        for (std::size_t j = 0; j < m; ++j)
            if (std::isnan(merged[j].weight)) {
                first_nan = std::min(first_nan, j);
            } else {
                ASSERT_LT(j, first_nan) << "a number after a NaN";
            }
        for (std::size_t j = 1; j < m; ++j) {
            const auto& a = merged[j - 1];
            const auto& b = merged[j];
            if (std::isnan(a.weight) && std::isnan(b.weight)) {
                EXPECT_LT(a.neighbor, b.neighbor);
            } else if (!std::isnan(b.weight)) {
                EXPECT_TRUE(a.weight < b.weight || (a.weight == b.weight && a.neighbor < b.neighbor));
            }
        }
    }
}

// Stars above and below the size where the sort changes method come out in
// merged_less order, with many equal weights (signed zeros and NaN among
// them) so that the vertex decides often.
TEST(TanrelMerge, LargeStarsFollowTheComparisonOrder) {
    // Signed zeros, NaN, infinity and a tiny value test merged_less on its edge cases.
    const double weights[] = {-0.0, 0.0, 1.0, 2.5, -3.0, NAN, INFINITY, 1e-300, 7.0};
    std::mt19937_64 rng(11);
    for (std::size_t m : {40u, 256u, 257u, 1000u, 5000u}) {
        tanrel::TnDedupWorkspace ws(2 * m);
        std::vector<LiveNeighbor> items;
        for (std::uint32_t i = 0; i < m; ++i) {
            const double w = i % 2 ? weights[rng() % 9] : static_cast<double>(rng() % 1000) * 0.125;
            // 7919 is prime and no 2m here is a multiple of it, so i·7919 mod 2m is distinct for
            // every i < m; no records merge, and the expected list has one entry per item.
            items.push_back({w, static_cast<std::uint32_t>((i * 7919u) % (2 * m)), 1});
        }
        std::vector<MergedNeighbor> expected;
        // The scatter path sums into a slot starting at +0.0 (so -0.0 becomes +0.0).
        for (const auto& it : items) expected.push_back({it.neighbor, 0.0 + it.weight});
        std::sort(expected.begin(), expected.end(), tanrel::merged_less);
        std::vector<MergedNeighbor> merged;
        ws.dedup(items, merged);
        ASSERT_EQ(merged.size(), m);
        for (std::size_t j = 0; j < m; ++j) {
            ASSERT_EQ(merged[j].neighbor, expected[j].neighbor) << "m " << m << " j " << j;
            // Bit patterns are compared because == would fail on NaN and would not tell +0.0 from
            // -0.0.
            ASSERT_EQ(std::bit_cast<std::uint64_t>(merged[j].weight), std::bit_cast<std::uint64_t>(expected[j].weight));
        }
    }
}

// The bucket sort of large stars against std::sort, on distinct keys that
// differ only in their low bits, across all 128 bits, or in tight clusters
// (many keys in one bucket at every level).
TEST(TanrelMerge, BucketSortOfDistinctKeys) {
    using Key = unsigned __int128;
    std::mt19937_64 rng(5);
    // A key with random high and low 64-bit halves.
    const auto wide = [&] { return (static_cast<Key>(rng()) << 64) | rng(); };
    const std::vector<std::pair<const char*, std::function<Key(std::size_t)>>> shapes = {
        {"low bits only", [&](std::size_t i) { return static_cast<Key>(i * 2654435761u % 1000003u); }},
        {"all bits", [&](std::size_t) { return wide(); }},
        {"clusters", [&](std::size_t i) { return (static_cast<Key>(rng() % 3) << 100) | (static_cast<Key>(rng() % 5) << 40) | i; }},
    };
    for (const auto& [name, make] : shapes) {
        for (std::size_t m : {33u, 300u, 4096u, 20000u}) {
            std::vector<Key> keys;
            for (std::size_t i = 0; i < m; ++i) keys.push_back(make(i));
            std::sort(keys.begin(), keys.end());
            // Duplicates are removed before shuffling, because the sort is given distinct keys.
            keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
            std::vector<Key> expected = keys;
            std::shuffle(keys.begin(), keys.end(), rng);
            // Scratch space of the same length as the keys.
            std::vector<Key> buffer(keys.size());
            tanrel::sort_distinct_keys(keys, buffer);
            EXPECT_TRUE(keys == expected) << name << ", m " << m;
        }
    }
}

// Two records of multiplicity 2 to vertex 1 total 4 copies; capping at k = 2 keeps multiplicity 2
// and reports 4 - 2 = 2 excess copies, while the weight stays the full 4.0.
TEST(TanrelMerge, MultiEdgeCapAndAverageOrder) {
    std::vector<MergedNeighbor> merged;
    std::vector<std::uint32_t> mults;
    {
        tanrel::Tn2DedupWorkspace ws(4);
        std::vector<LiveNeighbor> items{{2.0, 1, 2}, {2.0, 1, 2}};
        ws.dedup(items, merged, mults, 2);
        EXPECT_EQ(merged, (std::vector<MergedNeighbor>{{1, 4.0}}));
        EXPECT_EQ(mults, (std::vector<std::uint32_t>{2}));
        EXPECT_EQ(ws.duplicates, (std::vector<Duplicate>{{1, 2}}));
    }
    {
        // Totals 4.0 over 4 copies (average 1.0) and 3.0 over 1 (average 3.0).
        tanrel::Tn2DedupWorkspace ws(4);
        // Vertex 2 comes first although its total is larger: the order uses the average 1.0
        // against 3.0, while the stored weight remains the total.
        std::vector<LiveNeighbor> items{{3.0, 0, 1}, {4.0, 2, 4}};
        ws.dedup(items, merged, mults, 4);
        EXPECT_EQ(merged, (std::vector<MergedNeighbor>{{2, 4.0}, {0, 3.0}}));
        EXPECT_EQ(mults, (std::vector<std::uint32_t>{4, 1}));
        EXPECT_TRUE(ws.duplicates.empty());
    }
}

TEST(TanrelMerge, MultiEdgePathsAgreeWithAReferenceMerge) {
    std::mt19937_64 rng(5);
    tanrel::Tn2DedupWorkspace ws(30);
    std::vector<MergedNeighbor> merged;
    std::vector<std::uint32_t> mults;
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t m = 1 + rng() % 70;
        const std::uint32_t k = 1 + static_cast<std::uint32_t>(rng() % 4);
        std::vector<LiveNeighbor> items;
        for (std::size_t i = 0; i < m; ++i) {
            const std::uint32_t mult = 1 + static_cast<std::uint32_t>(rng() % 3);
            // Each weight is its multiplicity times 1 to 3, so totals are exact integers.
            items.push_back({static_cast<double>(mult * (1 + rng() % 3)), static_cast<std::uint32_t>(rng() % 30), mult});
        }
        std::map<std::uint32_t, std::pair<double, std::uint32_t>> ref;
        std::vector<std::uint32_t> order;  // the order the cap visits them in
        for (const auto& it : items) {
            if (!ref.count(it.neighbor)) order.push_back(it.neighbor);
            ref[it.neighbor].first += it.weight;
            ref[it.neighbor].second += it.multiplicity;
        }
        // Reference duplicate order: by vertex at 32 records or fewer, first appearance above.
        if (m <= 32) std::sort(order.begin(), order.end());
        std::vector<Duplicate> expected_dups;
        for (auto u : order)
            if (ref[u].second > k) expected_dups.push_back({u, ref[u].second - k});
        struct Rec {
            double total, avg;
            std::uint32_t v, mult;
        };
        std::vector<Rec> recs;
        for (auto& [u, wm] : ref) {
            const std::uint32_t capped = std::min(wm.second, k);
            // The average divides the full total by the capped multiplicity, not by the raw copy
            // count.
            recs.push_back({wm.first, wm.first / capped, u, capped});
        }
        std::sort(recs.begin(), recs.end(),
                  [](auto& a, auto& b) { return a.avg < b.avg || (a.avg == b.avg && a.v < b.v); });
        ws.dedup(items, merged, mults, k);
        ASSERT_EQ(merged.size(), recs.size());
        for (std::size_t j = 0; j < recs.size(); ++j) {
            ASSERT_EQ(merged[j].neighbor, recs[j].v) << trial;
            ASSERT_EQ(merged[j].weight, recs[j].total) << trial;
            ASSERT_EQ(mults[j], recs[j].mult) << trial;
        }
        ASSERT_EQ(ws.duplicates, expected_dups) << trial;
    }
}

TEST(TanrelMerge, MultiEdgeNaNAveragesSortLast) {
    tanrel::Tn2DedupWorkspace ws(64);
    std::vector<MergedNeighbor> merged;
    std::vector<std::uint32_t> mults;
    std::vector<LiveNeighbor> items;
    // 45 distinct vertices, more than 32 records; the non-NaN weights 45 - i are all different, so
    // their order must be strictly ascending.
    for (std::uint32_t i = 0; i < 45; ++i) items.push_back({i % 4 == 1 ? NAN : 45.0 - i, i, 1});
    ws.dedup(items, merged, mults, 2);
    ASSERT_EQ(merged.size(), 45u);
    std::size_t nan_count = 0;
    for (std::size_t j = 0; j < merged.size(); ++j) {
        if (std::isnan(merged[j].weight)) {
            ++nan_count;
            if (j + 1 < merged.size()) {
                EXPECT_LT(merged[j].neighbor, merged[j + 1].neighbor);
            }
        } else {
            EXPECT_EQ(nan_count, 0u);
            if (j > 0) {
                EXPECT_LT(merged[j - 1].weight, merged[j].weight);
            }
        }
    }
    // i % 4 == 1 holds for 1, 5, … 41 among 0 to 44, which is 11 values.
    EXPECT_EQ(nan_count, 11u);
}

}  // namespace
