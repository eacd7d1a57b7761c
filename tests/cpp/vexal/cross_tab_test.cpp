#include "vexal/domain/cross_tab.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "support/internal_error.hpp"
#include "vexal/design.hpp"
#include "vexal/observation.hpp"
#include "plain_vector.hpp"

namespace {

using vexal::CrossTab;
using vexal::CsrBlock;
using vexal::FactorMajorStore;
using vexal::WeightedDesign;
namespace cross_tab = vexal::cross_tab;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kInactive = cross_tab::kInactive;

using Columns = std::vector<std::vector<std::uint32_t>>;

WeightedDesign<FactorMajorStore> make_design(Columns columns, std::optional<std::vector<double>> weights = {}) {
    const std::size_t n = columns.at(0).size();
    auto store = FactorMajorStore::create(std::move(columns), std::move(weights), n);
    EXPECT_TRUE(store.has_value());
    return WeightedDesign<FactorMajorStore>(std::move(store).value());
}

template <class V = std::vector<double>>
std::vector<std::uint64_t> bits(const V& v) {
    std::vector<std::uint64_t> out;
    for (double d : v) out.push_back(std::bit_cast<std::uint64_t>(d));
    return out;
}

void expect_same_block(const CsrBlock& a, const CsrBlock& b) {
    EXPECT_EQ(a.nrows, b.nrows);
    EXPECT_EQ(a.ncols, b.ncols);
    EXPECT_EQ(a.indptr, b.indptr);
    EXPECT_EQ(a.indices, b.indices);
    EXPECT_EQ(bits(a.data), bits(b.data));
}

void expect_same_bits(const CrossTab& a, const CrossTab& b) {
    expect_same_block(a.block, b.block);
    expect_same_block(a.block_t, b.block_t);
    EXPECT_EQ(bits(a.diag_q), bits(b.diag_q));
    EXPECT_EQ(bits(a.diag_r), bits(b.diag_r));
}

std::pair<CrossTab, std::vector<std::uint32_t>> build(const WeightedDesign<FactorMajorStore>& d, std::size_t q,
                                                      std::size_t r, const cross_tab::RoadLimits& limits = {}) {
    const auto active = cross_tab::find_all_active_levels(d);
    auto built = CrossTab::build_for_pair_with_active(d, q, r, active, limits);
    EXPECT_TRUE(built.has_value());
    EXPECT_TRUE(built->has_value());
    return std::move(**built);
}

// The same pair on both roads: the sparse road forced by a dense limit of 0.
std::pair<CrossTab, CrossTab> build_both_roads(const WeightedDesign<FactorMajorStore>& d, std::size_t q,
                                               std::size_t r) {
    CrossTab dense = build(d, q, r).first;
    CrossTab sparse = build(d, q, r, {.dense_max_cells = 0}).first;
    return {std::move(dense), std::move(sparse)};
}

// A design with every case the cross-tabulation must get right:
//   q codes 0, 2, 5 (levels 1, 3, 4 unused); r codes 0, 1, 3, 4 (2 unused);
//   cell (5, 0) cancels to zero (+1, -1), so q level 5 has an empty row and
//   r level 0 an empty column; cell (2, 4) holds only -0.0, so r level 4 has
//   an empty column; cell (0, 1) sums two observations.
WeightedDesign<FactorMajorStore> edge_case_design() {
    return make_design({{0, 2, 0, 5, 5, 2, 0}, {1, 1, 3, 0, 0, 4, 1}},
                       std::vector<double>{1.0, 2.0, 1.0, 1.0, -1.0, -0.0, 0.5});
}

TEST(CrossTab, ActiveLevelsIgnoreWeights) {
    const auto d = make_design({{0, 5, 5}, {2, 0, 2}}, std::vector<double>{0.0, 0.0, -1.0});
    const auto active = cross_tab::find_all_active_levels(d);
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0], (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(active[1], (std::vector<std::uint8_t>{1, 0, 1}));
}

TEST(CrossTab, CompactMappingWithGapsAndEmptySides) {
    const std::vector<std::uint8_t> q = {1, 0, 0, 0, 0, 1}, r = {0, 1, 1}, none = {0, 0, 0}, empty = {};
    const auto m = cross_tab::build_compact_mapping(q, r, 6, 10, 3, 16);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->q_map, (std::vector<std::uint32_t>{0, kInactive, kInactive, kInactive, kInactive, 1}));
    EXPECT_EQ(m->r_map, (std::vector<std::uint32_t>{kInactive, 0, 1}));
    EXPECT_EQ(m->n_q_act, 2u);
    EXPECT_EQ(m->n_r_act, 2u);
    EXPECT_EQ(m->local_to_global, (std::vector<std::uint32_t>{10, 15, 17, 18}));
    EXPECT_FALSE(cross_tab::build_compact_mapping(q, none, 6, 0, 3, 6).has_value());
    EXPECT_FALSE(cross_tab::build_compact_mapping(none, r, 3, 0, 3, 3).has_value());
    EXPECT_FALSE(cross_tab::build_compact_mapping(q, empty, 6, 0, 0, 6).has_value());
}

// Cell by cell, on both roads.
TEST(CrossTab, EdgeCaseDesignCellByCell) {
    const auto d = edge_case_design();
    const auto [dense, sparse] = build_both_roads(d, 0, 1);
    for (const CrossTab* ct : {&dense, &sparse}) {
        EXPECT_EQ(ct->block.nrows, 3u);
        EXPECT_EQ(ct->block.ncols, 4u);
        EXPECT_EQ(test_support::plain(ct->block.indptr), (std::vector<std::uint32_t>{0, 2, 3, 3}));
        EXPECT_EQ(test_support::plain(ct->block.indices), (std::vector<std::uint32_t>{1, 2, 1}));
        EXPECT_EQ(test_support::plain(ct->block.data), (std::vector<double>{1.5, 1.0, 2.0}));
        EXPECT_EQ(ct->block_t.nrows, 4u);
        EXPECT_EQ(ct->block_t.ncols, 3u);
        EXPECT_EQ(test_support::plain(ct->block_t.indptr), (std::vector<std::uint32_t>{0, 0, 2, 3, 3}));
        EXPECT_EQ(test_support::plain(ct->block_t.indices), (std::vector<std::uint32_t>{0, 1, 0}));
        EXPECT_EQ(test_support::plain(ct->block_t.data), (std::vector<double>{1.5, 2.0, 1.0}));
        // Diagonals keep every observation, also the cancelled ones.
        EXPECT_EQ(bits(ct->diag_q), bits({2.5, 2.0, 0.0}));
        EXPECT_EQ(bits(ct->diag_r), bits({0.0, 3.5, 1.0, 0.0}));
    }
    expect_same_bits(dense, sparse);
    const auto [ct, l2g] = build(d, 0, 1);
    // q offset 0, r offset 6 (q has 6 levels).
    EXPECT_EQ(l2g, (std::vector<std::uint32_t>{0, 2, 5, 6, 7, 9, 10}));
}

TEST(CrossTab, UnweightedCountsAndHugeWeights) {
    // Unweighted: co-occurrence counts and level frequencies.
    const auto d = make_design({{0, 0, 1, 1, 1}, {0, 1, 1, 1, 0}});
    const auto [dense, sparse] = build_both_roads(d, 0, 1);
    expect_same_bits(dense, sparse);
    EXPECT_EQ(test_support::plain(dense.block.data), (std::vector<double>{1.0, 1.0, 1.0, 2.0}));
    EXPECT_EQ(dense.diag_q, (std::vector<double>{2.0, 3.0}));
    EXPECT_EQ(dense.diag_r, (std::vector<double>{2.0, 3.0}));

    // Weights are finite (the stores refuse others); huge ones are kept
    // scaled by a power of four, so that their sums stay finite.
    const auto dn = make_design({{0, 0, 0, 1}, {0, 1, 1, 1}}, std::vector<double>{1.0, 1e308, 1e308, 2.0});
    const auto [nd, ns] = build_both_roads(dn, 0, 1);
    expect_same_bits(nd, ns);
    const double big = std::ldexp(1e308, -1022);
    EXPECT_EQ(test_support::plain(nd.block.indices), (std::vector<std::uint32_t>{0, 1, 1}));
    EXPECT_EQ(nd.block.data[1], big + big);
    EXPECT_EQ(nd.diag_q[0], std::ldexp(1.0, -1022) + big + big);
    EXPECT_EQ(nd.diag_q[1], std::ldexp(2.0, -1022));
    EXPECT_EQ(nd.diag_r[0], std::ldexp(1.0, -1022));
    EXPECT_EQ(nd.diag_r[1], big + big + std::ldexp(2.0, -1022));
}

// A column whose running sum returns to zero and then moves away again is
// listed twice by the sparse road; it must still be emitted once. (The
// largest weight, 5, is kept divided by 4.)
TEST(CrossTab, SparseRoadEmitsRevisitedColumnOnce) {
    const auto d = make_design({{0, 0, 0, 0, 0}, {3, 1, 3, 3, 3}}, std::vector<double>{1.0, 5.0, -1.0, 2.0, 0.25});
    const auto [dense, sparse] = build_both_roads(d, 0, 1);
    expect_same_bits(dense, sparse);
    EXPECT_EQ(test_support::plain(sparse.block.indices), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(test_support::plain(sparse.block.data), (std::vector<double>{1.25, 0.5625}));
}

// The swapped pair gives transposed blocks and exchanged diagonals.
TEST(CrossTab, SwappedPairTransposes) {
    const auto d = edge_case_design();
    const auto [qr, l_qr] = build(d, 0, 1);
    const auto [rq, l_rq] = build(d, 1, 0);
    expect_same_block(qr.block, rq.block_t);
    expect_same_block(qr.block_t, rq.block);
    EXPECT_EQ(bits(qr.diag_q), bits(rq.diag_r));
    EXPECT_EQ(bits(qr.diag_r), bits(rq.diag_q));
    EXPECT_EQ(l_rq, (std::vector<std::uint32_t>{6, 7, 9, 10, 0, 2, 5}));
}

// A design of random codes; weights drawn from a mix that includes zero,
// -0.0, negatives and exact cancellations (an observation repeated with the
// opposite weight). Level counts are larger than needed so some are unused.
WeightedDesign<FactorMajorStore> random_design(std::size_t n_obs, const std::vector<std::uint32_t>& levels,
                                               bool weighted, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Columns cols(levels.size());
    std::vector<double> w;
    for (std::size_t i = 0; i < n_obs; ++i) {
        std::vector<std::uint32_t> codes;
        for (std::size_t f = 0; f < levels.size(); ++f) codes.push_back(static_cast<std::uint32_t>(rng() % levels[f]));
        const double draws[] = {1.0, 0.5, 2.0, 0.0, -0.0, -1.5, 0.1, 3.0};
        const double wi = draws[rng() % 8];
        const bool cancel = weighted && rng() % 5 == 0;
        for (int rep = 0; rep < (cancel ? 2 : 1); ++rep) {
            for (std::size_t f = 0; f < levels.size(); ++f) cols[f].push_back(codes[f]);
            w.push_back(rep == 0 ? wi : -wi);
        }
    }
    if (!weighted) return make_design(std::move(cols));
    return make_design(std::move(cols), std::move(w));
}

// An independent oracle: per-cell sums in observation order in a map.
TEST(CrossTab, RandomDesignsMatchOracleOnBothRoads) {
    struct Case {
        std::size_t n_obs;
        std::vector<std::uint32_t> levels;
        bool weighted;
    };
    const std::vector<Case> cases = {
        {300, {40, 7}, true}, {300, {7, 40}, false}, {2'000, {300, 250}, true}, {50, {200, 3}, true},
        {1, {1, 1}, false},
    };
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        const auto d = random_design(c.n_obs, c.levels, c.weighted, seed++);
        const auto active = cross_tab::find_all_active_levels(d);
        const auto& s = d.store();
        const auto [dense, sparse] = build_both_roads(d, 0, 1);
        expect_same_bits(dense, sparse);

        std::vector<std::uint32_t> qmap, rmap;
        std::uint32_t nq = 0, nr = 0;
        for (auto a : active[0]) qmap.push_back(a ? nq++ : kInactive);
        for (auto a : active[1]) rmap.push_back(a ? nr++ : kInactive);
        std::map<std::pair<std::uint32_t, std::uint32_t>, double> cells;
        std::vector<double> dq(nq, 0.0), dr(nr, 0.0);
        for (std::size_t i = 0; i < d.n_obs(); ++i) {
            const std::uint32_t a = qmap[s.level(i, 0)], b = rmap[s.level(i, 1)];
            const double w = s.weight(i);
            cells[{a, b}] += w;
            dq[a] += w;
            dr[b] += w;
        }
        CsrBlock expect;
        expect.nrows = nq;
        expect.ncols = nr;
        expect.indptr.assign(nq + 1, 0);
        for (const auto& [ab, v] : cells) {
            if (v == 0.0) continue;
            expect.indices.push_back(ab.second);
            expect.data.push_back(v);
            expect.indptr[ab.first + 1] += 1;
        }
        for (std::size_t a = 0; a < nq; ++a) expect.indptr[a + 1] += expect.indptr[a];
        expect_same_block(dense.block, expect);
        expect_same_block(dense.block_t, expect.transpose());
        EXPECT_EQ(bits(dense.diag_q), bits(dq));
        EXPECT_EQ(bits(dense.diag_r), bits(dr));
    }
}

// Codes read through the strides of a row-major array give the same result
// as contiguous columns.
TEST(CrossTab, RowMajorArrayStoreMatchesFactorMajor) {
    const auto fm = random_design(500, {30, 20, 5}, true, 77);
    const auto& s = fm.store();
    std::vector<std::uint32_t> row_major;
    std::vector<double> w;
    for (std::size_t i = 0; i < fm.n_obs(); ++i) {
        for (std::size_t f = 0; f < 3; ++f) row_major.push_back(s.level(i, f));
        w.push_back(s.weight(i));
    }
    vexal::CategoriesView view{row_major.data(), fm.n_obs(), 3, 3, 1};
    auto store = vexal::ArrayStore::create(view, std::span<const double>(w));
    ASSERT_TRUE(store.has_value());
    const WeightedDesign<vexal::ArrayStore> am(std::move(store).value());
    const auto active_a = cross_tab::find_all_active_levels(am);
    EXPECT_EQ(active_a, cross_tab::find_all_active_levels(fm));
    for (auto [q, r] : {std::pair<std::size_t, std::size_t>{0, 2}, {1, 2}}) {
        auto a = CrossTab::build_for_pair_with_active(am, q, r, active_a);
        ASSERT_TRUE(a.has_value() && a->has_value());
        const auto [f, l2g] = build(fm, q, r);
        expect_same_bits((*a)->first, f);
        EXPECT_EQ((*a)->second, l2g);
    }
}

// The road is chosen by n_q_act * n_r_act: up to 5,000,000 cells dense. A
// sparse road with an observation limit of 0 fails at once, which shows
// which road a pair took.
TEST(CrossTab, DenseRoadUpToFiveMillionCells) {
    const cross_tab::RoadLimits no_sparse{.sparse_max_count = 0};
    {
        // 2,500 x 2,000 = 5,000,000 cells: dense.
        Columns cols(2);
        for (std::uint32_t i = 0; i < 2'500; ++i) {
            cols[0].push_back(i);
            cols[1].push_back(i % 2'000);
        }
        const auto d = make_design(std::move(cols));
        const auto active = cross_tab::find_all_active_levels(d);
        auto built = CrossTab::build_for_pair_with_active(d, 0, 1, active, no_sparse);
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ((*built)->first.block.nnz(), 2'500u);
    }
    {
        // 1,666,667 x 3 = 5,000,001 cells: sparse.
        Columns cols(2);
        for (std::uint32_t i = 0; i < 1'666'667; ++i) {
            cols[0].push_back(i);
            cols[1].push_back(i % 3);
        }
        const auto d = make_design(std::move(cols));
        const auto active = cross_tab::find_all_active_levels(d);
        auto built = CrossTab::build_for_pair_with_active(d, 0, 1, active, no_sparse);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().kind(), vexal::VexalError::Kind::NumericOverflow);
    }
    // The same boundary through the limits, on a small pair of 4 x 3 cells.
    const auto d = make_design({{0, 1, 2, 3}, {0, 1, 2, 0}});
    const auto active = cross_tab::find_all_active_levels(d);
    EXPECT_TRUE(CrossTab::build_for_pair_with_active(d, 0, 1, active, {.dense_max_cells = 12, .sparse_max_count = 0})
                    .has_value());
    EXPECT_FALSE(CrossTab::build_for_pair_with_active(d, 0, 1, active, {.dense_max_cells = 11, .sparse_max_count = 0})
                     .has_value());
}

// The sparse road refuses a pair whose observation counts do not fit its u32
// offsets; shown with a lowered limit. Rows of q: 2, 3 and 1 observations.
TEST(CrossTab, SparseRoadRejectsCountsBeyondLimit) {
    const auto d = make_design({{0, 1, 1, 0, 1, 2}, {0, 1, 0, 1, 1, 0}});
    const auto active = cross_tab::find_all_active_levels(d);
    struct Case {
        std::uint64_t limit;
        const char* message;  // nullptr: accepted
    };
    const std::vector<Case> cases = {
        {2, "numeric overflow: observation count exceeds u32 at row 1 of the cross-tabulation of pair (0, 1)"},
        {4, "numeric overflow: cumulative observation count exceeds u32 at row 1 of the cross-tabulation of pair (0, 1)"},
        {5, "numeric overflow: cumulative observation count exceeds u32 at row 2 of the cross-tabulation of pair (0, 1)"},
        {6, nullptr},
    };
    for (const Case& c : cases) {
        auto built =
            CrossTab::build_for_pair_with_active(d, 0, 1, active, {.dense_max_cells = 0, .sparse_max_count = c.limit});
        if (c.message == nullptr) {
            ASSERT_TRUE(built.has_value() && built->has_value());
            EXPECT_EQ(test_support::plain((*built)->first.block.data), (std::vector<double>{1.0, 1.0, 1.0, 2.0, 1.0}));
            continue;
        }
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().message(), c.message);
    }
    // Dense pairs are not limited.
    EXPECT_TRUE(CrossTab::build_for_pair_with_active(d, 0, 1, active, {.sparse_max_count = 1}).has_value());
}

// DOF indices are u32: a pair whose DOFs pass 4,294,967,295 is refused
// instead of having its indices truncated. The refusal comes before the
// active flags are read, so tiny flags stand in for 2^32 of them.
TEST(CrossTab, RejectsDofIndicesBeyondU32) {
    // Factor 1 has 2^32 levels at offset 1: its last DOF is 2^32.
    const auto d = make_design({{0}, {4'294'967'295u}});
    const cross_tab::ActiveLevels tiny = {{1}, {1}};
    auto built = CrossTab::build_for_pair_with_active(d, 0, 1, tiny);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), "numeric overflow: DOF index exceeds u32 in cross-tabulation of pair (0, 1)");
}

// Components of a hand-made block: rows 0-1 joined through column 1, row 2
// alone with column 0, row 3 with an empty row, column 2 empty.
TEST(CrossTab, ComponentsInOrderOfSmallestVertex) {
    CrossTab ct;
    const std::vector<double> table = {
        0.0, 1.0, 0.0,  //
        0.0, 2.0, 0.0,  //
        3.0, 0.0, 0.0,  //
        0.0, 0.0, 0.0,
    };
    ct.block = CsrBlock::from_dense_table(table, 4, 3);
    ct.block_t = ct.block.transpose();
    ct.diag_q = {1.0, 2.0, 3.0, 0.0};
    ct.diag_r = {3.0, 3.0, 0.5};
    const auto comps = ct.bipartite_connected_components();
    const std::vector<vexal::BipartiteComponent> expect = {
        {{0, 1}, {1}}, {{2}, {0}}, {{3}, {}}, {{}, {2}}};
    EXPECT_EQ(comps, expect);

    const CrossTab c0 = ct.extract_component(comps[0]);
    EXPECT_EQ(test_support::plain(c0.block.indptr), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(test_support::plain(c0.block.indices), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(test_support::plain(c0.block.data), (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(test_support::plain(c0.block_t.indptr), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(c0.diag_q, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(c0.diag_r, (std::vector<double>{3.0}));
    const CrossTab c2 = ct.extract_component(comps[2]);
    EXPECT_EQ(c2.block.nrows, 1u);
    EXPECT_EQ(c2.block.ncols, 0u);
    EXPECT_EQ(test_support::plain(c2.block.indptr), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(test_support::plain(c2.block_t.indptr), (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(c2.diag_q, (std::vector<double>{0.0}));
    const CrossTab c3 = ct.extract_component(comps[3]);
    EXPECT_EQ(c3.block.nrows, 0u);
    EXPECT_EQ(c3.block.ncols, 1u);
    EXPECT_EQ(test_support::plain(c3.block_t.indptr), (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(c3.diag_r, (std::vector<double>{0.5}));

    EXPECT_TRUE(CrossTab{}.bipartite_connected_components().empty());
    EXPECT_THROW((void)ct.extract_component({{4}, {}}), support::InternalError);
    EXPECT_THROW((void)ct.extract_component({{}, {3}}), support::InternalError);

    // One position buffer serves every component: the same results, and the
    // buffer is all inactive again after each. A buffer of the wrong length
    // is refused.
    std::vector<std::uint32_t> position(3, kInactive);
    for (const auto& comp : comps) {
        expect_same_bits(ct.extract_component(comp, position), ct.extract_component(comp));
        EXPECT_EQ(position, std::vector<std::uint32_t>(3, kInactive));
    }
    std::vector<std::uint32_t> short_position(2, kInactive);
    EXPECT_THROW((void)ct.extract_component(comps[0], short_position), support::InternalError);
}

// Many components of a wide pair extracted through one buffer: each result
// equals the extraction with a fresh buffer.
TEST(CrossTab, SharedPositionBufferOverManyComponents) {
    Columns cols(2);
    for (std::uint32_t c = 0; c < 3000; ++c) {
        // Component c: q levels 2c, 2c+1 and r levels 3c, 3c+2 (3c+1 unused).
        for (auto [q, r] : {std::pair{2 * c, 3 * c}, std::pair{2 * c + 1, 3 * c}, std::pair{2 * c + 1, 3 * c + 2}}) {
            cols[0].push_back(q);
            cols[1].push_back(r);
        }
    }
    const auto d = make_design(std::move(cols));
    const auto [ct, l2g] = build(d, 0, 1);
    const auto comps = ct.bipartite_connected_components();
    ASSERT_EQ(comps.size(), 3000u);
    std::vector<std::uint32_t> position(ct.block.ncols, kInactive);
    for (const auto& comp : comps) expect_same_bits(ct.extract_component(comp, position), ct.extract_component(comp));
    EXPECT_EQ(position, std::vector<std::uint32_t>(ct.block.ncols, kInactive));
}

// A long path graph: the explicit stack has no recursion depth to run out of.
TEST(CrossTab, ComponentSearchOnLongPath) {
    constexpr std::uint32_t n = 200'000;
    Columns cols(2);
    for (std::uint32_t i = 0; i < n; ++i) {
        cols[0].push_back(i);
        cols[1].push_back(i);
        cols[0].push_back(i + 1);
        cols[1].push_back(i);
    }
    const auto d = make_design(std::move(cols));
    const auto [ct, l2g] = build(d, 0, 1);
    const auto comps = ct.bipartite_connected_components();
    ASSERT_EQ(comps.size(), 1u);
    EXPECT_EQ(comps[0].rows.size(), n + 1);
    EXPECT_EQ(comps[0].cols.size(), n);
    EXPECT_TRUE(std::is_sorted(comps[0].rows.begin(), comps[0].rows.end()));
}

}  // namespace
