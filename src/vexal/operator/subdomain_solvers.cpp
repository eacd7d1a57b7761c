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

// The subdomain with the most stored cells and levels, the first such one
// among equals: the likely longest local-solver build.
std::size_t largest_domain(const factor_pairs::DomainList& domains) {
    std::size_t best = 0, best_size = 0;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        const CsrBlock& block = domains[i].second.block;
        const std::size_t size = block.nnz() + block.nrows + block.ncols;
        if (size > best_size) {
            best = i;
            best_size = size;
        }
    }
    return best;
}

}  // namespace

std::expected<std::vector<FeEntry>, VexalError> build_entries_from_pairs(factor_pairs::DomainList domains,
                                                                         const LocalSolverConfig& local) {
    const std::size_t n = domains.size();
    std::vector<FeEntry> entries;
    entries.reserve(n);
    if (n == 0) return entries;
    pool::StopFlag stop;
    FirstError first_error;

    // One subdomain's entry, or its error, which stops everyone.
    auto build_one = [&](std::size_t i) -> std::optional<FeEntry> {
        auto& [subdomain, cross_tab] = domains[i];
        auto entry = build_entry(i, std::move(subdomain), std::move(cross_tab), local);
        if (!entry) {
            first_error.offer(std::move(entry).error());
            stop.set();
            return std::nullopt;
        }
        return std::move(*entry);
    };

    // The largest subdomain's entry (usually the one long, serial
    // factorisation) starts at once, beside all the others: no other entry
    // waits behind it.
    const std::size_t largest = largest_domain(domains);
    std::optional<FeEntry> largest_entry;
    pool::join([&] { largest_entry = build_one(largest); },
               [&] {
                   // Parallel loops over chunks of the other subdomains, each
                   // built into one reused buffer and then moved to the list
                   // in order, so no second array as long as the list is
                   // needed; every task stops at the flag before each further
                   // subdomain.
                   std::vector<std::optional<FeEntry>> built(std::min(n, kEntriesPerChunk));
                   for (std::size_t first = 0; first < n && !stop.is_set(); first += kEntriesPerChunk) {
                       const std::size_t count = std::min(kEntriesPerChunk, n - first);
                       pool::parallel_for(count, [&](std::size_t begin, std::size_t end) {
                           for (std::size_t i = begin; i < end; ++i) {
                               if (stop.is_set()) return;
                               if (first + i != largest && !(built[i] = build_one(first + i))) return;
                           }
                       });
                       if (stop.is_set()) break;
                       for (std::size_t i = 0; i < count; ++i) {
                           if (first + i == largest) continue;
                           SUPPORT_CHECK(built[i].has_value(), "entry missing after a successful build");
                           entries.push_back(std::move(*built[i]));
                           built[i].reset();
                       }
                   }
               });
    domains = decltype(domains){};  // not "= {}", which would keep the capacity

    // Any failure fails the build, with no entry kept.
    if (stop.is_set()) {
        std::optional<VexalError> error = first_error.take();
        SUPPORT_CHECK(error.has_value(), "entry build stopped without an error");
        return std::unexpected(std::move(*error));
    }
    SUPPORT_CHECK(largest_entry.has_value(), "entry missing after a successful build");
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(largest), std::move(*largest_entry));
    return entries;
}

}  // namespace vexal
