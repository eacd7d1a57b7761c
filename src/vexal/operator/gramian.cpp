/*
 * Assembles the explicit weighted Gramian of the design as a symmetric CSR matrix, by one of two
 * roads. From observations, build_full_matrix walks every observation once, adding weights to a
 * per-DOF diagonal and to one PairAccumulator per factor pair (a dense array, or a KeySumMap for
 * large pairs); many observations are split into chunks on the pool and merged in chunk order.
 * build_symmetric_csr then counts, fills and sorts the rows, keeping only positive sums. From
 * PairBlockData, from_pair_blocks writes each active level's row straight from the cross-tabs.
 * Both roads size rows in 64 bits through row_storage, which returns NumericOverflow before any
 * entry array is allocated.
 */
#include "vexal/operator/gramian.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "pool/pool.hpp"
#include "support/atomic_add.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/operator/gramian_assembly.hpp"

namespace vexal {

// ---------------------------------------------------------------------------
// KeySumMap

void KeySumMap::reserve(std::size_t n) {
    // Load factor at most 0.7.
    std::size_t want = 16;
    while (want * 7 < n * 10) want *= 2;
    // The table only grows: a reserve smaller than the current table leaves it alone. For n = 100,
    // the sizes 16, 32, 64 and 128 all give want·7 < 1000, so want = 256.
    if (want > slots_.size()) rehash(want);
}

void KeySumMap::grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

void KeySumMap::rehash(std::size_t n_slots) {
    // n_slots must be a power of two, because probes wrap with mask_ and shift_ is 64 minus log2
    // of the count (16 slots give mask 15 and shift 60). The old slots are freed when `old` leaves
    // scope.
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(n_slots));
    mask_ = n_slots - 1;
    shift_ = 64 - std::countr_zero(n_slots);
    for (const Slot& s : old) {
        if (s.key == kFree) continue;
        // Only occupied slots move, each reinserted by linear probing from its key's home slot to
        // the first free slot.
        std::size_t i = slot_of(s.key);
        while (slots_[i].key != kFree) i = (i + 1) & mask_;
        slots_[i] = s;
    }
}

// ---------------------------------------------------------------------------
// PairAccumulator

namespace {

// n_q · n_r > 5,000,000, without overflowing (each count may reach 2^32).
bool above_dense_limit(std::size_t n_q, std::size_t n_r) {
    // Divides instead of multiplying: for positive integers, n_r > floor(M / n_q) holds exactly
    // when n_q · n_r > M, with M = kDenseMaxCells. A factor with no levels (n_q = 0) gets an empty
    // dense accumulator.
    return n_q != 0 && n_r > PairAccumulator::kDenseMaxCells / n_q;
}

}  // namespace

PairAccumulator::PairAccumulator(std::size_t n_q, std::size_t n_r, std::size_t capacity_hint)
    : n_q_(n_q), n_r_(n_r) {
    // In this file the hint is an observation count, and each observation touches one cell of the
    // pair, so the map is reserved for min(cells, hint) keys. The cell product is taken in 128
    // bits.
    if (above_dense_limit(n_q, n_r)) {
        const auto cells = static_cast<unsigned __int128>(n_q) * n_r;
        const std::size_t reserve =
            cells < capacity_hint ? static_cast<std::size_t>(cells) : capacity_hint;
        Sparse map;
        if (reserve > 0) map.reserve(reserve);
        storage_.emplace<Sparse>(std::move(map));
    } else {
        storage_.emplace<Dense>(n_q * n_r, 0.0);
    }
}

void PairAccumulator::merge_from(const PairAccumulator& other) {
    auto* dense = std::get_if<Dense>(&storage_);
    const auto* other_dense = std::get_if<Dense>(&other.storage_);
    // Accumulators of one pair share its shape and so agree on dense or sparse; a mismatch stops
    // the call.
    SUPPORT_CHECK((dense != nullptr) == (other_dense != nullptr),
               "PairAccumulator::merge_from: dense and sparse accumulators of one pair");
    if (dense) {
        const std::size_t n = std::min(dense->size(), other_dense->size());
        double* self = dense->data();
        const double* from = other_dense->data();
        for (std::size_t j = 0; j < n; ++j) self[j] += from[j];
        return;
    }
    Sparse& map = std::get<Sparse>(storage_);
    // Each key of other adds its sum to the same key here. The key encodes the cell, so no
    // re-indexing is needed.
    std::get<Sparse>(other.storage_).for_each([&](std::uint64_t key, double v) { map.at(key) += v; });
}

void PairAccumulator::reserve_more(std::size_t n) {
    // Dense accumulators are sized at construction and ignore this. A sparse map is reserved for
    // its size plus n keys, capped by the cell count. Keys present on both sides make this an
    // over-estimate, never an under-estimate.
    if (auto* map = std::get_if<Sparse>(&storage_)) {
        const auto cells = static_cast<unsigned __int128>(n_q_) * n_r_;
        const auto want = static_cast<unsigned __int128>(map->size()) + n;
        map->reserve(static_cast<std::size_t>(std::min(cells, want)));
    }
}

// For dense storage this is the cell count, not the number of non-zero sums.
std::size_t PairAccumulator::size() const {
    if (const auto* dense = std::get_if<Dense>(&storage_)) return dense->size();
    return std::get<Sparse>(storage_).size();
}

// ---------------------------------------------------------------------------
// build_full_matrix

namespace {

// Observations up to this count are accumulated on the calling thread.
constexpr std::size_t kSerialObservations = 100'000;

// Reads the level codes of one observation for every factor, from the
// contiguous columns where the store has them.
template <ObservationStore S>
class CodeReader {
public:
    explicit CodeReader(const WeightedDesign<S>& design)
        : store_(design.store()),
          factors_(design.factors()),
          columns_(design.factor_columns()),
          weights_(design.store().weights()) {}

    // Checked against the factor's level count, as every code read is.
    std::uint32_t code(std::size_t obs, std::size_t f) const {
        const auto& column = columns_[f];
        const std::uint32_t c = column ? (*column)[obs] : store_.level_unchecked(obs, f);
        // A code at or beyond n_levels would index past the diagonal and the accumulators, so it
        // is handed to code_out_of_range instead of being used.
        if (c >= factors_[f].n_levels) [[unlikely]]
            code_out_of_range(f, c);
        return c;
    }
    double weight(std::size_t obs) const { return weights_ ? (*weights_)[obs] : 1.0; }

private:
    const S& store_;
    const std::vector<FactorMeta>& factors_;
    std::vector<std::optional<std::span<const std::uint32_t>>> columns_;
    std::optional<std::span<const double>> weights_;
};

std::vector<PairAccumulator> new_accumulators(const std::vector<FactorMeta>& factors,
                                              const std::vector<std::pair<std::size_t, std::size_t>>& pairs,
                                              std::size_t capacity_hint) {
    std::vector<PairAccumulator> acc;
    acc.reserve(pairs.size());
    for (auto [q, r] : pairs) acc.emplace_back(factors[q].n_levels, factors[r].n_levels, capacity_hint);
    return acc;
}

// Adds observations [begin, end) into the accumulators; each observation's
// weight goes to its diagonal cells through `add_diagonal(dof, w)`.
template <ObservationStore S, class AddDiagonal>
void accumulate(const CodeReader<S>& reader, const std::vector<FactorMeta>& factors,
                const std::vector<std::pair<std::size_t, std::size_t>>& pairs, std::size_t begin, std::size_t end,
                std::vector<PairAccumulator>& acc, AddDiagonal&& add_diagonal) {
    const std::size_t n_factors = factors.size();
    std::vector<std::uint32_t> codes(n_factors);
    for (std::size_t i = begin; i < end; ++i) {
        const double w = reader.weight(i);
        for (std::size_t f = 0; f < n_factors; ++f) {
            codes[f] = reader.code(i, f);
            // DOF = factor offset + level code; an offset of 40 with code 3 adds w to DOF 43.
            add_diagonal(factors[f].offset + codes[f], w);
        }
        for (std::size_t k = 0; k < pairs.size(); ++k) acc[k].add(codes[pairs[k].first], codes[pairs[k].second], w);
    }
}


}  // namespace

// Returns the per-DOF weight sums and one accumulator per pair, in factor_pairs_of order; it
// returns no error value.
template <ObservationStore S>
FullMatrix build_full_matrix(const WeightedDesign<S>& design) {
    const auto& factors = design.factors();
    const auto pairs = factor_pairs_of(factors.size());
    const std::size_t n = design.n_obs();
    const CodeReader<S> reader(design);
    SUPPORT_CHECK(design.store().n_obs() >= n && design.store().n_factors() == factors.size(),
               "build_full_matrix: store and design disagree");

    FullMatrix out;
    out.diagonal.assign(design.n_dofs(), 0.0);
    double* diagonal = out.diagonal.data();
    // Without factors no observation adds anything: their count, which
    // nothing else bounds then, is not walked.
    if (factors.empty()) return out;

    if (n <= kSerialObservations) {
        out.accumulators = new_accumulators(factors, pairs, n);
        // On the calling thread the diagonal takes plain adds.
        accumulate(reader, factors, pairs, 0, n, out.accumulators,
                   [diagonal](std::size_t dof, double w) { diagonal[dof] += w; });
        return out;
    }

    // One chunk of observations per worker; trailing chunks may be empty.
    const std::size_t n_chunks = std::max<std::size_t>(pool::worker_count(), 1);
    // Ceiling division: with n = 250,000 and 4 workers, chunk = 62,500, and the chunks run from
    // [0, 62,500) to [187,500, 250,000).
    const std::size_t chunk = (n + n_chunks - 1) / n_chunks;
    std::vector<std::vector<PairAccumulator>> per_chunk(n_chunks);
    pool::for_each_chunk(n_chunks, 1, [&](std::size_t c0, std::size_t c1) {
        for (std::size_t c = c0; c < c1; ++c) {
            // begin is clamped to n, so a chunk past the end gets begin = end = n and empty
            // accumulators.
            const std::size_t begin = std::min(c * chunk, n);
            const std::size_t end = std::min(begin + chunk, n);
            per_chunk[c] = new_accumulators(factors, pairs, end - begin);
            // Each chunk owns its accumulators, so they need no locks; only the shared diagonal
            // takes atomic adds.
            accumulate(reader, factors, pairs, begin, end, per_chunk[c],
                       [diagonal](std::size_t dof, double w) { support::atomic_add(diagonal[dof], w); });
        }
    });

    // Chunk 0 absorbs the others in chunk order, releasing each once merged.
    out.accumulators = std::move(per_chunk[0]);
    // Each sparse accumulator of chunk 0 is first reserved for all the keys the other chunks hold
    // for that pair, so the merges below do not grow it step by step.
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        std::size_t more = 0;
        for (std::size_t c = 1; c < n_chunks; ++c) more += per_chunk[c][k].size();
        out.accumulators[k].reserve_more(more);
    }
    // For a given worker count, the chunk boundaries and this merge order are fixed, so each
    // pair's sums are added in the same order whichever thread ran each chunk.
    for (std::size_t c = 1; c < n_chunks; ++c) {
        for (std::size_t k = 0; k < pairs.size(); ++k) {
            out.accumulators[k].merge_from(per_chunk[c][k]);
            // An empty dense accumulator replaces each merged one, freeing its storage at once and
            // bounding peak memory.
            per_chunk[c][k] = PairAccumulator(0, 0, 0);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// build_symmetric_csr

namespace {

// A matrix's rows laid out from their counts: the offsets, and zeroed
// columns and values to fill.
struct RowStorage {
    morvell::SparseMatrix::Indices indptr;
    morvell::SparseMatrix::Indices indices;
    morvell::SparseMatrix::Values data;
};

// The rows of `count` (freed here), from 64-bit row counts tested against
// both u32 limits row by row: nothing is allocated for the entries before
// they pass.
std::expected<RowStorage, VexalError> row_storage(std::vector<std::uint64_t>&& count, std::uint64_t limit) {
    RowStorage rows;
    // indptr[i + 1] is the running total; counts {3, 5} give {0, 3, 8}.
    rows.indptr.assign(count.size() + 1, 0);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < count.size(); ++i) {
        if (count[i] > limit)
            return std::unexpected(VexalError::NumericOverflow{"row nnz exceeds u32 at row " + std::to_string(i)});
        // Both offset and count[i] are at most limit here, so the sum cannot wrap for any limit
        // below 2^63.
        if (offset + count[i] > limit)
            return std::unexpected(
                VexalError::NumericOverflow{"cumulative indptr exceeds u32 at row " + std::to_string(i)});
        offset += count[i];
        rows.indptr[i + 1] = static_cast<std::uint32_t>(offset);
    }
    // The counts are released before the two entry arrays exist, so the counts and the entries are
    // never held at once.
    count = std::vector<std::uint64_t>{};
    rows.indices.assign(offset, 0);
    rows.data.assign(offset, 0.0);
    return rows;
}

// Sorts one row's entries by column, moving each value with its column.
// `positions` and `visited` are reused across rows.
void sort_row(std::uint32_t* cols, double* vals, std::size_t len, std::vector<std::uint32_t>& positions,
              std::vector<char>& visited) {
    if (len < 2) return;
    // Rows of up to 64 entries use insertion sort; longer rows sort a list of positions and then
    // move each entry once.
    if (len <= 64) {
        // Insertion sort: an entry moves left past every greater column.
        for (std::size_t i = 1; i < len; ++i) {
            const std::uint32_t c = cols[i];
            const double v = vals[i];
            std::size_t j = i;
            while (j > 0 && cols[j - 1] > c) {
                cols[j] = cols[j - 1];
                vals[j] = vals[j - 1];
                --j;
            }
            cols[j] = c;
            vals[j] = v;
        }
        return;
    }
    // Sort 4-byte positions by the column they point to, then apply the
    // permutation in place by following its cycles: the entry at p takes the
    // entry that the sorted list names at p.
    positions.resize(len);
    for (std::size_t p = 0; p < len; ++p) positions[p] = static_cast<std::uint32_t>(p);
    std::sort(positions.begin(), positions.end(),
              [cols](std::uint32_t a, std::uint32_t b) { return cols[a] < cols[b]; });
    visited.assign(len, 0);
    // For cols {30, 10, 20}, positions is {1, 2, 0}. From start 0, slot 0 takes slot 1's 10, slot
    // 1 takes slot 2's 20, and slot 2 gets the saved 30, giving {10, 20, 30}.
    for (std::size_t start = 0; start < len; ++start) {
        if (visited[start]) continue;
        visited[start] = 1;
        if (positions[start] == start) continue;
        const std::uint32_t c0 = cols[start];
        const double v0 = vals[start];
        std::size_t p = start;
        while (true) {
            const std::size_t from = positions[p];
            // The cycle closes at start, whose own entry was saved before it was overwritten.
            if (from == start) {
                cols[p] = c0;
                vals[p] = v0;
                break;
            }
            cols[p] = cols[from];
            vals[p] = vals[from];
            // Every position a cycle reads from is marked, so each cycle is walked once.
            visited[from] = 1;
            p = from;
        }
    }
}

}  // namespace

// Builds both triangles in two passes, counting and then filling. The only error value it returns
// is NumericOverflow from row_storage.
template <ObservationStore S>
std::expected<morvell::SparseMatrix, VexalError> build_symmetric_csr(const WeightedDesign<S>& design,
                                                                     std::span<const double> diagonal,
                                                                     std::span<const PairAccumulator> accumulators,
                                                                     std::uint64_t offset_limit) {
    const auto& factors = design.factors();
    const std::size_t n_dofs = design.n_dofs();
    const auto pairs = factor_pairs_of(factors.size());
    SUPPORT_CHECK(diagonal.size() == n_dofs, "build_symmetric_csr: diagonal of the wrong length");
    SUPPORT_CHECK(accumulators.size() == pairs.size(), "build_symmetric_csr: one accumulator per factor pair");
    // Column indices are u32.
    SUPPORT_CHECK(n_dofs <= std::size_t{kU32Max} + 1, "build_symmetric_csr: DOF indices exceed u32");
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const auto [q, r] = pairs[k];
        SUPPORT_CHECK(accumulators[k].n_q() == factors[q].n_levels && accumulators[k].n_r() == factors[r].n_levels,
                   "build_symmetric_csr: accumulator of the wrong shape");
    }

    // Visits the kept cells (sum > 0) of pair k as (row_q, row_r, sum).
    auto for_each_kept = [&](std::size_t k, auto&& f) {
        // A key encodes a cell as q level · n_r + r level; with n_r = 5, key 13 is q level 2 and r
        // level 3, shifted to DOFs by the two factors' offsets.
        const std::size_t off_q = factors[pairs[k].first].offset;
        const std::size_t off_r = factors[pairs[k].second].offset;
        const std::uint64_t n_r = accumulators[k].n_r();
        accumulators[k].for_each_cell([&](std::uint64_t key, double s) {
            // Zero, negative and NaN sums are dropped, as the diagonal pass below drops them.
            if (!(s > 0.0)) return;
            f(off_q + static_cast<std::size_t>(key / n_r), off_r + static_cast<std::size_t>(key % n_r), s);
        });
    };

    // Row counts.
    std::vector<std::uint64_t> count(n_dofs, 0);
    for (std::size_t i = 0; i < n_dofs; ++i)
        if (diagonal[i] > 0.0) count[i] += 1;
    for (std::size_t k = 0; k < pairs.size(); ++k)
        for_each_kept(k, [&](std::size_t row_q, std::size_t row_r, double) {
            // Each kept cell is counted in both of its rows, once for each triangle.
            count[row_q] += 1;
            count[row_r] += 1;
        });

    // Row offsets, tested against the u32 limit before anything is written.
    auto rows = row_storage(std::move(count), offset_limit);
    if (!rows) return support::error_of(std::move(rows));
    auto& [indptr, indices, data] = *rows;
    std::vector<std::uint32_t> cursor(indptr.begin(), indptr.end() - 1);

    // The diagonal first.
    for (std::size_t i = 0; i < n_dofs; ++i) {
        if (!(diagonal[i] > 0.0)) continue;
        indices[cursor[i]] = static_cast<std::uint32_t>(i);
        data[cursor[i]] = diagonal[i];
        ++cursor[i];
    }
    // The pairs, each kept cell into both of its rows.
    for (std::size_t k = 0; k < pairs.size(); ++k)
        for_each_kept(k, [&](std::size_t row_q, std::size_t row_r, double s) {
            indices[cursor[row_q]] = static_cast<std::uint32_t>(row_r);
            data[cursor[row_q]] = s;
            ++cursor[row_q];
            indices[cursor[row_r]] = static_cast<std::uint32_t>(row_q);
            data[cursor[row_r]] = s;
            ++cursor[row_r];
        });
    cursor = decltype(cursor){};

    // Columns ascending in every row.
    std::vector<std::uint32_t> positions;
    std::vector<char> visited;
    // The diagonal and then the pairs in pair order leave the rows unsorted; each row is sorted
    // here on its own.
    for (std::size_t i = 0; i < n_dofs; ++i)
        sort_row(indices.data() + indptr[i], data.data() + indptr[i], indptr[i + 1] - indptr[i], positions,
                 visited);

    return morvell::SparseMatrix(std::move(indptr), std::move(indices), std::move(data), n_dofs);
}

// ---------------------------------------------------------------------------
// Gramian

Gramian::Gramian(std::shared_ptr<const morvell::SparseMatrix> matrix) : matrix_(std::move(matrix)) {
    SUPPORT_CHECK(matrix_ != nullptr, "Gramian without a matrix");
}

template <ObservationStore S>
std::expected<Gramian, VexalError> Gramian::build(const WeightedDesign<S>& design) {
    // The diagonal and the accumulators are released before returning.
    auto matrix = [&] {
        FullMatrix full = build_full_matrix(design);
        return build_symmetric_csr(design, full.diagonal, full.accumulators);
    }();
    if (!matrix) return support::error_of(std::move(matrix));
    return Gramian(std::make_shared<const morvell::SparseMatrix>(std::move(*matrix)));
}

// Builds the same kind of matrix from cross-tabs already computed per pair, writing each row in
// its final order in a single pass with no sort.
std::expected<Gramian, VexalError> Gramian::from_pair_blocks(std::span<const PairBlockData> blocks,
                                                             std::size_t n_factors, std::size_t n_dofs,
                                                             std::uint64_t offset_limit) {
    // The preconditions the fill relies on to stay in bounds, checked once.
    auto check_block = [&](const CsrBlock& b) {
        // With nrows + 1 offsets that never decrease, that end within indices and data, and with
        // every column below ncols, the fill's reads stay in bounds.
        SUPPORT_CHECK(b.indptr.size() == b.nrows + 1, "from_pair_blocks: block offsets of the wrong length");
        for (std::size_t i = 0; i < b.nrows; ++i)
            SUPPORT_CHECK(b.indptr[i] <= b.indptr[i + 1], "from_pair_blocks: block offsets decrease");
        SUPPORT_CHECK(b.indptr[b.nrows] <= b.indices.size() && b.indptr[b.nrows] <= b.data.size(),
                   "from_pair_blocks: block offsets past its entries");
        for (std::size_t p = 0; p < b.indptr[b.nrows]; ++p)
            SUPPORT_CHECK(b.indices[p] < b.ncols, "from_pair_blocks: block column out of range");
    };
    for (const PairBlockData& b : blocks) {
        SUPPORT_CHECK(b.cross_tab != nullptr, "from_pair_blocks: block without a cross-table");
        SUPPORT_CHECK(b.q < n_factors && b.r < n_factors, "from_pair_blocks: factor index out of range");
        const CrossTab& ct = *b.cross_tab;
        // block has one row per q level and one column per r level, block_t the reverse; the
        // diagonal lengths match the level lists.
        SUPPORT_CHECK(ct.block.nrows == b.q_globals.size() && ct.block.ncols == b.r_globals.size() &&
                       ct.block_t.nrows == b.r_globals.size() && ct.block_t.ncols == b.q_globals.size() &&
                       ct.diag_q.size() == b.q_globals.size() && ct.diag_r.size() == b.r_globals.size(),
                   "from_pair_blocks: block shapes do not match the global lists");
        check_block(ct.block);
        check_block(ct.block_t);
        for (std::uint32_t g : b.q_globals) SUPPORT_CHECK(g < n_dofs, "from_pair_blocks: global index out of range");
        for (std::uint32_t g : b.r_globals) SUPPORT_CHECK(g < n_dofs, "from_pair_blocks: global index out of range");
    }

    // Sources: the first block holding a factor supplies its diagonal and
    // global list.
    struct Source {
        const std::vector<double>* diagonal = nullptr;
        const std::vector<std::uint32_t>* globals = nullptr;
    };
    std::vector<Source> source(n_factors);
    for (const PairBlockData& b : blocks) {
        // A factor in no block keeps an empty source, so its DOFs get no diagonal and stay empty
        // rows.
        if (!source[b.q].globals) source[b.q] = {&b.cross_tab->diag_q, &b.q_globals};
        if (!source[b.r].globals) source[b.r] = {&b.cross_tab->diag_r, &b.r_globals};
    }
    // Every block must list a factor's levels as its source does: the counts
    // below are taken on each block's own list, the fill on the source's.
    for (const PairBlockData& b : blocks)
        SUPPORT_CHECK(b.q_globals == *source[b.q].globals && b.r_globals == *source[b.r].globals,
                   "from_pair_blocks: blocks disagree on a factor's active levels");

    // Blocks by factor, in block order.
    std::vector<std::vector<const PairBlockData*>> as_q(n_factors), as_r(n_factors);
    // as_q[f] holds the blocks where f is q and as_r[f] those where f is r, both in block order,
    // which is the order the fill reads them in.
    for (const PairBlockData& b : blocks) {
        as_q[b.q].push_back(&b);
        as_r[b.r].push_back(&b);
    }

    // Row counts in 64 bits.
    std::vector<std::uint64_t> count(n_dofs, 0);
    // One diagonal slot per active level, written even when its sum is zero.
    for (const Source& s : source)
        if (s.globals)
            for (std::uint32_t g : *s.globals) count[g] += 1;
    for (const PairBlockData& b : blocks) {
        const CsrBlock& block = b.cross_tab->block;
        // Row i of block adds to the q level's row and row j of block_t adds to the r level's row,
        // so each cell lands in both triangles.
        for (std::size_t i = 0; i < block.nrows; ++i) count[b.q_globals[i]] += block.indptr[i + 1] - block.indptr[i];
        const CsrBlock& block_t = b.cross_tab->block_t;
        for (std::size_t j = 0; j < block_t.nrows; ++j)
            count[b.r_globals[j]] += block_t.indptr[j + 1] - block_t.indptr[j];
    }

    // Row offsets with both u32 tests; nothing is allocated for the
    // entries before they pass.
    auto rows = row_storage(std::move(count), offset_limit);
    if (!rows) return support::error_of(std::move(rows));
    auto& [indptr, indices, data] = *rows;

    // Fill row by row: lower factors' columns, the diagonal, higher
    // factors' columns.
    for (std::size_t f = 0; f < n_factors; ++f) {
        if (!source[f].globals) continue;
        const std::vector<std::uint32_t>& globals = *source[f].globals;
        const std::vector<double>& diag = *source[f].diagonal;
        // i is the level's compact index within f, which by the equality check is the same row
        // index in every block that holds f.
        for (std::size_t i = 0; i < globals.size(); ++i) {
            const std::uint32_t g = globals[i];
            std::size_t cursor = indptr[g];
            for (const PairBlockData* b : as_r[f]) {
                const CsrBlock& bt = b->cross_tab->block_t;
                for (std::size_t p = bt.indptr[i]; p < bt.indptr[i + 1]; ++p) {
                    indices[cursor] = b->q_globals[bt.indices[p]];
                    data[cursor] = bt.data[p];
                    ++cursor;
                }
            }
            // The diagonal sits between the entries from blocks where f is r and those from blocks
            // where f is q.
            indices[cursor] = g;
            data[cursor] = diag[i];
            ++cursor;
            for (const PairBlockData* b : as_q[f]) {
                const CsrBlock& bl = b->cross_tab->block;
                for (std::size_t p = bl.indptr[i]; p < bl.indptr[i + 1]; ++p) {
                    indices[cursor] = b->r_globals[bl.indices[p]];
                    data[cursor] = bl.data[p];
                    ++cursor;
                }
            }
            // Rows were counted on each block's own lists and filled from the source's lists; any
            // disagreement shows up here.
            SUPPORT_CHECK(cursor == indptr[g + 1], "from_pair_blocks: a row was not filled as counted");
        }
    }

    // The three arrays move into the shared matrix; DOFs that no block lists are empty rows.
    return Gramian(
        std::make_shared<const morvell::SparseMatrix>(std::move(indptr), std::move(indices), std::move(data), n_dofs));
}

template FullMatrix build_full_matrix(const WeightedDesign<ArrayStore>&);
template FullMatrix build_full_matrix(const WeightedDesign<FactorMajorStore>&);
template std::expected<morvell::SparseMatrix, VexalError> build_symmetric_csr(const WeightedDesign<ArrayStore>&,
                                                                              std::span<const double>,
                                                                              std::span<const PairAccumulator>,
                                                                              std::uint64_t);
template std::expected<morvell::SparseMatrix, VexalError> build_symmetric_csr(
    const WeightedDesign<FactorMajorStore>&, std::span<const double>, std::span<const PairAccumulator>,
    std::uint64_t);
template std::expected<Gramian, VexalError> Gramian::build(const WeightedDesign<ArrayStore>&);
template std::expected<Gramian, VexalError> Gramian::build(const WeightedDesign<FactorMajorStore>&);

}  // namespace vexal
