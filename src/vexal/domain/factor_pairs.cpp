#include "vexal/domain/factor_pairs.hpp"

#include <cmath>

#include "pool/pool.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"

namespace vexal {

std::vector<std::pair<std::size_t, std::size_t>> factor_pairs_of(std::size_t n_factors) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    if (n_factors >= 2) pairs.reserve(n_factors * (n_factors - 1) / 2);
    for (std::size_t q = 0; q < n_factors; ++q)
        for (std::size_t r = q + 1; r < n_factors; ++r) pairs.emplace_back(q, r);
    return pairs;
}

}  // namespace vexal

namespace vexal::factor_pairs {

namespace {

// The subdomain of one component, with its CrossTab.
std::pair<Subdomain, CrossTab> make_subdomain(const BipartiteComponent& comp, CrossTab cross_tab,
                                              std::span<const std::uint32_t> local_to_global, std::size_t n_q_act,
                                              std::size_t q, std::size_t r) {
    std::vector<std::uint32_t> global_indices;
    global_indices.reserve(comp.rows.size() + comp.cols.size());
    for (std::size_t row : comp.rows) global_indices.push_back(local_to_global[row]);
    for (std::size_t col : comp.cols) global_indices.push_back(local_to_global[n_q_act + col]);
    const std::size_t count = global_indices.size();
    auto core = morvell::SubdomainCore::create(std::move(global_indices), morvell::Uniform{count});
    SUPPORT_CHECK(core.has_value(), "partition weight count must match index count");
    return {Subdomain{std::move(core).value(), {q, r}}, std::move(cross_tab)};
}

// Smallest number of components per pool task when a pair's components are
// extracted in parallel: below it a task's setup outweighs its work.
constexpr std::size_t kComponentsMinTask = 256;

// A pair of several components: every component's subdomain,
// components in parallel. Each thread extracts through its own column-position
// buffer, which extraction leaves all kInactive again, so the cost is linear
// in the components' sizes however many there are.
DomainList extract_all(const CrossTab& cross_tab, const std::vector<BipartiteComponent>& components,
                       std::span<const std::uint32_t> local_to_global, std::size_t n_q_act, std::size_t q,
                       std::size_t r) {
    DomainList out(components.size());
    pool::PerThread<std::vector<std::uint32_t>> positions(
        [&] { return std::vector<std::uint32_t>(cross_tab.block.ncols, cross_tab::kInactive); });
    pool::parallel_for(
        components.size(),
        [&](std::size_t begin, std::size_t end) {
            std::vector<std::uint32_t>& position = positions.local();
            for (std::size_t i = begin; i < end; ++i)
                out[i] = make_subdomain(components[i], cross_tab.extract_component(components[i], position),
                                        local_to_global, n_q_act, q, r);
        },
        kComponentsMinTask);
    return out;
}

// A pair's cross-tabulation with the DOFs of each side: the first
// block.nrows entries of local_to_global are q's, the rest r's.
PairBlockData block_data(std::shared_ptr<const CrossTab> cross_tab, std::span<const std::uint32_t> local_to_global,
                         std::size_t q, std::size_t r) {
    const std::size_t n_q_act = cross_tab->block.nrows;
    SUPPORT_CHECK(n_q_act <= local_to_global.size(), "block_data: local_to_global shorter than n_q_act");
    const auto split = local_to_global.begin() + static_cast<std::ptrdiff_t>(n_q_act);
    return PairBlockData{std::vector<std::uint32_t>(local_to_global.begin(), split),
                         std::vector<std::uint32_t>(split, local_to_global.end()), std::move(cross_tab), q, r};
}

void check_local_to_global(const CrossTab& ct, std::span<const std::uint32_t> local_to_global, std::size_t n_q_act) {
    SUPPORT_CHECK(ct.block.nrows <= n_q_act && n_q_act <= local_to_global.size() &&
                   ct.block.ncols <= local_to_global.size() - n_q_act,
               "split_into_subdomains: local_to_global shorter than n_q_act + n_r_act");
}

}  // namespace

DomainList split_into_subdomains(CrossTab cross_tab, std::span<const std::uint32_t> local_to_global,
                                 std::size_t n_q_act, std::size_t q, std::size_t r) {
    check_local_to_global(cross_tab, local_to_global, n_q_act);
    // Components.
    const std::vector<BipartiteComponent> components = cross_tab.bipartite_connected_components();
    // One component takes the CrossTab itself; several extract theirs
    // and the pair's CrossTab is released when this call returns.
    if (components.size() == 1) {
        DomainList out;
        out.push_back(make_subdomain(components[0], std::move(cross_tab), local_to_global, n_q_act, q, r));
        return out;
    }
    return extract_all(cross_tab, components, local_to_global, n_q_act, q, r);
}

DomainList split_into_subdomains_shared(std::shared_ptr<CrossTab> cross_tab,
                                     std::span<const std::uint32_t> local_to_global, std::size_t n_q_act,
                                     std::size_t q, std::size_t r) {
    SUPPORT_CHECK(cross_tab != nullptr, "split_into_subdomains_shared: no CrossTab");
    check_local_to_global(*cross_tab, local_to_global, n_q_act);
    const std::vector<BipartiteComponent> components = cross_tab->bipartite_connected_components();
    if (components.size() == 1) {
        // Holding the only reference (and no weak one exists), no other thread
        // can reach the CrossTab: moving it out is safe.
        CrossTab own = cross_tab.use_count() == 1 ? std::move(*cross_tab) : CrossTab(*cross_tab);
        cross_tab.reset();
        DomainList out;
        out.push_back(make_subdomain(components[0], std::move(own), local_to_global, n_q_act, q, r));
        return out;
    }
    DomainList out = extract_all(*cross_tab, components, local_to_global, n_q_act, q, r);
    cross_tab.reset();
    return out;
}

template <ObservationStore S>
std::expected<DomainList, VexalError> build_pair_subdomains(std::pair<std::size_t, std::size_t> pair,
                                                            const WeightedDesign<S>& design,
                                                            const cross_tab::ActiveLevels& active) {
    const auto [q, r] = pair;
    // The pair's cross-tabulation.
    auto built = CrossTab::build_for_pair_with_active(design, q, r, active);
    if (!built) return support::error_of(std::move(built));
    // No active level on one side: no subdomains.
    if (!built->has_value()) return DomainList{};
    // Split it; local_to_global is released on return.
    auto& [cross_tab, local_to_global] = **built;
    const std::size_t n_q_act = cross_tab.block.nrows;
    return split_into_subdomains(std::move(cross_tab), local_to_global, n_q_act, q, r);
}

template <ObservationStore S>
std::expected<std::pair<DomainList, std::optional<PairBlockData>>, VexalError> build_pair_blocks(
    std::pair<std::size_t, std::size_t> pair, const WeightedDesign<S>& design,
    const cross_tab::ActiveLevels& active) {
    using Result = std::pair<DomainList, std::optional<PairBlockData>>;
    const auto [q, r] = pair;
    // The pair's cross-tabulation; no cross-tabulation gives an empty list and no block data.
    auto built = CrossTab::build_for_pair_with_active(design, q, r, active);
    if (!built) return support::error_of(std::move(built));
    if (!built->has_value()) return Result{};
    auto& [cross_tab, local_to_global] = **built;

    // Into a shared holder, with a second reference taken at once.
    const std::size_t n_q_act = cross_tab.block.nrows;
    auto shared = std::make_shared<CrossTab>(std::move(cross_tab));
    std::shared_ptr<CrossTab> second = shared;
    PairBlockData block = block_data(std::move(shared), local_to_global, q, r);

    // The block data still holds the first reference, so a one-component
    // pair gets a deep copy for its subdomain.
    DomainList domains = split_into_subdomains_shared(std::move(second), local_to_global, n_q_act, q, r);

    // The list and the pair's block data.
    return Result{std::move(domains), std::move(block)};
}

template <ObservationStore S>
std::expected<std::optional<PairBlockData>, VexalError> build_pair_block(std::pair<std::size_t, std::size_t> pair,
                                                                         const WeightedDesign<S>& design,
                                                                         const cross_tab::ActiveLevels& active) {
    const auto [q, r] = pair;
    auto built = CrossTab::build_for_pair_with_active(design, q, r, active);
    if (!built) return support::error_of(std::move(built));
    if (!built->has_value()) return std::nullopt;
    auto& [cross_tab, local_to_global] = **built;
    return block_data(std::make_shared<const CrossTab>(std::move(cross_tab)), local_to_global, q, r);
}

void compute_partition_weights(std::span<std::pair<Subdomain, CrossTab>> subdomains, std::size_t n_dofs) {
    // How many subdomains cover each DOF.
    std::vector<std::uint32_t> count(n_dofs, 0);
    for (const auto& [sub, ct] : subdomains) {
        SUPPORT_CHECK(sub.core.index_bound() <= n_dofs, "compute_partition_weights: global index at or above n_dofs");
        for (std::uint32_t g : sub.core.global_indices()) count[g] += 1;
    }

    // Weights 1/sqrt(count) for a subdomain that shares any DOF, else
    // Uniform; every core is rebuilt from its own indices, subdomains in
    // parallel.
    pool::parallel_for(
        subdomains.size(),
        [&](std::size_t begin, std::size_t end) {
            for (auto& [sub, ct] : subdomains.subspan(begin, end - begin)) {
                const std::vector<std::uint32_t>& idx = sub.core.global_indices();
                bool shared = false;
                for (std::uint32_t g : idx) shared = shared || count[g] >= 2;
                morvell::PartitionWeights weights = morvell::Uniform{idx.size()};
                if (shared) {
                    std::vector<double> w;
                    w.reserve(idx.size());
                    for (std::uint32_t g : idx) w.push_back(1.0 / std::sqrt(static_cast<double>(count[g])));
                    weights = morvell::Weights{std::move(w)};
                }
                auto core =
                    morvell::SubdomainCore::create(std::move(sub.core).take_global_indices(), std::move(weights));
                SUPPORT_CHECK(core.has_value(), "partition weight count must match index count");
                sub.core = std::move(core).value();
            }
        },
        kComponentsMinTask);
}

template std::expected<DomainList, VexalError> build_pair_subdomains(std::pair<std::size_t, std::size_t>,
                                                                     const WeightedDesign<ArrayStore>&,
                                                                     const cross_tab::ActiveLevels&);
template std::expected<DomainList, VexalError> build_pair_subdomains(std::pair<std::size_t, std::size_t>,
                                                                     const WeightedDesign<FactorMajorStore>&,
                                                                     const cross_tab::ActiveLevels&);
template std::expected<std::pair<DomainList, std::optional<PairBlockData>>, VexalError> build_pair_blocks(
    std::pair<std::size_t, std::size_t>, const WeightedDesign<ArrayStore>&, const cross_tab::ActiveLevels&);
template std::expected<std::pair<DomainList, std::optional<PairBlockData>>, VexalError> build_pair_blocks(
    std::pair<std::size_t, std::size_t>, const WeightedDesign<FactorMajorStore>&, const cross_tab::ActiveLevels&);
template std::expected<std::optional<PairBlockData>, VexalError> build_pair_block(
    std::pair<std::size_t, std::size_t>, const WeightedDesign<ArrayStore>&, const cross_tab::ActiveLevels&);
template std::expected<std::optional<PairBlockData>, VexalError> build_pair_block(
    std::pair<std::size_t, std::size_t>, const WeightedDesign<FactorMajorStore>&, const cross_tab::ActiveLevels&);

}  // namespace vexal::factor_pairs
