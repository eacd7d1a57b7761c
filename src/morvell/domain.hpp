// Subdomain cores: which global degrees of freedom a subdomain covers, with
// which partition weights, and the restriction to and prolongation from the
// subdomain's local numbering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>
#include <vector>

#include "morvell/error.hpp"

namespace morvell {

// Every weight is 1; only the count is stored.
struct Uniform {
    std::size_t count = 0;
    friend bool operator==(const Uniform&, const Uniform&) = default;
};

// One weight per local index (1/sqrt(c) for a DOF covered by c subdomains).
struct Weights {
    std::vector<double> values;
    friend bool operator==(const Weights&, const Weights&) = default;
};

using PartitionWeights = std::variant<Uniform, Weights>;

// The count of Uniform, or the length of Weights.
std::size_t weight_count(const PartitionWeights& w);

// Global indices and partition weights of one subdomain. Immutable once
// built and shared read-only by every thread of a sweep. The invariant
// weight count == index count is established by create().
//
// The largest global index is recorded at construction so that restriction
// and prolongation test their global vector once per call, not per element.
class SubdomainCore {
public:
    // An empty core (no indices, Uniform weights of count 0): a placeholder
    // for lists that are sized first and filled in parallel.
    SubdomainCore() = default;

    // Fails with PartitionWeightLengthMismatch when the weight count differs
    // from the number of global indices (for both kinds of weights).
    static std::expected<SubdomainCore, SubdomainCoreBuildError> create(std::vector<std::uint32_t> global_indices,
                                                                       PartitionWeights partition_weights);

    const std::vector<std::uint32_t>& global_indices() const { return global_indices_; }
    const PartitionWeights& partition_weights() const { return partition_weights_; }
    std::size_t n_indices() const { return global_indices_.size(); }
    // One past the largest global index (0 without indices): the shortest
    // global vector the core may be applied to.
    std::size_t index_bound() const { return index_bound_; }

    // local[j] = w_j * global[global_indices[j]] (Weights) or
    // global[global_indices[j]] (Uniform), for j below the smaller of the
    // index count and local's length; later entries of local are untouched.
    void restrict(std::span<const double> global, std::span<double> local) const;

    // global[global_indices[j]] += local[j] * w_j (Weights) or += local[j]
    // (Uniform), over the same j as restrict.
    void prolongate_add(std::span<const double> local, std::span<double> global) const;

    // The same sum into cells shared by several threads: every addition is a
    // compare-and-swap loop on the cell's 64-bit pattern. Every concurrent
    // access to the cells must be atomic (std::atomic_ref) while it runs.
    void prolongate_add_atomic(std::span<const double> local, std::span<double> cells) const;

    // Gives the indices back, leaving the core empty; used to rebuild a core
    // with new weights without copying its indices.
    std::vector<std::uint32_t> take_global_indices() &&;

    friend bool operator==(const SubdomainCore& a, const SubdomainCore& b) {
        return a.global_indices_ == b.global_indices_ && a.partition_weights_ == b.partition_weights_;
    }

private:
    SubdomainCore(std::vector<std::uint32_t> global_indices, PartitionWeights partition_weights);

    std::vector<std::uint32_t> global_indices_;
    PartitionWeights partition_weights_;
    std::size_t index_bound_ = 0;
};

}  // namespace morvell
