#include "tanrel/sampling.hpp"

#include <algorithm>

#include "pool/internal_error.hpp"

namespace tanrel {

void prefix_sums(std::span<const double> weights, std::vector<double>& out) {
    out.resize(weights.size());
    double acc = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        acc = acc + weights[i];
        out[i] = acc;
    }
}

std::optional<std::size_t> pick_neighbor(std::span<const double> prefix, std::size_t j, Xoshiro256PlusPlus& rng) {
    const std::size_t a = prefix.size();
    POOL_CHECK(j < a, "pick_neighbor: position outside the star");
    const double pj = prefix[j];
    const double spread = prefix[a - 1] - pj;
    if (spread <= kSampleFloor) return std::nullopt;
    const double r = pj + spread * rng.uniform();
    // The first position after j whose prefix sum is not below r.
    std::size_t k;
    if (a - j - 1 > 32) {
        // The halving of std::partition_point, probe for probe, with the
        // branches turned into selects: the probes' outcomes are random.
        std::size_t first = j + 1;
        std::size_t len = a - first;
        const double* p = prefix.data();
        while (len > 0) {
            const std::size_t half = len >> 1;
            const bool right = r > p[first + half];
            first = right ? first + half + 1 : first;
            len = right ? len - half - 1 : half;
        }
        k = first;
    } else {
        k = j + 1;
        while (k < a && r > prefix[k]) ++k;
    }
    return std::min(k, a - 1);
}

}  // namespace tanrel
