#include "tanrel/decomposition.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "tanrel/csr.hpp"
#include "tanrel/graph.hpp"
#include "tanrel/ordering.hpp"

namespace tanrel {

namespace {

// Pivots at or below this in magnitude (and NaN) get a zero reciprocal.
constexpr double kPivotFloor = 1e-14;

double reciprocal_or_zero(double pivot) { return std::fabs(pivot) > kPivotFloor ? 1.0 / pivot : 0.0; }

// The largest key the ordering can hold for a queued vertex.
constexpr std::size_t kMaxKey = DynamicOrdering::kNone - 1;

template <EdgeRecord E>
std::expected<Factorization, Error> factorize_road(OwnedCsr csr, std::uint32_t k, Xoshiro256PlusPlus rng,
                                                   std::uint64_t max_scale) {
    constexpr bool multi = std::same_as<E, MultiEdge>;

    auto built = build_graph<E>(csr);
    if (!built) return std::unexpected(Error::invalid_csr(built.error()));
    // The graph holds all the matrix did: it goes before the fill-in grows the graph.
    const std::uint32_t n = std::exchange(csr, OwnedCsr{}).n;
    auto& graph = built->graph;
    auto& diag = built->diag;
    const std::size_t n_total = built->n_total;
    // The ordering holds 2·n_total·k + 1 buckets: a huge split count is
    // refused here, before the copies, the keys or the buckets exist.
    if constexpr (multi) {
        std::uint64_t scale = 0;
        if (__builtin_mul_overflow(std::uint64_t{n_total}, std::uint64_t{k}, &scale) || scale > max_scale)
            return std::unexpected(Error::invalid_config(ConfigError::split_merge_too_large(k, n_total)));
    }
    if constexpr (multi) split_edges(graph, k);

    // Initial keys: the number of edge copies in each list.
    std::vector<std::size_t> keys(n_total);
    std::size_t nnz = 0;
    for (std::size_t v = 0; v < n_total; ++v) {
        std::size_t key = 0;
        if constexpr (multi) {
            for (const MultiEdge& e : graph.adjacency[v]) key += e.multiplicity;
        } else {
            key = graph.adjacency[v].size();
        }
        nnz += key;
        // A huge split count times many parallel records could pass what a
        // key can hold; the key only steers the order, so it saturates.
        keys[v] = std::min(key, kMaxKey);
    }
    auto ordering_result = DynamicOrdering::new_with_scale(n_total, std::move(keys), multi ? k : 1);
    if (!ordering_result) return std::unexpected(Error::invalid_csr(ordering_result.error()));
    DynamicOrdering& queue = *ordering_result;
    StepMoves ordering(queue);

    using Builder = std::conditional_t<multi, Tn2StarBuilder, TnStarBuilder>;
    Builder builder(n_total, rng);
    SampledColumn column;
    Factorization out{EliminationSequence::with_capacity(n_total, nnz), n_total, n};
    EliminationSequence& seq = out.sequence;
    // Fill-in makes the columns hold several times the initial key sum.
    // Growing by doubling from there would copy the columns two or three
    // times over; room for four times the sum, which growth would reach
    // anyway, is only address space until it is written. Columns never pass
    // what u32 offsets address, and the room is only a head start: without
    // it the columns grow as they must.
    try {
        const std::size_t room = 4 * std::min<std::size_t>(nnz, std::numeric_limits<std::uint32_t>::max() / 4);
        seq.row_idx.reserve(room);
        seq.vals.reserve(room);
    } catch (const std::bad_alloc&) {
    }

    for (std::size_t step = 0; step + 1 < n_total; ++step) {
        ordering.flush();
        const auto popped = queue.pop_min();
        if (!popped) break;
        const std::uint32_t v = *popped;
        // Nothing refers to a vertex without edges: record it, leave it be.
        if (graph.adjacency[v].empty()) {
            seq.record_empty_column(v, diag[v]);
            continue;
        }

        graph.live_neighbors(v, builder.live);
        // Everything the rest of the step does happens at v's neighbours:
        // their list headers, diagonals and queue records are fetched now,
        // all at once, while the star is merged and sampled.
        for (const LiveNeighbor& x : builder.live) {
            __builtin_prefetch(&graph.adjacency[x.neighbor]);
            __builtin_prefetch(&diag[x.neighbor], 1);
            __builtin_prefetch(&queue.nodes[x.neighbor], 1);
        }
        if constexpr (multi)
            builder.merger.dedup(builder.live, builder.merged, builder.mults, k);
        else
            builder.merger.dedup(builder.live, builder.merged);
        graph.prefetch_removal(v);
        for (const Duplicate& d : builder.merger.duplicates) ordering.dec_n(d.vertex, d.count);

        if (builder.merged.empty()) {
            seq.record_empty_column(v, diag[v]);
            graph.eliminate_vertex(v);
            continue;
        }

        if constexpr (multi)
            builder.sample_column(builder.merged, builder.mults, diag[v], column);
        else
            builder.sample_column(builder.merged, diag[v], column);
        graph.prefetch_removal_moves(v);
        seq.record_column(v, column);
        // The first key change of a neighbour in this step unlinks it from
        // its bucket: its bucket neighbours are fetched now, all at once.
        for (const MergedNeighbor& e : builder.merged) {
            const DynamicOrdering::Node& node = queue.nodes[e.neighbor];
            if (node.step_mark != 0) continue;
            if (node.prev != DynamicOrdering::kNone) __builtin_prefetch(&queue.nodes[node.prev], 1);
            if (node.next != DynamicOrdering::kNone) __builtin_prefetch(&queue.nodes[node.next], 1);
        }
        graph.eliminate_vertex(v);

        // Fill edges are appended at the neighbours' list ends: those lines
        // are fetched at once, not one append at a time.
        for (const MergedNeighbor& e : builder.merged) {
            const auto& list = graph.adjacency[e.neighbor];
            __builtin_prefetch(list.data() + list.size(), 1);
        }
        for (const MergedNeighbor& e : builder.merged) diag[e.neighbor] = diag[e.neighbor] - e.weight;
        SampledColumn::apply_fill_in(std::span<const FillEdge>(column.fill_edges), graph, diag, ordering);

        // Keys fall by the copies v took from each neighbour.
        if constexpr (multi) {
            for (std::size_t j = 0; j < builder.merged.size(); ++j)
                ordering.dec_n(builder.merged[j].neighbor, builder.mults[j]);
        } else {
            for (const MergedNeighbor& e : builder.merged) ordering.dec(e.neighbor);
        }
    }
    return out;
}

}  // namespace

EliminationSequence EliminationSequence::with_capacity(std::size_t n, std::size_t nnz) {
    EliminationSequence s;
    s.elim_order.reserve(n);
    s.col_ptr.reserve(n + 1);
    s.row_idx.reserve(nnz);
    s.vals.reserve(nnz);
    s.inv_diag.reserve(n);
    return s;
}

void EliminationSequence::record_column(std::uint32_t v, const SampledColumn& column) {
    SUPPORT_CHECK(column.neighbors.size() == column.values.size(), "record_column: one value per neighbour");
    SUPPORT_CHECK(row_idx.size() + column.neighbors.size() <= std::numeric_limits<std::uint32_t>::max(),
               "record_column: more entries than u32 offsets can address");
    elim_order.push_back(v);
    inv_diag.push_back(reciprocal_or_zero(column.pivot));
    row_idx.insert(row_idx.end(), column.neighbors.begin(), column.neighbors.end());
    vals.insert(vals.end(), column.values.begin(), column.values.end());
    col_ptr.push_back(static_cast<std::uint32_t>(row_idx.size()));
}

void EliminationSequence::record_empty_column(std::uint32_t v, double diag) {
    elim_order.push_back(v);
    inv_diag.push_back(reciprocal_or_zero(diag));
    col_ptr.push_back(static_cast<std::uint32_t>(row_idx.size()));
}

bool EliminationSequence::is_consistent(std::size_t n_total) const {
    const std::size_t s = elim_order.size();
    if (col_ptr.size() != s + 1 || inv_diag.size() != s || row_idx.size() != vals.size()) return false;
    if (col_ptr[0] != 0 || col_ptr[s] != row_idx.size()) return false;
    for (std::size_t j = 0; j < s; ++j)
        if (col_ptr[j] > col_ptr[j + 1] || elim_order[j] >= n_total) return false;
    for (std::uint32_t r : row_idx)
        if (r >= n_total) return false;
    return true;
}

std::expected<Factorization, Error> factorize(std::span<const std::uint32_t> row_ptrs,
                                              std::span<const std::uint32_t> col_indices,
                                              std::span<const double> values, std::uint32_t n,
                                              const FactorizationConfig& config, std::uint64_t max_ordering_scale) {
    auto owned = copy_to_owned(row_ptrs, col_indices, values, n);
    if (!owned) return std::unexpected(Error::invalid_csr(owned.error()));
    return factorize(std::move(*owned), config, max_ordering_scale);
}

std::expected<Factorization, Error> factorize(OwnedCsr csr, const FactorizationConfig& config,
                                              std::uint64_t max_ordering_scale) {
    if (auto ok = validate_csr(csr.row_ptrs, csr.col_indices, csr.values, csr.n); !ok)
        return std::unexpected(ok.error());
    if (config.split_merge && *config.split_merge == 0)
        return std::unexpected(Error::invalid_config(ConfigError::invalid_split_merge(0)));
    Xoshiro256PlusPlus rng(config.seed);
    if (auto ok = check_offsets_and_columns(csr.row_ptrs, csr.col_indices, csr.n); !ok)
        return std::unexpected(Error::invalid_csr(ok.error()));

    if (config.split_merge)
        return factorize_road<MultiEdge>(std::move(csr), *config.split_merge, rng, max_ordering_scale);
    return factorize_road<Edge>(std::move(csr), 1, rng, max_ordering_scale);
}

}  // namespace tanrel
