#include "vexal/orchestrate.hpp"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pool/pool.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "vexal/domain/cross_tab.hpp"
#include "vexal/domain/factor_pairs.hpp"
#include "vexal/operator/subdomain_solvers.hpp"

namespace vexal {

// ---------------------------------------------------------------------------
// Diagonal preconditioner of models without a factor pair

template <ObservationStore S>
InverseDiagonal InverseDiagonal::of_design(const WeightedDesign<S>& design) {
    // diag(D'WD) = D'W·1: the total weight of every level. Without levels
    // there is nothing to sum (and the observations need not fit in memory).
    if (design.n_dofs() == 0) return InverseDiagonal({});
    const std::vector<double> ones(design.n_obs(), 1.0);
    std::vector<double> inverse(design.n_dofs(), 0.0);
    design.rmatvec_wdt(ones, inverse);
    for (double& d : inverse) d = d > 0.0 ? 1.0 / d : 0.0;
    return InverseDiagonal(std::move(inverse));
}

void InverseDiagonal::apply(std::span<const double> x, std::span<double> y) const {
    const std::size_t n = inverse_.size();
    SUPPORT_CHECK(x.size() >= n && y.size() >= n, "diagonal preconditioner: vectors shorter than n_dofs");
    for (std::size_t i = 0; i < n; ++i) y[i] = inverse_[i] * x[i];
}

// ---------------------------------------------------------------------------
// Additive road (implicit operator, additive preconditioner)

namespace {

// The pairs' subdomain lists concatenated in pair order (each list is left
// empty): a single list is taken whole; several are moved into one list
// sized first, each list's moves in parallel.
factor_pairs::DomainList concatenate(std::span<factor_pairs::DomainList* const> lists) {
    if (lists.size() == 1) return std::move(*lists[0]);
    std::size_t total = 0;
    for (const factor_pairs::DomainList* list : lists) total += list->size();
    factor_pairs::DomainList domains(total);
    std::size_t start = 0;
    for (factor_pairs::DomainList* list : lists) {
        pool::parallel_for(list->size(), [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) domains[start + i] = std::move((*list)[i]);
        });
        start += list->size();
        *list = factor_pairs::DomainList{};
    }
    return domains;
}

// f(pair) for every factor pair, one pool task per pair: the results in
// pair order.
template <class F>
auto build_per_pair(const std::vector<std::pair<std::size_t, std::size_t>>& pairs, F&& f) {
    using Result = decltype(f(pairs.front()));
    std::vector<std::optional<Result>> per_pair(pairs.size());
    pool::parallel_for(pairs.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) per_pair[k].emplace(f(pairs[k]));
    });
    return per_pair;
}

}  // namespace

template <ObservationStore S>
std::expected<FePreconditioner, VexalError> additive_road(const WeightedDesign<S>& design,
                                                          const PreconditionerConfig& config) {
    // Pairs and active levels.
    auto pairs = factor_pairs_of(design.factors().size());
    auto active = cross_tab::find_all_active_levels(design);

    // Every pair's subdomains, one pool task per pair.
    auto per_pair = build_per_pair(
        pairs, [&](const auto& pair) { return factor_pairs::build_pair_subdomains(pair, design, active); });

    // Concatenated in pair order; the first failing pair's error wins.
    std::vector<factor_pairs::DomainList*> lists;
    lists.reserve(per_pair.size());
    for (auto& r : per_pair) {
        if (!*r) return support::error_of(std::move(*r));
        lists.push_back(&**r);
    }
    factor_pairs::DomainList domains = concatenate(lists);
    per_pair = decltype(per_pair){};

    // Partition weights over all pairs' subdomains together.
    factor_pairs::compute_partition_weights(domains, design.n_dofs());

    // The pairs and active levels are no longer needed.
    active = decltype(active){};
    pairs = decltype(pairs){};

    // The preconditioner; no Gramian on this road.
    return build_from_domains(std::move(domains), design.n_dofs(), nullptr, config);
}

// ---------------------------------------------------------------------------
// Pair-block road (multiplicative, or explicit operator with additive)

template <ObservationStore S>
std::expected<std::pair<FePreconditioner, Gramian>, VexalError> pair_block_road(const WeightedDesign<S>& design,
                                                                                 const PreconditionerConfig& config) {
    // Pairs and active levels.
    auto pairs = factor_pairs_of(design.factors().size());
    auto active = cross_tab::find_all_active_levels(design);

    // Every pair's subdomains and whole-pair block, one pool task per pair.
    auto per_pair = build_per_pair(
        pairs, [&](const auto& pair) { return factor_pairs::build_pair_blocks(pair, design, active); });

    // Subdomains and blocks in pair order; the first failing pair's error wins.
    std::vector<factor_pairs::DomainList*> lists;
    lists.reserve(per_pair.size());
    for (auto& r : per_pair) {
        if (!*r) return support::error_of(std::move(*r));
        lists.push_back(&(*r)->first);
    }
    factor_pairs::DomainList domains = concatenate(lists);
    std::vector<PairBlockData> blocks;
    blocks.reserve(pairs.size());
    for (auto& r : per_pair)
        if ((*r)->second) blocks.push_back(std::move(*(*r)->second));
    per_pair = decltype(per_pair){};

    // Partition weights over all pairs' subdomains together.
    factor_pairs::compute_partition_weights(domains, design.n_dofs());

    active = decltype(active){};
    pairs = decltype(pairs){};

    // The explicit Gramian from the blocks, built beside the local solvers
    // (their longest part, one serial factorisation, leaves most workers
    // idle). The Gramian's error comes first, as if it had been built first.
    std::optional<std::expected<Gramian, VexalError>> gramian;
    std::optional<std::expected<std::vector<FeEntry>, VexalError>> entries;
    pool::join([&] { gramian.emplace(Gramian::from_pair_blocks(blocks, design.factors().size(), design.n_dofs())); },
               [&] { entries.emplace(build_entries_from_pairs(std::move(domains), config.local())); });
    blocks = decltype(blocks){};
    if (!*gramian) return support::error_of(std::move(*gramian));
    if (!*entries) return support::error_of(std::move(*entries));

    // The preconditioner: the multiplicative one shares the Gramian's
    // matrix for its residual updates; the additive one ignores it. The
    // Solver keeps both.
    auto preconditioner = assemble_from_entries(std::move(**entries), design.n_dofs(), &**gramian, config);
    if (!preconditioner) return support::error_of(std::move(preconditioner));
    return std::pair<FePreconditioner, Gramian>(std::move(*preconditioner), std::move(**gramian));
}

// The pair-block road's Gramian alone: the pairs' cross-tabulations, no
// subdomains or local solvers.
template <ObservationStore S>
std::expected<Gramian, VexalError> pair_block_gramian(const WeightedDesign<S>& design) {
    auto pairs = factor_pairs_of(design.factors().size());
    auto active = cross_tab::find_all_active_levels(design);

    auto per_pair = build_per_pair(
        pairs, [&](const auto& pair) { return factor_pairs::build_pair_block(pair, design, active); });
    active = decltype(active){};

    // In pair order; the first failing pair's error wins.
    std::vector<PairBlockData> blocks;
    blocks.reserve(pairs.size());
    for (auto& r : per_pair) {
        auto& block = *r;
        if (!block) return support::error_of(std::move(block));
        if (block->has_value()) blocks.push_back(std::move(**block));
    }
    per_pair = decltype(per_pair){};
    return Gramian::from_pair_blocks(blocks, design.factors().size(), design.n_dofs());
}

// ---------------------------------------------------------------------------
// Observation road (explicit operator, no preconditioner)

template <ObservationStore S>
std::expected<Gramian, VexalError> observation_road(const WeightedDesign<S>& design) {
    return Gramian::build(design);
}

// ---------------------------------------------------------------------------
// Choosing the road

template <ObservationStore S>
std::expected<BuildOutput, VexalError> run_build_road(const WeightedDesign<S>& design, OperatorRepr op,
                                                      const std::optional<PreconditionerConfig>& config) {
    BuildOutput out;
    if (!config) {
        if (op == OperatorRepr::Explicit) {
            auto gramian = observation_road(design);
            if (!gramian) return support::error_of(std::move(gramian));
            out.gramian = std::move(*gramian);
        }
        return out;
    }

    const bool pair_block = takes_pair_block_road(op, config->is_multiplicative());

    // Without a factor pair there is no subdomain, so no Schwarz
    // preconditioner: the pair blocks would give an empty Gramian and the
    // preconditioner would map everything to zero. Such a model gets its
    // explicit Gramian from the observations where the road needs one, and the
    // inverse diagonal of D'WD as preconditioner.
    if (design.factors().size() < 2) {
        if (pair_block) {
            auto gramian = observation_road(design);
            if (!gramian) return support::error_of(std::move(gramian));
            out.gramian = std::move(*gramian);
        }
        out.diagonal = std::make_shared<const InverseDiagonal>(InverseDiagonal::of_design(design));
        return out;
    }

    if (pair_block) {
        auto built = pair_block_road(design, *config);
        if (!built) return support::error_of(std::move(built));
        out.preconditioner = std::move(built->first);
        out.gramian = std::move(built->second);
    } else {
        auto built = additive_road(design, *config);
        if (!built) return support::error_of(std::move(built));
        out.preconditioner = std::move(*built);
    }
    // Built from the weights as the store holds them.
    out.preconditioner->set_weight_exponent(design.store().weight_exponent());
    return out;
}

// ---------------------------------------------------------------------------
// Beside a prebuilt preconditioner

template <ObservationStore S>
std::expected<std::optional<Gramian>, VexalError> gramian_for_prebuilt(const WeightedDesign<S>& design,
                                                                       OperatorRepr op, bool multiplicative) {
    if (!takes_pair_block_road(op, multiplicative)) return std::nullopt;
    // As run_build_road: without a factor pair, from the observations.
    auto gramian = design.factors().size() < 2 ? observation_road(design) : pair_block_gramian(design);
    if (!gramian) return support::error_of(std::move(gramian));
    return std::move(*gramian);
}

// ---------------------------------------------------------------------------

#define VEXAL_ORCHESTRATE_INSTANTIATE(S)                                                                      \
    template InverseDiagonal InverseDiagonal::of_design(const WeightedDesign<S>&);                            \
    template std::expected<FePreconditioner, VexalError> additive_road(const WeightedDesign<S>&,              \
                                                                       const PreconditionerConfig&);          \
    template std::expected<std::pair<FePreconditioner, Gramian>, VexalError> pair_block_road(                 \
        const WeightedDesign<S>&, const PreconditionerConfig&);                                               \
    template std::expected<Gramian, VexalError> observation_road(const WeightedDesign<S>&);                   \
    template std::expected<Gramian, VexalError> pair_block_gramian(const WeightedDesign<S>&);                 \
    template std::expected<std::optional<Gramian>, VexalError> gramian_for_prebuilt(const WeightedDesign<S>&, \
                                                                                    OperatorRepr, bool);      \
    template std::expected<BuildOutput, VexalError> run_build_road(const WeightedDesign<S>&, OperatorRepr,    \
                                                                   const std::optional<PreconditionerConfig>&);

VEXAL_ORCHESTRATE_INSTANTIATE(ArrayStore)
VEXAL_ORCHESTRATE_INSTANTIATE(FactorMajorStore)

#undef VEXAL_ORCHESTRATE_INSTANTIATE

}  // namespace vexal
