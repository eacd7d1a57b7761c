#include "tanrel/sampling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "tanrel/clique_tree.hpp"
#include "tanrel/star.hpp"

namespace {

using tanrel::FillEdge;
using tanrel::MergedNeighbor;
using tanrel::Xoshiro256PlusPlus;

// Reference values computed independently from the published SplitMix64 and
// xoshiro256++ definitions (a short Python script with explicit 64-bit
// masking): the four state words, then the first four outputs.
TEST(TanrelGenerator, MatchesReferenceStreams) {
    struct Case {
        std::uint64_t seed;
        std::uint64_t state[4];
        std::uint64_t outputs[4];
        double first_uniform;
    };
    const Case cases[] = {
        {0,
         {0xe220a8397b1dcdafull, 0x6e789e6aa1b965f4ull, 0x06c45d188009454full, 0xf88bb8a8724c81ecull},
         {0x53175d61490b23dfull, 0x61da6f3dc380d507ull, 0x5c0fdf91ec9a7bfcull, 0x02eebf8c3bbe5e1aull},
         0.32457526803140674},
        {1,
         {0x910a2dec89025cc1ull, 0xbeeb8da1658eec67ull, 0xf893a2eefb32555eull, 0x71c18690ee42c90bull},
         {0xcfc5d07f6f03c29bull, 0xbf424132963fe08dull, 0x19a37d5757aaf520ull, 0xbf08119f05cd56d6ull},
         0.8116121588818848},
        {42,
         {0xbdd732262feb6e95ull, 0x28efe333b266f103ull, 0x47526757130f9f52ull, 0x581ce1ff0e4ae394ull},
         {0xd0764d4f4476689full, 0x519e4174576f3791ull, 0xfbe07cfb0c24ed8cull, 0xb37d9f600cd835b8ull},
         0.8143051451229099},
        {0xffffffffffffffffull,
         {0xe4d971771b652c20ull, 0xe99ff867dbf682c9ull, 0x382ff84cb27281e9ull, 0x6d1db36ccba982d2ull},
         {0x56ccf8ce948e27b2ull, 0xe68588432e5a5b90ull, 0xe3e9b5a48119ca8bull, 0x460f19495532ae73ull},
         0.33906512301887715},
    };
    for (const Case& c : cases) {
        Xoshiro256PlusPlus g(c.seed);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g.state(i), c.state[i]) << c.seed;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g.next_u64(), c.outputs[i]) << c.seed;
        EXPECT_EQ(Xoshiro256PlusPlus(c.seed).uniform(), c.first_uniform) << c.seed;
    }
}

// The partner search: the first position after j whose prefix sum is not
// below r, by binary search over more than 32 candidates and by a scan
// otherwise, both against a plain scan with the same draw.
TEST(TanrelGenerator, PickMatchesALinearScan) {
    std::mt19937_64 rng(9);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t a = 2 + rng() % 90;
        std::vector<double> w(a);
        for (auto& x : w) x = rng() % 4 == 0 ? 0.0 : static_cast<double>(1 + rng() % 9);
        std::vector<double> P;
        tanrel::prefix_sums(w, P);
        const std::size_t j = rng() % a;
        Xoshiro256PlusPlus g(trial), twin(trial);
        const auto k = tanrel::pick_neighbor(P, j, g);
        if (P[a - 1] - P[j] <= tanrel::kSampleFloor) {
            EXPECT_FALSE(k.has_value());
            EXPECT_EQ(g.next_u64(), twin.next_u64()) << "a skipped pick drew a number";
            continue;
        }
        const double r = P[j] + (P[a - 1] - P[j]) * twin.uniform();
        std::size_t expected = j + 1;
        while (expected < a && r > P[expected]) ++expected;
        expected = std::min(expected, a - 1);
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(*k, expected);
        EXPECT_GT(w[*k], 0.0) << "picked a weightless neighbour";
    }
}

TEST(TanrelStar, SingleEdgeTwoNeighbours) {
    tanrel::TnStarBuilder b(8, Xoshiro256PlusPlus(0));
    tanrel::SampledColumn col;
    const std::vector<MergedNeighbor> star{{6, 1.0}, {2, 3.0}};
    b.sample_column(star, 4.0, col);
    EXPECT_EQ(col.neighbors, (std::vector<std::uint32_t>{6, 2}));
    EXPECT_EQ(col.values, (std::vector<double>{0.25, 1.0}));
    EXPECT_EQ(col.fill_edges, (std::vector<FillEdge>{{6, 2, 0.75}}));
    EXPECT_EQ(col.pivot, 2.25);

    // One neighbour: value 1 and the diagonal as pivot; no draw.
    b.sample_column(std::vector<MergedNeighbor>{{3, 5.0}}, 7.0, col);
    EXPECT_EQ(col.neighbors, (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(col.values, (std::vector<double>{1.0}));
    EXPECT_TRUE(col.fill_edges.empty());
    EXPECT_EQ(col.pivot, 7.0);
}

TEST(TanrelStar, TinySpreadDrawsNothing) {
    // After position 0 only 1e-15 of weight remains above P_0: no draw.
    tanrel::TnStarBuilder b(8, Xoshiro256PlusPlus(5));
    tanrel::SampledColumn col;
    b.sample_column(std::vector<MergedNeighbor>{{0, 1.0}, {1, 1e-15}}, 10.0, col);
    EXPECT_TRUE(col.fill_edges.empty());
    Xoshiro256PlusPlus fresh(5);
    EXPECT_EQ(b.sampler.rng.next_u64(), fresh.next_u64());
}

TEST(TanrelStar, MultiEdgeDrawsOncePerCopy) {
    // Neighbour 0 (weight 1, 3 copies) then 1 (weight 3): S = 4, R = 3,
    // u = (1 * 3) / (3 * 4) = 0.25, three draws, each picking neighbour 1.
    tanrel::Tn2StarBuilder b(4, Xoshiro256PlusPlus(1));
    tanrel::SampledColumn col;
    const std::vector<MergedNeighbor> star{{0, 1.0}, {1, 3.0}};
    const std::vector<std::uint32_t> mults{3, 1};
    b.sample_column(star, mults, 100.0, col);
    EXPECT_EQ(col.values, (std::vector<double>{0.25, 1.0}));
    EXPECT_EQ(col.fill_edges, (std::vector<FillEdge>{{0, 1, 0.25}, {0, 1, 0.25}, {0, 1, 0.25}}));
    EXPECT_EQ(col.pivot, 0.75 * 3.0);
    Xoshiro256PlusPlus advanced(1);
    for (int i = 0; i < 3; ++i) advanced.next_u64();
    EXPECT_EQ(b.sampler.rng.next_u64(), advanced.next_u64()) << "expected exactly three draws";

    // Weights summing to at most 1e-14: the uniform column and pivot D.
    b.sample_column(std::vector<MergedNeighbor>{{0, 2e-15}, {1, 3e-15}, {2, 4e-15}},
                    std::vector<std::uint32_t>{2, 2, 2}, 9.0, col);
    EXPECT_EQ(col.values, (std::vector<double>{1.0 / 3, 1.0 / 3, 1.0 / 3}));
    EXPECT_EQ(col.pivot, 9.0);
    EXPECT_TRUE(col.fill_edges.empty());
}

TEST(TanrelStar, FillInRaisesDiagonalAndKeys) {
    tanrel::AdjListGraph<tanrel::Edge> g;
    g.adjacency.resize(3);
    g.eliminated = tanrel::BitVec(3);
    std::vector<double> diag{1.0, 2.0, 3.0};
    auto q = tanrel::DynamicOrdering::new_with_scale(3, {1, 1, 1}, 1);
    ASSERT_TRUE(q.has_value());
    const std::vector<FillEdge> fill{{0, 2, 0.5}, {2, 1, 0.25}, {1, 1, 4.0}};
    tanrel::SampledColumn::apply_fill_in(std::span<const FillEdge>(fill), g, diag, *q);
    EXPECT_EQ(diag, (std::vector<double>{1.5, 2.0 + 0.25 + 8.0, 3.75}));
    EXPECT_EQ(q->nodes[0].key, 2u);
    EXPECT_EQ(q->nodes[1].key, 4u);
    EXPECT_EQ(q->nodes[2].key, 3u);
    EXPECT_EQ(g.adjacency[0].size(), 1u);
    EXPECT_EQ(g.adjacency[1].size(), 1u);  // the loop (1, 1) adds no edge
    EXPECT_EQ(g.adjacency[2].size(), 2u);
}

// ---- the sampler without a column ----

using tanrel::clique_tree::Leaf;

std::vector<FillEdge> star_edges(const std::vector<Leaf>& leaves, double D, std::uint64_t seed, std::uint32_t split) {
    std::vector<FillEdge> out;
    tanrel::clique_tree::StarScratch scratch;
    tanrel::clique_tree::sample_star_edges(leaves, D, seed, split, out, scratch);
    return out;
}

TEST(TanrelCliqueTree, TwoLeafExamples) {
    const std::vector<Leaf> leaves{{9, 3.0}, {4, 1.0}};  // sorted to 4 (1.0), 9 (3.0)
    EXPECT_EQ(star_edges(leaves, 4.0, 0, 1), (std::vector<FillEdge>{{4, 9, 0.75}}));
    EXPECT_EQ(star_edges(leaves, 4.0, 0, 0), star_edges(leaves, 4.0, 0, 1));
    EXPECT_EQ(star_edges(leaves, 4.0, 0, 3), (std::vector<FillEdge>{{4, 9, 0.25}, {4, 9, 0.25}, {4, 9, 0.25}}));
}

TEST(TanrelCliqueTree, DegenerateStarsEmitNothing) {
    const std::vector<Leaf> tiny{{0, 2e-15}, {1, 3e-15}, {2, 4e-15}};
    for (std::uint32_t split : {1u, 2u, 5u}) EXPECT_TRUE(star_edges(tiny, 1.0, 3, split).empty()) << split;
    const std::vector<Leaf> normal{{0, 1.0}, {1, 2.0}, {2, NAN}};
    EXPECT_TRUE(star_edges(normal, NAN, 3, 1).empty());  // every g is NaN
    EXPECT_TRUE(star_edges({{0, 1.0}}, 1.0, 3, 1).empty());
    EXPECT_TRUE(star_edges({}, 1.0, 3, 2).empty());
}

TEST(TanrelCliqueTree, ReproducibleAndAppending) {
    std::vector<Leaf> leaves;
    for (std::uint32_t i = 0; i < 30; ++i) leaves.push_back({i * 3 % 31, 1.0 + (i * 7) % 5});
    for (std::uint32_t split : {1u, 4u}) {
        auto a = star_edges(leaves, 60.0, 17, split);
        auto b = star_edges(leaves, 60.0, 17, split);
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(a, b);
        EXPECT_NE(a, star_edges(leaves, 60.0, 18, split));
        for (const FillEdge& e : a) EXPECT_LT(e.from, e.to);
    }
    // Appends to what the list holds; scratch reused from a larger star
    // changes nothing.
    tanrel::clique_tree::StarScratch scratch;
    std::vector<FillEdge> larger;
    std::vector<Leaf> more = leaves;
    for (std::uint32_t i = 31; i < 80; ++i) more.push_back({i, 2.0 + i % 7});
    tanrel::clique_tree::sample_star_edges(more, 90.0, 5, 3, larger, scratch);
    std::vector<FillEdge> mine{{0, 0, -1.0}};
    tanrel::clique_tree::sample_star_edges(leaves, 60.0, 17, 4, mine, scratch);
    auto ref = star_edges(leaves, 60.0, 17, 4);
    ASSERT_EQ(mine.size(), ref.size() + 1);
    EXPECT_EQ(mine[0], (FillEdge{0, 0, -1.0}));
    EXPECT_EQ(std::vector<FillEdge>(mine.begin() + 1, mine.end()), ref);
}

TEST(TanrelCliqueTree, NaNWeightsInLongStars) {
    // NaN leaves sort last: the walk meets them only at the end, and no
    // emitted edge touches a NaN leaf from its own position.
    for (std::size_t a : {6u, 21u, 64u}) {
        std::vector<Leaf> leaves;
        for (std::uint32_t i = 0; i < a; ++i) leaves.push_back({i, i % 5 == 2 ? NAN : 1.0 + i % 3});
        for (std::uint32_t split : {1u, 3u}) {
            auto edges = star_edges(leaves, 200.0, 1, split);
            for (const FillEdge& e : edges) EXPECT_TRUE(std::isnan(e.weight) || e.weight > 0.0);
        }
    }
}

// In expectation every pair (i, j) gets the clique weight w_i w_j / total,
// by both rules (the single-sample walk with D = total).
TEST(TanrelCliqueTree, UnbiasedForTheClique) {
    const std::vector<Leaf> leaves{{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}, {4, 0.5}};
    double total = 0.0;
    for (const Leaf& l : leaves) total += l.weight;
    for (std::uint32_t split : {1u, 3u}) {
        double sum[5][5] = {};
        const int trials = 40000;
        for (int s = 0; s < trials; ++s)
            for (const FillEdge& e : star_edges(leaves, total, static_cast<std::uint64_t>(s), split))
                sum[e.from][e.to] += e.weight;
        for (std::uint32_t i = 0; i < 5; ++i)
            for (std::uint32_t j = i + 1; j < 5; ++j) {
                const double exact = leaves[i].weight * leaves[j].weight / total;
                EXPECT_NEAR(sum[i][j] / trials, exact, 0.05 * exact) << "split " << split << " pair " << i
                                                                              << "," << j;
            }
    }
}

}  // namespace

namespace {

// Negative weights make prefix sums that are not sorted; past 32 candidates
// the search must still land where std::partition_point lands, probe for
// probe, so results do not depend on how the search is written.
TEST(TanrelGenerator, PickOnUnsortedPrefixSumsMatchesPartitionPoint) {
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t a = 40 + rng() % 200;
        std::vector<double> w(a);
        for (auto& x : w) x = static_cast<double>(static_cast<int>(rng() % 19) - 6);
        std::vector<double> P;
        tanrel::prefix_sums(w, P);
        const std::size_t j = rng() % (a - 34);  // more than 32 candidates after j
        Xoshiro256PlusPlus g(trial), twin(trial);
        const auto k = tanrel::pick_neighbor(P, j, g);
        if (!(P[a - 1] - P[j] > tanrel::kSampleFloor)) continue;
        const double r = P[j] + (P[a - 1] - P[j]) * twin.uniform();
        const auto it = std::partition_point(P.begin() + static_cast<std::ptrdiff_t>(j) + 1, P.end(),
                                             [r](double v) { return r > v; });
        const std::size_t expected = std::min(static_cast<std::size_t>(it - P.begin()), a - 1);
        ASSERT_TRUE(k.has_value());
        EXPECT_EQ(*k, expected);
    }
}

}  // namespace

namespace {

// The column samplers draw during the walk and search afterwards, all
// searches together: on a merged star (positive weights, so sorted prefix
// sums; ties, tiny and infinite weights included) every draw must pick what
// pick_neighbor picks with the same stream, and consume the same numbers.
TEST(TanrelStar, BatchedSearchPicksAsPickNeighbor) {
    std::mt19937_64 rng(13);
    for (int trial = 0; trial < 300; ++trial) {
        const std::size_t a = 2 + rng() % 600;
        std::vector<MergedNeighbor> star(a);
        for (std::size_t i = 0; i < a; ++i) {
            const int kind = static_cast<int>(rng() % 20);
            const double w = kind == 0   ? 1e-16
                             : kind == 1 ? std::numeric_limits<double>::infinity()
                             : kind < 8  ? 2.0
                                         : 0.01 + static_cast<double>(rng() % 1000);
            star[i] = {static_cast<std::uint32_t>(1000 + i), w};
        }
        if (trial % 3 == 0) std::sort(star.begin(), star.end(), tanrel::merged_less);
        tanrel::StarSampler sampler{{}, {}, Xoshiro256PlusPlus(trial)};
        Xoshiro256PlusPlus twin(trial);
        sampler.compute_prefix(star);
        std::vector<std::size_t> expected;
        for (std::size_t j = 0; j + 1 < a; ++j) {
            const std::size_t copies = rng() % 3;
            for (std::size_t c = 0; c < copies; ++c) {
                sampler.draw(j, 1.0);
                if (auto k = tanrel::pick_neighbor(sampler.prefix, j, twin)) expected.push_back(*k);
            }
        }
        sampler.search_partners();
        ASSERT_EQ(sampler.draws.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sampler.draws[i].partner, expected[i]) << i;
        EXPECT_EQ(sampler.rng.next_u64(), twin.next_u64()) << "the streams drifted apart";
    }
}

}  // namespace
