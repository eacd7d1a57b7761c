// Random subdomains for the local-solver tests: connected bipartite cross
// tables with positive weights, their dense local matrices, and solvers
// assembled the way the preconditioner assembles them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vexal/config.hpp"
#include "vexal/domain/csr_block.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/operator/local_solver/block_elim_solver.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"

namespace local_solver_fixture {

using vexal::CrossTab;
using vexal::CsrBlock;

// A block from per-row (column -> value) maps; columns come out ascending.
inline CsrBlock block_from_rows(const std::vector<std::map<std::uint32_t, double>>& rows, std::size_t ncols) {
    CsrBlock b;
    b.nrows = rows.size();
    b.ncols = ncols;
    b.indptr.assign(1, 0);
    for (const auto& row : rows) {
        for (const auto& [c, v] : row) {
            b.indices.push_back(c);
            b.data.push_back(v);
        }
        b.indptr.push_back(static_cast<std::uint32_t>(b.indices.size()));
    }
    return b;
}

inline std::vector<double> row_sums(const CsrBlock& b) {
    std::vector<double> s(b.nrows, 0.0);
    for (std::size_t i = 0; i < b.nrows; ++i)
        for (std::uint32_t p = b.indptr[i]; p < b.indptr[i + 1]; ++p) s[i] += b.data[p];
    return s;
}

// A cross table whose diagonals are the row sums of its blocks, as for real
// data: the sign-flipped local matrix is then a graph Laplacian.
inline CrossTab cross_tab_from_block(CsrBlock block) {
    CrossTab ct;
    ct.block_t = block.transpose();
    ct.diag_q = row_sums(block);
    ct.diag_r = row_sums(ct.block_t);
    ct.block = std::move(block);
    return ct;
}

// A connected random bipartite cross table: a zig-zag path q0-r0-q1-r1-...
// through every level plus about `extra_per_row` random cells per q level,
// weights uniform in [0.5, 2). With `band` > 0 the extra cells stay within
// `band` columns of the row's diagonal position (a poorly connected,
// elongated graph), otherwise they are uniform over all columns.
inline CrossTab random_connected_cross_tab(std::size_t n_q, std::size_t n_r, std::size_t extra_per_row,
                                           std::uint64_t seed, std::size_t band = 0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> weight(0.5, 2.0);
    std::uniform_int_distribution<std::size_t> col(0, n_r - 1);
    std::vector<std::map<std::uint32_t, double>> rows(n_q);
    auto add = [&](std::size_t q, std::size_t r) { rows[q][static_cast<std::uint32_t>(r)] += weight(rng); };
    const std::size_t n = std::max(n_q, n_r);
    for (std::size_t i = 0; i < n; ++i) {
        add(std::min(i, n_q - 1), std::min(i, n_r - 1));
        if (i + 1 < n) add(std::min(i + 1, n_q - 1), std::min(i, n_r - 1));
    }
    std::uniform_int_distribution<std::size_t> offset(0, 2 * band);
    for (std::size_t q = 0; q < n_q; ++q)
        for (std::size_t k = 0; k < extra_per_row; ++k) {
            if (band == 0) {
                add(q, col(rng));
            } else {
                const std::size_t centre = q * n_r / n_q + band;
                add(q, std::min(n_r - 1, centre - std::min(centre, offset(rng))));
            }
        }
    return cross_tab_from_block(block_from_rows(rows, n_r));
}

// The local matrix [[diag(diag_q), block], [block_t, diag(diag_r)]], row-major.
inline std::vector<double> dense_local_matrix(const CrossTab& ct) {
    const std::size_t n_q = ct.block.nrows, n = n_q + ct.block.ncols;
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n_q; ++i) a[i * n + i] = ct.diag_q[i];
    for (std::size_t j = 0; j < ct.block.ncols; ++j) a[(n_q + j) * n + n_q + j] = ct.diag_r[j];
    for (std::size_t i = 0; i < n_q; ++i)
        for (std::uint32_t p = ct.block.indptr[i]; p < ct.block.indptr[i + 1]; ++p) {
            const std::size_t j = n_q + ct.block.indices[p];
            a[i * n + j] = ct.block.data[p];
            a[j * n + i] = ct.block.data[p];
        }
    return a;
}

inline std::vector<double> dense_matvec(const std::vector<double>& a, const std::vector<double>& x) {
    const std::size_t n = x.size();
    std::vector<double> y(n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) y[i] += a[i * n + j] * x[j];
    return y;
}

// The solver of one subdomain, assembled from the reduced factor as the
// preconditioner assembly does.
inline vexal::BlockElimSolver make_solver(CrossTab ct, const vexal::LocalSolverConfig& config) {
    auto built = vexal::build_reduced_schur_factor(ct, config);
    if (!built) throw std::runtime_error(built.error().message());
    const std::size_t n_local = ct.block.nrows + ct.block.ncols;
    const std::size_t n_reduced = built->reduced_factor.n_reduced();
    return vexal::BlockElimSolver(std::make_shared<const CrossTab>(std::move(ct)), std::move(built->inv_diag),
                                  std::move(built->reduced_factor), built->eliminate_first, n_local, n_reduced);
}

// The part of b the local solve can reproduce: the sign-flipped matrix is a
// Laplacian, so the solve removes the mean of F b (F = +1 on q, -1 on r);
// A x should then equal b - F 1 mean(F b).
inline std::vector<double> consistent_rhs(const std::vector<double>& b, std::size_t n_q) {
    double s = 0.0;
    for (std::size_t i = 0; i < b.size(); ++i) s += i < n_q ? b[i] : -b[i];
    const double mu = s / static_cast<double>(b.size());
    std::vector<double> c = b;
    for (std::size_t i = 0; i < b.size(); ++i) c[i] -= i < n_q ? mu : -mu;
    return c;
}

}  // namespace local_solver_fixture
