#include "tanrel/graph.hpp"

#include <algorithm>
#include <cmath>

#include "tanrel/huge_pages.hpp"

namespace tanrel {

namespace {
// Excess below this (in absolute value, over all rows) needs no ground vertex:
// rounding noise in the row sums of a Laplacian stays below it.
constexpr double kGroundThreshold = 1e-10;
// The largest n for which n + 1 vertices still fit u32.
constexpr std::size_t kMaxNWithGround = 4'294'967'294;
}  // namespace

template <EdgeRecord E>
std::expected<GraphBuild<E>, CsrError> build_graph(const OwnedCsr& csr) {
    const std::size_t n = csr.n;
    SUPPORT_CHECK(csr.row_ptrs.size() == n + 1, "build_graph: row_ptrs length");
    SUPPORT_CHECK(csr.col_indices.size() == csr.values.size() && csr.row_ptrs[n] == csr.values.size(),
               "build_graph: entry count");

    GraphBuild<E> out;
    auto& adjacency = out.graph.adjacency;
    reserve_huge(adjacency, n + 1);
    adjacency.resize(n);
    // A symmetric input's row length covers every edge of the row, a ground
    // edge included (the row then holds its diagonal), so lists never grow.
    // The short lists lie back to back in vertex order.
    std::size_t short_total = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t len = csr.row_ptrs[i + 1] - csr.row_ptrs[i];
        if (len <= ListPool<E>::kShort) short_total += len;
    }
    out.graph.pool.reserve(short_total);
    for (std::size_t i = 0; i < n; ++i)
        out.graph.reserve_list(static_cast<std::uint32_t>(i), csr.row_ptrs[i + 1] - csr.row_ptrs[i]);
    reserve_huge(out.diag, n + 1);
    out.diag.assign(n, 0.0);
    std::vector<double> excess(n, 0.0);

    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t p = csr.row_ptrs[i]; p < csr.row_ptrs[i + 1]; ++p) {
            const std::size_t j = csr.col_indices[p];
            const double a = csr.values[p];
            if (j == i) {
                out.diag[i] += a;
                excess[i] += a;
            } else if (a < 0.0) {
                excess[i] += a;
                // Only the upper half creates edges; both halves feed excess.
                if (i < j)
                    out.graph.add_edge(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), -a);
            }
        }
    }

    out.n_total = n;
    if (n > 0) {
        double m = 0.0;
        for (double e : excess)
            if (!std::isnan(e)) m = std::max(m, std::fabs(e));
        if (m >= kGroundThreshold) {
            if (n > kMaxNWithGround) return std::unexpected(CsrError::dimension_exceeds_u32(n + 1));
            std::size_t ground_degree = 0;
            for (double e : excess)
                if (e != 0.0 && !std::isnan(e)) ++ground_degree;
            adjacency.emplace_back();
            out.graph.reserve_list(static_cast<std::uint32_t>(n), ground_degree);
            double total = 0.0;
            for (double e : excess) total += e;
            out.diag.push_back(total);
            const auto ground = static_cast<std::uint32_t>(n);
            for (std::size_t i = 0; i < n; ++i)
                if (excess[i] > 0.0) out.graph.add_edge(static_cast<std::uint32_t>(i), ground, excess[i]);
            out.n_total = n + 1;
        }
    }
    out.graph.eliminated = BitVec(out.n_total);
    return out;
}

template std::expected<GraphBuild<Edge>, CsrError> build_graph<Edge>(const OwnedCsr&);
template std::expected<GraphBuild<MultiEdge>, CsrError> build_graph<MultiEdge>(const OwnedCsr&);

void split_edges(AdjListGraph<MultiEdge>& graph, std::uint32_t k) {
    if (k < 2) return;
    const double r = 1.0 / static_cast<double>(k);
    for (auto& list : graph.adjacency)
        for (auto& e : list) {
            e.edge_weight = e.edge_weight * r;
            e.multiplicity = k;
        }
}

}  // namespace tanrel
