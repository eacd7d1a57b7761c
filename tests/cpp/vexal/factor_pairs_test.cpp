#include "vexal/domain/factor_pairs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "support/internal_error.hpp"
#include "vexal/design.hpp"
#include "vexal/observation.hpp"
#include "plain_vector.hpp"

namespace {

using morvell::SubdomainCore;
using morvell::Uniform;
using morvell::Weights;
using vexal::CrossTab;
using vexal::CsrBlock;
using vexal::FactorMajorStore;
using vexal::Subdomain;
using vexal::WeightedDesign;
namespace cross_tab = vexal::cross_tab;
namespace factor_pairs = vexal::factor_pairs;
using Pair = std::pair<std::size_t, std::size_t>;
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

void expect_same_bits(const CrossTab& a, const CrossTab& b) {
    for (auto [x, y] : {std::pair{&a.block, &b.block}, std::pair{&a.block_t, &b.block_t}}) {
        EXPECT_EQ(x->nrows, y->nrows);
        EXPECT_EQ(x->ncols, y->ncols);
        EXPECT_EQ(x->indptr, y->indptr);
        EXPECT_EQ(x->indices, y->indices);
        EXPECT_EQ(bits(x->data), bits(y->data));
    }
    EXPECT_EQ(bits(a.diag_q), bits(b.diag_q));
    EXPECT_EQ(bits(a.diag_r), bits(b.diag_r));
}

factor_pairs::DomainList subdomains_of(Pair pair, const WeightedDesign<FactorMajorStore>& d) {
    auto list = factor_pairs::build_pair_subdomains(pair, d, cross_tab::find_all_active_levels(d));
    EXPECT_TRUE(list.has_value());
    return std::move(list).value();
}

// The additive road's collection: all pairs in lexicographic order, their
// lists concatenated.
factor_pairs::DomainList all_subdomains(const WeightedDesign<FactorMajorStore>& d) {
    const auto active = cross_tab::find_all_active_levels(d);
    factor_pairs::DomainList all;
    const std::size_t nf = d.factors().size();
    for (std::size_t q = 0; q < nf; ++q)
        for (std::size_t r = q + 1; r < nf; ++r) {
            auto list = factor_pairs::build_pair_subdomains({q, r}, d, active);
            EXPECT_TRUE(list.has_value());
            for (auto& e : *list) all.push_back(std::move(e));
        }
    return all;
}

// The edge cases of one pair: q codes 0, 2, 5 (DOFs 0, 2, 5), r codes 0, 1,
// 3, 4 (DOFs 6, 7, 9, 10). Cell (5, 0) cancels, so q level 5 and r level 0
// stand alone; cell (2, 4) holds -0.0 only, so r level 4 stands alone.
TEST(FactorPairs, SubdomainsOfEdgeCasePair) {
    const auto d = make_design({{0, 2, 0, 5, 5, 2, 0}, {1, 1, 3, 0, 0, 4, 1}},
                               std::vector<double>{1.0, 2.0, 1.0, 1.0, -1.0, -0.0, 0.5});
    const auto list = subdomains_of({0, 1}, d);
    ASSERT_EQ(list.size(), 4u);
    const std::vector<std::vector<std::uint32_t>> indices = {{0, 2, 7, 9}, {5}, {6}, {10}};
    const std::vector<std::pair<std::size_t, std::size_t>> shapes = {{2, 2}, {1, 0}, {0, 1}, {0, 1}};
    for (std::size_t s = 0; s < 4; ++s) {
        const auto& [sub, ct] = list[s];
        EXPECT_EQ(sub.core.global_indices(), indices[s]) << s;
        EXPECT_EQ(sub.core.partition_weights(), morvell::PartitionWeights(Uniform{indices[s].size()}));
        EXPECT_EQ(sub.factor_pair, (Pair{0, 1}));
        EXPECT_EQ(ct.block.nrows, shapes[s].first);
        EXPECT_EQ(ct.block.ncols, shapes[s].second);
        EXPECT_EQ(ct.block.nrows + ct.block.ncols, sub.core.n_indices());
    }
    const CrossTab& c0 = list[0].second;
    EXPECT_EQ(test_support::plain(c0.block.indptr), (std::vector<std::uint32_t>{0, 2, 3}));
    EXPECT_EQ(test_support::plain(c0.block.indices), (std::vector<std::uint32_t>{0, 1, 0}));
    EXPECT_EQ(test_support::plain(c0.block.data), (std::vector<double>{1.5, 1.0, 2.0}));
    EXPECT_EQ(c0.diag_q, (std::vector<double>{2.5, 2.0}));
    EXPECT_EQ(c0.diag_r, (std::vector<double>{3.5, 1.0}));
    EXPECT_EQ(bits(list[1].second.diag_q), bits({0.0}));
    EXPECT_EQ(bits(list[2].second.diag_r), bits({0.0}));
    EXPECT_EQ(bits(list[3].second.diag_r), bits({0.0}));
}

// A connected pair: one subdomain over all of local_to_global, whose CrossTab
// is the pair's own, passed on without a copy.
TEST(FactorPairs, ConnectedPairKeepsItsCrossTab) {
    const auto d = make_design({{0, 1, 1, 2}, {1, 1, 0, 0}});
    const auto active = cross_tab::find_all_active_levels(d);
    auto built = CrossTab::build_for_pair_with_active(d, 0, 1, active);
    ASSERT_TRUE(built.has_value() && built->has_value());
    auto [ct, l2g] = std::move(**built);
    const CrossTab copy = ct;
    const double* storage = ct.block.data.data();
    const auto list = factor_pairs::split_into_subdomains(std::move(ct), l2g, copy.block.nrows, 0, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first.core.global_indices(), l2g);
    EXPECT_EQ(l2g, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    expect_same_bits(list[0].second, copy);
    EXPECT_EQ(list[0].second.block.data.data(), storage);
}

// The shared variant moves the CrossTab out only when it holds the last
// reference, and deep-copies it otherwise.
TEST(FactorPairs, SharedSplitMovesOnlyTheLastReference) {
    const auto d = make_design({{0, 1, 1, 2}, {1, 1, 0, 0}});
    const auto active = cross_tab::find_all_active_levels(d);
    auto built = CrossTab::build_for_pair_with_active(d, 0, 1, active);
    ASSERT_TRUE(built.has_value() && built->has_value());
    const auto& [ct, l2g] = **built;

    auto only = std::make_shared<CrossTab>(ct);
    const double* only_storage = only->block.data.data();
    const auto moved = factor_pairs::split_into_subdomains_shared(std::move(only), l2g, 3, 0, 1);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].second.block.data.data(), only_storage);

    auto held = std::make_shared<CrossTab>(ct);
    const auto copied = factor_pairs::split_into_subdomains_shared(held, l2g, 3, 0, 1);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_NE(copied[0].second.block.data.data(), held->block.data.data());
    expect_same_bits(copied[0].second, *held);
    expect_same_bits(*held, ct);
    EXPECT_EQ(held.use_count(), 1);

    EXPECT_THROW((void)factor_pairs::split_into_subdomains(ct, std::span(l2g).first(4), 3, 0, 1),
                 support::InternalError);
}

TEST(FactorPairs, PairBlocksShareTheWholeCrossTab) {
    // Pair (0, 1) is connected, pair (0, 2) splits in two.
    const auto d = make_design({{0, 1, 1, 2}, {1, 1, 0, 0}, {0, 0, 0, 1}});
    const auto active = cross_tab::find_all_active_levels(d);
    for (Pair pair : {Pair{0, 1}, Pair{0, 2}}) {
        auto res = factor_pairs::build_pair_blocks(pair, d, active);
        ASSERT_TRUE(res.has_value());
        auto& [list, block] = *res;
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->q, pair.first);
        EXPECT_EQ(block->r, pair.second);
        auto whole = CrossTab::build_for_pair_with_active(d, pair.first, pair.second, active);
        const auto& [ct, l2g] = **whole;
        expect_same_bits(*block->cross_tab, ct);
        EXPECT_EQ(block->q_globals, std::vector<std::uint32_t>(l2g.begin(), l2g.begin() + 3));
        EXPECT_EQ(block->r_globals, std::vector<std::uint32_t>(l2g.begin() + 3, l2g.end()));
        EXPECT_EQ(block->cross_tab.use_count(), 1);

        // The same subdomains as the additive road; a one-component pair holds
        // two equal CrossTabs in separate storage.
        const auto additive = subdomains_of(pair, d);
        ASSERT_EQ(list.size(), additive.size());
        for (std::size_t s = 0; s < list.size(); ++s) {
            EXPECT_EQ(list[s].first.core, additive[s].first.core);
            expect_same_bits(list[s].second, additive[s].second);
        }
        if (list.size() == 1) {
            expect_same_bits(list[0].second, *block->cross_tab);
            EXPECT_NE(list[0].second.block.data.data(), block->cross_tab->block.data.data());
        }
    }
    EXPECT_EQ(subdomains_of({0, 2}, d).size(), 2u);
}

// Weights by hand: a DOF counted twice gets 1/sqrt(2) in both subdomains, a
// DOF counted once in a subdomain that shares another gets 1.0, a subdomain
// that shares nothing gets Uniform (its earlier Weights replaced).
TEST(FactorPairs, PartitionWeightsByHand) {
    auto make = [](std::vector<std::uint32_t> idx, morvell::PartitionWeights w) {
        return std::pair{Subdomain{SubdomainCore::create(std::move(idx), std::move(w)).value(), {0, 1}}, CrossTab{}};
    };
    factor_pairs::DomainList list;
    list.push_back(make({0, 1}, Uniform{2}));
    list.push_back(make({1, 2}, Uniform{2}));
    list.push_back(make({3}, Weights{{0.25}}));
    factor_pairs::compute_partition_weights(list, 5);
    const double h = 1.0 / std::sqrt(2.0);
    EXPECT_EQ(list[0].first.core.partition_weights(), morvell::PartitionWeights(Weights{{1.0, h}}));
    EXPECT_EQ(list[1].first.core.partition_weights(), morvell::PartitionWeights(Weights{{h, 1.0}}));
    EXPECT_EQ(list[2].first.core.partition_weights(), morvell::PartitionWeights(Uniform{1}));
    EXPECT_EQ(list[0].first.core.global_indices(), (std::vector<std::uint32_t>{0, 1}));

    factor_pairs::DomainList bad;
    bad.push_back(make({0, 5}, Uniform{2}));
    EXPECT_THROW(factor_pairs::compute_partition_weights(bad, 5), support::InternalError);
}

// Random designs with 2, 3 and 4 factors, some levels unused and some cells
// cancelling:
// - every subdomain's indices ascend strictly and count nrows + ncols;
// - its levels form one connected component of the pair's stored cells
//   (union-find oracle), and its CrossTab is the pair's restricted to them;
// - every active level of a factor lies in exactly one subdomain of every
//   pair that contains it;
// - weights are 1/sqrt(F - 1) for every index (Uniform for two factors).
TEST(FactorPairs, CoverageComponentsAndWeightsOnRandomDesigns) {
    struct Case {
        std::vector<std::uint32_t> levels;
        std::size_t n_obs;
        std::optional<double> weight;  // expected weight; none: Uniform
    };
    const std::vector<Case> cases = {
        {{60, 45}, 70, std::nullopt},
        {{50, 30, 8}, 60, 0.7071067811865475},
        {{40, 35, 6, 12}, 55, 0.5773502691896258},
        {{300, 200, 3}, 400, 0.7071067811865475},
        // Thousands of components per pair: extracted and weighted in parallel.
        {{3000, 2000}, 2500, std::nullopt},
        {{3000, 2000, 1500}, 2500, 0.7071067811865475},
    };
    std::uint64_t seed = 11;
    for (const Case& c : cases) {
        std::mt19937_64 rng(seed++);
        const std::size_t nf = c.levels.size();
        Columns cols(nf);
        std::vector<double> w;
        for (std::size_t i = 0; i < c.n_obs; ++i) {
            std::vector<std::uint32_t> codes(nf);
            for (std::size_t f = 0; f < nf; ++f) codes[f] = static_cast<std::uint32_t>(rng() % c.levels[f]);
            const double wi = 0.5 + static_cast<double>(rng() % 4);
            const int reps = (rng() % 6 == 0) ? 2 : 1;  // a repeat with -w cancels its cells
            for (int k = 0; k < reps; ++k) {
                for (std::size_t f = 0; f < nf; ++f) cols[f].push_back(codes[f]);
                w.push_back(k == 0 ? wi : -wi);
            }
        }
        const auto d = make_design(std::move(cols), std::move(w));
        const auto active = cross_tab::find_all_active_levels(d);
        auto all = all_subdomains(d);
        factor_pairs::compute_partition_weights(all, d.n_dofs());

        // Subdomains by pair, in pair order.
        std::map<Pair, std::vector<std::size_t>> by_pair;
        Pair last{0, 0};
        for (std::size_t s = 0; s < all.size(); ++s) {
            const Pair p = all[s].first.factor_pair;
            EXPECT_LE(last, p);
            last = p;
            by_pair[p].push_back(s);
        }
        EXPECT_EQ(by_pair.size(), nf * (nf - 1) / 2);

        for (const auto& [pair, members] : by_pair) {
            const auto [q, r] = pair;
            auto whole = CrossTab::build_for_pair_with_active(d, q, r, active);
            const auto& [ct, l2g] = **whole;
            const std::size_t nq = ct.block.nrows, n = nq + ct.block.ncols;

            // Union-find over the stored cells of the whole pair.
            std::vector<std::size_t> parent(n);
            std::iota(parent.begin(), parent.end(), 0);
            auto find = [&](std::size_t v) {
                while (parent[v] != v) v = parent[v] = parent[parent[v]];
                return v;
            };
            for (std::size_t a = 0; a < nq; ++a)
                for (std::size_t k = ct.block.indptr[a]; k < ct.block.indptr[a + 1]; ++k)
                    parent[find(a)] = find(nq + ct.block.indices[k]);

            // Each local vertex in exactly one subdomain of the pair.
            std::map<std::uint32_t, std::size_t> vertex_of;
            for (std::size_t v = 0; v < n; ++v) vertex_of[l2g[v]] = v;
            std::vector<int> seen(n, 0);
            std::size_t prev_min = 0;
            for (std::size_t m = 0; m < members.size(); ++m) {
                const auto& [sub, sct] = all[members[m]];
                const auto& idx = sub.core.global_indices();
                EXPECT_EQ(idx.size(), sct.block.nrows + sct.block.ncols);
                for (std::size_t j = 1; j < idx.size(); ++j) EXPECT_LT(idx[j - 1], idx[j]);
                std::vector<std::size_t> verts;
                for (std::uint32_t g : idx) verts.push_back(vertex_of.at(g));
                for (std::size_t v : verts) {
                    seen[v] += 1;
                    EXPECT_EQ(find(v), find(verts[0]));
                }
                // Ascending order of the smallest vertex.
                if (m > 0) {
                    EXPECT_LT(prev_min, verts[0]);
                }
                prev_min = verts[0];
                // Its CrossTab is the whole pair's restricted to its levels.
                const std::size_t sq = sct.block.nrows;
                for (std::size_t a = 0; a < sq; ++a) {
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(sct.diag_q[a]),
                              std::bit_cast<std::uint64_t>(ct.diag_q[verts[a]]));
                    for (std::size_t k = sct.block.indptr[a]; k < sct.block.indptr[a + 1]; ++k) {
                        const std::size_t b = verts[sq + sct.block.indices[k]] - nq;
                        bool found = false;
                        for (std::size_t p = ct.block.indptr[verts[a]]; p < ct.block.indptr[verts[a] + 1]; ++p)
                            if (ct.block.indices[p] == b)
                                found = std::bit_cast<std::uint64_t>(ct.block.data[p]) ==
                                        std::bit_cast<std::uint64_t>(sct.block.data[k]);
                        EXPECT_TRUE(found);
                    }
                }
                for (std::size_t b = 0; b < sct.block.ncols; ++b)
                    EXPECT_EQ(std::bit_cast<std::uint64_t>(sct.diag_r[b]),
                              std::bit_cast<std::uint64_t>(ct.diag_r[verts[sq + b] - nq]));
                EXPECT_EQ(sct.block_t.indptr, sct.block.transpose().indptr);
            }
            // Whole components only: same number of stored cells in total.
            std::size_t nnz = 0;
            for (std::size_t s : members) nnz += all[s].second.block.nnz();
            EXPECT_EQ(nnz, ct.block.nnz());
            for (std::size_t v = 0; v < n; ++v) EXPECT_EQ(seen[v], 1) << "pair " << q << "," << r << " vertex " << v;
            // Every active level of both factors is a vertex of the pair.
            std::size_t n_active = 0;
            for (std::size_t f : {q, r})
                for (auto a : active[f]) n_active += a;
            EXPECT_EQ(n_active, n);
        }

        for (const auto& [sub, sct] : all) {
            const auto& pw = sub.core.partition_weights();
            if (!c.weight) {
                EXPECT_TRUE(std::holds_alternative<Uniform>(pw));
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<Weights>(pw));
            for (double wj : std::get<Weights>(pw).values)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(wj), std::bit_cast<std::uint64_t>(*c.weight));
        }
    }
}

}  // namespace
