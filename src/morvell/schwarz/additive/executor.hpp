// Additive Schwarz over a list of subdomain entries:
//
//   y = sum over entries i of R_i' W_i A_i^-1 W_i R_i x
//
// R_i restricts to the entry's global indices, W_i applies its partition
// weights and A_i^-1 is its local solve. The entries are solved in one
// parallel loop on the pool; the corrections are summed either into one
// private accumulator per thread that are added at the end (ParallelReduction)
// or into one shared vector of atomic cells (AtomicScatter). The caller picks
// the strategy per apply.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morvell/domain.hpp"
#include "morvell/error.hpp"
#include "morvell/local_solve.hpp"
#include "morvell/schwarz/additive/buffers.hpp"
#include "pool/pool.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "support/poison_mutex.hpp"

namespace morvell {

namespace additive {

using SweepResult = std::expected<void, ApplyError>;

// Lock labels reported as SynchronizationFailure.
inline constexpr std::string_view kPoolPopLabel = "additive.buf_pool.lock.pop";
inline constexpr std::string_view kPoolPushLabel = "additive.buf_pool.lock.push";
inline constexpr std::string_view kStockIntoInnerLabel = "additive.reduction.pool.into_inner";

// Visiting entry `index`: restrict x, solve locally, and hand the local
// solution to `prolongate(core, local_solution)`. An entry without global
// indices is skipped: its solver is never called.
template <LocalSolverType S, class Prolongate>
SweepResult visit_entry(const SubdomainEntry<S>& entry, std::size_t index, std::span<const double> x,
                        std::span<double> local_rhs, std::span<double> local_solution, bool allow_inner_parallel,
                        Prolongate&& prolongate) {
    const SubdomainCore& core = entry.core();
    if (core.n_indices() == 0) return {};
    core.restrict(x, local_rhs);
    if (auto solved = entry.solver().solve_local(local_rhs, local_solution, allow_inner_parallel); !solved)
        return std::unexpected(ApplyError::local_solve_failed(index, std::move(solved).error()));
    prolongate(core, std::span<const double>(local_solution));
    return {};
}

// The parallel loop of both sweeps over the entry indices 0..n-1, split by
// the pool. `task(begin, end, stop)` visits one range in ascending order and
// returns its first error, if any; it sets `stop` on failure and gives up
// once `stop` is set. A range is not started once `stop` is set. Partial
// results are joined lower half first, so the error reported is the one of
// the lowest-indexed failing entry among those visited.
template <class Task>
SweepResult visit_in_parallel(std::size_t n, Task&& task) {
    pool::StopFlag stop;
    std::optional<ApplyError> first_error = pool::parallel_reduce<std::optional<ApplyError>>(
        n, [] { return std::optional<ApplyError>{}; },
        [&](std::optional<ApplyError>& acc, std::size_t begin, std::size_t end) {
            // A body that already failed only ever receives ranges to the
            // right of its failure: their errors could never be reported.
            if (acc || stop.is_set()) return;
            acc = task(begin, end, stop);
        },
        [](std::optional<ApplyError> left, std::optional<ApplyError> right) {
            return left ? std::move(left) : std::move(right);
        });
    if (first_error) return std::unexpected(std::move(*first_error));
    return {};
}

// The stock of work-vector sets of one ParallelReduction apply: at first the
// sets of the pool element, popped one at a time by threads that have none.
struct ReductionStock {
    support::PoisonMutex mutex;
    std::vector<AdditiveSweepBuffers> sets;  // guarded by mutex
};

// What a ParallelReduction sweep reports, and the sets it hands back to the
// buffer pool.
struct ParallelReductionOutcome {
    SweepResult result;
    std::vector<AdditiveSweepBuffers> sets;
};

// The work vectors of one AtomicScatter apply: at first the pairs kept with
// the accumulator, taken by a task when it starts and given back when it ends.
struct LocalWorkStock {
    support::PoisonMutex mutex;
    std::vector<LocalWorkVectors> pairs;  // guarded by mutex
};

// The ParallelReduction sweep. Every thread that takes part keeps its own
// list of sets in `own_lists` (all empty on entry and on return); before a
// visit it takes the last set of its list, else one from `stock`, else a new
// one, and after the visit it pushes the set back onto its list. The list is
// never borrowed across a local solve, so a nested visit run by the same
// thread while it waits inside a parallel local solve takes another set. On
// success y = the sum of all sets' accumulators; on failure y is untouched.
// Every accumulator handed back is all 0.0.
template <LocalSolverType S>
ParallelReductionOutcome parallel_reduction_sweep(std::span<const SubdomainEntry<S>> entries,
                                                  std::span<const double> x, std::span<double> y,
                                                  ReductionStock& stock, ReductionThreadLists& own_lists,
                                                  std::size_t n_dofs, std::size_t scratch_max,
                                                  bool allow_inner_parallel) {
    auto take_set = [&]() -> AdditiveSweepBuffers {
        if (auto& own = own_lists.local(); !own.empty()) {
            AdditiveSweepBuffers set = std::move(own.back());
            own.pop_back();
            return set;
        }
        {
            // A poisoned stock counts as an empty one.
            support::PoisonGuard guard(stock.mutex);
            if (!guard.poisoned() && !stock.sets.empty()) {
                AdditiveSweepBuffers set = std::move(stock.sets.back());
                stock.sets.pop_back();
                return set;
            }
        }
        return AdditiveSweepBuffers(n_dofs, scratch_max);
    };

    SweepResult result = visit_in_parallel(entries.size(), [&](std::size_t begin, std::size_t end,
                                                               pool::StopFlag& stop) -> std::optional<ApplyError> {
        for (std::size_t i = begin; i < end; ++i) {
            AdditiveSweepBuffers set = take_set();
            SUPPORT_CHECK(set.accumulator.size() == n_dofs && set.local_rhs.size() >= scratch_max &&
                           set.local_solution.size() >= scratch_max,
                       "additive sweep: work-vector set of the wrong size");
            SweepResult visited =
                visit_entry(entries[i], i, x, set.local_rhs, set.local_solution, allow_inner_parallel,
                            [&](const SubdomainCore& core, std::span<const double> local) {
                                core.prolongate_add(local, set.accumulator);
                            });
            own_lists.local().push_back(std::move(set));
            if (!visited) {
                stop.set();
                return std::move(visited).error();
            }
            if (stop.is_set()) break;
        }
        return std::nullopt;
    });

    // Take the stock's sets out of its lock.
    std::vector<AdditiveSweepBuffers> all;
    {
        support::PoisonGuard guard(stock.mutex);
        if (guard.poisoned()) {
            stock.sets.clear();
            own_lists.for_each([](std::vector<AdditiveSweepBuffers>& own) { own.clear(); });
            return {std::unexpected(ApplyError::synchronization_failure(kStockIntoInnerLabel)), {}};
        }
        all = std::move(stock.sets);
        stock.sets.clear();
    }
    // The sets left in the stock first, then every thread's list.
    own_lists.for_each([&](std::vector<AdditiveSweepBuffers>& own) {
        for (auto& set : own) all.push_back(std::move(set));
        own.clear();
    });

    if (result) {
        if (all.empty())
            std::fill(y.begin(), y.end(), 0.0);
        else
            reduce_into(y, all);
    }
    clear_accumulators(all);
    return {std::move(result), std::move(all)};
}

// The AtomicScatter sweep: every task takes its own pair of work vectors (one
// kept with the accumulator from an earlier apply, else a new one) and adds
// each local solution into the shared cells by compare-and-swap. On success
// the cells are drained into y (exchanged for 0.0); on failure they are
// cleared and y is untouched. Either way the cells end all 0.0, and the pairs
// stay with the accumulator.
template <LocalSolverType S>
SweepResult atomic_scatter_sweep(std::span<const SubdomainEntry<S>> entries, std::span<const double> x,
                                 std::span<double> y, AtomicAccumulator& accumulator, std::size_t scratch_max,
                                 bool allow_inner_parallel) {
    SUPPORT_CHECK(accumulator.cells.size() == y.size(), "additive sweep: accumulator of the wrong size");
    std::span<double> cells(accumulator.cells);
    LocalWorkStock stock;
    stock.pairs = std::move(accumulator.work);

    // A poisoned stock counts as an empty one, and takes no pair back.
    auto take_pair = [&]() -> LocalWorkVectors {
        {
            support::PoisonGuard guard(stock.mutex);
            if (!guard.poisoned() && !stock.pairs.empty()) {
                LocalWorkVectors pair = std::move(stock.pairs.back());
                stock.pairs.pop_back();
                return pair;
            }
        }
        return LocalWorkVectors{WorkVector(scratch_max, 0.0), WorkVector(scratch_max, 0.0)};
    };
    auto give_pair = [&](LocalWorkVectors pair) {
        support::PoisonGuard guard(stock.mutex);
        if (!guard.poisoned()) stock.pairs.push_back(std::move(pair));
    };

    SweepResult result = visit_in_parallel(entries.size(), [&](std::size_t begin, std::size_t end,
                                                               pool::StopFlag& stop) -> std::optional<ApplyError> {
        LocalWorkVectors pair = take_pair();
        SUPPORT_CHECK(pair.local_rhs.size() >= scratch_max && pair.local_solution.size() >= scratch_max,
                      "additive sweep: work vectors of the wrong size");
        std::optional<ApplyError> error;
        for (std::size_t i = begin; i < end; ++i) {
            SweepResult visited =
                visit_entry(entries[i], i, x, pair.local_rhs, pair.local_solution, allow_inner_parallel,
                            [&](const SubdomainCore& core, std::span<const double> local) {
                                core.prolongate_add_atomic(local, cells);
                            });
            if (!visited) {
                stop.set();
                error = std::move(visited).error();
                break;
            }
            if (stop.is_set()) break;
        }
        give_pair(std::move(pair));
        return error;
    });
    {
        support::PoisonGuard guard(stock.mutex);
        if (!guard.poisoned()) accumulator.work = std::move(stock.pairs);
    }
    if (result)
        drain_into(cells, y);
    else
        clear_cells(cells);
    return result;
}

}  // namespace additive

// The additive Schwarz preconditioner over shared entries. Copies share the
// entries and the buffer pool. Any number of threads may call try_apply on
// one executor (or on copies of it) at once: each call takes its own pool
// element, and no lock is held during a local solve.
template <LocalSolverType S>
class AdditiveExecutor {
public:
    using Entry = SubdomainEntry<S>;

    // scratch_max is the largest scratch_size over the entries (0 without
    // entries); every global index must be below n_dofs.
    AdditiveExecutor(std::shared_ptr<const std::vector<Entry>> entries, std::shared_ptr<BufferPool> buffer_pool,
                     std::size_t n_dofs, std::size_t scratch_max)
        : entries_(std::move(entries)),
          buffer_pool_(std::move(buffer_pool)),
          n_dofs_(n_dofs),
          scratch_max_(scratch_max) {
        SUPPORT_CHECK(entries_ != nullptr && buffer_pool_ != nullptr, "additive executor without entries or pool");
        for (const Entry& entry : *entries_) {
            index_bound_ = std::max(index_bound_, entry.core().index_bound());
            required_scratch_ = std::max(required_scratch_, entry.solver().scratch_size());
        }
    }

    const std::vector<Entry>& entries() const { return *entries_; }
    const std::shared_ptr<const std::vector<Entry>>& shared_entries() const { return entries_; }
    const std::shared_ptr<BufferPool>& buffer_pool() const { return buffer_pool_; }
    std::size_t n_dofs() const { return n_dofs_; }
    std::size_t scratch_max() const { return scratch_max_; }

    // y = the preconditioned x; x and y hold n_dofs values. On failure y is
    // left as it was, except when only giving the buffers back failed
    // ("additive.buf_pool.lock.push"): y then already holds the result.
    // allow_inner_parallel is passed to every local solve.
    std::expected<void, ApplyError> try_apply(std::span<const double> x, std::span<double> y,
                                              bool use_parallel_reduction, bool allow_inner_parallel) const {
        SUPPORT_CHECK(x.size() == n_dofs_ && y.size() == n_dofs_, "additive apply: x and y must hold n_dofs values");
        SUPPORT_CHECK(index_bound_ <= n_dofs_, "additive apply: a global index is not below n_dofs");
        SUPPORT_CHECK(required_scratch_ <= scratch_max_, "additive apply: scratch_max below an entry's scratch size");

        // Take buffers of the wanted kind.
        auto taken = take_buffers(use_parallel_reduction ? kReductionBuffersKind : kAtomicAccumulatorKind);
        if (!taken) return support::error_of(std::move(taken));
        SchwarzBuffers buffers = std::move(*taken);

        // Sweep.
        const std::span<const Entry> entries(*entries_);
        additive::SweepResult result;
        if (auto* reduction = std::get_if<ReductionBuffers>(&buffers)) {
            if (!reduction->thread_lists) reduction->thread_lists = std::make_unique<ReductionThreadLists>();
            additive::ReductionStock stock;
            stock.sets = std::move(reduction->sets);
            auto outcome = additive::parallel_reduction_sweep(entries, x, y, stock, *reduction->thread_lists, n_dofs_,
                                                              scratch_max_, allow_inner_parallel);
            result = std::move(outcome.result);
            reduction->sets = std::move(outcome.sets);
        } else {
            result = additive::atomic_scatter_sweep(entries, x, y, std::get<AtomicAccumulator>(buffers),
                                                    scratch_max_, allow_inner_parallel);
        }

        // Give the buffers back.
        if (!give_back(std::move(buffers)) && result)
            return std::unexpected(ApplyError::synchronization_failure(additive::kPoolPushLabel));
        return result;
    }

private:
    // Searches the pool from the front for an element of `kind` and removes
    // it by moving the last element into its place; makes a new one when
    // there is none (after the lock is released).
    std::expected<SchwarzBuffers, ApplyError> take_buffers(std::size_t kind) const {
        std::optional<SchwarzBuffers> found;
        {
            support::PoisonGuard guard(buffer_pool_->mutex);
            if (guard.poisoned())
                return std::unexpected(ApplyError::synchronization_failure(additive::kPoolPopLabel));
            auto& elements = buffer_pool_->elements;
            for (std::size_t k = 0; k < elements.size(); ++k) {
                if (elements[k].index() != kind) continue;
                found.emplace(std::move(elements[k]));
                if (k + 1 != elements.size()) elements[k] = std::move(elements.back());
                elements.pop_back();
                break;
            }
        }
        if (found) return std::move(*found);
        if (kind == kReductionBuffersKind) {
            ReductionBuffers fresh;
            fresh.sets.emplace_back(n_dofs_, scratch_max_);
            return SchwarzBuffers(std::move(fresh));
        }
        return SchwarzBuffers(AtomicAccumulator{WorkVector(n_dofs_, 0.0)});
    }

    // Appends the buffers while the pool holds at most 3 elements, else drops
    // them. Returns false when the pool lock was poisoned (buffers dropped).
    bool give_back(SchwarzBuffers buffers) const {
        std::optional<SchwarzBuffers> dropped;  // freed after the lock is released
        bool poisoned = false;
        {
            support::PoisonGuard guard(buffer_pool_->mutex);
            auto& elements = buffer_pool_->elements;
            if (guard.poisoned()) {
                poisoned = true;
                dropped.emplace(std::move(buffers));
            } else if (elements.size() < BufferPool::kMaxElements) {
                elements.push_back(std::move(buffers));
            } else {
                dropped.emplace(std::move(buffers));
            }
        }
        return !poisoned;
    }

    std::shared_ptr<const std::vector<Entry>> entries_;
    std::shared_ptr<BufferPool> buffer_pool_;
    std::size_t n_dofs_;
    std::size_t scratch_max_;
    // One past the largest global index and the largest scratch_size over
    // the entries, checked against n_dofs and scratch_max at every apply.
    std::size_t index_bound_ = 0;
    std::size_t required_scratch_ = 0;
};

}  // namespace morvell
