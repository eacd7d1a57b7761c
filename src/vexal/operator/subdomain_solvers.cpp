#include "vexal/operator/subdomain_solvers.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "pool/pool.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "vexal/operator/local_solver/reduced_factor.hpp"

namespace vexal {

namespace {

// The first error of a parallel build. The slot is claimed by one
// compare-exchange, so exactly one failing task writes it and no error is
// ever lost; it is read only after the loop has joined.
class FirstError {
public:
    void offer(VexalError error) {
        bool expected = false;
        if (claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) error_.emplace(std::move(error));
    }
    std::optional<VexalError> take() { return std::move(error_); }

private:
    std::atomic<bool> claimed_{false};
    std::optional<VexalError> error_;
};

// Subdomains whose entries are built by one parallel loop before they are
// moved to the list.
constexpr std::size_t kEntriesPerChunk = 16'384;

// One subdomain: reduced factor, shared cross-table, local solver, entry.
std::expected<FeEntry, VexalError> build_entry(std::size_t index, Subdomain subdomain, CrossTab cross_tab,
                                               const LocalSolverConfig& local) {
    // Inverse eliminated diagonal, side and reduced factor.
    auto reduced = build_reduced_schur_factor(cross_tab, local, index);
    if (!reduced) return support::error_of(std::move(reduced));

    // The solver shares the cross-table.
    const std::size_t n_local = cross_tab.block.nrows + cross_tab.block.ncols;
    const std::size_t n_reduced = reduced->reduced_factor.n_reduced();
    auto shared = std::make_shared<const CrossTab>(std::move(cross_tab));
    BlockElimSolver solver(std::move(shared), std::move(reduced->inv_diag), std::move(reduced->reduced_factor),
                           reduced->eliminate_first, n_local, n_reduced);

    // The entry; the factor pair is not kept.
    auto entry = FeEntry::create(std::move(subdomain.core), std::move(solver));
    if (!entry)
        return std::unexpected(VexalError::LocalSolverBuild{"invalid subdomain entry: " + entry.error().message()});
    return std::move(*entry);
}

}  // namespace

std::expected<std::vector<FeEntry>, VexalError> build_entries_from_pairs(factor_pairs::DomainList domains,
                                                                         const LocalSolverConfig& local) {
    const std::size_t n = domains.size();
    std::vector<FeEntry> entries;
    entries.reserve(n);
    pool::StopFlag stop;
    FirstError first_error;

    // Parallel loops over chunks of subdomains, each built into one reused
    // buffer and then moved to the list in order, so no second array as long
    // as the list is needed; every task stops at the flag before each
    // further pair.
    std::vector<std::optional<FeEntry>> built(std::min(n, kEntriesPerChunk));
    for (std::size_t first = 0; first < n && !stop.is_set(); first += kEntriesPerChunk) {
        const std::size_t count = std::min(kEntriesPerChunk, n - first);
        pool::parallel_for(count, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (stop.is_set()) return;
                auto& [subdomain, cross_tab] = domains[first + i];
                auto entry = build_entry(first + i, std::move(subdomain), std::move(cross_tab), local);
                if (!entry) {
                    // Keep the first error and stop everyone.
                    first_error.offer(std::move(entry).error());
                    stop.set();
                    return;
                }
                built[i].emplace(std::move(*entry));
            }
        });
        if (stop.is_set()) break;
        for (std::size_t i = 0; i < count; ++i) {
            SUPPORT_CHECK(built[i].has_value(), "entry missing after a successful build");
            entries.push_back(std::move(*built[i]));
            built[i].reset();
        }
    }
    domains = decltype(domains){};  // not "= {}", which would keep the capacity

    // Any failure fails the build, with no entry kept.
    if (stop.is_set()) {
        std::optional<VexalError> error = first_error.take();
        SUPPORT_CHECK(error.has_value(), "entry build stopped without an error");
        return std::unexpected(std::move(*error));
    }
    return entries;
}

}  // namespace vexal
