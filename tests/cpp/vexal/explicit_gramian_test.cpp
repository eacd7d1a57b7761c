#include "vexal/operator/gramian_assembly.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <algorithm>
#include <vector>

#include "vexal/design.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/observation.hpp"
#include "plain_vector.hpp"

namespace {

using vexal::FactorMajorStore;
using vexal::Gramian;
using vexal::PairAccumulator;
using vexal::WeightedDesign;
using Columns = std::vector<std::vector<std::uint32_t>>;
using Design = WeightedDesign<FactorMajorStore>;

Design make_design(Columns columns, std::optional<std::vector<double>> weights) {
    const std::size_t n = columns.empty() ? 0 : columns[0].size();
    return Design(FactorMajorStore::create(std::move(columns), std::move(weights), n).value());
}

// The weights as the store keeps them (largest brought into [1, 4)).
std::optional<std::vector<double>> stored_weights(const Design& design) {
    const auto w = design.store().weights();
    if (!w) return std::nullopt;
    return std::vector<double>(w->begin(), w->end());
}

// (row, column) -> value of a matrix.
using Triplets = std::map<std::pair<std::size_t, std::size_t>, double>;

// Every entry of D'WD, summed in observation order from 0.0, before any entry
// is dropped. Also reports which levels occur at all.
struct DenseSums {
    Triplets sums;
    std::vector<char> active;  // per DOF
};

DenseSums dense_sums(const Columns& columns, const std::optional<std::vector<double>>& weights) {
    const std::size_t n_factors = columns.size();
    std::vector<std::size_t> offset(n_factors + 1, 0);
    for (std::size_t f = 0; f < n_factors; ++f) {
        std::uint32_t mx = 0;
        for (auto c : columns[f]) mx = std::max(mx, c);
        offset[f + 1] = offset[f] + mx + 1;
    }
    const std::size_t n_dofs = offset[n_factors];
    DenseSums out;
    out.active.assign(n_dofs, 0);
    // (row * n_dofs + column, weight), summed per key in observation order
    // after a stable sort.
    std::vector<std::pair<std::size_t, double>> terms;
    terms.reserve(columns[0].size() * n_factors * n_factors);
    for (std::size_t i = 0; i < columns[0].size(); ++i) {
        const double w = weights ? (*weights)[i] : 1.0;
        for (std::size_t f = 0; f < n_factors; ++f) {
            out.active[offset[f] + columns[f][i]] = 1;
            // g == f is the diagonal.
            for (std::size_t g = 0; g < n_factors; ++g)
                terms.emplace_back((offset[f] + columns[f][i]) * n_dofs + offset[g] + columns[g][i], w);
        }
    }
    std::stable_sort(terms.begin(), terms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < terms.size();) {
        double sum = 0.0;
        std::size_t e = k;
        for (; e < terms.size() && terms[e].first == terms[k].first; ++e) sum += terms[e].second;
        out.sums.emplace_hint(out.sums.end(), std::make_pair(terms[k].first / n_dofs, terms[k].first % n_dofs), sum);
        k = e;
    }
    return out;
}

// What Gramian::build stores: the sums greater than 0.
Triplets expected_from_observations(const DenseSums& d) {
    Triplets t;
    for (auto [k, v] : d.sums)
        if (v > 0.0) t[k] = v;
    return t;
}

// What Gramian::from_pair_blocks stores (two or more factors): the diagonal
// of every active level whatever its value, off-diagonal sums unequal to 0.0.
Triplets expected_from_pair_blocks(const DenseSums& d) {
    Triplets t;
    for (auto [k, v] : d.sums)
        if (k.first == k.second ? d.active[k.first] : v != 0.0) t[k] = v;
    return t;
}

// The matrix as triplets, checking that every row's columns ascend strictly.
Triplets triplets_of(const morvell::SparseMatrix& m) {
    Triplets t;
    EXPECT_TRUE(m.has_valid_offsets());
    EXPECT_EQ(m.indptr().size(), m.dim() + 1);
    EXPECT_EQ(m.indptr().back(), m.indices().size());
    for (std::size_t i = 0; i < m.dim(); ++i)
        for (std::size_t p = m.indptr()[i]; p < m.indptr()[i + 1]; ++p) {
            if (p > m.indptr()[i]) {
                EXPECT_LT(m.indices()[p - 1], m.indices()[p]) << "row " << i;
            }
            t.emplace_hint(t.end(), std::make_pair(i, std::size_t{m.indices()[p]}), m.data()[p]);
        }
    return t;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Same structure; values equal bit for bit (rel = 0) or up to `rel`.
void expect_matrix(const Triplets& got, const Triplets& want, double rel = 0.0) {
    ASSERT_EQ(got.size(), want.size());
    std::size_t bad = 0;
    std::pair<std::size_t, std::size_t> first_bad;
    auto g = got.begin();
    for (auto w = want.begin(); w != want.end(); ++w, ++g) {
        ASSERT_EQ(g->first, w->first);
        const bool ok = rel == 0.0 ? same_bits(g->second, w->second) || (std::isnan(g->second) && std::isnan(w->second))
                                   : std::abs(g->second - w->second) <= rel * std::abs(w->second);
        if (!ok && bad++ == 0) first_bad = w->first;
    }
    EXPECT_EQ(bad, 0u) << "first mismatch at (" << first_bad.first << ", " << first_bad.second << ")";
}

std::vector<vexal::PairBlockData> pair_blocks_of(const Design& design) {
    const auto active = vexal::cross_tab::find_all_active_levels(design);
    std::vector<vexal::PairBlockData> blocks;
    for (auto pair : vexal::factor_pairs_of(design.factors().size())) {
        auto built = vexal::factor_pairs::build_pair_blocks(pair, design, active).value();
        if (built.second) blocks.push_back(std::move(*built.second));
    }
    return blocks;
}

Gramian from_blocks(const Design& design) {
    const auto blocks = pair_blocks_of(design);
    return Gramian::from_pair_blocks(blocks, design.factors().size(), design.n_dofs()).value();
}

// ---------------------------------------------------------------------------

TEST(ExplicitGramian, SmallExampleFromBothBuilders) {
    // Two factors with 2 levels each, observations (0,0), (0,1), (1,1).
    auto design = make_design({{0, 0, 1}, {0, 1, 1}}, std::nullopt);
    for (const Gramian& g : {Gramian::build(design).value(), from_blocks(design)}) {
        const auto& m = g.matrix();
        EXPECT_EQ(m.dim(), 4u);
        EXPECT_EQ(test_support::plain(m.indptr()), (std::vector<std::uint32_t>{0, 3, 5, 7, 10}));
        EXPECT_EQ(test_support::plain(m.indices()), (std::vector<std::uint32_t>{0, 2, 3, 1, 3, 0, 2, 0, 1, 3}));
        EXPECT_EQ(test_support::plain(m.data()), (std::vector<double>{2, 1, 1, 1, 1, 1, 1, 1, 1, 2}));
    }
}

struct DesignCase {
    const char* name;
    Columns columns;
    std::optional<std::vector<double>> weights;
};

std::vector<DesignCase> design_cases() {
    std::mt19937_64 rng(7);
    auto random_codes = [&](std::size_t n, std::uint32_t levels, std::uint32_t skip) {
        std::vector<std::uint32_t> c(n);
        for (auto& v : c) {
            v = static_cast<std::uint32_t>(rng() % levels);
            if (v == skip) v = levels;  // leaves level `skip` unused
        }
        return c;
    };
    std::vector<DesignCase> cases;
    cases.push_back({"single_factor_weighted", {{0, 3, 3, 1, 0}}, std::vector<double>{1.5, 2.0, -0.5, 0.0, 0.25}});
    {
        const std::size_t n = 400;
        std::vector<double> w(n);
        std::uniform_real_distribution<double> u(0.1, 2.0);
        for (auto& v : w) v = u(rng);
        cases.push_back({"three_factors_unused_levels",
                         {random_codes(n, 30, 4), random_codes(n, 12, 0), random_codes(n, 5, 2)},
                         w});
    }
    {
        // Zero, negative and huge weights (non-finite ones are refused by
        // the stores); a level whose only weights are 0; a cell whose
        // weights cancel.
        Columns c{{0, 0, 1, 1, 2, 3, 3, 4}, {0, 1, 1, 1, 2, 0, 2, 3}, {0, 0, 1, 0, 1, 1, 0, 2}};
        std::vector<double> w{1.0, 2.0, 1.5, -1.5, 0.0, -3.0, 1.0, 1e308};
        cases.push_back({"zero_negative_huge_weights", c, w});
    }
    cases.push_back({"unweighted_four_factors",
                     {random_codes(300, 9, 1), random_codes(300, 7, 9), random_codes(300, 11, 3),
                      random_codes(300, 2, 5)},
                     std::nullopt});
    return cases;
}

class ExplicitGramianDesigns : public ::testing::TestWithParam<DesignCase> {};

TEST_P(ExplicitGramianDesigns, BuildStoresExactlyThePositiveSums) {
    const auto& c = GetParam();
    auto design = make_design(c.columns, c.weights);
    auto g = Gramian::build(design);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->matrix().dim(), design.n_dofs());
    expect_matrix(triplets_of(g->matrix()),
                  expected_from_observations(dense_sums(c.columns, stored_weights(design))));
}

TEST_P(ExplicitGramianDesigns, FromPairBlocksKeepsEveryActiveDiagonalAndNonzeroSum) {
    const auto& c = GetParam();
    auto design = make_design(c.columns, c.weights);
    const auto m = triplets_of(from_blocks(design).matrix());
    if (c.columns.size() < 2) {
        EXPECT_TRUE(m.empty());  // no pairs, no blocks, no diagonal
        return;
    }
    expect_matrix(m, expected_from_pair_blocks(dense_sums(c.columns, stored_weights(design))));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExplicitGramianDesigns, ::testing::ValuesIn(design_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// With positive weights and two or more factors the two builders agree.
TEST(ExplicitGramian, BuildersAgreeForPositiveWeights) {
    std::mt19937_64 rng(3);
    const std::size_t n = 2000;
    Columns c(3, std::vector<std::uint32_t>(n));
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        c[0][i] = static_cast<std::uint32_t>(rng() % 300);
        c[1][i] = static_cast<std::uint32_t>(rng() % 40);
        c[2][i] = static_cast<std::uint32_t>(rng() % 7);
        w[i] = 0.5 + static_cast<double>(rng() % 100) / 50.0;
    }
    auto design = make_design(c, w);
    expect_matrix(triplets_of(Gramian::build(design)->matrix()), triplets_of(from_blocks(design).matrix()), 1e-14);
}

// The same codes read through a row-major view give the same matrix.
TEST(ExplicitGramian, RowMajorArrayStoreGivesTheSameMatrix) {
    Columns c{{0, 2, 1, 2, 0, 4}, {1, 0, 0, 3, 3, 1}};
    std::vector<double> w{1, 2, 3, 4, 5, 6};
    std::vector<std::uint32_t> row_major;
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t f = 0; f < 2; ++f) row_major.push_back(c[f][i]);
    auto store = vexal::ArrayStore::create({row_major.data(), 6, 2, 2, 1}, std::span<const double>(w)).value();
    WeightedDesign<vexal::ArrayStore> array_design(std::move(store));
    expect_matrix(triplets_of(Gramian::build(array_design)->matrix()),
                  triplets_of(Gramian::build(make_design(c, w))->matrix()));
}

TEST(ExplicitGramian, AccumulatorKindFollowsTheCellCount) {
    EXPECT_TRUE(PairAccumulator(2500, 2000, 0).is_dense());   // exactly 5,000,000 cells
    EXPECT_FALSE(PairAccumulator(5'000'001, 1, 0).is_dense());
    EXPECT_FALSE(PairAccumulator(std::size_t{1} << 32, std::size_t{1} << 32, 10).is_dense());  // no overflow
    EXPECT_TRUE(PairAccumulator(0, 7, 0).is_dense());

    // Sparse sums: keys created on first use, merged key by key, including
    // the largest possible key.
    PairAccumulator a(std::size_t{1} << 32, std::size_t{1} << 32, 4), b(std::size_t{1} << 32, std::size_t{1} << 32, 0);
    a.add(3, 4, 1.0);
    a.add(4'294'967'295u, 4'294'967'295u, 2.0);
    b.add(3, 4, 0.5);
    b.add(4'294'967'295u, 4'294'967'295u, 0.25);
    b.add(0, 1, 7.0);
    a.merge_from(b);
    std::map<std::uint64_t, double> cells;
    a.for_each_cell([&](std::uint64_t k, double s) { cells[k] = s; });
    EXPECT_EQ(cells, (std::map<std::uint64_t, double>{{1, 7.0}, {(std::uint64_t{3} << 32) + 4, 1.5},
                                                      {~std::uint64_t{0}, 2.25}}));
}

// A pair just above the dense limit takes the hash map; rows of more than 64
// entries come out sorted through the permutation path, shorter ones through
// insertion sort. The map's iteration order is arbitrary.
TEST(ExplicitGramian, SparsePairAndLongRowsComeOutSorted) {
    std::mt19937_64 rng(11);
    const std::size_t n = 6000;
    Columns c(2, std::vector<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        c[0][i] = static_cast<std::uint32_t>(rng() % 2237);
        c[1][i] = static_cast<std::uint32_t>(rng() % 2236);
    }
    // Level 5 of factor 1 meets 64 distinct levels of factor 0 (a row of 65
    // entries with its diagonal); level 6 meets 63 (64 entries).
    for (std::uint32_t k = 0; k < 64; ++k) {
        c[0][k] = 2 + 31 * k;
        c[1][k] = 5;
    }
    for (std::uint32_t k = 0; k < 63; ++k) {
        c[0][100 + k] = 3 + 29 * k;
        c[1][100 + k] = 6;
    }
    for (std::size_t i = 200; i < n; ++i)
        if (c[1][i] == 5 || c[1][i] == 6) c[1][i] = 7;
    auto design = make_design(c, std::nullopt);
    ASSERT_FALSE(PairAccumulator(2237, 2236, 0).is_dense());
    const auto m = Gramian::build(design).value();
    const auto t = triplets_of(m.matrix());  // checks ascending columns
    expect_matrix(t, expected_from_observations(dense_sums(c, std::nullopt)));
    const auto& ip = m.matrix().indptr();
    EXPECT_EQ(ip[2237 + 5 + 1] - ip[2237 + 5], 65u);
    EXPECT_EQ(ip[2237 + 6 + 1] - ip[2237 + 6], 64u);
}

// 100,000 observations build on the calling thread, 100,001 in chunks on the
// pool; both match the direct sums (the pool's diagonal up to rounding).
TEST(ExplicitGramian, SerialAndParallelBuildsMatchTheDirectSums) {
    std::mt19937_64 rng(5);
    const std::size_t n = 100'001;
    Columns c(3, std::vector<std::uint32_t>(n));
    std::vector<double> w(n);
    std::uniform_real_distribution<double> u(0.25, 4.0);
    for (std::size_t i = 0; i < n; ++i) {
        c[0][i] = static_cast<std::uint32_t>(rng() % 3000);
        c[1][i] = static_cast<std::uint32_t>(rng() % 2000);  // pair (0, 1): 6,000,000 cells, hashed
        c[2][i] = static_cast<std::uint32_t>(rng() % 50);
        w[i] = u(rng);
    }
    for (std::size_t size : {std::size_t{100'000}, n}) {
        Columns part = c;
        for (auto& col : part) col.resize(size);
        std::vector<double> wp(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(size));
        auto design = make_design(part, wp);
        auto g = Gramian::build(design).value();
        expect_matrix(triplets_of(g.matrix()), expected_from_observations(dense_sums(part, wp)),
                      size > 100'000 ? 1e-12 : 0.0);
    }
}

// The u32 row-count and row-offset tests, through a lowered limit. The small
// example has row counts 3, 2, 2, 3.
TEST(ExplicitGramian, OverflowTestsOfBothBuilders) {
    auto design = make_design({{0, 0, 1}, {0, 1, 1}}, std::nullopt);
    const auto blocks = pair_blocks_of(design);
    const vexal::FullMatrix full = vexal::build_full_matrix(design);
    struct Case {
        std::uint64_t limit;
        const char* message;  // nullptr: success
    };
    for (const Case c : {Case{2, "numeric overflow: row nnz exceeds u32 at row 0"},
                         Case{3, "numeric overflow: cumulative indptr exceeds u32 at row 1"},
                         Case{9, "numeric overflow: cumulative indptr exceeds u32 at row 3"},
                         Case{10, nullptr}}) {
        auto from_obs = vexal::build_symmetric_csr(design, full.diagonal, full.accumulators, c.limit);
        auto from_blocks_result = Gramian::from_pair_blocks(blocks, 2, 4, c.limit);
        if (c.message == nullptr) {
            ASSERT_TRUE(from_obs.has_value());
            ASSERT_TRUE(from_blocks_result.has_value());
            EXPECT_EQ(from_obs->indptr().back(), 10u);
            continue;
        }
        ASSERT_FALSE(from_obs.has_value());
        ASSERT_FALSE(from_blocks_result.has_value());
        EXPECT_EQ(from_obs.error().kind(), vexal::VexalError::Kind::NumericOverflow);
        EXPECT_EQ(from_obs.error().message(), c.message);
        EXPECT_EQ(from_blocks_result.error().message(), c.message);
    }
}

// Rows of factors that appear in no block, and of inactive levels, are empty.
TEST(ExplicitGramian, FromPairBlocksLeavesUncoveredRowsEmpty) {
    auto design = make_design({{0, 2, 2}, {1, 1, 0}, {0, 0, 0}}, std::nullopt);
    auto blocks = pair_blocks_of(design);
    ASSERT_EQ(blocks.size(), 3u);
    blocks.pop_back();  // drop pair (1, 2)
    blocks.erase(blocks.begin() + 1);  // and (0, 2): factor 2 is in no block
    const auto g = Gramian::from_pair_blocks(blocks, 3, design.n_dofs()).value();
    const auto& ip = g.matrix().indptr();
    EXPECT_EQ(ip[2] - ip[1], 0u);  // level 1 of factor 0 is unused
    EXPECT_EQ(ip[6] - ip[5], 0u);  // factor 2
    EXPECT_EQ(ip[1] - ip[0], 2u);  // (0,0) diagonal and factor-1 level 1
}

}  // namespace
