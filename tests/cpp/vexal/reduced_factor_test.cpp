/*
 * Tests for building the factor of a subdomain's reduced Schur complement, and for packing Schur
 * edges or rows into CSR. The larger side of a cross tab is eliminated, and its reciprocal
 * diagonal is kept. The smaller kept side is either Cholesky-factored densely without its last
 * level (the anchor), or handed to an approximate sparse factor. Further tests cover the
 * fall-through from a singular dense factor to the sparse road, and which roads report config and
 * diagonal errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "local_solver_fixture.hpp"
#include "tanrel/csr.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"
#include "vexal/operator/local_solver/schur_complement.hpp"
#include "plain_vector.hpp"

namespace {

using namespace local_solver_fixture;
using vexal::AnchoredDenseCholesky;
using vexal::build_reduced_schur_factor;
using vexal::LocalSolverConfig;
using vexal::ReducedFactor;
using vexal::SchurEdge;
using vexal::VexalError;

// Every test in this file builds its config here; only the dense threshold varies. split_merge 2
// and a sampled Schur with seed 0 and split 1 are fixed unless a test overrides them.
LocalSolverConfig config_with_threshold(std::size_t threshold) {
    LocalSolverConfig c;
    c.dense_threshold = threshold;
    c.tanrel.split_merge = 2;
    c.approx_schur = vexal::ApproxSchurConfig{0, 1};
    return c;
}

// The dense road is taken exactly when min(n_q, n_r) <= threshold; for example, 10x6 with
// threshold 6 is dense, but 10x7 is not, and threshold 0 always goes sparse.
TEST(ReducedSchurFactor, DenseRoadUpToThresholdSparseAbove) {
    struct Case {
        std::size_t n_q, n_r, threshold;
        bool dense;
    };
    const std::vector<Case> cases = {
        {10, 6, 6, true}, {10, 7, 6, false}, {6, 10, 6, true}, {7, 10, 6, false},
        {3, 3, 3, true},  {3, 3, 0, false},  {2, 1, 0, false}, {40, 24, 24, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n_q) + "x" + std::to_string(c.n_r) + " threshold " +
                     std::to_string(c.threshold));
        // The last argument changes with each case, so every shape gets its own table.
        const CrossTab ct = random_connected_cross_tab(c.n_q, c.n_r, 2, c.n_q * 3 + c.n_r);
        auto built = build_reduced_schur_factor(ct, config_with_threshold(c.threshold));
        ASSERT_TRUE(built.has_value()) << built.error().message();
        EXPECT_EQ(std::holds_alternative<ReducedFactor::Dense>(built->reduced_factor.value), c.dense);
        // Ties (n_q == n_r) eliminate q.
        EXPECT_EQ(built->eliminate_first, c.n_q >= c.n_r);
        const std::vector<double>& d = c.n_q >= c.n_r ? ct.diag_q : ct.diag_r;
        ASSERT_EQ(built->inv_diag.size(), d.size());
        // Exact equality holds because the expected value is the same 1.0 / d[i] division.
        for (std::size_t i = 0; i < d.size(); ++i) EXPECT_EQ(built->inv_diag[i], 1.0 / d[i]);
        const std::size_t n_keep = std::min(c.n_q, c.n_r);
        if (c.dense) {
            EXPECT_EQ(built->reduced_factor.n_reduced(), n_keep);
        } else {
            const auto& a = std::get<ReducedFactor::Approx>(built->reduced_factor.value);
            EXPECT_EQ(a.n, n_keep);
            // The test accepts n_total equal to n_keep or one more.
            EXPECT_TRUE(a.n_total == n_keep || a.n_total == n_keep + 1);
        }
    }
}

// The dense factor is the Cholesky factor of S = D_K - C_KE D_E^-1 C_EK
// without the anchor (the last kept level).
TEST(ReducedSchurFactor, DenseFactorIsCholeskyOfAnchoredSchurComplement) {
    // Both orientations are covered, plus a 4x2 table whose anchored minor is 1x1.
    for (const auto& [n_q, n_r] : std::vector<std::pair<std::size_t, std::size_t>>{{9, 5}, {5, 9}, {4, 2}}) {
        const CrossTab ct = random_connected_cross_tab(n_q, n_r, 2, 21);
        auto elim = vexal::Elimination::create(ct);
        ASSERT_TRUE(elim.has_value());
        // k = m - 1 drops the anchor, which is the last kept level.
        const std::size_t m = elim->n_keep, k = m - 1;
        std::vector<double> s(k * k, 0.0);
        for (std::size_t i = 0; i < k; ++i) s[i * k + i] = elim->keep_diag[i];
        for (std::size_t e = 0; e < elim->n_elim; ++e)
            for (std::uint32_t p = elim->elim_rows.indptr[e]; p < elim->elim_rows.indptr[e + 1]; ++p)
                for (std::uint32_t q = elim->elim_rows.indptr[e]; q < elim->elim_rows.indptr[e + 1]; ++q) {
                    const std::size_t a = elim->elim_rows.indices[p], b = elim->elim_rows.indices[q];
                    // Fill terms involving the anchor row or column fall outside the k x k minor
                    // and are skipped.
                    if (a < k && b < k)
                        s[a * k + b] -= elim->elim_rows.data[p] * elim->elim_rows.data[q] * elim->inv_diag[e];
                }

        // Threshold 24 exceeds every n_keep here, so the dense road is forced.
        auto built = build_reduced_schur_factor(ct, config_with_threshold(24));
        ASSERT_TRUE(built.has_value());
        const auto& f = std::get<ReducedFactor::Dense>(built->reduced_factor.value);
        EXPECT_EQ(f.m, m);
        ASSERT_EQ(f.factor.size(), k * k);
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < k; ++j) {
                // The factor is stored as a full row-major k x k matrix whose strict upper
                // triangle must be exactly zero.
                if (j > i) {
                    EXPECT_EQ(f.factor[i * k + j], 0.0);
                    continue;
                }
                double llt = 0.0;
                // This is (L L^T)[i][j], summed only up to column j, since L is lower triangular.
                for (std::size_t t = 0; t <= j; ++t) llt += f.factor[i * k + t] * f.factor[j * k + t];
                EXPECT_NEAR(llt, s[i * k + j], 1e-12 * (1.0 + std::abs(s[i * k + j])));
            }
        if (m == 2) {
            // A 1x1 minor is a single square root, so the result must match it bit for bit.
            EXPECT_EQ(f.factor[0], std::sqrt(s[0]));
        }
    }
}

TEST(ReducedSchurFactor, SingleKeptLevelGivesEmptyDenseFactor) {
    // With one r level, only one level is kept; it is the anchor, so the minor is 0x0.
    const CrossTab ct = random_connected_cross_tab(5, 1, 0, 1);
    auto built = build_reduced_schur_factor(ct, config_with_threshold(24));
    ASSERT_TRUE(built.has_value());
    const auto& f = std::get<ReducedFactor::Dense>(built->reduced_factor.value);
    EXPECT_EQ(f.m, 1u);
    EXPECT_TRUE(f.factor.empty());
}

TEST(ReducedSchurFactor, FactorDenseMinorFailsOnSingularMatrix) {
    // The Laplacian of a path is singular.
    EXPECT_FALSE(AnchoredDenseCholesky::factor_dense_minor({1, -1, -1, 1}, 3).has_value());
    // The 99 sits above the diagonal and is not read. L00 = sqrt(4) = 2, L10 = 2 / 2 = 1, L11 =
    // sqrt(5 - 1*1) = 2.
    auto ok = AnchoredDenseCholesky::factor_dense_minor({4, 99, 2, 5}, 3);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->factor, (std::vector<double>{2, 0, 1, 2}));
    // m is returned as given, one larger than the 2x2 minor.
    EXPECT_EQ(ok->m, 3u);
}

// Kept level r0 has no cell and a zero diagonal: its Schur row is all zero,
// the dense factorisation fails and the subdomain takes the sparse road.
TEST(ReducedSchurFactor, SingularDenseSchurFallsThroughToApproximateFactor) {
    // Four q rows over three r levels means q is eliminated and three r levels are kept; no row
    // names r0.
    const std::vector<std::map<std::uint32_t, double>> q_rows = {
        {{1, 1.0}}, {{1, 2.0}, {2, 1.0}}, {{2, 3.0}}, {{1, 1.0}, {2, 1.0}}};
    for (const bool sampled : {false, true}) {
        CrossTab ct = cross_tab_from_block(block_from_rows(q_rows, 3));
        ASSERT_EQ(ct.diag_r[0], 0.0);
        LocalSolverConfig config = config_with_threshold(24);
        // The sparse road is checked both without sampling and with it.
        if (!sampled) config.approx_schur.reset();
        auto built = build_reduced_schur_factor(ct, config);
        ASSERT_TRUE(built.has_value()) << built.error().message();
        ASSERT_TRUE(std::holds_alternative<ReducedFactor::Approx>(built->reduced_factor.value));
        // The approximate factor still covers all three kept levels, including the singular r0.
        EXPECT_EQ(std::get<ReducedFactor::Approx>(built->reduced_factor.value).n, 3u);
        EXPECT_TRUE(built->eliminate_first);
    }
}

TEST(ReducedSchurFactor, SplitMergeZeroFailsOnlySparseRoadSubdomains) {
    LocalSolverConfig config = config_with_threshold(5);
    config.tanrel.split_merge = 0;
    // For 8x5, n_keep 5 <= 5 goes dense and never reads split_merge, so it succeeds.
    EXPECT_TRUE(build_reduced_schur_factor(random_connected_cross_tab(8, 5, 2, 1), config).has_value());
    for (const bool sampled : {false, true}) {
        config.approx_schur = sampled ? std::optional(vexal::ApproxSchurConfig{0, 1}) : std::nullopt;
        // For 8x6, n_keep 6 > 5 goes sparse, which rejects split_merge 0 whether sampling is set
        // or not.
        auto failed = build_reduced_schur_factor(random_connected_cross_tab(8, 6, 2, 1), config);
        ASSERT_FALSE(failed.has_value());
        // The config error arrives wrapped in a LocalSolverBuild error.
        ASSERT_NE(failed.error().get_if<VexalError::LocalSolverBuild>(), nullptr);
        EXPECT_EQ(failed.error().message(),
                  "local solver build failed: failed Schur complement factorization: "
                  "invalid factorization config: split_merge must be >= 1 (got 0)");
    }
}

TEST(ReducedSchurFactor, ZeroEliminatedDiagonalFailsOnBothRoads) {
    for (const std::size_t threshold : {24u, 0u}) {
        CrossTab ct = random_connected_cross_tab(4, 6, 2, 2);
        // r has more levels, so it is eliminated; a NaN there is reported as a zero diagonal.
        ct.diag_r[2] = std::numeric_limits<double>::quiet_NaN();
        auto failed = build_reduced_schur_factor(ct, config_with_threshold(threshold));
        ASSERT_FALSE(failed.has_value());
        // The same message for threshold 24 (dense) and 0 (sparse) shows the check runs before a
        // road is chosen.
        EXPECT_EQ(failed.error().message(), "zero diagonal in r (elim) block at index 2");
    }
}

// Rows of the Laplacian: lower-level entries, the diagonal, higher-level
// entries; a level no edge touches holds only its 0.0 diagonal.
TEST(SchurCsr, LaplacianOfSortedEdges) {
    // Each edge (u, v, w) with u < v adds -w at (u,v) and (v,u), and +w to both diagonals.
    const std::vector<SchurEdge> edges = {{0, 2, 1.0}, {1, 2, 2.0}, {1, 3, 0.5}, {2, 3, 4.0}};
    const vexal::SchurResult r = vexal::schur_csr_from_edges(edges, 5);
    EXPECT_EQ(r.n, 5u);
    // Row lengths are 2, 3, 4, 3 and 1; row 4 holds only its diagonal.
    EXPECT_EQ(test_support::plain(r.row_ptrs), (std::vector<std::uint32_t>{0, 2, 5, 9, 12, 13}));
    EXPECT_EQ(test_support::plain(r.col_indices), (std::vector<std::uint32_t>{0, 2, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 4}));
    // Row 2's diagonal sums its three edges, 1 + 2 + 4 = 7; row 1's is 2 + 0.5 = 2.5.
    EXPECT_EQ(test_support::plain(r.values), (std::vector<double>{1.0, -1.0, 2.5, -2.0, -0.5, -1.0, -2.0, 7.0, -4.0, -0.5, -4.0, 4.5, 0.0}));
    EXPECT_TRUE(tanrel::validate_csr(r.row_ptrs, r.col_indices, r.values, 5).has_value());

    // With no edges, each row still stores its zero diagonal, so the pattern is the identity.
    const vexal::SchurResult empty = vexal::schur_csr_from_edges({}, 3);
    EXPECT_EQ(test_support::plain(empty.row_ptrs), (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(test_support::plain(empty.col_indices), (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(test_support::plain(empty.values), (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(SchurCsr, ExactRowsConcatenated) {
    using vexal::SchurEntry;
    const std::vector<vexal::SchurRow> rows = {{{0, 2.0}, {2, -1.0}}, {{1, 0.0}}, {{0, -1.0}, {2, 3.0}}};
    // Rows are copied in order, and row_ptrs are the running sums of row sizes 2, 1 and 2.
    const vexal::SchurResult r = vexal::schur_csr_from_rows(rows);
    EXPECT_EQ(r.n, 3u);
    EXPECT_EQ(test_support::plain(r.row_ptrs), (std::vector<std::uint32_t>{0, 2, 3, 5}));
    EXPECT_EQ(test_support::plain(r.col_indices), (std::vector<std::uint32_t>{0, 2, 1, 0, 2}));
    // An explicit 0.0 entry is kept, not dropped.
    EXPECT_EQ(test_support::plain(r.values), (std::vector<double>{2.0, -1.0, 0.0, -1.0, 3.0}));
}

}  // namespace
