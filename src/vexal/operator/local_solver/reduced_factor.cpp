#include "vexal/operator/local_solver/reduced_factor.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "pool/pool.hpp"
#include "tanrel/csr.hpp"
#include "tanrel/decomposition.hpp"
#include "vexal/operator/local_solver/dense_cholesky.hpp"

namespace vexal {

namespace {

// The dense Schur complement of the non-anchor kept levels 0 .. m-2, row-major
// with stride m-1: S = D_K - B_KE D_E^-1 B_EK, accumulated entry by entry in
// the order of the kept rows and their stored entries.
std::vector<double> dense_anchored_schur(const Elimination& elim) {
    const std::size_t k = elim.n_keep - 1;
    std::vector<double> s(k * k, 0.0);
    for (std::size_t a = 0; a < k; ++a) s[a * k + a] = elim.keep_diag[a];

    const CsrBlock& keep_rows = elim.keep_rows;
    const CsrBlock& elim_rows = elim.elim_rows;
    for (std::size_t a = 0; a < k; ++a) {
        double* s_row = s.data() + a * k;
        for (std::uint32_t p = keep_rows.indptr[a]; p < keep_rows.indptr[a + 1]; ++p) {
            const std::uint32_t e = keep_rows.indices[p];
            const double t = keep_rows.data[p] * elim.inv_diag[e];
            for (std::uint32_t r = elim_rows.indptr[e]; r < elim_rows.indptr[e + 1]; ++r) {
                const std::uint32_t b = elim_rows.indices[r];
                if (b < k) s_row[b] = s_row[b] - elim_rows.data[r] * t;
            }
        }
    }
    return s;
}

VexalError too_many_schur_entries(std::size_t subdomain, const char* what, std::uint64_t count) {
    return VexalError::NumericOverflow{"subdomain " + std::to_string(subdomain) + ": " + what + " " +
                                       std::to_string(count) + " entries, more than u32 offsets can address"};
}

std::expected<ReducedSchurFactor, VexalError> build_sparse(const CrossTab& cross_tab, const LocalSolverConfig& config,
                                                           std::size_t subdomain, std::uint64_t max_entries) {
    auto elim = Elimination::create(cross_tab);
    if (!elim) return support::error_of(std::move(elim));
    const std::size_t n = elim->n_keep;

    // Sizes are checked in 64 bits before the CSR arrays (u32 offsets) are
    // filled; the sampled draws even before sampling, since a huge split
    // would make the draw lists themselves exhaust memory.
    SchurResult schur;
    if (config.approx_schur) {
        const std::uint64_t draws = sampled_draw_bound(*elim, config.approx_schur->split);
        if (draws > max_entries)
            return std::unexpected(too_many_schur_entries(subdomain, "the sampled Schur complement would draw", draws));
        const SchurEdgeList edges = sampled_schur_edges(*elim, *config.approx_schur);
        // Each edge is stored twice, next to every kept level's diagonal.
        const std::uint64_t entries = 2 * std::uint64_t{edges.size()} + n;
        if (entries > max_entries)
            return std::unexpected(too_many_schur_entries(subdomain, "the Schur complement would hold", entries));
        schur = schur_csr_from_edges(edges, n);
    } else {
        const std::vector<SchurRow> rows = exact_schur_rows(*elim);
        std::uint64_t entries = 0;
        for (const SchurRow& row : rows) entries += row.size();
        if (entries > max_entries)
            return std::unexpected(too_many_schur_entries(subdomain, "the Schur complement would hold", entries));
        schur = schur_csr_from_rows(rows);
    }
    schur.inv_diag = std::move(elim->inv_diag);
    schur.eliminate_first = elim->eliminate_first;

    const auto n32 = static_cast<std::uint32_t>(schur.n);
    if (auto valid = tanrel::validate_csr(schur.row_ptrs, schur.col_indices, schur.values, n32); !valid)
        return std::unexpected(
            VexalError::LocalSolverBuild{"invalid Schur complement CSR: " + valid.error().message()});

    // The factorisation takes the matrix over and frees it once its graph
    // holds it.
    auto factored = tanrel::factorize(
        tanrel::OwnedCsr{std::move(schur.row_ptrs), std::move(schur.col_indices), std::move(schur.values), n32},
        config.tanrel);
    if (!factored)
        return std::unexpected(
            VexalError::LocalSolverBuild{"failed Schur complement factorization: " + factored.error().message()});

    return ReducedSchurFactor{
        .inv_diag = std::move(schur.inv_diag),
        .eliminate_first = schur.eliminate_first,
        .reduced_factor = ReducedFactor{ReducedFactor::Approx{std::move(factored->sequence), factored->n_total,
                                                              factored->n}},
    };
}

}  // namespace

std::optional<AnchoredDenseCholesky> AnchoredDenseCholesky::factor_dense_minor(std::vector<double> s,
                                                                               std::size_t m) {
    const std::size_t k = m < 2 ? 0 : m - 1;
    SUPPORT_CHECK(s.size() == k * k, "dense minor: S does not hold (m-1)^2 values");
    if (!cholesky_lower_in_place(StridedMatrixView{s.data(), k, k})) return std::nullopt;
    // The factor keeps explicit zeros above its diagonal.
    for (std::size_t a = 0; a < k; ++a) std::fill(s.begin() + std::ptrdiff_t(a * k + a + 1), s.begin() + std::ptrdiff_t((a + 1) * k), 0.0);
    return AnchoredDenseCholesky{std::move(s), m};
}

SchurResult schur_csr_from_edges(std::span<const SchurEdge> edges, std::size_t n) {
    SchurResult out;
    out.n = n;

    // First pass: per vertex, edges whose first end it is (c1), whose second
    // end it is (c2), and its diagonal, each edge adding w to both ends in
    // list order.
    std::vector<std::uint32_t> c1(n, 0), c2(n, 0);
    std::vector<double> diag(n, 0.0);
    for (const SchurEdge& e : edges) {
        SUPPORT_CHECK(e.u < n && e.v < n, "Schur CSR: edge end outside the kept levels");
        c1[e.u] += 1;
        c2[e.v] += 1;
        diag[e.u] = diag[e.u] + e.w;
        diag[e.v] = diag[e.v] + e.w;
    }
    out.row_ptrs.assign(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k) out.row_ptrs[k + 1] = out.row_ptrs[k] + c1[k] + c2[k] + 1;

    // Row k: edges ending at k (their first ends, lower columns), the
    // diagonal, edges starting at k (their second ends, higher columns).
    // With the list sorted by (u, v) every row comes out column-sorted.
    const std::size_t nnz = out.row_ptrs[n];
    out.col_indices.assign(nnz, 0);
    out.values.assign(nnz, 0.0);
    std::vector<std::uint32_t> lower(n), upper(n);
    for (std::size_t k = 0; k < n; ++k) {
        lower[k] = out.row_ptrs[k];
        const std::uint32_t d = out.row_ptrs[k] + c2[k];
        out.col_indices[d] = static_cast<std::uint32_t>(k);
        out.values[d] = diag[k];
        upper[k] = d + 1;
    }
    // Second pass.
    for (const SchurEdge& e : edges) {
        const std::uint32_t pl = lower[e.v]++;
        out.col_indices[pl] = e.u;
        out.values[pl] = -e.w;
        const std::uint32_t pu = upper[e.u]++;
        out.col_indices[pu] = e.v;
        out.values[pu] = -e.w;
    }
    return out;
}

SchurResult schur_csr_from_rows(std::span<const SchurRow> rows) {
    SchurResult out;
    out.n = rows.size();
    out.row_ptrs.assign(rows.size() + 1, 0);
    std::size_t nnz = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        nnz += rows[k].size();
        out.row_ptrs[k + 1] = static_cast<std::uint32_t>(nnz);
    }
    out.col_indices.reserve(nnz);
    out.values.reserve(nnz);
    for (const SchurRow& row : rows)
        for (const SchurEntry& entry : row) {
            out.col_indices.push_back(entry.col);
            out.values.push_back(entry.value);
        }
    return out;
}

std::expected<ReducedSchurFactor, VexalError> build_reduced_schur_factor(const CrossTab& cross_tab,
                                                                         const LocalSolverConfig& config,
                                                                         std::size_t subdomain,
                                                                         std::uint64_t max_schur_entries) {
    const std::size_t smaller = std::min(cross_tab.block.nrows, cross_tab.block.ncols);
    const bool try_dense = config.dense_threshold != 0 && smaller <= config.dense_threshold;
    if (!try_dense) return build_sparse(cross_tab, config, subdomain, max_schur_entries);

    // Dense road.
    {
        auto elim = Elimination::create(cross_tab);
        if (!elim) return support::error_of(std::move(elim));
        const std::size_t m = elim->n_keep;
        if (m < 2)
            return ReducedSchurFactor{std::move(elim->inv_diag), elim->eliminate_first,
                                      ReducedFactor{AnchoredDenseCholesky{{}, m}}};
        if (auto dense = AnchoredDenseCholesky::factor_dense_minor(dense_anchored_schur(*elim), m))
            return ReducedSchurFactor{std::move(elim->inv_diag), elim->eliminate_first,
                                      ReducedFactor{std::move(*dense)}};
    }
    // Not positive definite: the sparse road, with the elimination computed again.
    return build_sparse(cross_tab, config, subdomain, max_schur_entries);
}

}  // namespace vexal
