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
#include <array>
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

// Sorts distinct keys ascending, through `buffer` (as scratch). One counting
// pass on the bits just below the highest bit in which the keys differ
// spreads them over about as many buckets as there are keys, in key order;
// each bucket is then sorted the same way, down to runs small enough for an
// insertion sort. A star's keys mostly differ in the weight's exponent and
// leading mantissa bits, so one or two passes do, where a byte-wise radix
// sort takes ten.
inline void sort_distinct_keys(std::span<unsigned __int128> keys, std::span<unsigned __int128> buffer) {
    constexpr int kMaxBucketBits = 11;
    constexpr std::size_t kInsertionUpTo = 32;
    const std::size_t m = keys.size();
    if (m <= kInsertionUpTo) {
        sort_small_stable(keys, [](unsigned __int128 a, unsigned __int128 b) { return a < b; });
        return;
    }
    unsigned __int128 differ = 0;
    for (const unsigned __int128 key : keys) differ |= key ^ keys[0];
    const auto high = static_cast<std::uint64_t>(differ >> 64);
    const int width = high != 0 ? 128 - std::countl_zero(high)
                                : 64 - std::countl_zero(static_cast<std::uint64_t>(differ));
    const int bits = std::min({kMaxBucketBits, static_cast<int>(std::bit_width(m)), width});
    const int shift = width - bits;
    const std::size_t buckets = std::size_t{1} << bits;
    const auto bucket = [shift, buckets](unsigned __int128 key) {
        return static_cast<std::size_t>(key >> shift) & (buckets - 1);
    };
    // bound[d]: first the start of bucket d, then, once the keys are
    // placed, its end (which is the start of bucket d + 1).
    std::array<std::uint32_t, std::size_t{1} << kMaxBucketBits> bound;
    std::fill_n(bound.begin(), buckets, 0u);
    for (const unsigned __int128 key : keys) ++bound[bucket(key)];
    std::uint32_t at = 0;
    for (std::size_t d = 0; d < buckets; ++d) at += std::exchange(bound[d], at);
    for (const unsigned __int128 key : keys) buffer[bound[bucket(key)]++] = key;
    std::copy_n(buffer.begin(), m, keys.begin());
    // Keys of one bucket share every bit from `shift` up: with shift 0 the
    // buckets are single keys, otherwise they sort on the lower bits. Each
    // level takes at least 6 bits (more than 32 keys), so at most 22 nest.
    if (shift == 0) return;
    for (std::size_t d = 0, begin = 0; d < buckets; begin = bound[d++])
        if (bound[d] - begin > 1)
            sort_distinct_keys(keys.subspan(begin, bound[d] - begin), buffer.subspan(begin, bound[d] - begin));
}

// Sorting a merged star by (weight_less, then vertex), each vertex once, so
// the order is total and every sort gives the same result. Each entry
// becomes one integer, its weight-vertex key over its position: the sort
// moves and compares plain integers, and the positions then gather the
// entries. Entry j's key is made by key_of(j). Stars of more than 32 are
// bucket sorted (a comparison sort mispredicts about every other
// comparison there).
template <class KeyOf>
void sort_positions_by_key(std::size_t m, std::vector<unsigned __int128>& keys, std::vector<unsigned __int128>& buffer,
                           KeyOf key_of) {
    keys.resize(m);
    buffer.resize(m);
    for (std::size_t j = 0; j < m; ++j) keys[j] = (key_of(j) << 32) | static_cast<std::uint32_t>(j);
    sort_distinct_keys(keys, buffer);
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
