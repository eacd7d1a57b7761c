/*
 * Zeroes, sums and drains the additive Schwarz work vectors, each in one chunked parallel loop on
 * the pool. reduce_into and clear_accumulators serve the per-thread sets of the reduction sweep.
 * clear_cells and drain_into serve the shared atomic cells and leave them zero for the next apply.
 */
#include "morvell/schwarz/additive/buffers.hpp"

#include <algorithm>
#include <atomic>

#include "support/internal_error.hpp"
#include "pool/pool.hpp"

namespace morvell {

AdditiveSweepBuffers::AdditiveSweepBuffers(std::size_t n_dofs, std::size_t scratch_max)
    : accumulator(n_dofs, 0.0), local_rhs(scratch_max, 0.0), local_solution(scratch_max, 0.0) {}

namespace additive {

void reduce_into(std::span<double> y, std::span<const AdditiveSweepBuffers> sets) {
    // Every size is checked before any chunk is written, so a failed check leaves y untouched.
    for (const auto& set : sets)
        SUPPORT_CHECK(set.accumulator.size() >= y.size(), "reduce_into: accumulator shorter than the output");
    pool::for_each_chunk(y.size(), pool::kChunk, [&](std::size_t b, std::size_t e) {
        // Each task zeroes and fills only its own chunk of y, so no atomics are needed. Adding the
        // sets in list order gives the same sum however the chunks are scheduled.
        std::fill(y.begin() + static_cast<std::ptrdiff_t>(b), y.begin() + static_cast<std::ptrdiff_t>(e), 0.0);
        for (const auto& set : sets) {
            const double* acc = set.accumulator.data();
            for (std::size_t k = b; k < e; ++k) y[k] = acc[k] + y[k];
        }
    });
}

void clear_accumulators(std::span<AdditiveSweepBuffers> sets) {
    std::size_t n = 0;
    // The loop spans the longest accumulator, and each chunk is clipped per set. With lengths 10
    // and 6, chunk [4,10) clears [4,6) of the shorter one.
    for (const auto& set : sets) n = std::max(n, set.accumulator.size());
    pool::for_each_chunk(n, pool::kChunk, [&](std::size_t b, std::size_t e) {
        for (auto& set : sets) {
            auto& acc = set.accumulator;
            const std::size_t end = std::min(e, acc.size());
            if (b < end)
                std::fill(acc.begin() + static_cast<std::ptrdiff_t>(b), acc.begin() + static_cast<std::ptrdiff_t>(end),
                          0.0);
        }
    });
}

void clear_cells(std::span<double> cells) {
    pool::for_each_chunk(cells.size(), pool::kChunk, [&](std::size_t b, std::size_t e) {
        std::fill(cells.begin() + static_cast<std::ptrdiff_t>(b), cells.begin() + static_cast<std::ptrdiff_t>(e),
                  0.0);
    });
}

void drain_into(std::span<double> cells, std::span<double> y) {
    SUPPORT_CHECK(cells.size() == y.size(), "drain: accumulator and output lengths differ");
    pool::for_each_chunk(y.size(), pool::kChunk, [&](std::size_t b, std::size_t e) {
        // The exchange reads and zeroes each cell in one atomic step.
        for (std::size_t k = b; k < e; ++k) y[k] = std::atomic_ref<double>(cells[k]).exchange(0.0);
    });
}

}  // namespace additive
}  // namespace morvell
