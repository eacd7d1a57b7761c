// Stable counting sorts run chunk by chunk in parallel: each chunk counts its
// items per key, the counts become positions, and each chunk then places its
// items in its own order. The result is the serial sort's, whatever the
// number of chunks, so sums taken afterwards key by key keep the serial order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pool/pool.hpp"
#include "vexal/index_limits.hpp"

namespace vexal::chunk_sort {

// Consecutive chunks [bounds[c], bounds[c+1]) of n items: at most one per
// worker, one only when there are fewer than 2 * min_items items, and each
// short enough for u32 counts.
struct Chunks {
    std::vector<std::size_t> bounds;
    std::size_t count() const { return bounds.size() - 1; }
};

inline Chunks split(std::size_t n, std::size_t min_items) {
    std::size_t count = std::clamp<std::size_t>(n / std::max<std::size_t>(min_items, 1), 1, pool::worker_count());
    count = std::max<std::size_t>(count, n / kU32Max + 1);
    Chunks chunks;
    chunks.bounds.resize(count + 1);
    for (std::size_t c = 0; c <= count; ++c) chunks.bounds[c] = n / count * c + std::min(c, n % count);
    return chunks;
}

// Runs task(c, begin, end) for every chunk, chunks in parallel.
template <class Task>
void for_each(const Chunks& chunks, Task&& task) {
    pool::parallel_for(chunks.count(), [&](std::size_t first, std::size_t last) {
        for (std::size_t c = first; c < last; ++c) task(c, chunks.bounds[c], chunks.bounds[c + 1]);
    });
}

// at[c * n_keys + k] counts chunk c's items of key k on entry and holds the
// position of the first of them on return, where the items of key k start at
// starts[k] (n_keys + 1 entries) and follow each other in chunk order.
template <class Counts>
void counts_to_positions(Counts& at, std::size_t n_chunks, std::span<const std::uint32_t> starts) {
    const std::size_t n_keys = starts.size() - 1;
    pool::chunked(n_keys, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            std::uint32_t position = starts[k];
            for (std::size_t c = 0; c < n_chunks; ++c) {
                const std::uint32_t count = at[c * n_keys + k];
                at[c * n_keys + k] = position;
                position += count;
            }
        }
    });
}

}  // namespace vexal::chunk_sort
