/*
 * Computes the running sums that pick_neighbor searches, in one left-to-right pass.
 */
#include "tanrel/sampling.hpp"

namespace tanrel {

void prefix_sums(std::span<const double> weights, std::vector<double>& out) {
    out.resize(weights.size());
    double acc = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        acc = acc + weights[i];
        out[i] = acc;
    }
}

}  // namespace tanrel
