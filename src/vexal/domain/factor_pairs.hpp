// From the cross-tabulation of each factor pair to the Schwarz subdomains:
// one subdomain per connected component of the pair's level graph, each with
// its own restricted CrossTab, its ascending global DOFs and its partition
// weights; on the road that assembles the explicit Gramian, also one
// PairBlockData per pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vexal/design.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/domain/subdomain.hpp"
#include "vexal/error.hpp"
#include "vexal/observation.hpp"

namespace vexal {

// A factor pair's whole cross-tabulation with the DOFs of its active levels,
// kept for the assembly of the explicit Gramian.
struct PairBlockData {
    // DOF of each active level of q (r), in compact order.
    std::vector<std::uint32_t> q_globals;
    std::vector<std::uint32_t> r_globals;
    std::shared_ptr<const CrossTab> cross_tab;
    std::size_t q = 0;
    std::size_t r = 0;
};

// Every (q, r) with q < r < n_factors, in lexicographic order. This order is
// shared by the explicit Gramian's pair accumulators and the preconditioner's
// subdomain list.
std::vector<std::pair<std::size_t, std::size_t>> factor_pairs_of(std::size_t n_factors);

namespace factor_pairs {

// Subdomains, each with the CrossTab of its own component. Within a pair the
// order is the component order; across pairs the callers keep pair order.
using DomainList = std::vector<std::pair<Subdomain, CrossTab>>;

// One subdomain per component of `cross_tab` (taken over): a pair with one
// component passes its CrossTab on without a copy. Global indices are
// local_to_global of the component's rows, then of n_q_act + its columns;
// weights Uniform.
DomainList split_into_subdomains(CrossTab cross_tab, std::span<const std::uint32_t> local_to_global,
                                 std::size_t n_q_act, std::size_t q, std::size_t r);

// The same over a shared CrossTab, of which this call takes over one
// reference: with one component the CrossTab is moved out when that is the
// last reference and deep-copied otherwise. Assumes no std::weak_ptr to it.
DomainList split_into_subdomains_shared(std::shared_ptr<CrossTab> cross_tab,
                                     std::span<const std::uint32_t> local_to_global, std::size_t n_q_act,
                                     std::size_t q, std::size_t r);

// The subdomains of one pair (additive road). Fails only where the pair's
// cross-tabulation does (NumericOverflow).
template <ObservationStore S>
std::expected<DomainList, VexalError> build_pair_subdomains(std::pair<std::size_t, std::size_t> pair,
                                                            const WeightedDesign<S>& design,
                                                            const cross_tab::ActiveLevels& active);

// The subdomains of one pair and its PairBlockData (pair-block road). A pair
// with one component gets a copy of the CrossTab for its subdomain, the
// shared whole-pair CrossTab staying with the PairBlockData.
template <ObservationStore S>
std::expected<std::pair<DomainList, std::optional<PairBlockData>>, VexalError> build_pair_blocks(
    std::pair<std::size_t, std::size_t> pair, const WeightedDesign<S>& design,
    const cross_tab::ActiveLevels& active);

// The PairBlockData of one pair alone, without its subdomains (the explicit
// Gramian beside a prebuilt preconditioner); std::nullopt when q or r has no
// active level.
template <ObservationStore S>
std::expected<std::optional<PairBlockData>, VexalError> build_pair_block(std::pair<std::size_t, std::size_t> pair,
                                                                         const WeightedDesign<S>& design,
                                                                         const cross_tab::ActiveLevels& active);

// Rewrites the weights of every subdomain: a DOF covered by c subdomains in
// all gets weight 1/sqrt(c) in each; a subdomain all of whose DOFs are
// covered once keeps Uniform weights. Runs serially after all pairs are done.
void compute_partition_weights(std::span<std::pair<Subdomain, CrossTab>> subdomains, std::size_t n_dofs);

}  // namespace factor_pairs

extern template std::expected<factor_pairs::DomainList, VexalError> factor_pairs::build_pair_subdomains(
    std::pair<std::size_t, std::size_t>, const WeightedDesign<ArrayStore>&, const cross_tab::ActiveLevels&);
extern template std::expected<factor_pairs::DomainList, VexalError> factor_pairs::build_pair_subdomains(
    std::pair<std::size_t, std::size_t>, const WeightedDesign<FactorMajorStore>&, const cross_tab::ActiveLevels&);
extern template std::expected<std::pair<factor_pairs::DomainList, std::optional<PairBlockData>>, VexalError>
factor_pairs::build_pair_blocks(std::pair<std::size_t, std::size_t>, const WeightedDesign<ArrayStore>&,
                                const cross_tab::ActiveLevels&);
extern template std::expected<std::pair<factor_pairs::DomainList, std::optional<PairBlockData>>, VexalError>
factor_pairs::build_pair_blocks(std::pair<std::size_t, std::size_t>, const WeightedDesign<FactorMajorStore>&,
                                const cross_tab::ActiveLevels&);
extern template std::expected<std::optional<PairBlockData>, VexalError> factor_pairs::build_pair_block(
    std::pair<std::size_t, std::size_t>, const WeightedDesign<ArrayStore>&, const cross_tab::ActiveLevels&);
extern template std::expected<std::optional<PairBlockData>, VexalError> factor_pairs::build_pair_block(
    std::pair<std::size_t, std::size_t>, const WeightedDesign<FactorMajorStore>&, const cross_tab::ActiveLevels&);

}  // namespace vexal
