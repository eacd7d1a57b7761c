// Parallel-edge merging: turns the live neighbours of the vertex about to be
// eliminated into the merged star the samplers work on, one entry per
// neighbour, in the order the sampler walks it. Records that disappear in the
// merge are reported in `duplicates` so the driver can lower those
// neighbours' ordering keys.
//
// One merger per road: single edges (TnDedupWorkspace) and multi-edges
// (Tn2DedupWorkspace, which also caps multiplicities at the split count).
// Stars of more than 32 records merge by scatter into per-vertex slots, which
// are reset where touched; smaller stars merge by sorting.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tanrel/graph.hpp"

namespace tanrel {

// One neighbour of the merged star.
struct MergedNeighbor {
    std::uint32_t neighbor;
    double weight;
    friend bool operator==(const MergedNeighbor&, const MergedNeighbor&) = default;
};

// Records of `vertex` beyond what the merged star keeps.
struct Duplicate {
    std::uint32_t vertex;
    std::uint32_t count;
    friend bool operator==(const Duplicate&, const Duplicate&) = default;
};

// Ascending weight with every NaN after all numbers and NaNs equal among
// themselves: a strict weak order, so sorts stay defined with NaN weights.
inline bool weight_less(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// Stable insertion sort up to 20 elements, the library's unstable sort above.
template <class T, class Less>
void sort_small_stable(std::span<T> xs, Less less) {
    if (xs.size() > 20) {
        std::sort(xs.begin(), xs.end(), less);
        return;
    }
    for (std::size_t i = 1; i < xs.size(); ++i) {
        T x = xs[i];
        std::size_t j = i;
        while (j > 0 && less(x, xs[j - 1])) {
            xs[j] = xs[j - 1];
            --j;
        }
        xs[j] = x;
    }
}

// weight_less as an unsigned key: weights that weight_less finds equal
// (+0.0 and -0.0; any two NaN) get equal keys, and keys order as weight_less
// orders. Lets the sorts compare integers, without branches.
inline std::uint64_t weight_key(double w) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(w + 0.0);  // -0.0 + 0.0 is +0.0
    const std::uint64_t flip = (std::uint64_t{0} - (bits >> 63)) | (std::uint64_t{1} << 63);
    return std::isnan(w) ? ~std::uint64_t{0} : bits ^ flip;
}

// (weight_less, then vertex ascending) as one unsigned 96-bit key.
inline unsigned __int128 weight_vertex_key(double w, std::uint32_t vertex) {
    return (static_cast<unsigned __int128>(weight_key(w)) << 32) | vertex;
}

// The single-edge result order: weight ascending (NaN last), ties by vertex.
inline bool merged_less(const MergedNeighbor& a, const MergedNeighbor& b) {
    return weight_vertex_key(a.weight, a.neighbor) < weight_vertex_key(b.weight, b.neighbor);
}

// Stable least-significant-digit radix sort of `keys` by their bytes 4 to 15
// (all but the low 32 bits), through `buffer`. Bytes that every key shares
// take no pass. Keys whose low 32 bits already increase along the vector
// end up exactly as a comparison sort of the whole keys would put them.
inline void radix_sort_high_bytes(std::vector<unsigned __int128>& keys, std::vector<unsigned __int128>& buffer) {
    constexpr int kFirst = 4, kLast = 16;
    const std::size_t m = keys.size();
    std::uint32_t counts[kLast - kFirst][256] = {};
    for (const unsigned __int128 key : keys)
        for (int b = kFirst; b < kLast; ++b) ++counts[b - kFirst][static_cast<std::uint8_t>(key >> (8 * b))];
    buffer.resize(m);
    for (int b = kFirst; b < kLast; ++b) {
        std::uint32_t* count = counts[b - kFirst];
        if (count[static_cast<std::uint8_t>(keys[0] >> (8 * b))] == m) continue;
        std::uint32_t start = 0;
        for (int d = 0; d < 256; ++d) start += std::exchange(count[d], start);
        for (const unsigned __int128 key : keys) buffer[count[static_cast<std::uint8_t>(key >> (8 * b))]++] = key;
        keys.swap(buffer);
    }
}

// Sorting a merged star by (weight_less, then vertex), each vertex once, so
// the order is total and every sort gives the same result. Each entry
// becomes one integer, its weight-vertex key over its position: the sort
// moves and compares plain integers, and the positions then gather the
// entries. Entry j's key is made by key_of(j). Large stars are radix
// sorted (a comparison sort mispredicts about every other comparison there).
template <class KeyOf>
void sort_positions_by_key(std::size_t m, std::vector<unsigned __int128>& keys, std::vector<unsigned __int128>& buffer,
                           KeyOf key_of) {
    constexpr std::size_t kRadixAbove = 256;
    keys.resize(m);
    for (std::size_t j = 0; j < m; ++j) keys[j] = (key_of(j) << 32) | static_cast<std::uint32_t>(j);
    if (m > kRadixAbove) {
        radix_sort_high_bytes(keys, buffer);
        return;
    }
    sort_small_stable(std::span<unsigned __int128>(keys),
                      [](unsigned __int128 a, unsigned __int128 b) { return a < b; });
}
// The position part of a key of sort_positions_by_key.
inline std::size_t position_of(unsigned __int128 key) { return static_cast<std::uint32_t>(key); }

// The scatter slot of one vertex: its summed weight and a count (repeated
// records on the single-edge road, summed copies on the multi-edge road) in
// one place, so merging a record reads one line, not one per array.
struct ScatterSlot {
    double accum = 0.0;
    std::uint32_t count = 0;
    std::uint32_t seen = 0;  // single-edge road: met in the current call
};

// Scatter slots shared by both mergers, one per graph vertex; all zero
// between calls.
struct DedupScratch {
    std::vector<ScatterSlot> slots;
    std::vector<std::uint32_t> touched;
    std::size_t size = 0;  // graph vertex count; the slots grow to it on first use

    explicit DedupScratch(std::size_t n_total) : size(n_total) {}
    void ensure_scatter_buffers();

    // The slots of all items are fetched at once, before the merge reads
    // them one by one behind its branches.
    void prefetch_slots(std::span<const LiveNeighbor> items) const {
        for (const LiveNeighbor& it : items) __builtin_prefetch(&slots[it.neighbor], 1);
    }
};

class TnDedupWorkspace {
public:
    explicit TnDedupWorkspace(std::size_t n_total) : scratch(n_total) {}

    // Merges `items` (multiplicity ignored; reordered in place on small
    // stars) into `merged`, sorted by merged_less, and fills `duplicates`.
    void dedup(std::vector<LiveNeighbor>& items, std::vector<MergedNeighbor>& merged);

    DedupScratch scratch;  // count: repeated records of the vertex
    std::vector<Duplicate> duplicates;

private:
    void sort_merged(std::vector<MergedNeighbor>& merged);
    std::vector<unsigned __int128> sort_keys_;
    std::vector<unsigned __int128> sort_buffer_;
    std::vector<MergedNeighbor> unsorted_;
};

class Tn2DedupWorkspace {
public:
    struct SortRecord {
        double total;
        double average;
        std::uint32_t vertex;
        std::uint32_t multiplicity;
    };

    explicit Tn2DedupWorkspace(std::size_t n_total) : scratch(n_total) {}

    // Merges `items` into `merged` and `mults`, caps every multiplicity at k
    // (the cut-off goes to `duplicates`), then sort_by_avg_weight.
    void dedup(std::vector<LiveNeighbor>& items, std::vector<MergedNeighbor>& merged,
               std::vector<std::uint32_t>& mults, std::uint32_t k);

    // Orders the merged star by average weight per copy ascending (NaN
    // last), ties by vertex.
    void sort_by_avg_weight(std::vector<MergedNeighbor>& merged, std::vector<std::uint32_t>& mults);

    DedupScratch scratch;  // count: summed copies of the vertex
    std::vector<Duplicate> duplicates;
    std::vector<SortRecord> sort_buf;

private:
    std::vector<unsigned __int128> sort_keys_;
    std::vector<unsigned __int128> sort_buffer_;
};

}  // namespace tanrel
