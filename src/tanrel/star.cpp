/*
 * Builds one factor column per eliminated vertex and draws the random fill edges that stand in for
 * its neighbour clique. StarSampler stores the prefix sums of the merged weights, collects draws
 * during a walk, resolves every draw's partner in one batched search, then turns draws into edges.
 * Each sample_column clears the column, calls compute_prefix, walks every neighbour but the last
 * while writing values and drawing, then calls search_partners and emit_fill_edges. That order is
 * needed: draw reads prefix, and emit_fill_edges reads the partners that the search fills in.
 */
#include "tanrel/star.hpp"

#include <algorithm>
#include <cmath>

namespace tanrel {

void StarSampler::compute_prefix(std::span<const MergedNeighbor> merged) {
    prefix.resize(merged.size());
    double acc = 0.0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        acc = acc + merged[i].weight;
        prefix[i] = acc;
    }
    // Clearing here means each walk starts with no draws; draw only appends.
    draws.clear();
}

void StarSampler::search_partners() {
    const std::size_t a = prefix.size();
    const double* p = prefix.data();
    // All searches halve [0, a) together, level by level; a level's probes
    // are independent loads. Invariant: partner + n <= a.
    for (Draw& d : draws) d.partner = 0;
    for (std::size_t n = a; n > 1;) {
        const std::size_t half = n / 2;
        // Mask arithmetic, not a branch: the probes' outcomes are random.
        for (Draw& d : draws) d.partner += half & (std::size_t{0} - (d.target > p[d.partner + half]));
        n -= half;
    }
    for (Draw& d : draws) {
        // Example: prefix {1,3,6} and target 4 give partner 1 after the loop, and the comparison
        // moves it to 2, the first sum not below 4. The clamp keeps it after the draw's position
        // and inside the star.
        const std::size_t first = d.partner + (d.target > p[d.partner]);
        d.partner = std::min(std::max(first, d.position + 1), a - 1);
    }
}

void StarSampler::emit_fill_edges(std::span<const MergedNeighbor> star, std::vector<FillEdge>& out) const {
    for (const Draw& d : draws) {
        const std::uint32_t from = star[d.position].neighbor;
        const std::uint32_t to = star[d.partner].neighbor;
        // Two positions can carry the same neighbour; that pair would be a self-loop, so it gives
        // no edge.
        if (to != from) out.push_back({from, to, d.weight});
    }
}

void TnStarBuilder::sample_column(std::span<const MergedNeighbor> star, double D, SampledColumn& column) {
    column.clear();
    const std::size_t a = star.size();
    SUPPORT_CHECK(a >= 1, "sample_column: empty star");
    if (a == 1) {
        column.neighbors.push_back(star[0].neighbor);
        column.values.push_back(1.0);
        column.pivot = D;
        return;
    }
    sampler.compute_prefix(star);
    double c = 1.0;
    double d = D;
    for (std::size_t j = 0; j + 1 < a; ++j) {
        const double f = (star[j].weight * c) / d;
        column.neighbors.push_back(star[j].neighbor);
        column.values.push_back(f);
        // A NaN fill weight still draws, because it fails the floor test but passes isnan.
        const double g = (f * (1.0 - f)) * d;
        if (g > kSampleFloor || std::isnan(g)) sampler.draw(j, g);
        // c keeps the product of (1 - f), and d shrinks by (1 - f) squared. Together they rescale
        // the next neighbour's share.
        c = c * (1.0 - f);
        d = (d * (1.0 - f)) * (1.0 - f);
    }
    sampler.search_partners();
    sampler.emit_fill_edges(star, column.fill_edges);
    column.neighbors.push_back(star[a - 1].neighbor);
    column.values.push_back(1.0);
    // The last neighbour keeps value 1, and its pivot is the scale left over after the walk.
    column.pivot = c * star[a - 1].weight;
}

void Tn2StarBuilder::sample_column(std::span<const MergedNeighbor> star, std::span<const std::uint32_t> m, double D,
                                   SampledColumn& column) {
    column.clear();
    const std::size_t a = star.size();
    SUPPORT_CHECK(a >= 1 && m.size() == a, "sample_column: empty star or multiplicity count");
    if (a == 1) {
        column.neighbors.push_back(star[0].neighbor);
        column.values.push_back(1.0);
        column.pivot = D;
        return;
    }
    double S = 0.0;
    for (const MergedNeighbor& e : star) S = S + e.weight;
    // The pivot stays at D, and no sampler state is touched.
    if (S <= kSampleFloor) {
        // No weight to walk by: a uniform column, no fill.
        const double uniform_value = 1.0 / static_cast<double>(a);
        for (const MergedNeighbor& e : star) {
            column.neighbors.push_back(e.neighbor);
            column.values.push_back(uniform_value);
        }
        column.pivot = D;
        return;
    }
    sampler.compute_prefix(star);
    double x = 1.0;
    double F = S;
    double R = S;
    for (std::size_t j = 0; j + 1 < a; ++j) {
        const double w = star[j].weight;
        const double e = (x * w) / F;
        column.neighbors.push_back(star[j].neighbor);
        column.values.push_back(e);
        R = R - w;
        if (m[j] != 0) {
            // The fill weight u is split over m[j] copies, and each copy draws its own partner.
            const double u = (w * R) / (static_cast<double>(m[j]) * S);
            if (u > kSampleFloor || std::isnan(u))
                for (std::uint32_t copy = 0; copy < m[j]; ++copy) sampler.draw(j, u);
        }
        const double t = 1.0 - e;
        x = x * t;
        F = (F * t) * t;
    }
    sampler.search_partners();
    sampler.emit_fill_edges(star, column.fill_edges);
    column.neighbors.push_back(star[a - 1].neighbor);
    column.values.push_back(1.0);
    column.pivot = x * star[a - 1].weight;
}

}  // namespace tanrel
