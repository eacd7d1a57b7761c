// One factor pair's cross-tabulation, components and subdomains built on the
// pool against the same build run serially, bit for bit. The parallel build
// runs in the test process; a child forked from it has no workers, so there
// every region runs serially on one thread, and the child compares its own
// result with the one it inherited.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/forked_child.hpp"
#include "pool/pool.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/domain/csr_block.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/observation.hpp"

namespace {

using vexal::CrossTab;
using vexal::CsrBlock;
using vexal::FactorMajorStore;
using vexal::WeightedDesign;
using vexal::factor_pairs::DomainList;
namespace cross_tab = vexal::cross_tab;

template <class V>
bool same_bytes(const V& a, const V& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(typename V::value_type)) == 0);
}

bool same_block(const CsrBlock& a, const CsrBlock& b) {
    return a.nrows == b.nrows && a.ncols == b.ncols && same_bytes(a.indptr, b.indptr) &&
           same_bytes(a.indices, b.indices) && same_bytes(a.data, b.data);
}

bool same_cross_tab(const CrossTab& a, const CrossTab& b) {
    return same_block(a.block, b.block) && same_block(a.block_t, b.block_t) && same_bytes(a.diag_q, b.diag_q) &&
           same_bytes(a.diag_r, b.diag_r);
}

bool same_weights(const morvell::PartitionWeights& a, const morvell::PartitionWeights& b) {
    if (a.index() != b.index()) return false;
    if (const auto* u = std::get_if<morvell::Uniform>(&a)) return u->count == std::get<morvell::Uniform>(b).count;
    return same_bytes(std::get<morvell::Weights>(a).values, std::get<morvell::Weights>(b).values);
}

bool same_domains(const DomainList& a, const DomainList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& [sa, ca] = a[i];
        const auto& [sb, cb] = b[i];
        if (sa.factor_pair != sb.factor_pair || !same_bytes(sa.core.global_indices(), sb.core.global_indices()) ||
            !same_weights(sa.core.partition_weights(), sb.core.partition_weights()) || !same_cross_tab(ca, cb))
            return false;
    }
    return true;
}

// 400,000 observations of three factors, enough for several chunks per pair:
//   factor 0: 60,000 levels, codes 7k + 3 unused; factor 1: 3,000 levels;
//   factor 2: 24 levels. Pair (0, 1) (sparse road) falls apart into 40
//   groups (both codes congruent modulo 40) and a q level whose only cell
//   cancels (+w, -w), so it is a component of its own with an empty row;
//   pairs (0, 2) and (1, 2) take the dense road, (0, 2) with a table large
//   enough to be filled from sorted observations.
// Weights, when present, are random doubles of full precision (a few of them
// negative), so any change in the order of a sum shows in its bits.
WeightedDesign<FactorMajorStore> chunked_design(bool weighted) {
    constexpr std::size_t kObs = 400'000;
    constexpr std::uint32_t kGroups = 40;
    std::mt19937_64 rng(20261214);
    std::vector<std::vector<std::uint32_t>> cols(3, std::vector<std::uint32_t>(kObs));
    std::vector<double> w(kObs);
    std::uniform_real_distribution<double> weight(0.1, 2.0);
    for (std::size_t i = 0; i < kObs; ++i) {
        const std::uint32_t g = static_cast<std::uint32_t>(rng() % kGroups);
        std::uint32_t c0;
        do c0 = static_cast<std::uint32_t>(rng() % (60'000 / kGroups)) * kGroups + g;
        while (c0 % 7 == 3 || c0 == 59'999);
        cols[0][i] = c0;
        cols[1][i] = static_cast<std::uint32_t>(rng() % (3'000 / kGroups)) * kGroups + g;
        cols[2][i] = static_cast<std::uint32_t>(rng() % 24);
        w[i] = (rng() % 16 == 0 ? -1.0 : 1.0) * weight(rng);
    }
    // Level 59,999 of factor 0 (the largest code) meets one r level twice,
    // with weights that cancel.
    for (std::size_t i : {std::size_t{1'000}, std::size_t{300'000}}) {
        cols[0][i] = 59'999;
        cols[1][i] = 7;
    }
    w[1'000] = 0.7;
    w[300'000] = -0.7;
    auto store = FactorMajorStore::create(std::move(cols), weighted ? std::optional(std::move(w)) : std::nullopt, kObs);
    EXPECT_TRUE(store.has_value());
    return WeightedDesign<FactorMajorStore>(std::move(store).value());
}

// Every pair's subdomains, the pair-block road's lists and blocks, and the
// sparse road forced on every pair.
struct PairBuild {
    std::vector<DomainList> additive, pair_block, sparse;
    std::vector<std::optional<vexal::PairBlockData>> blocks;
    std::vector<std::vector<vexal::BipartiteComponent>> components;
};

PairBuild build_pairs(const WeightedDesign<FactorMajorStore>& design) {
    PairBuild out;
    const auto active = cross_tab::find_all_active_levels(design);
    for (const auto& pair : vexal::factor_pairs_of(design.factors().size())) {
        auto additive = vexal::factor_pairs::build_pair_subdomains(pair, design, active);
        auto blocks = vexal::factor_pairs::build_pair_blocks(pair, design, active);
        auto sparse = CrossTab::build_for_pair_with_active(design, pair.first, pair.second, active,
                                                           {.dense_max_cells = 0});
        if (!additive || !blocks || !sparse || !sparse->has_value()) return out;
        auto& [ct, l2g] = **sparse;
        out.components.push_back(ct.bipartite_connected_components());
        const std::size_t n_q = ct.block.nrows;
        out.sparse.push_back(vexal::factor_pairs::split_into_subdomains(std::move(ct), l2g, n_q, pair.first, pair.second));
        out.additive.push_back(std::move(*additive));
        out.pair_block.push_back(std::move(blocks->first));
        out.blocks.push_back(std::move(blocks->second));
    }
    return out;
}

bool same_build(const PairBuild& a, const PairBuild& b) {
    if (a.additive.size() != b.additive.size() || a.blocks.size() != b.blocks.size()) return false;
    for (std::size_t k = 0; k < a.additive.size(); ++k) {
        if (!same_domains(a.additive[k], b.additive[k]) || !same_domains(a.pair_block[k], b.pair_block[k]) ||
            !same_domains(a.sparse[k], b.sparse[k]) || a.components[k] != b.components[k])
            return false;
        const auto& x = a.blocks[k];
        const auto& y = b.blocks[k];
        if (x.has_value() != y.has_value()) return false;
        if (x && (x->q != y->q || x->r != y->r || x->q_globals != y->q_globals || x->r_globals != y->r_globals ||
                  !same_cross_tab(*x->cross_tab, *y->cross_tab)))
            return false;
    }
    return true;
}

class ParallelPair : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelPair, BuildEqualsSerialBuildBitForBit) {
    if (pool::worker_count() < 2) GTEST_SKIP() << "one worker: nothing runs in parallel";
    const auto design = chunked_design(GetParam());
    const PairBuild parallel = build_pairs(design);
    ASSERT_EQ(parallel.additive.size(), 3u);

    // The fixture is what it claims: several components in pair (0, 1), with
    // weights one of them the q level with an empty row; both roads agree.
    EXPECT_GE(parallel.additive[0].size(), 39u);
    const auto single_row = std::count_if(parallel.components[0].begin(), parallel.components[0].end(),
                                          [](const auto& c) { return c.rows.size() == 1 && c.cols.empty(); });
    EXPECT_EQ(single_row, GetParam() ? 1 : 0);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(same_domains(parallel.additive[k], parallel.sparse[k])) << k;

    EXPECT_TRUE(test_common::exited_cleanly(
        test_common::run_in_forked_child([&] { return same_build(parallel, build_pairs(design)); })));
}

INSTANTIATE_TEST_SUITE_P(Weights, ParallelPair, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("Weighted") : std::string("Unweighted"); });

// The sparse road's overflow errors name the same row whether the counts come
// from one chunk or several.
TEST(ParallelPair, OverflowErrorsNameTheFirstRow) {
    const auto design = chunked_design(true);
    const auto active = cross_tab::find_all_active_levels(design);
    // Observations per compact q row of pair (0, 1), the rows in level order.
    std::vector<std::uint64_t> per_level(design.factors()[0].n_levels, 0);
    design.with_codes(0, [&](auto code) {
        for (std::size_t i = 0; i < design.n_obs(); ++i) per_level[code(i)] += 1;
    });
    std::vector<std::uint64_t> rows;
    for (std::uint64_t c : per_level)
        if (c > 0) rows.push_back(c);
    const std::uint64_t largest = *std::max_element(rows.begin(), rows.end());
    const std::uint64_t total = design.n_obs();

    for (const std::uint64_t limit : {largest - 1, total / 2, total - 1}) {
        std::string expected;
        std::uint64_t running = 0;
        for (std::size_t a = 0; a < rows.size() && expected.empty(); ++a) {
            running += rows[a];
            if (rows[a] > limit)
                expected = "observation count exceeds u32 at row " + std::to_string(a);
            else if (running > limit)
                expected = "cumulative observation count exceeds u32 at row " + std::to_string(a);
        }
        auto built = CrossTab::build_for_pair_with_active(design, 0, 1, active,
                                                          {.dense_max_cells = 0, .sparse_max_count = limit});
        ASSERT_FALSE(built.has_value()) << limit;
        EXPECT_EQ(built.error().message(),
                  "numeric overflow: " + expected + " of the cross-tabulation of pair (0, 1)")
            << limit;
    }
}

// A large block's dense conversion and transpose on the pool against the same
// run serially; transposing twice gives the block back.
TEST(ParallelPair, DenseConversionAndTransposeEqualSerial) {
    if (pool::worker_count() < 2) GTEST_SKIP() << "one worker: nothing runs in parallel";
    constexpr std::size_t kRows = 3'000, kCols = 500;
    std::mt19937_64 rng(7);
    std::vector<double> table(kRows * kCols, 0.0);
    for (double& v : table)
        if (rng() % 3 == 0) v = static_cast<double>(rng() % 1000) / 7.0 - 50.0;
    table[5] = -0.0;
    const CsrBlock block = CsrBlock::from_dense_table(table, kRows, kCols);
    const CsrBlock t = block.transpose();
    ASSERT_GT(block.nnz(), 200'000u);
    EXPECT_TRUE(same_block(t.transpose(), block));
    EXPECT_TRUE(test_common::exited_cleanly(test_common::run_in_forked_child([&] {
        const CsrBlock serial = CsrBlock::from_dense_table(table, kRows, kCols);
        return same_block(serial, block) && same_block(serial.transpose(), t);
    })));
}

}  // namespace
