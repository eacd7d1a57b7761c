#include "vexal/operator/local_solver/reduced_factor.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/internal_error.hpp"
#include "pool/pool.hpp"
#include "tanrel/csr.hpp"
#include "tanrel/decomposition.hpp"
#include "vexal/operator/local_solver/dense_cholesky.hpp"

namespace vexal {

// ---------------------------------------------------------------------------
// Reduced factor of one subdomain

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

std::expected<ReducedSchurFactor, VexalError> build_sparse(const CrossTab& cross_tab,
                                                           const LocalSolverConfig& config) {
    auto elim = Elimination::create(cross_tab);
    if (!elim) return std::unexpected(std::move(elim).error());
    const std::size_t n = elim->n_keep;

    SchurResult schur = config.approx_schur
                            ? schur_csr_from_edges(sampled_schur_edges(*elim, *config.approx_schur), n)
                            : schur_csr_from_rows(exact_schur_rows(*elim));
    schur.inv_diag = std::move(elim->inv_diag);
    schur.eliminate_first = elim->eliminate_first;

    const auto n32 = static_cast<std::uint32_t>(schur.n);
    if (auto valid = tanrel::validate_csr(schur.row_ptrs, schur.col_indices, schur.values, n32); !valid)
        return std::unexpected(
            VexalError::LocalSolverBuild{"invalid Schur complement CSR: " + valid.error().message()});

    auto factored = tanrel::factorize(schur.row_ptrs, schur.col_indices, schur.values, n32, config.tanrel);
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
                                                                         const LocalSolverConfig& config) {
    const std::size_t smaller = std::min(cross_tab.block.nrows, cross_tab.block.ncols);
    const bool try_dense = config.dense_threshold != 0 && smaller <= config.dense_threshold;
    if (!try_dense) return build_sparse(cross_tab, config);

    // Dense road.
    {
        auto elim = Elimination::create(cross_tab);
        if (!elim) return std::unexpected(std::move(elim).error());
        const std::size_t m = elim->n_keep;
        if (m < 2)
            return ReducedSchurFactor{std::move(elim->inv_diag), elim->eliminate_first,
                                      ReducedFactor{AnchoredDenseCholesky{{}, m}}};
        if (auto dense = AnchoredDenseCholesky::factor_dense_minor(dense_anchored_schur(*elim), m))
            return ReducedSchurFactor{std::move(elim->inv_diag), elim->eliminate_first,
                                      ReducedFactor{std::move(*dense)}};
    }
    // Not positive definite: the sparse road, with the elimination computed again.
    return build_sparse(cross_tab, config);
}

// ---------------------------------------------------------------------------
// Local solvers of all subdomains

namespace {

// The first error of a parallel build. The slot is claimed by one
// compare-exchange, so exactly one failing task writes it and no error is
// ever lost; it is read only after the loop has joined.
class FirstError {
public:
    void offer(VexalError error) {
        bool expected = false;
        if (claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) error_.emplace(std::move(error));
    }
    std::optional<VexalError> take() { return std::move(error_); }

private:
    std::atomic<bool> claimed_{false};
    std::optional<VexalError> error_;
};

// One subdomain: reduced factor, shared cross-table, local solver, entry.
std::expected<FeEntry, VexalError> build_entry(Subdomain subdomain, CrossTab cross_tab,
                                               const LocalSolverConfig& local) {
    // 1. Inverse eliminated diagonal, side and reduced factor.
    auto reduced = build_reduced_schur_factor(cross_tab, local);
    if (!reduced) return std::unexpected(std::move(reduced).error());

    // 2-3. The solver shares the cross-table.
    const std::size_t n_local = cross_tab.block.nrows + cross_tab.block.ncols;
    const std::size_t n_reduced = reduced->reduced_factor.n_reduced();
    auto shared = std::make_shared<const CrossTab>(std::move(cross_tab));
    BlockElimSolver solver(std::move(shared), std::move(reduced->inv_diag), std::move(reduced->reduced_factor),
                           reduced->eliminate_first, n_local, n_reduced);

    // 4. The entry; the factor pair is not kept.
    auto entry = FeEntry::create(std::move(subdomain.core), std::move(solver));
    if (!entry)
        return std::unexpected(VexalError::LocalSolverBuild{"invalid subdomain entry: " + entry.error().message()});
    return std::move(*entry);
}

}  // namespace

std::expected<std::vector<FeEntry>, VexalError> build_entries_from_pairs(factor_pairs::DomainList domains,
                                                                         const LocalSolverConfig& local) {
    const std::size_t n = domains.size();
    std::vector<std::optional<FeEntry>> built(n);
    pool::StopFlag stop;
    FirstError first_error;

    // 1-2. One parallel loop; every task stops at the flag before each
    // further pair.
    pool::parallel_for(n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (stop.is_set()) return;
            auto& [subdomain, cross_tab] = domains[i];
            auto entry = build_entry(std::move(subdomain), std::move(cross_tab), local);
            if (!entry) {
                // 3. Keep the first error and stop everyone.
                first_error.offer(std::move(entry).error());
                stop.set();
                return;
            }
            built[i].emplace(std::move(*entry));
        }
    });
    domains = {};

    // 4. Any failure fails the build, with no entry kept.
    if (stop.is_set()) {
        std::optional<VexalError> error = first_error.take();
        SUPPORT_CHECK(error.has_value(), "entry build stopped without an error");
        return std::unexpected(std::move(*error));
    }
    std::vector<FeEntry> entries;
    entries.reserve(n);
    for (auto& e : built) {
        SUPPORT_CHECK(e.has_value(), "entry missing after a successful build");
        entries.push_back(std::move(*e));
    }
    return entries;
}

}  // namespace vexal
