#include "tanrel/star.hpp"

#include <cmath>

namespace tanrel {

void StarSampler::compute_prefix(std::span<const MergedNeighbor> merged) {
    prefix.resize(merged.size());
    double acc = 0.0;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        acc = acc + merged[i].weight;
        prefix[i] = acc;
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
        const double g = (f * (1.0 - f)) * d;
        if (g > kSampleFloor || std::isnan(g)) {
            if (auto k = pick_neighbor(sampler.prefix, j, sampler.rng)) {
                const std::uint32_t partner = star[*k].neighbor;
                if (partner != star[j].neighbor) column.fill_edges.push_back({star[j].neighbor, partner, g});
            }
        }
        c = c * (1.0 - f);
        d = (d * (1.0 - f)) * (1.0 - f);
    }
    column.neighbors.push_back(star[a - 1].neighbor);
    column.values.push_back(1.0);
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
            const double u = (w * R) / (static_cast<double>(m[j]) * S);
            if (u > kSampleFloor || std::isnan(u)) {
                for (std::uint32_t draw = 0; draw < m[j]; ++draw) {
                    if (auto k = pick_neighbor(sampler.prefix, j, sampler.rng)) {
                        const std::uint32_t partner = star[*k].neighbor;
                        if (partner != star[j].neighbor) column.fill_edges.push_back({star[j].neighbor, partner, u});
                    }
                }
            }
        }
        const double t = 1.0 - e;
        x = x * t;
        F = (F * t) * t;
    }
    column.neighbors.push_back(star[a - 1].neighbor);
    column.values.push_back(1.0);
    column.pivot = x * star[a - 1].weight;
}

}  // namespace tanrel
