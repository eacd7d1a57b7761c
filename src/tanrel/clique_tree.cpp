#include "tanrel/clique_tree.hpp"

#include <algorithm>

#include "tanrel/builder.hpp"

namespace tanrel::clique_tree {

namespace {

void emit(std::uint32_t a, std::uint32_t b, double w, std::vector<FillEdge>& out) {
    if (a == b) return;
    out.push_back({std::min(a, b), std::max(a, b), w});
}

}  // namespace

void sample_star_edges(std::span<const Leaf> leaves, double D, std::uint64_t seed, std::uint32_t split,
                       std::vector<FillEdge>& out, StarScratch& scratch) {
    const std::size_t a = leaves.size();
    if (a < 2) return;

    // Leaves by weight ascending, NaN last. Small stars keep the caller's
    // order among equal weights; larger ones break ties by leaf index.
    auto& sorted = scratch.sorted;
    sorted.assign(leaves.begin(), leaves.end());
    if (a <= 20) {
        sort_small_stable(std::span<Leaf>(sorted), [](const Leaf& x, const Leaf& y) { return weight_less(x.weight, y.weight); });
    } else {
        std::sort(sorted.begin(), sorted.end(), [](const Leaf& x, const Leaf& y) {
            if (weight_less(x.weight, y.weight)) return true;
            if (weight_less(y.weight, x.weight)) return false;
            return x.index < y.index;
        });
    }

    Xoshiro256PlusPlus rng(seed);
    scratch.weights.resize(a);
    for (std::size_t i = 0; i < a; ++i) scratch.weights[i] = sorted[i].weight;
    prefix_sums(scratch.weights, scratch.prefix);
    const std::span<const double> P(scratch.prefix);

    if (split <= 1) {
        // Single-sample walk.
        double c = 1.0;
        double d = D;
        for (std::size_t j = 0; j + 1 < a; ++j) {
            const double w = sorted[j].weight;
            const double f = (w * c) / d;
            const double g = (f * (1.0 - f)) * d;
            if (g > kSampleFloor) {
                if (auto k = pick_neighbor(P, j, rng)) emit(sorted[j].index, sorted[*k].index, g, out);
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
        const double w = sorted[j].weight;
        rem = rem - w;
        const double u = (w * rem) / s;
        if (!(u > kSampleFloor)) continue;
        for (std::uint32_t draw = 0; draw < split; ++draw)
            if (auto k = pick_neighbor(P, j, rng)) emit(sorted[j].index, sorted[*k].index, u, out);
    }
}

}  // namespace tanrel::clique_tree
