// Star sampling and fill-in. Eliminating a vertex exactly would connect every
// pair of its neighbours (a clique); instead the samplers walk the merged
// neighbours in order of increasing weight, write one factor column (a value
// per neighbour and a pivot), and for each neighbour draw partners among the
// heavier ones with probability proportional to weight, each draw giving one
// fill edge.
//
// Two builders, one per road: TnStarBuilder (single edges, one draw per
// neighbour) and Tn2StarBuilder (multi-edges, one draw per copy). Each holds
// the per-step buffers of its road, reused for every vertex of one
// factorisation, and the road's single generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tanrel/builder.hpp"
#include "tanrel/graph.hpp"
#include "tanrel/ordering.hpp"
#include "tanrel/sampling.hpp"

namespace tanrel {

// The result of one sampling step.
struct SampledColumn {
    std::vector<std::uint32_t> neighbors;  // walk order
    std::vector<double> values;            // one per neighbour
    std::vector<FillEdge> fill_edges;
    double pivot = 0.0;  // recorded as its reciprocal

    void clear() {
        pivot = 0.0;
        neighbors.clear();
        values.clear();
        fill_edges.clear();
    }

    // Puts the fill edges into the graph, the diagonal and the ordering, edge
    // by edge: the edge itself (unless both ends coincide), both diagonal
    // entries raised by its weight, both keys raised by one.
    // The ordering is the queue itself or a StepMoves over it.
    template <EdgeRecord E, class Ordering>
    static void apply_fill_in(std::span<const FillEdge> fill_edges, AdjListGraph<E>& graph, std::vector<double>& diag,
                              Ordering& ordering) {
        SUPPORT_CHECK(diag.size() == graph.vertex_count(), "apply_fill_in: one diagonal entry per vertex");
        for (const FillEdge& e : fill_edges) {
            SUPPORT_CHECK(e.from < diag.size() && e.to < diag.size(), "apply_fill_in: vertex outside the graph");
            if (e.from != e.to) graph.add_edge(e.from, e.to, e.weight);
            diag[e.from] += e.weight;
            diag[e.to] += e.weight;
            ordering.inc(e.from);
            ordering.inc(e.to);
        }
    }
};

// Prefix sums and the generator: the random part of a builder.
//
// A walk draws its numbers first and searches the partners afterwards: the
// searches are independent of each other and of the walk, and run side by
// side instead of one chain of dependent loads after another. A merged
// star's weights are positive, so its prefix sums never decrease, and the
// first position after j whose sum is not below r is the first such
// position of the whole star, or j + 1 when that lies at or before j: the
// position pick_neighbor finds.
struct StarSampler {
    // One draw of a walk: the position it draws for, its target in the
    // prefix sums, the weight of the fill edge it gives, and (once searched)
    // the picked position.
    struct Draw {
        std::size_t position;
        double target;
        double weight;
        std::size_t partner = 0;
    };

    std::vector<double> prefix;
    std::vector<Draw> draws;
    Xoshiro256PlusPlus rng;

    // Prefix sums of the merged weights in walk order, into `prefix`, and
    // no draws yet.
    void compute_prefix(std::span<const MergedNeighbor> merged);
    // The neighbour pick at position j, up to its search: nothing, without
    // drawing, when the weight after j is at most kSampleFloor; otherwise a
    // draw for a fill edge of the given weight. Inline: it runs once per
    // draw, in the walk's innermost loop.
    void draw(std::size_t j, double weight) {
        const std::size_t a = prefix.size();
        SUPPORT_CHECK(j + 1 < a, "draw: no position after j");
        const double pj = prefix[j];
        const double spread = prefix[a - 1] - pj;
        if (spread <= kSampleFloor) return;
        draws.push_back({j, pj + spread * rng.uniform(), weight});
    }
    // Every draw's partner, as pick_neighbor picks it.
    void search_partners();
    // The fill edges of the draws in draw order: (neighbour at the draw's
    // position, neighbour at its partner, weight), none where both coincide.
    void emit_fill_edges(std::span<const MergedNeighbor> star, std::vector<FillEdge>& out) const;
};

class TnStarBuilder {
public:
    TnStarBuilder(std::size_t n_total, Xoshiro256PlusPlus rng) : merger(n_total), sampler{{}, {}, rng} {}

    // Samples the column of a vertex with diagonal D from its merged star
    // (at least one neighbour, sorted by the merger; its weights are
    // positive, as the merger only sees live records of positive weight).
    void sample_column(std::span<const MergedNeighbor> merged, double D, SampledColumn& column);

    std::vector<LiveNeighbor> live;
    std::vector<MergedNeighbor> merged;
    TnDedupWorkspace merger;
    StarSampler sampler;
};

class Tn2StarBuilder {
public:
    Tn2StarBuilder(std::size_t n_total, Xoshiro256PlusPlus rng) : merger(n_total), sampler{{}, {}, rng} {}

    // As TnStarBuilder::sample_column, drawing `mults[j]` partners for
    // neighbour j and scaling the walk by the star's weight sum.
    void sample_column(std::span<const MergedNeighbor> merged, std::span<const std::uint32_t> mults, double D,
                       SampledColumn& column);

    std::vector<LiveNeighbor> live;
    std::vector<MergedNeighbor> merged;
    std::vector<std::uint32_t> mults;
    Tn2DedupWorkspace merger;
    StarSampler sampler;
};

}  // namespace tanrel
