// Star sampling without a column: replaces the clique that eliminating a
// star's centre would create by a few random edges, and records nothing
// else. Used where only the sampled graph is wanted, one star at a time, each
// with its own generator.
#pragma once

#include <concepts>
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

// Work buffers of one call, reusable across calls by the same thread.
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

// As above, with work buffers kept per thread.
void sample_star_edges(std::span<const Leaf> leaves, double D, std::uint64_t seed, std::uint32_t split,
                       std::vector<FillEdge>& out);

// As above, appending to a list of the caller's own edge type, built as
// E{u, v, w}.
template <class E>
    requires(!std::same_as<E, FillEdge>) && requires(std::uint32_t i, double w) { E{i, i, w}; }
void sample_star_edges(std::span<const Leaf> leaves, double D, std::uint64_t seed, std::uint32_t split,
                       std::vector<E>& out) {
    thread_local std::vector<FillEdge> buffer;
    buffer.clear();
    sample_star_edges(leaves, D, seed, split, buffer);
    for (const FillEdge& e : buffer) out.push_back(E{e.from, e.to, e.weight});
}

}  // namespace tanrel::clique_tree
