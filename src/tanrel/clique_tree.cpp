#include "tanrel/clique_tree.hpp"

#include <algorithm>

#include "pool/internal_error.hpp"
#include "tanrel/builder.hpp"

namespace tanrel::clique_tree {

namespace {

using Leaf = std::pair<std::uint32_t, double>;

void emit(std::uint32_t a, std::uint32_t b, double w, std::vector<FillEdge>& out) {
    if (a == b) return;
    out.push_back({std::min(a, b), std::max(a, b), w});
}

}  // namespace

void sample_star_edges(std::span<const std::uint32_t> leaf_indices, std::span<const double> leaf_weights, double D,
                       std::uint64_t seed, std::uint32_t split, std::vector<FillEdge>& out, StarScratch& scratch) {
    POOL_CHECK(leaf_indices.size() == leaf_weights.size(), "sample_star_edges: one weight per leaf");
    const std::size_t a = leaf_indices.size();
    if (a < 2) return;

    // Leaves by weight ascending, NaN last. Small stars keep the caller's
    // order among equal weights; larger ones break ties by leaf index.
    auto& sorted = scratch.sorted;
    sorted.resize(a);
    for (std::size_t i = 0; i < a; ++i) sorted[i] = {leaf_indices[i], leaf_weights[i]};
    if (a <= 20) {
        sort_small_stable(std::span<Leaf>(sorted), [](const Leaf& x, const Leaf& y) { return weight_less(x.second, y.second); });
    } else {
        std::sort(sorted.begin(), sorted.end(), [](const Leaf& x, const Leaf& y) {
            if (weight_less(x.second, y.second)) return true;
            if (weight_less(y.second, x.second)) return false;
            return x.first < y.first;
        });
    }

    Xoshiro256PlusPlus rng(seed);
    scratch.weights.resize(a);
    for (std::size_t i = 0; i < a; ++i) scratch.weights[i] = sorted[i].second;
    prefix_sums(scratch.weights, scratch.prefix);
    const std::span<const double> P(scratch.prefix);

    if (split <= 1) {
        // Single-sample walk.
        double c = 1.0;
        double d = D;
        for (std::size_t j = 0; j + 1 < a; ++j) {
            const double w = sorted[j].second;
            const double f = (w * c) / d;
            const double g = (f * (1.0 - f)) * d;
            if (g > kSampleFloor) {
                if (auto k = pick_neighbor(P, j, rng)) emit(sorted[j].first, sorted[*k].first, g, out);
            }
            c = c * (1.0 - f);
            d = (d * (1.0 - f)) * (1.0 - f);
        }
        return;
    }

    // Multi-sample rule: `split` draws per leaf, each of weight
    // w_j * rem_j / (split * total), so edge (j, k) gets w_j * w_k / total in
    // expectation, the exact clique weight.
    const double total = P[a - 1];
    if (total <= kSampleFloor) return;
    const double s = static_cast<double>(split) * total;
    double rem = total;
    for (std::size_t j = 0; j + 1 < a; ++j) {
        const double w = sorted[j].second;
        rem = rem - w;
        const double u = (w * rem) / s;
        if (!(u > kSampleFloor)) continue;
        for (std::uint32_t draw = 0; draw < split; ++draw)
            if (auto k = pick_neighbor(P, j, rng)) emit(sorted[j].first, sorted[*k].first, u, out);
    }
}

void sample_star_edges(std::span<const std::uint32_t> leaf_indices, std::span<const double> leaf_weights, double D,
                       std::uint64_t seed, std::uint32_t split, std::vector<FillEdge>& out) {
    StarScratch scratch;
    sample_star_edges(leaf_indices, leaf_weights, D, seed, split, out, scratch);
}

}  // namespace tanrel::clique_tree
