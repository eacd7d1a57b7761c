// Multiplicative Schwarz: the subdomain entries are visited one after
// another, and each local solve sees the residual that already reflects the
// corrections of the entries visited before it. A residual updater keeps the
// residual current by subtracting A times each new correction. A forward
// sweep visits the entries in order; a symmetric preconditioner follows it
// with a backward sweep.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvell/domain.hpp"
#include "morvell/error.hpp"
#include "morvell/local_solve.hpp"
#include "morvell/schwarz/residual_updater.hpp"
#include "pool/pool.hpp"
#include "support/internal_error.hpp"
#include "support/poison_mutex.hpp"

namespace morvell {

// The work vectors of a sweep, all created filled with 0.0.
struct SweepBuffers {
    std::vector<double> global_residual;  // n_dofs: running residual; starts as x
    std::vector<double> local_rhs;        // scratch_max: restricted residual, and solver scratch
    std::vector<double> local_solution;   // scratch_max: local solution, and solver scratch
    std::vector<double> correction;       // max_indices: weighted local solution

    SweepBuffers(std::size_t n_dofs, std::size_t scratch_max, std::size_t max_indices)
        : global_residual(n_dofs, 0.0),
          local_rhs(scratch_max, 0.0),
          local_solution(scratch_max, 0.0),
          correction(max_indices, 0.0) {}
};

namespace multiplicative {

inline constexpr std::string_view kScratchLockLabel = "multiplicative.scratch.lock";
inline constexpr std::string_view kUpdaterLockLabel = "multiplicative.updater.lock";

// One subdomain step of a sweep: restrict the residual, solve locally (inner
// parallel loops allowed), add the weighted local solution into y and
// subtract A times it from the residual. An entry without global indices is
// skipped. A failed local solve is returned unchanged.
template <LocalSolverType S, ResidualUpdaterType U>
std::expected<void, LocalSolveError> apply_subdomain(const SubdomainEntry<S>& entry, SweepBuffers& buffers,
                                                     std::span<double> y, U& updater) {
    const SubdomainCore& core = entry.core();
    const std::size_t k = core.n_indices();
    if (k == 0) return {};
    SUPPORT_CHECK(buffers.local_rhs.size() >= entry.solver().scratch_size() &&
                   buffers.local_solution.size() >= entry.solver().scratch_size() && buffers.correction.size() >= k,
               "multiplicative sweep: work vectors shorter than the entry needs");

    core.restrict(buffers.global_residual, buffers.local_rhs);
    if (auto solved = entry.solver().solve_local(buffers.local_rhs, buffers.local_solution, true); !solved)
        return solved;
    core.prolongate_add(buffers.local_solution, y);

    // With uniform weights the local solution is the correction itself.
    std::span<const double> correction = std::span<const double>(buffers.local_solution).first(k);
    if (const auto* weights = std::get_if<Weights>(&core.partition_weights())) {
        const double* w = weights->values.data();
        const double* local = buffers.local_solution.data();
        double* c = buffers.correction.data();
        for (std::size_t j = 0; j < k; ++j) c[j] = w[j] * local[j];
        correction = std::span<const double>(buffers.correction).first(k);
    }
    updater.update_residual(core.global_indices(), correction, buffers.global_residual);
    return {};
}

}  // namespace multiplicative

// The multiplicative Schwarz preconditioner. Concurrent applies are
// serialised on the scratch lock; the locks are always taken scratch first,
// then updater. Not copyable: clone() makes an independent deep copy.
template <LocalSolverType S, ResidualUpdaterType U>
class MultiplicativeSchwarzPreconditioner {
public:
    using Entry = SubdomainEntry<S>;

    // Both locks start unpoisoned; the scratch is sized from the entries
    // (largest scratch_size, largest index count; 0 without entries).
    MultiplicativeSchwarzPreconditioner(std::vector<Entry> entries, U updater, std::size_t n_dofs, bool symmetric)
        : entries_(std::move(entries)),
          updater_(std::move(updater)),
          n_dofs_(n_dofs),
          scratch_(make_scratch(entries_, n_dofs)),
          symmetric_(symmetric) {
        for (const Entry& entry : entries_) index_bound_ = std::max(index_bound_, entry.core().index_bound());
    }

    // Moving carries the poison state of both locks over to fresh mutexes;
    // the source must not be in use.
    MultiplicativeSchwarzPreconditioner(MultiplicativeSchwarzPreconditioner&& other) noexcept
        : entries_(std::move(other.entries_)),
          updater_(std::move(other.updater_)),
          n_dofs_(other.n_dofs_),
          scratch_(std::move(other.scratch_)),
          symmetric_(other.symmetric_),
          index_bound_(other.index_bound_) {
        updater_mutex_.set_poisoned(other.updater_mutex_.is_poisoned());
        scratch_mutex_.set_poisoned(other.scratch_mutex_.is_poisoned());
    }
    MultiplicativeSchwarzPreconditioner(const MultiplicativeSchwarzPreconditioner&) = delete;
    MultiplicativeSchwarzPreconditioner& operator=(const MultiplicativeSchwarzPreconditioner&) = delete;
    MultiplicativeSchwarzPreconditioner& operator=(MultiplicativeSchwarzPreconditioner&&) = delete;

    const std::vector<Entry>& entries() const { return entries_; }
    std::size_t n_dofs() const { return n_dofs_; }
    bool symmetric() const { return symmetric_; }

    // Calls f(const U&) with the updater lock held. Returns false, without
    // calling f, when the lock is poisoned.
    template <class F>
    bool with_updater(F&& f) const {
        support::PoisonGuard guard(updater_mutex_);
        if (guard.poisoned()) return false;
        std::forward<F>(f)(static_cast<const U&>(updater_));
        return true;
    }

    // The two locks, for diagnostics and tests.
    support::PoisonMutex& scratch_lock() const { return scratch_mutex_; }
    support::PoisonMutex& updater_lock() const { return updater_mutex_; }

    // y = the preconditioned x; x and y hold n_dofs values. On a failed
    // local solve y holds the corrections added before the failing step; on
    // a poisoned lock y is untouched.
    std::expected<void, ApplyError> try_apply(std::span<const double> x, std::span<double> y) const {
        SUPPORT_CHECK(x.size() == n_dofs_ && y.size() == n_dofs_,
                   "multiplicative apply: x and y must hold n_dofs values");
        SUPPORT_CHECK(index_bound_ <= n_dofs_, "multiplicative apply: a global index is not below n_dofs");

        // The local solves may run parallel loops while this thread holds
        // both locks, so the locks are taken inside the isolated region: the
        // holder already has its place among the pool's threads, and while it
        // waits inside such a loop it runs only that loop's tasks, never
        // another apply that would block on the scratch lock it holds.
        return pool::isolate([&]() -> std::expected<void, ApplyError> {
            support::PoisonGuard scratch_guard(scratch_mutex_);
            if (scratch_guard.poisoned())
                return std::unexpected(ApplyError::synchronization_failure(multiplicative::kScratchLockLabel));
            support::PoisonGuard updater_guard(updater_mutex_);
            if (updater_guard.poisoned())
                return std::unexpected(ApplyError::synchronization_failure(multiplicative::kUpdaterLockLabel));

            std::fill(y.begin(), y.end(), 0.0);
            std::copy(x.begin(), x.end(), scratch_.global_residual.begin());
            return sweep(y);  // the guards release updater, then scratch
        });
    }

    // An independent copy: the same updater operator (a second handle), deep
    // copies of the entries, fresh scratch and fresh unpoisoned locks. A
    // poisoned updater lock (a failure while it was held, or a fork while
    // another thread held it) fails the copy with the synchronization failure
    // an apply reports for that lock: the updater may be half-updated.
    std::expected<MultiplicativeSchwarzPreconditioner, ApplyError> clone() const
        requires std::copy_constructible<S>
    {
        std::optional<U> updater;
        {
            support::PoisonGuard guard(updater_mutex_);
            if (guard.poisoned())
                return std::unexpected(ApplyError::synchronization_failure(multiplicative::kUpdaterLockLabel));
            updater.emplace(updater_);
        }
        std::vector<Entry> entries(entries_);
        return MultiplicativeSchwarzPreconditioner(std::move(entries), std::move(*updater), n_dofs_, symmetric_);
    }

private:
    static SweepBuffers make_scratch(const std::vector<Entry>& entries, std::size_t n_dofs) {
        std::size_t scratch_max = 0;
        std::size_t max_indices = 0;
        for (const Entry& entry : entries) {
            scratch_max = std::max(scratch_max, entry.solver().scratch_size());
            max_indices = std::max(max_indices, entry.core().n_indices());
        }
        return SweepBuffers(n_dofs, scratch_max, max_indices);
    }

    // Forward over the entries, then backward when symmetric (the last entry
    // is visited twice in a row). Stops at the first failure, reporting the
    // failing entry's index.
    std::expected<void, ApplyError> sweep(std::span<double> y) const {
        const std::size_t n = entries_.size();
        for (std::size_t i = 0; i < n; ++i)
            if (auto r = multiplicative::apply_subdomain(entries_[i], scratch_, y, updater_); !r)
                return std::unexpected(ApplyError::local_solve_failed(i, std::move(r).error()));
        if (symmetric_)
            for (std::size_t i = n; i-- > 0;)
                if (auto r = multiplicative::apply_subdomain(entries_[i], scratch_, y, updater_); !r)
                    return std::unexpected(ApplyError::local_solve_failed(i, std::move(r).error()));
        return {};
    }

    std::vector<Entry> entries_;
    mutable support::PoisonMutex updater_mutex_;
    mutable U updater_;  // guarded by updater_mutex_
    std::size_t n_dofs_;
    mutable support::PoisonMutex scratch_mutex_;
    mutable SweepBuffers scratch_;  // guarded by scratch_mutex_
    bool symmetric_;
    // One past the largest global index over the entries.
    std::size_t index_bound_ = 0;
};

}  // namespace morvell
