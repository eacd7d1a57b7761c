#include "vexal/operator/local_solver/schur_complement.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "local_solver_fixture.hpp"
#include "tanrel/clique_tree.hpp"

namespace {

using namespace local_solver_fixture;
using vexal::Elimination;
using vexal::SchurEdge;
using vexal::SchurEntry;
using vexal::SchurRow;
using vexal::VexalError;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Elimination, EliminatesLargerSideAndInvertsItsDiagonal) {
    struct Case {
        std::size_t n_q, n_r;
        bool eliminate_first;
    };
    for (const Case& c : {Case{7, 3, true}, Case{3, 7, false}, Case{4, 4, true}}) {
        const CrossTab ct = random_connected_cross_tab(c.n_q, c.n_r, 2, 17);
        auto elim = Elimination::create(ct);
        ASSERT_TRUE(elim.has_value());
        EXPECT_EQ(elim->eliminate_first, c.eliminate_first);
        EXPECT_EQ(elim->n_keep, std::min(c.n_q, c.n_r));
        EXPECT_EQ(elim->n_elim, std::max(c.n_q, c.n_r));
        const std::vector<double>& d = c.eliminate_first ? ct.diag_q : ct.diag_r;
        const std::vector<double>& k = c.eliminate_first ? ct.diag_r : ct.diag_q;
        ASSERT_EQ(elim->inv_diag.size(), d.size());
        for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(elim->inv_diag[i], 1.0 / d[i]);
        EXPECT_EQ(elim->elim_diag.data(), d.data());
        EXPECT_EQ(elim->keep_diag.data(), k.data());
        EXPECT_EQ(&elim->keep_rows, c.eliminate_first ? &ct.block_t : &ct.block);
        EXPECT_EQ(&elim->elim_rows, c.eliminate_first ? &ct.block : &ct.block_t);
    }
}

TEST(Elimination, RejectsEliminatedDiagonalNotGreaterThanZero) {
    // An exact zero (a level whose rows all weigh 0) is passed with the
    // reciprocal 0; the entry after it is negative, so the q cases with a
    // zero report that one instead.
    struct Case {
        std::size_t n_q, n_r;
        bool bad_on_q;
        std::size_t index;
        double value;
        const char* message;  // empty: no error
    };
    const std::vector<Case> cases = {
        {6, 4, true, 3, 0.0, "zero diagonal in q (elim) block at index 4"},
        {6, 4, true, 3, -0.0, "zero diagonal in q (elim) block at index 4"},
        {6, 4, true, 3, -2.5, "zero diagonal in q (elim) block at index 3"},
        {6, 4, true, 3, kNaN, "zero diagonal in q (elim) block at index 3"},
        {4, 6, false, 0, -1.0, "zero diagonal in r (elim) block at index 0"},
        {4, 6, false, 0, 0.0, ""},
        {4, 6, false, 5, -0.0, ""},
        {6, 4, false, 1, -1.0, ""},  // kept side: not checked here
    };
    for (const Case& c : cases) {
        CrossTab ct = random_connected_cross_tab(c.n_q, c.n_r, 1, 5);
        (c.bad_on_q ? ct.diag_q : ct.diag_r)[c.index] = c.value;
        if (c.bad_on_q) ct.diag_q[c.index + 1] = -1.0;  // a later bad entry is not the one reported
        auto elim = Elimination::create(ct);
        if (std::string(c.message).empty()) {
            ASSERT_TRUE(elim.has_value()) << elim.error().message();
            if (c.value == 0.0 && !c.bad_on_q) {
                EXPECT_EQ(elim->inv_diag[c.index], 0.0);
                EXPECT_FALSE(std::signbit(elim->inv_diag[c.index]));
            }
            continue;
        }
        ASSERT_FALSE(elim.has_value()) << c.message;
        const auto* z = elim.error().get_if<VexalError::ZeroDiagonal>();
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(elim.error().message(), c.message);
        if (c.value != 0.0) {
            EXPECT_EQ(z->index, c.index);
        }
    }
}

// D_K - C_KE D_E^-1 C_EK, dense, straight from the definition.
std::vector<double> dense_schur(const Elimination& e) {
    const std::size_t k = e.n_keep;
    std::vector<double> s(k * k, 0.0);
    for (std::size_t i = 0; i < k; ++i) s[i * k + i] = e.keep_diag[i];
    for (std::size_t el = 0; el < e.n_elim; ++el)
        for (std::uint32_t p = e.elim_rows.indptr[el]; p < e.elim_rows.indptr[el + 1]; ++p)
            for (std::uint32_t q = e.elim_rows.indptr[el]; q < e.elim_rows.indptr[el + 1]; ++q)
                s[e.elim_rows.indices[p] * k + e.elim_rows.indices[q]] -=
                    e.elim_rows.data[p] * e.elim_rows.data[q] * e.inv_diag[el];
    return s;
}

TEST(ExactSchur, MatchesDenseSchurComplement) {
    struct Shape {
        std::size_t n_q, n_r;
    };
    // 600 kept rows run in several pool tasks.
    for (const Shape& sh : {Shape{30, 12}, Shape{12, 30}, Shape{15, 15}, Shape{900, 600}}) {
        SCOPED_TRACE(std::to_string(sh.n_q) + "x" + std::to_string(sh.n_r));
        const CrossTab ct = random_connected_cross_tab(sh.n_q, sh.n_r, 3, sh.n_q + sh.n_r);
        auto elim = Elimination::create(ct);
        ASSERT_TRUE(elim.has_value());
        const std::vector<SchurRow> rows = vexal::exact_schur_rows(*elim);
        const std::vector<double> s = dense_schur(*elim);
        const std::size_t k = elim->n_keep;
        ASSERT_EQ(rows.size(), k);
        for (std::size_t i = 0; i < k; ++i) {
            const SchurRow& row = rows[i];
            std::size_t stored = 0;
            bool has_diag = false;
            for (std::size_t p = 0; p < row.size(); ++p) {
                if (p > 0) {
                    ASSERT_LT(row[p - 1].col, row[p].col) << "row " << i;
                }
                const std::size_t j = row[p].col;
                has_diag = has_diag || j == i;
                EXPECT_NEAR(row[p].value, s[i * k + j], 1e-12 * (1.0 + std::abs(s[i * k + j])));
                ++stored;
            }
            EXPECT_TRUE(has_diag);
            // Every nonzero of the dense complement is stored (positive
            // weights: nothing cancels).
            std::size_t nonzero = 0;
            for (std::size_t j = 0; j < k; ++j) nonzero += (s[i * k + j] != 0.0 || j == i);
            EXPECT_EQ(stored, nonzero) << "row " << i;
        }
    }
}

// q eliminated (3 levels), r kept (2 levels). Through q0 and q1 the entry
// (r0, r1) gets -0.5 and +0.5 and cancels to exactly 0.0; the r0 diagonal
// 1 - 0.5 - 0.5 is exactly 0.0. With q2 a column that returned to 0.0 is
// touched again and must still be stored once.
TEST(ExactSchur, CancelledEntriesAreDroppedAndZeroDiagonalKept) {
    struct Case {
        const char* name;
        std::vector<std::map<std::uint32_t, double>> q_rows;
        std::vector<double> diag_q;
        std::vector<SchurRow> expected;
    };
    const std::vector<Case> cases = {
        {"cancel", {{{0, 1.0}, {1, 1.0}}, {{0, 1.0}, {1, -1.0}}, {}}, {2.0, 2.0, 1.0},
         {{SchurEntry{0, 0.0}}, {SchurEntry{1, 4.0}}}},
        {"touched again", {{{0, 1.0}, {1, 1.0}}, {{0, 1.0}, {1, -1.0}}, {{0, 1.0}, {1, 1.0}}}, {2.0, 2.0, 2.0},
         {{SchurEntry{0, -0.5}, SchurEntry{1, -0.5}}, {SchurEntry{0, -0.5}, SchurEntry{1, 3.5}}}},
    };
    for (const Case& c : cases) {
        CrossTab ct = cross_tab_from_block(block_from_rows(c.q_rows, 2));
        ct.diag_q = c.diag_q;
        ct.diag_r = {1.0, 5.0};
        auto elim = Elimination::create(ct);
        ASSERT_TRUE(elim.has_value());
        ASSERT_TRUE(elim->eliminate_first);
        EXPECT_EQ(vexal::exact_schur_rows(*elim), c.expected) << c.name;
    }
}

// The sampler's edges for one star, sorted by (u, v) with duplicates summed
// in list order.
std::vector<SchurEdge> expected_star_edges(const CrossTab& ct, std::size_t level, std::uint64_t seed,
                                           std::uint32_t split) {
    const vexal::CsrBlock& b = ct.block;
    std::vector<tanrel::clique_tree::Leaf> leaves;
    for (std::uint32_t p = b.indptr[level]; p < b.indptr[level + 1]; ++p) leaves.push_back({b.indices[p], b.data[p]});
    std::vector<tanrel::FillEdge> sampled;
    tanrel::clique_tree::StarScratch scratch;
    tanrel::clique_tree::sample_star_edges(leaves, ct.diag_q[level], seed, split, sampled, scratch);
    std::vector<SchurEdge> raw;
    for (const tanrel::FillEdge& e : sampled) raw.push_back(SchurEdge{e.from, e.to, e.weight});
    std::stable_sort(raw.begin(), raw.end(),
                     [](const SchurEdge& a, const SchurEdge& c) { return a.u < c.u || (a.u == c.u && a.v < c.v); });
    std::vector<SchurEdge> out;
    for (const SchurEdge& e : raw) {
        if (!out.empty() && out.back().u == e.u && out.back().v == e.v)
            out.back().w = out.back().w + e.w;
        else
            out.push_back(e);
    }
    return out;
}

// Level 1 is the only star with two or more leaves: seed 2^64 - 1 plus its
// index wraps to 0.
TEST(SampledSchur, LevelSeedWrapsModulo2To64) {
    const std::vector<std::map<std::uint32_t, double>> q_rows = {
        {{2, 1.0}},
        {{0, 1.0}, {1, 3.0}, {2, 0.5}, {3, 2.0}, {4, 1.5}},
        {{4, 2.0}},
        {{1, 1.0}},
        {{3, 1.0}},
    };
    CrossTab ct = cross_tab_from_block(block_from_rows(q_rows, 5));
    auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value());
    ASSERT_TRUE(elim->eliminate_first);
    for (std::uint32_t split : {1u, 3u}) {
        const auto edges = vexal::sampled_schur_edges(*elim, {std::numeric_limits<std::uint64_t>::max(), split});
        const auto expected = expected_star_edges(ct, 1, 0, split);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(std::vector<SchurEdge>(edges.begin(), edges.end()), expected) << "split " << split;
    }
}

// Every level is a two-leaf star on the kept pair (0, 1) with weights 1 and
// D = 2: each yields weight 0.5 on that pair, in every run of the pool.
TEST(SampledSchur, SamePairFromManyLevelsAndRunsEndsAsOneSummedEdge) {
    const std::size_t n_elim = 5000;
    std::vector<std::map<std::uint32_t, double>> q_rows(n_elim, {{0, 1.0}, {1, 1.0}});
    const CrossTab ct = cross_tab_from_block(block_from_rows(q_rows, 2));
    auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value());
    for (std::uint32_t split : {0u, 1u, 2u}) {
        const auto edges = vexal::sampled_schur_edges(*elim, {42, split});
        ASSERT_EQ(edges.size(), 1u) << split;
        EXPECT_EQ(edges[0], (SchurEdge{0, 1, 2500.0})) << split;
    }
}

TEST(SampledSchur, SingleNeighbourStarsAddNoEdge) {
    std::vector<std::map<std::uint32_t, double>> q_rows;
    for (std::uint32_t i = 0; i < 9; ++i) q_rows.push_back({{i % 3, 1.0 + i}});
    const CrossTab ct = cross_tab_from_block(block_from_rows(q_rows, 3));
    auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value());
    EXPECT_TRUE(vexal::sampled_schur_edges(*elim, {0, 1}).empty());
}

// Eliminated levels of weight 0 (possible with stored cells only when
// weights of both signs cancel) add nothing on either road: the exact rows
// are the kept diagonal alone and the sampled list is empty.
TEST(SampledSchur, ZeroWeightEliminatedLevelsAddNothing) {
    CrossTab ct = random_connected_cross_tab(9, 4, 2, 31);
    std::fill(ct.diag_q.begin(), ct.diag_q.end(), 0.0);
    auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value()) << elim.error().message();
    for (std::uint32_t split : {1u, 3u}) EXPECT_TRUE(vexal::sampled_schur_edges(*elim, {5, split}).empty());
    const auto rows = vexal::exact_schur_rows(*elim);
    ASSERT_EQ(rows.size(), 4u);
    for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(rows[k], (vexal::SchurRow{{k, ct.diag_r[k]}}));
}

TEST(SampledSchur, EdgesAreSortedUniquePairsOfKeptLevels) {
    const CrossTab ct = random_connected_cross_tab(4000, 700, 4, 8);
    auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value());
    for (std::uint32_t split : {1u, 3u}) {
        const auto edges = vexal::sampled_schur_edges(*elim, {3, split});
        ASSERT_FALSE(edges.empty());
        for (std::size_t i = 0; i < edges.size(); ++i) {
            ASSERT_LT(edges[i].u, edges[i].v);
            ASSERT_LT(edges[i].v, 700u);
            ASSERT_GT(edges[i].w, 0.0);
            if (i > 0) {
                ASSERT_TRUE(edges[i - 1].u < edges[i].u ||
                            (edges[i - 1].u == edges[i].u && edges[i - 1].v < edges[i].v));
            }
        }
    }
}

// Splits 0 and 1 both select the single-sample walk. Fewer levels than one
// pool task holds, so duplicate sums run in one fixed order.
TEST(SampledSchur, SplitZeroIsSplitOne) {
    const CrossTab ct = random_connected_cross_tab(200, 60, 3, 4);
    auto elim = Elimination::create(ct);
    ASSERT_TRUE(elim.has_value());
    EXPECT_EQ(vexal::sampled_schur_edges(*elim, {9, 0}), vexal::sampled_schur_edges(*elim, {9, 1}));
}

}  // namespace
