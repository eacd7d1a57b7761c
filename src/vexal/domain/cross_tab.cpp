#include "vexal/domain/cross_tab.hpp"

#include <algorithm>
#include <string>

#include "support/internal_error.hpp"
#include "support/mapped_allocator.hpp"

namespace vexal {

namespace cross_tab {

namespace {

// Visits the observations in stored order as visit(code_q, code_r, w); w is
// the observation's weight, 1.0 when the store has none.
template <ObservationStore S, class Visit>
void visit_pair(const WeightedDesign<S>& design, std::size_t q, std::size_t r, Visit&& visit) {
    const std::size_t n = design.n_obs();
    const auto weights = design.store().weights();
    if (weights) SUPPORT_CHECK(weights->size() >= n, "cross-tabulation: weights shorter than n_obs");
    design.with_codes(q, [&](auto code_q) {
        design.with_codes(r, [&](auto code_r) {
            if (weights) {
                const double* w = weights->data();
                for (std::size_t i = 0; i < n; ++i) visit(code_q(i), code_r(i), w[i]);
            } else {
                for (std::size_t i = 0; i < n; ++i) visit(code_q(i), code_r(i), 1.0);
            }
        });
    });
}

// The pair's large temporaries (the dense cell table, the raw entries of the
// sparse road), mapped so that they leave nothing resident once freed.
template <class T>
using Scratch = std::vector<T, support::MappedAllocator<T>>;

std::string pair_text(std::size_t q, std::size_t r) {
    return "pair (" + std::to_string(q) + ", " + std::to_string(r) + ")";
}

}  // namespace

template <ObservationStore S>
ActiveLevels find_all_active_levels(const WeightedDesign<S>& design) {
    const std::size_t n = design.n_obs();
    const auto& factors = design.factors();
    ActiveLevels active(factors.size());
    // Flags are only ever set, so the order of the visits does not matter:
    // factor by factor reads each contiguous column once.
    for (std::size_t f = 0; f < factors.size(); ++f) {
        active[f].assign(factors[f].n_levels, 0);
        std::uint8_t* flags = active[f].data();
        design.with_codes(f, [&](auto code) {
            for (std::size_t i = 0; i < n; ++i) flags[code(i)] = 1;
        });
    }
    return active;
}

std::optional<CompactMapping> build_compact_mapping(std::span<const std::uint8_t> active_q,
                                                    std::span<const std::uint8_t> active_r, std::size_t n_levels_q,
                                                    std::size_t offset_q, std::size_t n_levels_r,
                                                    std::size_t offset_r) {
    SUPPORT_CHECK(active_q.size() >= n_levels_q && active_r.size() >= n_levels_r,
               "compact mapping: active flags shorter than the level count");
    CompactMapping m;

    // Compact index of every active level, ascending.
    m.q_map.assign(n_levels_q, kInactive);
    std::uint32_t counter = 0;
    for (std::size_t l = 0; l < n_levels_q; ++l)
        if (active_q[l]) m.q_map[l] = counter++;
    m.n_q_act = counter;
    m.r_map.assign(n_levels_r, kInactive);
    counter = 0;
    for (std::size_t l = 0; l < n_levels_r; ++l)
        if (active_r[l]) m.r_map[l] = counter++;
    m.n_r_act = counter;

    // One side without an active level gives no cross-tabulation.
    if (m.n_q_act == 0 || m.n_r_act == 0) return std::nullopt;

    // DOFs of the active q levels, then of the active r levels.
    m.local_to_global.reserve(m.n_q_act + m.n_r_act);
    for (std::size_t l = 0; l < n_levels_q; ++l)
        if (active_q[l]) m.local_to_global.push_back(static_cast<std::uint32_t>(offset_q + l));
    for (std::size_t l = 0; l < n_levels_r; ++l)
        if (active_r[l]) m.local_to_global.push_back(static_cast<std::uint32_t>(offset_r + l));
    return m;
}

}  // namespace cross_tab

template <ObservationStore S>
std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
CrossTab::build_for_pair_with_active(const WeightedDesign<S>& design, std::size_t q, std::size_t r,
                                     const std::vector<std::vector<std::uint8_t>>& active,
                                     const cross_tab::RoadLimits& limits) {
    using cross_tab::kInactive;
    const auto& factors = design.factors();
    SUPPORT_CHECK(q < factors.size() && r < factors.size(), "cross-tabulation: factor index outside the design");
    SUPPORT_CHECK(active.size() == factors.size(), "cross-tabulation: one active vector per factor expected");
    const FactorMeta& fq = factors[q];
    const FactorMeta& fr = factors[r];

    // DOF indices are stored as u32; a design past that range would have its
    // indices silently truncated.
    for (const FactorMeta* f : {&fq, &fr}) {
        if (f->offset + f->n_levels - 1 > kU32Max)
            return std::unexpected(VexalError::NumericOverflow{"DOF index exceeds u32 in cross-tabulation of " +
                                                               cross_tab::pair_text(q, r)});
    }

    // Compact numbering; without one there is no cross-tabulation.
    std::optional<CompactMapping> mapping =
        cross_tab::build_compact_mapping(active[q], active[r], fq.n_levels, fq.offset, fr.n_levels, fr.offset);
    if (!mapping) return std::nullopt;
    const std::size_t n_q = mapping->n_q_act;
    const std::size_t n_r = mapping->n_r_act;
    const std::uint32_t* q_map = mapping->q_map.data();
    const std::uint32_t* r_map = mapping->r_map.data();

    // Level sums.
    CrossTab ct;
    ct.diag_q.assign(n_q, 0.0);
    ct.diag_r.assign(n_r, 0.0);
    double* diag_q = ct.diag_q.data();
    double* diag_r = ct.diag_r.data();

    // Visits the pair's observations whose two levels are both active, with
    // their compact indices, in observation order.
    auto visit_active = [&](auto&& visit) {
        cross_tab::visit_pair(design, q, r, [&](std::uint32_t lq, std::uint32_t lr, double w) {
            const std::uint32_t a = q_map[lq];
            if (a == kInactive) return;
            const std::uint32_t b = r_map[lr];
            if (b == kInactive) return;
            visit(a, b, w);
        });
    };

    // The road by cell count (n_q * n_r compared without overflow).
    const std::size_t dense_max = limits.dense_max_cells;
    const bool dense = n_q <= dense_max / n_r;

    if (dense) {
        // One visit fills the level sums and a row-major cell table.
        cross_tab::Scratch<double> table(n_q * n_r, 0.0);
        double* cells = table.data();
        visit_active([&](std::uint32_t a, std::uint32_t b, double w) {
            diag_q[a] += w;
            diag_r[b] += w;
            cells[std::size_t{a} * n_r + b] += w;
        });
        ct.block = CsrBlock::from_dense_table(table, n_q, n_r);
    } else {
        // First visit: level sums and observations per q row, counted in
        // 64 bits so that a pair too large for u32 offsets is refused here,
        // before any raw array is sized or written.
        cross_tab::Scratch<std::uint64_t> counts(n_q, 0);
        std::uint64_t* count = counts.data();
        visit_active([&](std::uint32_t a, std::uint32_t b, double w) {
            diag_q[a] += w;
            diag_r[b] += w;
            count[a] += 1;
        });
        const std::uint64_t max_count = std::min(limits.sparse_max_count, kU32Max);
        cross_tab::Scratch<std::uint32_t> offsets(n_q + 1, 0);
        std::uint64_t running = 0;
        for (std::size_t a = 0; a < n_q; ++a) {
            if (counts[a] > max_count)
                return std::unexpected(VexalError::NumericOverflow{
                    "observation count exceeds u32 at row " + std::to_string(a) + " of the cross-tabulation of " +
                    cross_tab::pair_text(q, r)});
            running += counts[a];
            if (running > max_count)
                return std::unexpected(VexalError::NumericOverflow{
                    "cumulative observation count exceeds u32 at row " + std::to_string(a) +
                    " of the cross-tabulation of " + cross_tab::pair_text(q, r)});
            offsets[a + 1] = static_cast<std::uint32_t>(running);
        }
        counts = decltype(counts){};

        // Second visit: each row's raw entries in observation order.
        const std::size_t total = offsets[n_q];
        cross_tab::Scratch<std::uint32_t> raw_cols(total);
        cross_tab::Scratch<double> raw_vals(total);
        cross_tab::Scratch<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
        std::uint32_t* cur = cursor.data();
        std::uint32_t* rc = raw_cols.data();
        double* rv = raw_vals.data();
        visit_active([&](std::uint32_t a, std::uint32_t b, double w) {
            const std::uint32_t p = cur[a];
            rc[p] = b;
            rv[p] = w;
            cur[a] = p + 1;
        });
        cursor = decltype(cursor){};

        // Rows ascending: sum each row's entries into one reused
        // accumulator, remembering the columns it touched, then emit the
        // touched columns in ascending order. A column is listed again when
        // its running sum had returned to zero; its second listing reads 0.0
        // and emits nothing.
        CsrBlock& block = ct.block;
        block.indptr.assign(n_q + 1, 0);
        std::vector<double> acc(n_r, 0.0);
        std::vector<std::uint32_t> touched;
        for (std::size_t a = 0; a < n_q; ++a) {
            for (std::uint32_t p = offsets[a]; p < offsets[a + 1]; ++p) {
                const std::uint32_t b = rc[p];
                if (acc[b] == 0.0) touched.push_back(b);
                acc[b] = acc[b] + rv[p];
            }
            std::sort(touched.begin(), touched.end());
            for (std::uint32_t b : touched) {
                if (acc[b] != 0.0) {
                    block.indices.push_back(b);
                    block.data.push_back(acc[b]);
                }
                acc[b] = 0.0;
            }
            block.indptr[a + 1] = static_cast<std::uint32_t>(block.data.size());
            touched.clear();
        }
        block.nrows = n_q;
        block.ncols = n_r;
    }

    // The transpose; the level maps are dropped with the mapping.
    ct.block_t = ct.block.transpose();
    std::vector<std::uint32_t> local_to_global = std::move(mapping->local_to_global);
    return std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>(
        std::in_place, std::move(ct), std::move(local_to_global));
}

std::vector<BipartiteComponent> CrossTab::bipartite_connected_components() const {
    // Vertices: rows 0..n_q-1, then column b as n_q + b.
    const std::size_t n_q = block.nrows;
    const std::size_t n = n_q + block.ncols;
    std::vector<BipartiteComponent> components;
    if (n == 0) return components;
    SUPPORT_CHECK(block.indptr.size() == block.nrows + 1 && block_t.indptr.size() == block.ncols + 1 &&
                   block_t.nrows == block.ncols && block_t.ncols == block.nrows,
               "components: block and its transpose disagree");

    // A flag per vertex, marked when pushed, and one explicit stack. Each
    // component's levels are gathered in reused buffers and copied out at
    // their final size: one allocation per list, however many components.
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<std::size_t> stack;
    std::vector<std::size_t> rows, cols;

    // Depth-first search from every unvisited vertex, ascending.
    for (std::size_t s = 0; s < n; ++s) {
        if (visited[s]) continue;
        visited[s] = 1;
        stack.push_back(s);
        rows.clear();
        cols.clear();
        while (!stack.empty()) {
            const std::size_t v = stack.back();
            stack.pop_back();
            if (v < n_q) {
                rows.push_back(v);
                for (std::uint32_t k = block.indptr[v]; k < block.indptr[v + 1]; ++k) {
                    const std::size_t u = n_q + block.indices[k];
                    if (!visited[u]) {
                        visited[u] = 1;
                        stack.push_back(u);
                    }
                }
            } else {
                const std::size_t c = v - n_q;
                cols.push_back(c);
                for (std::uint32_t k = block_t.indptr[c]; k < block_t.indptr[c + 1]; ++k) {
                    const std::size_t u = block_t.indices[k];
                    if (!visited[u]) {
                        visited[u] = 1;
                        stack.push_back(u);
                    }
                }
            }
        }
        // Each component's levels ascending.
        std::sort(rows.begin(), rows.end());
        std::sort(cols.begin(), cols.end());
        components.push_back(BipartiteComponent{std::vector<std::size_t>(rows.begin(), rows.end()),
                                                std::vector<std::size_t>(cols.begin(), cols.end())});
    }
    return components;
}

CrossTab CrossTab::extract_component(const BipartiteComponent& component) const {
    std::vector<std::uint32_t> position(block.ncols, cross_tab::kInactive);
    return extract_component(component, position);
}

CrossTab CrossTab::extract_component(const BipartiteComponent& component, std::vector<std::uint32_t>& position) const {
    using cross_tab::kInactive;
    const std::size_t n_rows = component.rows.size();
    const std::size_t n_cols = component.cols.size();
    SUPPORT_CHECK(position.size() == block.ncols, "extract_component: position buffer not one entry per column");

    // Position of each of the component's columns, kInactive elsewhere.
    for (std::size_t j = 0; j < n_cols; ++j) {
        const std::size_t c = component.cols[j];
        SUPPORT_CHECK(c < block.ncols && c < diag_r.size(), "extract_component: column outside the cross-tabulation");
        position[c] = static_cast<std::uint32_t>(j);
    }

    // Diagonals copied at the component's levels.
    CrossTab out;
    out.diag_q.reserve(n_rows);
    for (std::size_t row : component.rows) {
        SUPPORT_CHECK(row < block.nrows && row < diag_q.size(), "extract_component: row outside the cross-tabulation");
        out.diag_q.push_back(diag_q[row]);
    }
    out.diag_r.reserve(n_cols);
    for (std::size_t c : component.cols) out.diag_r.push_back(diag_r[c]);

    // The component's rows, keeping only its own columns (renumbered by
    // position, which follows the ascending cols, so rows stay ascending).
    CsrBlock& b = out.block;
    b.indptr.assign(n_rows + 1, 0);
    std::size_t upper = 0;
    for (std::size_t row : component.rows) upper += block.indptr[row + 1] - block.indptr[row];
    b.indices.reserve(upper);
    b.data.reserve(upper);
    for (std::size_t k = 0; k < n_rows; ++k) {
        const std::size_t row = component.rows[k];
        for (std::uint32_t p = block.indptr[row]; p < block.indptr[row + 1]; ++p) {
            const std::uint32_t pos = position[block.indices[p]];
            if (pos == kInactive) continue;
            b.indices.push_back(pos);
            b.data.push_back(block.data[p]);
        }
        b.indptr[k + 1] = static_cast<std::uint32_t>(b.data.size());
    }
    b.nrows = n_rows;
    b.ncols = n_cols;
    for (std::size_t c : component.cols) position[c] = kInactive;

    // Its transpose.
    out.block_t = b.transpose();
    return out;
}

template std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
CrossTab::build_for_pair_with_active(const WeightedDesign<ArrayStore>&, std::size_t, std::size_t,
                                     const std::vector<std::vector<std::uint8_t>>&, const cross_tab::RoadLimits&);
template std::expected<std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>, VexalError>
CrossTab::build_for_pair_with_active(const WeightedDesign<FactorMajorStore>&, std::size_t, std::size_t,
                                     const std::vector<std::vector<std::uint8_t>>&, const cross_tab::RoadLimits&);
template cross_tab::ActiveLevels cross_tab::find_all_active_levels(const WeightedDesign<ArrayStore>&);
template cross_tab::ActiveLevels cross_tab::find_all_active_levels(const WeightedDesign<FactorMajorStore>&);

}  // namespace vexal
