/*
 * Merges a star's records per neighbour, summing their weights, then orders the result for the
 * samplers. Above kScatterAbove records both mergers accumulate into per-vertex DedupScratch slots
 * and zero only those listed in touched; smaller stars are sorted by vertex and summed run by run.
 * The multi-edge merger also sums multiplicities, capped at k.
 */
#include "tanrel/builder.hpp"

#include <limits>

#include "tanrel/huge_pages.hpp"

namespace tanrel {

namespace {

// Stars with more records than this take the scatter road; stars at or below it are sorted by
// vertex.
constexpr std::size_t kScatterAbove = 32;

// Counts stop at the uint32 maximum instead of wrapping, so a huge repeat count never reads as a
// small one.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    std::uint32_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint32_t>::max() : r;
}

// Groups the records of one vertex together, for the sort path.
void sort_by_vertex(std::vector<LiveNeighbor>& items) {
    sort_small_stable(std::span<LiveNeighbor>(items),
                      [](const LiveNeighbor& a, const LiveNeighbor& b) { return a.neighbor < b.neighbor; });
}


}  // namespace

// merged_less order.
void TnDedupWorkspace::sort_merged(std::vector<MergedNeighbor>& merged) {
    const std::size_t m = merged.size();
    if (m < 2) return;
    // Each key packs weight and vertex above the entry's position j; a merged star's vertices are
    // distinct, so all keys differ, as sort_distinct_keys needs.
    sort_positions_by_key(m, sort_keys_, sort_buffer_, [&](std::size_t j) {
        return weight_vertex_key(merged[j].weight, merged[j].neighbor);
    });
    unsorted_.assign(merged.begin(), merged.end());
    // Entries are gathered from a copy, since writing merged in place would overwrite entries not
    // yet read.
    for (std::size_t j = 0; j < m; ++j) merged[j] = unsorted_[position_of(sort_keys_[j])];
}

void DedupScratch::ensure_scatter_buffers() {
    // Slots are allocated once, at the graph's vertex count, on the first large star; reserve_huge
    // is asked only while the vector is still empty.
    if (slots.size() >= size) return;
    if (slots.empty()) reserve_huge(slots, size);
    slots.resize(size);
}

void TnDedupWorkspace::dedup(std::vector<LiveNeighbor>& items, std::vector<MergedNeighbor>& merged) {
    const std::size_t m = items.size();
    duplicates.clear();
    merged.clear();
    if (m > kScatterAbove) {
        scratch.ensure_scatter_buffers();
        scratch.prefetch_slots(items);
        scratch.touched.clear();
        for (const LiveNeighbor& it : items) {
            const std::uint32_t u = it.neighbor;
            ScatterSlot& slot = scratch.slots[u];
            if (slot.seen) {
                // The first record only sets seen, so count ends as the number of extra records:
                // three records of u give count 2.
                slot.count = saturating_add(slot.count, 1);
            } else {
                slot.seen = 1;
                scratch.touched.push_back(u);
            }
            slot.accum += it.weight;
        }
        for (std::uint32_t u : scratch.touched) {
            ScatterSlot& slot = scratch.slots[u];
            merged.push_back({u, slot.accum});
            if (slot.count != 0) duplicates.push_back({u, slot.count});
            // Zeroing each touched slot restores the all-zero state that the next call's seen and
            // count tests rely on.
            slot = ScatterSlot{};
        }
    } else {
        if (m == 0) return;
        if (m == 1) {
            merged.push_back({items[0].neighbor, items[0].weight});
            return;
        }
        sort_by_vertex(items);
        for (std::size_t start = 0; start < m;) {
            const std::uint32_t u = items[start].neighbor;
            double sum = items[start].weight;
            std::size_t end = start + 1;
            for (; end < m && items[end].neighbor == u; ++end) sum += items[end].weight;
            merged.push_back({u, sum});
            const std::size_t run = end - start;
            if (run > 1) {
                const std::size_t extra_records = run - 1;
                // A run of four records reports count 3, matching the scatter road's count.
                duplicates.push_back({u, static_cast<std::uint32_t>(std::min<std::size_t>(
                                             extra_records, std::numeric_limits<std::uint32_t>::max()))});
            }
            start = end;
        }
    }
    sort_merged(merged);
}

void Tn2DedupWorkspace::dedup(std::vector<LiveNeighbor>& items, std::vector<MergedNeighbor>& merged,
                              std::vector<std::uint32_t>& mults, std::uint32_t k) {
    const std::size_t m = items.size();
    duplicates.clear();
    merged.clear();
    mults.clear();
    if (m > kScatterAbove) {
        scratch.ensure_scatter_buffers();
        scratch.prefetch_slots(items);
        scratch.touched.clear();
        // Multiplicities are at least 1, so a zero count means not yet seen.
        for (const LiveNeighbor& it : items) {
            const std::uint32_t u = it.neighbor;
            ScatterSlot& slot = scratch.slots[u];
            if (slot.count == 0) scratch.touched.push_back(u);
            slot.accum += it.weight;
            slot.count = saturating_add(slot.count, it.multiplicity);
        }
        for (std::uint32_t u : scratch.touched) {
            ScatterSlot& slot = scratch.slots[u];
            merged.push_back({u, slot.accum});
            mults.push_back(slot.count);
            slot = ScatterSlot{};
        }
    } else if (m == 1) {
        merged.push_back({items[0].neighbor, items[0].weight});
        mults.push_back(items[0].multiplicity);
    } else if (m > 1) {
        sort_by_vertex(items);
        for (std::size_t start = 0; start < m;) {
            const std::uint32_t u = items[start].neighbor;
            double sum = items[start].weight;
            std::uint32_t mult = items[start].multiplicity;
            std::size_t end = start + 1;
            for (; end < m && items[end].neighbor == u; ++end) {
                sum += items[end].weight;
                mult = saturating_add(mult, items[end].multiplicity);
            }
            merged.push_back({u, sum});
            mults.push_back(mult);
            start = end;
        }
    }
    // Cap: a neighbour takes at most k copies; the merged weight is kept.
    for (std::size_t j = 0; j < merged.size(); ++j) {
        // Example: k = 2 and a summed multiplicity of 5 give a duplicate count of 3 and a
        // multiplicity of 2.
        if (mults[j] > k) {
            duplicates.push_back({merged[j].neighbor, mults[j] - k});
            mults[j] = k;
        }
    }
    sort_by_avg_weight(merged, mults);
}

void Tn2DedupWorkspace::sort_by_avg_weight(std::vector<MergedNeighbor>& merged, std::vector<std::uint32_t>& mults) {
    sort_buf.clear();
    for (std::size_t j = 0; j < merged.size(); ++j) {
        const double w = merged[j].weight;
        // The average divides the total weight by the capped multiplicity: weight 6 with 5 copies
        // capped to 2 sorts as 3.
        sort_buf.push_back({w, w / static_cast<double>(mults[j]), merged[j].neighbor, mults[j]});
    }
    const std::size_t m = sort_buf.size();
    // With fewer than two entries the star is already in order, and merged is left as it is.
    if (m < 2) return;
    sort_positions_by_key(m, sort_keys_, sort_buffer_, [&](std::size_t j) {
        return weight_vertex_key(sort_buf[j].average, sort_buf[j].vertex);
    });
    for (std::size_t j = 0; j < m; ++j) {
        // The low 32 bits of each sorted key name the sort_buf record that goes to place j.
        const SortRecord& rec = sort_buf[position_of(sort_keys_[j])];
        merged[j] = {rec.vertex, rec.total};
        mults[j] = rec.multiplicity;
    }
}

}  // namespace tanrel
