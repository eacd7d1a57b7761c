#include "vexal/operator/preconditioner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "pool/pool.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "vexal/operator/preconditioner_variants.hpp"
#include "vexal/operator/subdomain_solvers.hpp"

namespace vexal {

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// The nested test lets local solves use the pool only above this much work.
constexpr std::size_t kNestedMinWork = 200'000;

std::size_t saturating_add(std::size_t a, std::size_t b) { return a > kSizeMax - b ? kSizeMax : a + b; }

std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > kSizeMax / a) return kSizeMax;
    return a * b;
}

}  // namespace

std::size_t inner_parallel_work(const FeEntry& entry) {
    const CsrBlock& block = entry.solver().cross_tab()->block;
    if (std::max(block.nrows, block.ncols) <= kInnerParallelRows) return 0;
    // Unsigned arithmetic wraps modulo 2^64, as the estimate is defined.
    return 2 * block.nnz() + entry.solver().n_local();
}

AdditiveStats AdditiveStats::of_entries(const std::vector<FeEntry>& entries, std::size_t n_dofs) {
    AdditiveStats s;
    s.n_subdomains = entries.size();
    s.n_dofs = n_dofs;
    for (const FeEntry& e : entries) {
        const std::size_t w = inner_parallel_work(e);
        s.total_inner_parallel_work = saturating_add(s.total_inner_parallel_work, w);
        s.max_inner_parallel_work = std::max(s.max_inner_parallel_work, w);
        s.total_scatter_dofs = saturating_add(s.total_scatter_dofs, e.core().n_indices());
    }
    return s;
}

AdditiveDecision decide_additive(const AdditiveStats& s, ReductionStrategy reduction, std::size_t workers) {
    const std::size_t t = workers == 0 ? 1 : workers;
    AdditiveDecision d;
    // Nested test.
    if (s.max_inner_parallel_work >= kNestedMinWork)
        d.allow_inner_parallel = static_cast<double>(t) * 0.75 > static_cast<double>(s.total_inner_parallel_work) /
                                                                     static_cast<double>(s.max_inner_parallel_work);
    // Strategy.
    switch (reduction) {
        case ReductionStrategy::AtomicScatter:
            d.use_parallel_reduction = false;
            break;
        case ReductionStrategy::ParallelReduction:
            d.use_parallel_reduction = true;
            break;
        case ReductionStrategy::Auto: {
            const double overlap =
                static_cast<double>(s.total_scatter_dofs) / static_cast<double>(std::max<std::size_t>(s.n_dofs, 1));
            const std::size_t threads = std::max<std::size_t>(std::min(s.n_subdomains, t), 1);
            const std::size_t p = saturating_mul(s.n_dofs, threads);
            const double capacity =
                static_cast<double>(p) / static_cast<double>(std::max<std::size_t>(s.total_scatter_dofs, 1));
            d.use_parallel_reduction =
                overlap >= 4.0 || capacity <= 1.1 || (capacity <= 6.0 && d.allow_inner_parallel);
            break;
        }
    }
    return d;
}

// ---------------------------------------------------------------------------

FePreconditioner FePreconditioner::additive(std::shared_ptr<const std::vector<FeEntry>> entries, std::size_t n_dofs,
                                            std::size_t scratch_max, ReductionStrategy reduction) {
    const AdditiveStats s = AdditiveStats::of_entries(*entries, n_dofs);
    FeAdditiveExecutor executor(std::move(entries), std::make_shared<morvell::BufferPool>(), n_dofs, scratch_max);
    return FePreconditioner(Additive{std::move(executor), s.n_subdomains, s.n_dofs, s.total_inner_parallel_work,
                                     s.max_inner_parallel_work, s.total_scatter_dofs, reduction});
}

FePreconditioner::FePreconditioner(Additive additive) : value_(std::make_unique<Additive>(std::move(additive))) {}

FePreconditioner::FePreconditioner(Multiplicative multiplicative)
    : value_(std::make_unique<Multiplicative>(std::move(multiplicative))) {}

std::expected<FePreconditioner, morvell::ApplyError> FePreconditioner::clone() const {
    if (const Additive* a = as_additive()) return FePreconditioner(Additive(*a));  // shares entries and buffer pool
    auto copy = as_multiplicative()->clone();
    if (!copy) return support::error_of(std::move(copy));
    return FePreconditioner(std::move(*copy));
}

FePreconditioner::FePreconditioner(FePreconditioner&&) noexcept = default;
FePreconditioner& FePreconditioner::operator=(FePreconditioner&&) noexcept = default;
FePreconditioner::~FePreconditioner() = default;

std::size_t FePreconditioner::n_dofs() const {
    if (const Additive* a = as_additive()) return a->executor.n_dofs();
    return as_multiplicative()->n_dofs();
}

std::size_t FePreconditioner::n_subdomains() const { return entries().size(); }

const std::vector<FeEntry>& FePreconditioner::entries() const {
    if (const Additive* a = as_additive()) return a->executor.entries();
    return as_multiplicative()->entries();
}

std::vector<std::size_t> FePreconditioner::subdomain_inner_parallel_work() const {
    const auto& es = entries();
    std::vector<std::size_t> w;
    w.reserve(es.size());
    for (const FeEntry& e : es) w.push_back(inner_parallel_work(e));
    return w;
}

AdditiveDecision FePreconditioner::current_decision() const {
    const Additive* a = as_additive();
    SUPPORT_CHECK(a != nullptr, "reduction decision of a multiplicative preconditioner");
    return decide_additive(a->stats(), a->reduction, pool::worker_count());
}

AdditiveStats FePreconditioner::additive_stats() const {
    const Additive* a = as_additive();
    SUPPORT_CHECK(a != nullptr, "additive statistics of a multiplicative preconditioner");
    return a->stats();
}

ReductionStrategy FePreconditioner::reduction() const {
    const Additive* a = as_additive();
    SUPPORT_CHECK(a != nullptr, "reduction strategy of a multiplicative preconditioner");
    return a->reduction;
}

std::expected<void, morvell::ApplyError> FePreconditioner::try_apply(std::span<const double> x,
                                                                     std::span<double> y) const {
    if (const Additive* a = as_additive()) {
        // Decided afresh at every call: the worker count may change.
        const AdditiveDecision d = decide_additive(a->stats(), a->reduction, pool::worker_count());
        return a->executor.try_apply(x, y, d.use_parallel_reduction, d.allow_inner_parallel);
    }
    return as_multiplicative()->try_apply(x, y);
}

void FePreconditioner::apply(std::span<const double> x, std::span<double> y) const {
    if (!try_apply(x, y)) std::fill(y.begin(), y.end(), std::numeric_limits<double>::quiet_NaN());
}

// ---------------------------------------------------------------------------

std::expected<FePreconditioner, VexalError> build_from_domains(factor_pairs::DomainList domains, std::size_t n_dofs,
                                                               const Gramian* gramian,
                                                               const PreconditionerConfig& config) {
    // The multiplicative sweep updates its residual through the Gramian.
    if (config.is_multiplicative() && gramian == nullptr) {
        domains = decltype(domains){};
        return std::unexpected(
            VexalError::LocalSolverBuild{"multiplicative preconditioner requires an explicit Gramian"});
    }

    // The local solvers.
    auto built = build_entries_from_pairs(std::move(domains), config.local());
    if (!built) return support::error_of(std::move(built));
    return assemble_from_entries(std::move(*built), n_dofs, gramian, config);
}

std::expected<FePreconditioner, VexalError> assemble_from_entries(std::vector<FeEntry> entries, std::size_t n_dofs,
                                                                  const Gramian* gramian,
                                                                  const PreconditionerConfig& config) {
    if (config.is_multiplicative() && gramian == nullptr)
        return std::unexpected(
            VexalError::LocalSolverBuild{"multiplicative preconditioner requires an explicit Gramian"});

    // Every global index below n_dofs.
    for (std::size_t s = 0; s < entries.size(); ++s) {
        const auto& indices = entries[s].core().global_indices();
        for (std::size_t j = 0; j < indices.size(); ++j)
            if (indices[j] >= n_dofs)
                return std::unexpected(VexalError::SubdomainIndexOutOfBounds{s, j, n_dofs, indices[j]});
    }

    std::size_t scratch_max = 0;
    for (const FeEntry& e : entries) scratch_max = std::max(scratch_max, e.solver().scratch_size());

    // Additive, with its statistics.
    if (const auto* add = std::get_if<PreconditionerConfig::Additive>(&config.value))
        return FePreconditioner::additive(std::make_shared<const std::vector<FeEntry>>(std::move(entries)), n_dofs,
                                          scratch_max, add->reduction);

    // Multiplicative, one forward sweep, sharing the Gramian's matrix.
    return FePreconditioner(
        FeMultiplicative(std::move(entries), GramianResidualUpdater(gramian->shared_matrix()), n_dofs, false));
}

}  // namespace vexal
