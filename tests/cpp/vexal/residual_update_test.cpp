#include "vexal/operator/residual_update.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "morvell/local_solve.hpp"
#include "morvell/schwarz/multiplicative.hpp"
#include "vexal/design.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/observation.hpp"
#include "vexal/operator/gramian.hpp"

namespace {

using morvell::SparseMatrix;
using vexal::GramianResidualUpdater;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Symmetric 4 x 4: rows 0 {0:2, 2:1, 3:1}, 1 {1:1, 3:1}, 2 {0:1, 2:1}, 3 {0:1, 1:1, 3:2}.
std::shared_ptr<const SparseMatrix> small_matrix(double a03 = 1.0) {
    return std::make_shared<const SparseMatrix>(SparseMatrix::Indices{0, 3, 5, 7, 10},
                                                SparseMatrix::Indices{0, 2, 3, 1, 3, 0, 2, 0, 1, 3},
                                                SparseMatrix::Values{2, 1, a03, 1, 1, 1, 1, a03, 1, 2}, 4);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(ResidualUpdate, SubtractsTheMatrixTimesTheScatteredCorrection) {
    GramianResidualUpdater u(small_matrix());
    std::vector<double> r{10, 20, 30, 40};
    const std::vector<std::uint32_t> g{0, 3};
    const std::vector<double> c{0.5, -2.0};
    u.update_residual(g, c, r);
    // A · (0.5 e0 - 2 e3) = column 0 · 0.5 - column 3 · 2 = (1, 0, 0.5, 0.5) - (2, 2, 0, 4).
    EXPECT_EQ(r, (std::vector<double>{10 - 1 + 2, 20 + 2, 30 - 0.5, 40 - 0.5 + 4}));
}

// Exact zeros of either sign skip their row entirely (a NaN in the row shows
// it); a NaN correction is not skipped and reaches every column of its row.
TEST(ResidualUpdate, SkipsZeroCorrectionsButNotNaN) {
    GramianResidualUpdater u(small_matrix(kNaN));  // row 0 and row 3 hold a NaN
    for (double zero : {0.0, -0.0}) {
        std::vector<double> r{-0.0, 1.0, 2.0, 3.0};
        const std::vector<std::uint32_t> g{0, 3};
        const std::vector<double> c{zero, zero};
        u.update_residual(g, c, r);
        EXPECT_TRUE(same_bits(r[0], -0.0));  // untouched, not -0.0 - 0.0
        EXPECT_EQ(r[1], 1.0);
        EXPECT_EQ(r[3], 3.0);
    }
    GramianResidualUpdater finite(small_matrix());
    std::vector<double> r{1, 2, 3, 4};
    const std::vector<std::uint32_t> g{1};
    const std::vector<double> c{kNaN};
    finite.update_residual(g, c, r);
    EXPECT_EQ(r[0], 1.0);
    EXPECT_TRUE(std::isnan(r[1]));
    EXPECT_EQ(r[2], 3.0);
    EXPECT_TRUE(std::isnan(r[3]));
}

// A local solver that solves its block of the Gramian exactly (dense
// Gaussian elimination), so that one multiplicative sweep is one block
// Gauss-Seidel step.
class ExactBlockSolver final {
public:
    explicit ExactBlockSolver(std::vector<double> block) : n_(static_cast<std::size_t>(std::sqrt(block.size()))), a_(block) {}
    std::size_t n_local() const { return n_; }
    std::size_t scratch_size() const { return n_ + 1; }
    std::expected<void, morvell::LocalSolveError> solve_local(std::span<double> rhs, std::span<double> out,
                                                              bool) const {
        std::vector<double> a = a_;
        std::vector<double> b(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(n_));
        for (std::size_t k = 0; k < n_; ++k)
            for (std::size_t i = k + 1; i < n_; ++i) {
                const double f = a[i * n_ + k] / a[k * n_ + k];
                for (std::size_t j = k; j < n_; ++j) a[i * n_ + j] -= f * a[k * n_ + j];
                b[i] -= f * b[k];
            }
        for (std::size_t i = n_; i-- > 0;) {
            double s = b[i];
            for (std::size_t j = i + 1; j < n_; ++j) s -= a[i * n_ + j] * out[j];
            out[i] = s / a[i * n_ + i];
        }
        return {};
    }

private:
    std::size_t n_;
    std::vector<double> a_;
};

using Precond = morvell::MultiplicativeSchwarzPreconditioner<ExactBlockSolver, GramianResidualUpdater>;

// Over a real Gramian with one subdomain per factor pair (its levels), a
// forward sweep equals block Gauss-Seidel computed directly on the dense
// matrix, with the residual recomputed before every block.
TEST(ResidualUpdate, MultiplicativeSweepOverAGramianIsBlockGaussSeidel) {
    std::mt19937_64 rng(2);
    const std::size_t n = 300;
    std::vector<std::vector<std::uint32_t>> cols(3, std::vector<std::uint32_t>(n));
    std::vector<double> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        cols[0][i] = static_cast<std::uint32_t>(rng() % 12);
        cols[1][i] = static_cast<std::uint32_t>(rng() % 8);
        cols[2][i] = static_cast<std::uint32_t>(rng() % 5);
        w[i] = 0.5 + static_cast<double>(rng() % 10) / 10.0;
    }
    vexal::WeightedDesign<vexal::FactorMajorStore> design(vexal::FactorMajorStore::create(cols, w, n).value());
    const auto gramian = vexal::Gramian::build(design).value();
    const std::size_t nd = design.n_dofs();  // 25
    std::vector<double> dense(nd * nd, 0.0);
    const auto& m = gramian.matrix();
    for (std::size_t i = 0; i < nd; ++i)
        for (std::size_t p = m.indptr()[i]; p < m.indptr()[i + 1]; ++p) dense[i * nd + m.indices()[p]] = m.data()[p];

    // Subdomains: the DOFs of factors (0,1), (0,2), (1,2); weights 1/sqrt(2).
    const auto& f = design.factors();
    std::vector<std::vector<std::uint32_t>> blocks;
    for (auto [q, r] : vexal::factor_pairs_of(3)) {
        std::vector<std::uint32_t> idx;
        for (std::size_t l = 0; l < f[q].n_levels; ++l) idx.push_back(static_cast<std::uint32_t>(f[q].offset + l));
        for (std::size_t l = 0; l < f[r].n_levels; ++l) idx.push_back(static_cast<std::uint32_t>(f[r].offset + l));
        blocks.push_back(idx);
    }
    const double wt = 1.0 / std::sqrt(2.0);
    // A pair's block of D'WD is singular (both factors' dummies sum to the
    // same column); the local matrices get a unit ridge.
    auto local_matrix = [&](const std::vector<std::uint32_t>& idx) {
        std::vector<double> sub(idx.size() * idx.size());
        for (std::size_t a = 0; a < idx.size(); ++a)
            for (std::size_t b = 0; b < idx.size(); ++b)
                sub[a * idx.size() + b] = dense[idx[a] * nd + idx[b]] + (a == b ? 1.0 : 0.0);
        return sub;
    };
    std::vector<morvell::SubdomainEntry<ExactBlockSolver>> entries;
    for (const auto& idx : blocks) {
        auto sub = local_matrix(idx);
        auto core = morvell::SubdomainCore::create(idx, morvell::Weights{std::vector<double>(idx.size(), wt)}).value();
        entries.push_back(morvell::SubdomainEntry<ExactBlockSolver>::create(std::move(core), ExactBlockSolver(sub)).value());
    }
    Precond pc(std::move(entries), GramianResidualUpdater(gramian.shared_matrix()), nd, false);

    std::vector<double> x(nd);
    for (auto& v : x) v = static_cast<double>(rng() % 100) / 10.0 - 5.0;
    std::vector<double> y(nd);
    ASSERT_TRUE(pc.try_apply(x, y).has_value());

    // Direct: y = 0; per block: r = x - A y; y += W A_b^-1 W r_b.
    std::vector<double> yd(nd, 0.0);
    for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
        const auto& idx = blocks[bi];
        std::vector<double> r(nd);
        for (std::size_t i = 0; i < nd; ++i) {
            double s = 0.0;
            for (std::size_t k = 0; k < nd; ++k) s += dense[i * nd + k] * yd[k];
            r[i] = x[i] - s;
        }
        std::vector<double> rhs(idx.size() + 1), out(idx.size() + 1);
        for (std::size_t a = 0; a < idx.size(); ++a) rhs[a] = wt * r[idx[a]];
        ASSERT_TRUE(ExactBlockSolver(local_matrix(idx)).solve_local(rhs, out, false).has_value());
        for (std::size_t a = 0; a < idx.size(); ++a) yd[idx[a]] += wt * out[a];
    }
    for (std::size_t i = 0; i < nd; ++i) EXPECT_NEAR(y[i], yd[i], 1e-10 * (1.0 + std::abs(yd[i]))) << i;

    // A clone shares the matrix and gives the same bits.
    auto cloned = pc.clone();
    ASSERT_TRUE(cloned.has_value());
    const auto& copy = *cloned;
    const SparseMatrix* shared = nullptr;
    copy.with_updater([&](const GramianResidualUpdater& u) { shared = u.matrix().get(); });
    EXPECT_EQ(shared, &gramian.matrix());
    std::vector<double> y2(nd);
    ASSERT_TRUE(copy.try_apply(x, y2).has_value());
    EXPECT_EQ(std::memcmp(y.data(), y2.data(), nd * sizeof(double)), 0);
}

}  // namespace
