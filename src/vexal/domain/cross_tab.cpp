#include "vexal/domain/cross_tab.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "pool/pool.hpp"
#include "support/internal_error.hpp"
#include "support/mapped_allocator.hpp"
#include "vexal/domain/chunk_sort.hpp"

namespace vexal {

namespace cross_tab {

namespace {

// The pair's large temporaries (the dense cell table, the raw entries of the
// sparse road and their chunk counts), mapped so that they leave nothing
// resident once freed.
template <class T>
using Scratch = std::vector<T, support::MappedAllocator<T>>;

std::string pair_text(std::size_t q, std::size_t r) {
    return "pair (" + std::to_string(q) + ", " + std::to_string(r) + ")";
}

// Visits the observations i = at(j) for j in [begin, end), in that order, as
// visit(i, a, b, w) with their compact indices, skipping those with an
// inactive level on either side; w is the observation's weight, 1.0 when the
// store has none.
template <ObservationStore S, class At, class Visit>
void visit_active_at(const WeightedDesign<S>& design, std::size_t q, std::size_t r, const CompactMapping& m,
                     std::size_t begin, std::size_t end, At&& at, Visit&& visit) {
    const auto weights = design.store().weights();
    if (weights) SUPPORT_CHECK(weights->size() >= design.n_obs(), "cross-tabulation: weights shorter than n_obs");
    const std::uint32_t* q_map = m.q_map.data();
    const std::uint32_t* r_map = m.r_map.data();
    design.with_codes(q, [&](auto code_q) {
        design.with_codes(r, [&](auto code_r) {
            auto visit_all = [&](auto weight) {
                for (std::size_t j = begin; j < end; ++j) {
                    const std::size_t i = at(j);
                    const std::uint32_t a = q_map[code_q(i)];
                    if (a == kInactive) continue;
                    const std::uint32_t b = r_map[code_r(i)];
                    if (b == kInactive) continue;
                    visit(i, a, b, weight(i));
                }
            };
            if (weights)
                visit_all([w = weights->data()](std::size_t i) { return w[i]; });
            else
                visit_all([](std::size_t) { return 1.0; });
        });
    });
}

// The observations [begin, end) in stored order, as above.
template <ObservationStore S, class Visit>
void visit_active(const WeightedDesign<S>& design, std::size_t q, std::size_t r, const CompactMapping& m,
                  std::size_t begin, std::size_t end, Visit&& visit) {
    visit_active_at(design, q, r, m, begin, end, [](std::size_t i) { return i; }, visit);
}

// A stable counting sort, chunk by chunk, of the observation numbers by the
// range their key falls in: ranges of `per_range` consecutive keys, key(a, b)
// of each observation with active levels. Returns each range's start in the
// sorted list (ranges + 1 entries) and the list itself.
template <ObservationStore S, class Key>
std::pair<std::vector<std::uint32_t>, Scratch<std::uint32_t>> obs_by_range(
    const WeightedDesign<S>& design, std::size_t q, std::size_t r, const CompactMapping& m,
    const chunk_sort::Chunks& chunks, std::size_t n_ranges, std::size_t per_range, Key&& key) {
    const std::size_t n_chunks = chunks.count();
    std::vector<std::uint32_t> at(n_chunks * n_ranges, 0);
    chunk_sort::for_each(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::uint32_t* counts = at.data() + c * n_ranges;
        visit_active(design, q, r, m, begin, end, [&](std::size_t, std::uint32_t a, std::uint32_t b, double) {
            counts[key(a, b) / per_range] += 1;
        });
    });
    std::vector<std::uint32_t> starts(n_ranges + 1, 0);
    for (std::size_t k = 0; k < n_ranges; ++k) {
        std::uint32_t count = 0;
        for (std::size_t c = 0; c < n_chunks; ++c) count += at[c * n_ranges + k];
        starts[k + 1] = starts[k] + count;
    }
    chunk_sort::counts_to_positions(at, n_chunks, starts);
    Scratch<std::uint32_t> sorted(starts[n_ranges]);
    chunk_sort::for_each(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
        std::uint32_t* cursor = at.data() + c * n_ranges;
        visit_active(design, q, r, m, begin, end, [&](std::size_t i, std::uint32_t a, std::uint32_t b, double) {
            sorted[cursor[key(a, b) / per_range]++] = static_cast<std::uint32_t>(i);
        });
    });
    return {std::move(starts), std::move(sorted)};
}

// Observations per chunk at the least when a pair's observations are
// visited in parallel chunks.
constexpr std::size_t kObsPerChunk = 65'536;

// Cells of the smallest dense table (8 MiB) filled from observations sorted
// by row range in parallel rather than in one visit.
constexpr std::size_t kDenseSortedMinCells = std::size_t{1} << 20;

// Per-thread state of the sparse road's row sums: an accumulator of n_r_act
// zeros and the list of columns a row touched.
struct RowAccumulator {
    std::vector<double> acc;
    std::vector<std::uint32_t> touched;
};

// Rows per pool task at the least where rows are handled one by one.
constexpr std::size_t kRowsPerTask = 1'024;

}  // namespace

template <ObservationStore S>
ActiveLevels find_all_active_levels(const WeightedDesign<S>& design) {
    const std::size_t n = design.n_obs();
    const auto& factors = design.factors();
    ActiveLevels active(factors.size());
    // Flags are only ever set, so the order of the visits does not matter:
    // factor by factor, chunks of observations in parallel. A flag is read
    // before it is set, so a frequent level's cache line is not written over
    // and over from every thread.
    for (std::size_t f = 0; f < factors.size(); ++f) {
        active[f].assign(factors[f].n_levels, 0);
        std::uint8_t* flags = active[f].data();
        design.with_codes(f, [&](auto code) {
            pool::chunked(n, [&](std::size_t first, std::size_t last) {
                for (std::size_t i = first; i < last; ++i) {
                    std::atomic_ref<std::uint8_t> flag(flags[code(i)]);
                    if (flag.load(std::memory_order_relaxed) == 0) flag.store(1, std::memory_order_relaxed);
                }
            });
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

    // Level sums.
    CrossTab ct;
    ct.diag_q.assign(n_q, 0.0);
    ct.diag_r.assign(n_r, 0.0);
    double* diag_q = ct.diag_q.data();
    double* diag_r = ct.diag_r.data();
    const CompactMapping& m = *mapping;
    // The level maps go once the last visit of the observations is over.
    auto drop_level_maps = [&] {
        mapping->q_map = decltype(mapping->q_map){};
        mapping->r_map = decltype(mapping->r_map){};
    };

    // The road by cell count (n_q * n_r compared without overflow).
    const std::size_t dense_max = limits.dense_max_cells;
    const bool dense = n_q <= dense_max / n_r;

    if (dense) {
        // The level sums and a row-major cell table, each sum in observation
        // order.
        cross_tab::Scratch<double> table(n_q * n_r, 0.0);
        double* cells = table.data();
        const chunk_sort::Chunks chunks = chunk_sort::split(design.n_obs(), cross_tab::kObsPerChunk);
        if (chunks.count() == 1 || n_q * n_r < cross_tab::kDenseSortedMinCells || design.n_obs() > n_q * n_r) {
            // One visit, where one task suffices, where the table is small
            // enough for the caches (a visit then outruns sorting), or where
            // sorted lists of the observations would outgrow the table.
            cross_tab::visit_active(design, q, r, m, 0, design.n_obs(),
                                    [&](std::size_t, std::uint32_t a, std::uint32_t b, double w) {
                                        diag_q[a] += w;
                                        diag_r[b] += w;
                                        cells[std::size_t{a} * n_r + b] += w;
                                    });
        } else {
            // The observations sorted stably by range of rows; each range's
            // task then visits its own observations in order and owns their
            // cells and level sums.
            const std::size_t n_ranges = chunks.count();
            const std::size_t rows_per = (n_q + n_ranges - 1) / n_ranges;
            const bool weighted = design.store().weights().has_value();
            std::vector<std::vector<double>> col_counts(weighted ? 0 : n_ranges);
            {
                const auto [starts, sorted] = cross_tab::obs_by_range(
                    design, q, r, m, chunks, n_ranges, rows_per, [](std::uint32_t a, std::uint32_t) { return a; });
                pool::parallel_for(n_ranges, [&](std::size_t first, std::size_t last) {
                    for (std::size_t k = first; k < last; ++k) {
                        cross_tab::visit_active_at(
                            design, q, r, m, starts[k], starts[k + 1], [&](std::size_t j) { return sorted[j]; },
                            [&](std::size_t, std::uint32_t a, std::uint32_t b, double w) {
                                diag_q[a] += w;
                                cells[std::size_t{a} * n_r + b] += w;
                            });
                        if (weighted) continue;
                        // Unweighted cells are counts: the range's column
                        // counts, exact in any order.
                        std::vector<double>& counts = col_counts[k];
                        counts.assign(n_r, 0.0);
                        for (std::size_t a = k * rows_per; a < std::min(n_q, (k + 1) * rows_per); ++a)
                            for (std::size_t b = 0; b < n_r; ++b) counts[b] += cells[a * n_r + b];
                    }
                });
            }
            if (!weighted) {
                for (const std::vector<double>& counts : col_counts)
                    for (std::size_t b = 0; b < n_r; ++b) diag_r[b] += counts[b];
            } else {
                // Weighted column sums in observation order, by range of
                // columns likewise.
                const std::size_t cols_per = (n_r + n_ranges - 1) / n_ranges;
                const auto [starts, sorted] = cross_tab::obs_by_range(
                    design, q, r, m, chunks, n_ranges, cols_per, [](std::uint32_t, std::uint32_t b) { return b; });
                pool::parallel_for(n_ranges, [&](std::size_t first, std::size_t last) {
                    for (std::size_t k = first; k < last; ++k)
                        cross_tab::visit_active_at(
                            design, q, r, m, starts[k], starts[k + 1], [&](std::size_t j) { return sorted[j]; },
                            [&](std::size_t, std::uint32_t, std::uint32_t b, double w) { diag_r[b] += w; });
                });
            }
        }
        drop_level_maps();
        ct.block = CsrBlock::from_dense_table(table, n_q, n_r);
    } else {
        // The observations are sorted by row (and by column) stably, chunk
        // by chunk in parallel, so that every row's and column's sums can
        // then run on their own in observation order.
        //
        // First visit: each chunk's observations per q row and per r column
        // (a single chunk visits in observation order and sums its columns
        // at once).
        const chunk_sort::Chunks chunks = chunk_sort::split(design.n_obs(), cross_tab::kObsPerChunk);
        const std::size_t n_chunks = chunks.count();
        const bool one_chunk = n_chunks == 1;
        cross_tab::Scratch<std::uint32_t> row_at(n_chunks * n_q, 0);
        cross_tab::Scratch<std::uint32_t> col_at(one_chunk ? 0 : n_chunks * n_r, 0);
        chunk_sort::for_each(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* rows = row_at.data() + c * n_q;
            std::uint32_t* cols = one_chunk ? nullptr : col_at.data() + c * n_r;
            cross_tab::visit_active(design, q, r, m, begin, end, [&](std::size_t, std::uint32_t a, std::uint32_t b, double w) {
                rows[a] += 1;
                if (one_chunk)
                    diag_r[b] += w;
                else
                    cols[b] += 1;
            });
        });

        // Observations per row, counted in 64 bits so that a pair too large
        // for u32 offsets is refused here, before any raw array is sized or
        // written.
        cross_tab::Scratch<std::uint32_t> offsets(n_q + 1, 0);
        {
            cross_tab::Scratch<std::uint64_t> counts(n_q, 0);
            pool::chunked(n_q, [&](std::size_t first, std::size_t last) {
                for (std::size_t a = first; a < last; ++a)
                    for (std::size_t c = 0; c < n_chunks; ++c) counts[a] += row_at[c * n_q + a];
            });
            const std::uint64_t max_count = std::min(limits.sparse_max_count, kU32Max);
            std::uint64_t running = 0;
            for (std::size_t a = 0; a < n_q; ++a) {
                if (counts[a] > max_count)
                    return std::unexpected(VexalError::NumericOverflow{
                        "observation count exceeds u32 at row " + std::to_string(a) +
                        " of the cross-tabulation of " + cross_tab::pair_text(q, r)});
                running += counts[a];
                if (running > max_count)
                    return std::unexpected(VexalError::NumericOverflow{
                        "cumulative observation count exceeds u32 at row " + std::to_string(a) +
                        " of the cross-tabulation of " + cross_tab::pair_text(q, r)});
                offsets[a + 1] = static_cast<std::uint32_t>(running);
            }
        }
        const std::size_t total = offsets[n_q];

        // Column sums of several chunks. Without weights each adds 1.0s,
        // exact in any order: the column's count. Otherwise the weights,
        // sorted by column, are summed column by column.
        if (!one_chunk) {
            cross_tab::Scratch<std::uint32_t> col_start(n_r + 1, 0);
            for (std::size_t b = 0; b < n_r; ++b) {
                std::uint32_t count = 0;
                for (std::size_t c = 0; c < n_chunks; ++c) count += col_at[c * n_r + b];
                col_start[b + 1] = col_start[b] + count;
            }
            if (!design.store().weights()) {
                for (std::size_t b = 0; b < n_r; ++b) diag_r[b] = static_cast<double>(col_start[b + 1] - col_start[b]);
            } else {
                chunk_sort::counts_to_positions(col_at, n_chunks, col_start);
                cross_tab::Scratch<double> by_col(total);
                chunk_sort::for_each(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
                    std::uint32_t* at = col_at.data() + c * n_r;
                    cross_tab::visit_active(design, q, r, m, begin, end,
                                            [&](std::size_t, std::uint32_t, std::uint32_t b, double w) { by_col[at[b]++] = w; });
                });
                pool::chunked(n_r, [&](std::size_t first, std::size_t last) {
                    for (std::size_t b = first; b < last; ++b) {
                        double sum = 0.0;
                        for (std::uint32_t p = col_start[b]; p < col_start[b + 1]; ++p) sum += by_col[p];
                        diag_r[b] = sum;
                    }
                });
            }
        }
        col_at = decltype(col_at){};

        // Second visit: each row's raw entries in observation order.
        cross_tab::Scratch<std::uint32_t> raw_cols(total);
        cross_tab::Scratch<double> raw_vals(total);
        chunk_sort::counts_to_positions(row_at, n_chunks, offsets);
        chunk_sort::for_each(chunks, [&](std::size_t c, std::size_t begin, std::size_t end) {
            std::uint32_t* at = row_at.data() + c * n_q;
            cross_tab::visit_active(design, q, r, m, begin, end, [&](std::size_t, std::uint32_t a, std::uint32_t b, double w) {
                const std::uint32_t p = at[a]++;
                raw_cols[p] = b;
                raw_vals[p] = w;
            });
        });
        row_at = decltype(row_at){};

        drop_level_maps();

        // Each row on its own, rows in parallel: its level sum, then its
        // entries summed into an accumulator that remembers the columns they
        // touched, which are emitted in ascending order over the row's own
        // raw entries (all read by then, and at least as many). A column is
        // listed again when its running sum had returned to zero; its second
        // listing reads 0.0 and emits nothing.
        cross_tab::Scratch<std::uint32_t> row_nnz(n_q);
        pool::PerThread<cross_tab::RowAccumulator> accumulators(
            [n_r] { return cross_tab::RowAccumulator{std::vector<double>(n_r, 0.0), {}}; });
        pool::parallel_for(
            n_q,
            [&](std::size_t first, std::size_t last) {
                cross_tab::RowAccumulator& state = accumulators.local();
                double* acc = state.acc.data();
                std::vector<std::uint32_t>& touched = state.touched;
                for (std::size_t a = first; a < last; ++a) {
                    double level_sum = 0.0;
                    for (std::uint32_t p = offsets[a]; p < offsets[a + 1]; ++p) {
                        const std::uint32_t b = raw_cols[p];
                        level_sum += raw_vals[p];
                        if (acc[b] == 0.0) touched.push_back(b);
                        acc[b] = acc[b] + raw_vals[p];
                    }
                    diag_q[a] = level_sum;
                    std::sort(touched.begin(), touched.end());
                    std::uint32_t out = offsets[a];
                    for (std::uint32_t b : touched) {
                        if (acc[b] != 0.0) {
                            raw_cols[out] = b;
                            raw_vals[out] = acc[b];
                            ++out;
                        }
                        acc[b] = 0.0;
                    }
                    row_nnz[a] = out - offsets[a];
                    touched.clear();
                }
            },
            cross_tab::kRowsPerTask);

        // The block: offsets from the rows' entry counts, then every row's
        // entries copied to their final place.
        CsrBlock& block = ct.block;
        block.indptr.assign(n_q + 1, 0);
        for (std::size_t a = 0; a < n_q; ++a) block.indptr[a + 1] = block.indptr[a] + row_nnz[a];
        const std::size_t nnz = block.indptr[n_q];
        block.indices.resize(nnz);
        block.data.resize(nnz);
        pool::parallel_for(
            n_q,
            [&](std::size_t first, std::size_t last) {
                for (std::size_t a = first; a < last; ++a) {
                    std::copy_n(raw_cols.begin() + offsets[a], row_nnz[a], block.indices.begin() + block.indptr[a]);
                    std::copy_n(raw_vals.begin() + offsets[a], row_nnz[a], block.data.begin() + block.indptr[a]);
                }
            },
            cross_tab::kRowsPerTask);
        block.nrows = n_q;
        block.ncols = n_r;
    }

    // The transpose.
    ct.block_t = ct.block.transpose();
    std::vector<std::uint32_t> local_to_global = std::move(mapping->local_to_global);
    return std::optional<std::pair<CrossTab, std::vector<std::uint32_t>>>(
        std::in_place, std::move(ct), std::move(local_to_global));
}

namespace {

// Concurrent union-find over u32 vertex numbers. Every link hangs a root
// under a smaller root, so a parent is never larger than its child and each
// vertex ends below its component's smallest vertex, whatever the order in
// which the edges are joined. Path halving may race with links; both only
// ever move a pointer to an ancestor.
std::uint32_t find_root(std::uint32_t* parent, std::uint32_t v) {
    for (;;) {
        std::atomic_ref<std::uint32_t> link(parent[v]);
        std::uint32_t p = link.load(std::memory_order_relaxed);
        if (p == v) return v;
        const std::uint32_t grand = std::atomic_ref<std::uint32_t>(parent[p]).load(std::memory_order_relaxed);
        if (grand != p) link.compare_exchange_weak(p, grand, std::memory_order_relaxed);
        v = grand;
    }
}

void unite(std::uint32_t* parent, std::uint32_t u, std::uint32_t v) {
    for (;;) {
        u = find_root(parent, u);
        v = find_root(parent, v);
        if (u == v) return;
        if (u < v) std::swap(u, v);
        std::uint32_t expected = u;
        if (std::atomic_ref<std::uint32_t>(parent[u]).compare_exchange_strong(expected, v, std::memory_order_acq_rel))
            return;
    }
}

// Stored entries per pool task at the least when the edges are joined.
constexpr std::size_t kEdgesPerTask = 65'536;

}  // namespace

std::vector<BipartiteComponent> CrossTab::bipartite_connected_components() const {
    // Vertices: rows 0..n_q-1, then column b as n_q + b.
    const std::size_t n_q = block.nrows;
    const std::size_t n = n_q + block.ncols;
    std::vector<BipartiteComponent> components;
    if (n == 0) return components;
    SUPPORT_CHECK(block.indptr.size() == block.nrows + 1 && block_t.indptr.size() == block.ncols + 1 &&
                      block_t.nrows == block.ncols && block_t.ncols == block.nrows,
                  "components: block and its transpose disagree");
    SUPPORT_CHECK(n <= kU32Max, "components: more levels than u32 vertex numbers can address");
    SUPPORT_CHECK(block.indptr[n_q] == block.indices.size(), "components: block offsets and indices disagree");

    // Every stored cell joins its row and its column, rows in parallel.
    std::vector<std::uint32_t> root(n);
    for (std::size_t v = 0; v < n; ++v) root[v] = static_cast<std::uint32_t>(v);
    const std::size_t nnz = block.indices.size();
    const std::size_t rows_per_task = std::max<std::size_t>(1, kEdgesPerTask / std::max<std::size_t>(1, nnz / std::max<std::size_t>(n_q, 1)));
    pool::parallel_for(
        n_q,
        [&](std::size_t first, std::size_t last) {
            for (std::size_t a = first; a < last; ++a)
                for (std::uint32_t k = block.indptr[a]; k < block.indptr[a + 1]; ++k) {
                    SUPPORT_CHECK(block.indices[k] < block.ncols, "components: column index at or above ncols");
                    unite(root.data(), static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(n_q + block.indices[k]));
                }
        },
        rows_per_task);
    pool::chunked(n, [&](std::size_t first, std::size_t last) {
        // Other tasks read and halve paths through these cells meanwhile.
        for (std::size_t v = first; v < last; ++v)
            std::atomic_ref<std::uint32_t>(root[v]).store(find_root(root.data(), static_cast<std::uint32_t>(v)),
                                                         std::memory_order_relaxed);
    });

    // Components in ascending order of their smallest vertex, which is
    // their root; each one's rows and columns gathered in ascending order,
    // at their final size.
    std::vector<std::uint32_t> id(n);
    std::vector<std::size_t> n_rows, n_cols;
    for (std::size_t v = 0; v < n; ++v) {
        if (root[v] == v) {
            id[v] = static_cast<std::uint32_t>(n_rows.size());
            n_rows.push_back(0);
            n_cols.push_back(0);
        }
        const std::uint32_t c = id[root[v]];
        (v < n_q ? n_rows : n_cols)[c] += 1;
    }
    components.resize(n_rows.size());
    for (std::size_t c = 0; c < components.size(); ++c) {
        components[c].rows.reserve(n_rows[c]);
        components[c].cols.reserve(n_cols[c]);
    }
    for (std::size_t v = 0; v < n; ++v) {
        BipartiteComponent& comp = components[id[root[v]]];
        if (v < n_q)
            comp.rows.push_back(v);
        else
            comp.cols.push_back(v - n_q);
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
