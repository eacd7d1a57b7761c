#include "vexal/domain/factor_pairs.hpp"

#include <cmath>

#include "support/internal_error.hpp"

namespace vexal::factor_pairs {

namespace {

// Step 3 of the split: the subdomain of one component, with its CrossTab.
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

void check_local_to_global(const CrossTab& ct, std::span<const std::uint32_t> local_to_global, std::size_t n_q_act) {
    SUPPORT_CHECK(ct.block.nrows <= n_q_act && n_q_act <= local_to_global.size() &&
                   ct.block.ncols <= local_to_global.size() - n_q_act,
               "split_into_subdomains: local_to_global shorter than n_q_act + n_r_act");
}

}  // namespace

DomainList split_into_subdomains(CrossTab cross_tab, std::span<const std::uint32_t> local_to_global,
                                 std::size_t n_q_act, std::size_t q, std::size_t r) {
    check_local_to_global(cross_tab, local_to_global, n_q_act);
    // 1. Components.
    const std::vector<BipartiteComponent> components = cross_tab.bipartite_connected_components();
    DomainList out;
    out.reserve(components.size());
    // 2.-3. One component takes the CrossTab itself; several extract theirs
    // and the pair's CrossTab is released when this call returns.
    if (components.size() == 1) {
        out.push_back(make_subdomain(components[0], std::move(cross_tab), local_to_global, n_q_act, q, r));
        return out;
    }
    for (const BipartiteComponent& comp : components)
        out.push_back(make_subdomain(comp, cross_tab.extract_component(comp), local_to_global, n_q_act, q, r));
    return out;
}

DomainList split_into_subdomains_shared(std::shared_ptr<CrossTab> cross_tab,
                                     std::span<const std::uint32_t> local_to_global, std::size_t n_q_act,
                                     std::size_t q, std::size_t r) {
    SUPPORT_CHECK(cross_tab != nullptr, "split_into_subdomains_shared: no CrossTab");
    check_local_to_global(*cross_tab, local_to_global, n_q_act);
    const std::vector<BipartiteComponent> components = cross_tab->bipartite_connected_components();
    DomainList out;
    out.reserve(components.size());
    if (components.size() == 1) {
        // Holding the only reference (and no weak one exists), no other thread
        // can reach the CrossTab: moving it out is safe.
        CrossTab own = cross_tab.use_count() == 1 ? std::move(*cross_tab) : CrossTab(*cross_tab);
        cross_tab.reset();
        out.push_back(make_subdomain(components[0], std::move(own), local_to_global, n_q_act, q, r));
        return out;
    }
    for (const BipartiteComponent& comp : components)
        out.push_back(make_subdomain(comp, cross_tab->extract_component(comp), local_to_global, n_q_act, q, r));
    cross_tab.reset();
    return out;
}

template <ObservationStore S>
std::expected<DomainList, VexalError> build_pair_subdomains(std::pair<std::size_t, std::size_t> pair,
                                                            const WeightedDesign<S>& design,
                                                            const cross_tab::ActiveLevels& active) {
    const auto [q, r] = pair;
    // 1. The pair's cross-tabulation.
    auto built = CrossTab::build_for_pair_with_active(design, q, r, active);
    if (!built) return std::unexpected(std::move(built).error());
    // 2. None: no subdomains.
    if (!built->has_value()) return DomainList{};
    // 3. Split it; local_to_global is released on return.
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
    // 1. The pair's cross-tabulation; none gives (empty list, none).
    auto built = CrossTab::build_for_pair_with_active(design, q, r, active);
    if (!built) return std::unexpected(std::move(built).error());
    if (!built->has_value()) return Result{};
    auto& [cross_tab, local_to_global] = **built;

    // 2. Into a shared holder, with a second reference taken at once.
    const std::size_t n_q_act = cross_tab.block.nrows;
    auto shared = std::make_shared<CrossTab>(std::move(cross_tab));
    std::shared_ptr<CrossTab> second = shared;

    // 3. The DOFs of each side.
    const std::span<const std::uint32_t> l2g(local_to_global);
    std::vector<std::uint32_t> q_globals(l2g.begin(), l2g.begin() + static_cast<std::ptrdiff_t>(n_q_act));
    std::vector<std::uint32_t> r_globals(l2g.begin() + static_cast<std::ptrdiff_t>(n_q_act), l2g.end());

    // 4. The first reference is still held here, so a one-component pair
    // gets a deep copy for its subdomain.
    DomainList domains = split_into_subdomains_shared(std::move(second), l2g, n_q_act, q, r);

    // 5. The list and the pair's block data.
    return Result{std::move(domains),
                  PairBlockData{std::move(q_globals), std::move(r_globals), std::move(shared), q, r}};
}

void compute_partition_weights(std::span<std::pair<Subdomain, CrossTab>> subdomains, std::size_t n_dofs) {
    // 1. How many subdomains cover each DOF.
    std::vector<std::uint32_t> count(n_dofs, 0);
    for (const auto& [sub, ct] : subdomains) {
        SUPPORT_CHECK(sub.core.index_bound() <= n_dofs, "compute_partition_weights: global index at or above n_dofs");
        for (std::uint32_t g : sub.core.global_indices()) count[g] += 1;
    }

    // 2. Weights 1/sqrt(count) for a subdomain that shares any DOF, else
    // Uniform; every core is rebuilt from its own indices.
    for (auto& [sub, ct] : subdomains) {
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
        auto core = morvell::SubdomainCore::create(std::move(sub.core).take_global_indices(), std::move(weights));
        SUPPORT_CHECK(core.has_value(), "partition weight count must match index count");
        sub.core = std::move(core).value();
    }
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

}  // namespace vexal::factor_pairs
