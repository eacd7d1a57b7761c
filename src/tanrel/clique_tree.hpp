// Star sampling without a column: replaces the clique that eliminating a
// star's centre would create by a few random edges, and records nothing
// else. Used where only the sampled graph is wanted, one star at a time, each
// with its own generator.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tanrel/sampling.hpp"

namespace tanrel::clique_tree {

// One leaf of a star: its index and the weight of its edge to the centre.
struct Leaf {
    std::uint32_t index;
    double weight;
};

// Work buffers of one call, reusable across calls by the same thread (held
// by the caller: a thread-local of this library would be set up by the C
// library on first use, which ends the process when memory is short).
struct StarScratch {
    std::vector<Leaf> sorted;  // leaves by weight
    std::vector<double> weights;
    std::vector<double> prefix;
};

// Appends the sampled edges (u, v, w), u < v, of the star with the given
// leaves (in the caller's order) to `out`. D is the centre's diagonal;
// `split` 0 or 1 selects the single-sample walk, 2 or more draws `split`
// partners per leaf. Stars of fewer than two leaves emit nothing.
void sample_star_edges(std::span<const Leaf> leaves, double D, std::uint64_t seed, std::uint32_t split,
                       std::vector<FillEdge>& out, StarScratch& scratch);

}  // namespace tanrel::clique_tree
