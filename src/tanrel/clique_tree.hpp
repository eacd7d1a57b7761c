// Star sampling without a column: replaces the clique that eliminating a
// star's centre would create by a few random edges, and records nothing
// else. Used where only the sampled graph is wanted, one star at a time, each
// with its own generator.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "tanrel/sampling.hpp"

namespace tanrel::clique_tree {

// Work buffers of one call, reusable across calls by the same thread.
struct StarScratch {
    std::vector<std::pair<std::uint32_t, double>> sorted;  // (leaf index, weight) by weight
    std::vector<double> weights;
    std::vector<double> prefix;
};

// Appends the sampled edges (u, v, w), u < v, of the star whose leaves are
// (leaf_indices[i], leaf_weights[i]) in the caller's order. D is the centre's
// diagonal; `split` 0 or 1 selects the single-sample walk, 2 or more draws
// `split` partners per leaf. Stars of fewer than two leaves emit nothing.
void sample_star_edges(std::span<const std::uint32_t> leaf_indices, std::span<const double> leaf_weights, double D,
                       std::uint64_t seed, std::uint32_t split, std::vector<FillEdge>& out, StarScratch& scratch);

// As above with buffers of its own.
void sample_star_edges(std::span<const std::uint32_t> leaf_indices, std::span<const double> leaf_weights, double D,
                       std::uint64_t seed, std::uint32_t split, std::vector<FillEdge>& out);

}  // namespace tanrel::clique_tree
