#include "vexal/operator/local_solver/schur_complement.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "pool/pool.hpp"
#include "support/internal_error.hpp"
#include "support/mapped_allocator.hpp"
#include "tanrel/clique_tree.hpp"

namespace vexal {

namespace {

// Smallest number of kept rows / eliminated levels per pool task: below it a
// task's setup (an n_keep accumulator, a run list) outweighs its work.
constexpr std::size_t kExactRowsMinTask = 32;
constexpr std::size_t kSampledLevelsMinTask = 256;

// Lists of up to this many items are sorted by insertion sort.
constexpr std::size_t kInsertionSortMax = 20;

// Sorts by `less`: insertion sort for short ranges, an unstable sort above.
// `less` must be a strict weak order (the keys here are plain integers).
template <class Vector, class Less>
void sort_short_or_unstable(Vector& xs, Less less) {
    using T = typename Vector::value_type;
    if (xs.size() <= kInsertionSortMax) {
        for (std::size_t i = 1; i < xs.size(); ++i) {
            T x = xs[i];
            std::size_t j = i;
            for (; j > 0 && less(x, xs[j - 1]); --j) xs[j] = xs[j - 1];
            xs[j] = x;
        }
    } else {
        std::sort(xs.begin(), xs.end(), less);
    }
}

// The sampled edge lists of the pool's tasks and their merges.
using EdgeList = SchurEdgeList;

bool edge_key_less(const SchurEdge& a, const SchurEdge& b) {
    return a.u < b.u || (a.u == b.u && a.v < b.v);
}

bool same_pair(const SchurEdge& a, const SchurEdge& b) { return a.u == b.u && a.v == b.v; }

// Sorts a run's list by (u, v) and replaces every run of equal pairs by one
// edge whose weight is the run's weights added in list order.
void sort_and_merge_duplicates(EdgeList& edges) {
    sort_short_or_unstable(edges, edge_key_less);
    std::size_t out = 0;
    for (std::size_t i = 0; i < edges.size();) {
        SchurEdge merged = edges[i];
        std::size_t j = i + 1;
        for (; j < edges.size() && same_pair(edges[j], merged); ++j) merged.w = merged.w + edges[j].w;
        edges[out++] = merged;
        i = j;
    }
    edges.resize(out);
}

// Merges two sorted lists with unique pairs into `out`, which is cleared
// first and keeps its capacity, growing it at least twofold when short; a
// pair present in both becomes one edge of weight left + right.
template <class Right>
void merge_sorted_edges_into(EdgeList& out, const EdgeList& left, const Right& right) {
    out.clear();
    const std::size_t needed = left.size() + right.size();
    if (out.capacity() < needed) out.reserve(std::max(needed, 2 * out.capacity()));
    std::size_t i = 0, j = 0;
    while (i < left.size() && j < right.size()) {
        if (edge_key_less(left[i], right[j])) {
            out.push_back(left[i++]);
        } else if (edge_key_less(right[j], left[i])) {
            out.push_back(right[j++]);
        } else {
            out.push_back(SchurEdge{left[i].u, left[i].v, left[i].w + right[j].w});
            ++i;
            ++j;
        }
    }
    out.insert(out.end(), left.begin() + std::ptrdiff_t(i), left.end());
    out.insert(out.end(), right.begin() + std::ptrdiff_t(j), right.end());
}

// The same into a new list; an empty side hands the other one on.
EdgeList merge_sorted_edges(EdgeList left, EdgeList right) {
    if (right.empty()) return left;
    if (left.empty()) return right;
    EdgeList out;
    merge_sorted_edges_into(out, left, right);
    return out;
}

void check_elimination_shapes(const Elimination& elim) {
    SUPPORT_CHECK(elim.keep_rows.nrows == elim.n_keep && elim.keep_rows.ncols == elim.n_elim &&
                   elim.elim_rows.nrows == elim.n_elim && elim.elim_rows.ncols == elim.n_keep,
               "Schur complement: cross blocks do not match the elimination's sizes");
    SUPPORT_CHECK(elim.keep_rows.indptr.size() == elim.n_keep + 1 && elim.elim_rows.indptr.size() == elim.n_elim + 1,
               "Schur complement: row offsets do not match the block sizes");
    SUPPORT_CHECK(elim.inv_diag.size() == elim.n_elim && elim.elim_diag.size() == elim.n_elim &&
                   elim.keep_diag.size() == elim.n_keep,
               "Schur complement: diagonals do not match the elimination's sizes");
}

}  // namespace

std::expected<Elimination, VexalError> Elimination::create(const CrossTab& cross_tab) {
    const std::size_t n_q = cross_tab.block.nrows;
    const std::size_t n_r = cross_tab.block.ncols;
    const bool eliminate_first = n_q >= n_r;

    const std::vector<double>& elim_diag = eliminate_first ? cross_tab.diag_q : cross_tab.diag_r;
    const std::vector<double>& keep_diag = eliminate_first ? cross_tab.diag_r : cross_tab.diag_q;
    SUPPORT_CHECK(cross_tab.diag_q.size() == n_q && cross_tab.diag_r.size() == n_r,
               "elimination: diagonal lengths do not match the cross block");

    std::vector<double> inv_diag;
    inv_diag.reserve(elim_diag.size());
    for (std::size_t i = 0; i < elim_diag.size(); ++i) {
        const double d = elim_diag[i];
        // A level seen only in rows of weight 0 carries no information: a zero
        // reciprocal gives it no local correction, as the approximate
        // factorisation does for a vanishing pivot.
        if (d == 0.0) {
            inv_diag.push_back(0.0);
            continue;
        }
        // Negated so that NaN is rejected too.
        if (!(d > 0.0))
            return std::unexpected(VexalError::ZeroDiagonal{eliminate_first ? "q (elim)" : "r (elim)", i});
        inv_diag.push_back(1.0 / d);
    }

    return Elimination{
        .inv_diag = std::move(inv_diag),
        .elim_diag = elim_diag,
        .keep_diag = keep_diag,
        .keep_rows = eliminate_first ? cross_tab.block_t : cross_tab.block,
        .elim_rows = eliminate_first ? cross_tab.block : cross_tab.block_t,
        .n_keep = std::min(n_q, n_r),
        .n_elim = std::max(n_q, n_r),
        .eliminate_first = eliminate_first,
    };
}

std::vector<SchurRow> exact_schur_rows(const Elimination& elim) {
    check_elimination_shapes(elim);
    const std::size_t n_keep = elim.n_keep;
    const CsrBlock& keep_rows = elim.keep_rows;
    const CsrBlock& elim_rows = elim.elim_rows;

    // A task's scratch: a dense accumulator kept at all zeros between rows,
    // cleared through the list of indices the row touched.
    struct Scratch {
        std::vector<double> acc;
        std::vector<std::uint32_t> touched;
    };

    std::vector<SchurRow> rows(n_keep);
    pool::parallel_for_with(
        n_keep, [&] { return Scratch{std::vector<double>(n_keep, 0.0), {}}; },
        [&](Scratch& scratch, std::size_t begin, std::size_t end) {
            std::vector<double>& acc = scratch.acc;
            std::vector<std::uint32_t>& touched = scratch.touched;
            for (std::size_t i = begin; i < end; ++i) {
                acc[i] = elim.keep_diag[i];
                touched.clear();
                touched.push_back(static_cast<std::uint32_t>(i));

                for (std::uint32_t p = keep_rows.indptr[i]; p < keep_rows.indptr[i + 1]; ++p) {
                    const std::uint32_t e = keep_rows.indices[p];
                    const double t = keep_rows.data[p] * elim.inv_diag[e];
                    for (std::uint32_t s = elim_rows.indptr[e]; s < elim_rows.indptr[e + 1]; ++s) {
                        const std::uint32_t k = elim_rows.indices[s];
                        // An index whose partial sum came back to exactly 0.0
                        // enters again; its second occurrence emits nothing.
                        if (k != i && acc[k] == 0.0) touched.push_back(k);
                        acc[k] = acc[k] - elim_rows.data[s] * t;
                    }
                }

                sort_short_or_unstable(touched, [](std::uint32_t a, std::uint32_t b) { return a < b; });

                SchurRow& row = rows[i];
                row.reserve(touched.size());
                for (const std::uint32_t j : touched) {
                    // NaN counts as nonzero; the diagonal is kept even at 0.0.
                    if (j == i || acc[j] != 0.0) row.push_back(SchurEntry{j, acc[j]});
                    acc[j] = 0.0;
                }
            }
        },
        kExactRowsMinTask);
    return rows;
}

SchurEdgeList sampled_schur_edges(const Elimination& elim, const ApproxSchurConfig& config) {
    check_elimination_shapes(elim);
    const CsrBlock& elim_rows = elim.elim_rows;

    // Each thread merges a run onto its task's list through a spare list of
    // its own, swapped with the task's: the two buffers grow geometrically
    // and are reused, rather than a new list allocated for every run.
    pool::PerThread<EdgeList> spares([] { return EdgeList{}; });
    // The star sampler's work buffers and a run's lists, per thread as
    // well, reused from run to run: held by the pool rather than in
    // thread-local storage, whose first use on a thread the C library cannot
    // report as a failed allocation (it ends the process).
    struct StarWork {
        std::vector<tanrel::FillEdge> edges;
        tanrel::clique_tree::StarScratch scratch;
        EdgeList list;
        std::vector<tanrel::clique_tree::Leaf> leaves;
    };
    pool::PerThread<StarWork> star_work([] { return StarWork{}; });

    // One run of consecutive eliminated levels: their stars' edges in level
    // order, then sorted with duplicates summed, then merged onto what this
    // task already holds (lower levels, on the left).
    auto run = [&](EdgeList& acc, std::size_t begin, std::size_t end) {
        StarWork& work = star_work.local();
        EdgeList& list = work.list;
        std::vector<tanrel::clique_tree::Leaf>& leaves = work.leaves;
        list.clear();
        for (std::size_t e = begin; e < end; ++e) {
            const std::uint32_t b = elim_rows.indptr[e];
            const std::uint32_t f = elim_rows.indptr[e + 1];
            if (f - b < 2) continue;  // a star of one leaf has no clique
            if (elim.elim_diag[e] == 0.0) continue;  // a level of weight 0 adds nothing
            leaves.clear();
            for (std::uint32_t p = b; p < f; ++p) leaves.push_back({elim_rows.indices[p], elim_rows.data[p]});
            // Seeded from the level's own index: the edges do not depend on
            // how the pool splits the levels.
            const std::uint64_t seed = config.seed + static_cast<std::uint64_t>(e);
            work.edges.clear();
            tanrel::clique_tree::sample_star_edges(leaves, elim.elim_diag[e], seed, config.split, work.edges,
                                                   work.scratch);
            for (const tanrel::FillEdge& edge : work.edges)
                list.push_back(SchurEdge{edge.from, edge.to, edge.weight});
        }
        sort_and_merge_duplicates(list);
        EdgeList& spare = spares.local();
        merge_sorted_edges_into(spare, acc, list);
        acc.swap(spare);
    };

    return pool::parallel_reduce<EdgeList>(
        elim.n_elim, [] { return EdgeList{}; }, std::move(run),
        [](EdgeList left, EdgeList right) { return merge_sorted_edges(std::move(left), std::move(right)); },
        kSampledLevelsMinTask);
}

std::uint64_t sampled_draw_bound(const Elimination& elim, std::uint32_t split) {
    check_elimination_shapes(elim);
    const auto& indptr = elim.elim_rows.indptr;
    std::uint64_t leaves_past_first = 0;  // below the block's u32 entry count
    for (std::size_t e = 0; e < elim.n_elim; ++e) {
        const std::uint32_t a = indptr[e + 1] - indptr[e];
        if (a >= 2) leaves_past_first += a - 1;
    }
    const std::uint64_t per_leaf = split <= 1 ? 1 : split;
    std::uint64_t draws = 0;
    if (__builtin_mul_overflow(leaves_past_first, per_leaf, &draws)) return std::numeric_limits<std::uint64_t>::max();
    return draws;
}

}  // namespace vexal
