// The built fixed-effects preconditioner: additive Schwarz over all factor
// pairs' subdomains, or one forward multiplicative sweep over the explicit
// Gramian. Usable as an Operator by the Krylov solvers.
//
// This header declares the preconditioner without the sweeps' machinery, so
// that it needs no threading library; the two variants' contents and the
// build from subdomains are in vexal/operator/preconditioner_variants.hpp.
//
// The additive variant decides at every application whether local solves may
// run parallel loops of their own (the nested test) and, under Auto, how the
// corrections are summed, from statistics fixed at build time and the
// worker count of the calling thread's pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "morvell/error.hpp"
#include "morvell/operator.hpp"
#include "morvell/schwarz/residual_updater.hpp"
#include "vexal/config.hpp"
#include "vexal/error.hpp"
#include "vexal/operator/local_solver/block_elim_solver.hpp"
#include "vexal/operator/residual_update.hpp"

namespace vexal {

using FeMultiplicative = morvell::MultiplicativeSchwarzPreconditioner<BlockElimSolver, GramianResidualUpdater>;

// Rows or columns of a cross-table block above which a local solve runs its
// sparse products in parallel.
inline constexpr std::size_t kInnerParallelRows = 10'000;

// Estimated work of one local solve whose products run in parallel:
// 2·nnz + n_local of the entry's block when it has more than 10,000 rows or
// columns, else 0 (modulo 2^64).
std::size_t inner_parallel_work(const FeEntry& entry);

// What the additive variant decides at one application.
struct AdditiveDecision {
    bool allow_inner_parallel = false;    // the nested test
    bool use_parallel_reduction = false;  // resolved strategy: ParallelReduction or AtomicScatter
};

// The statistics behind the decision, fixed at build time.
struct AdditiveStats {
    std::size_t n_subdomains = 0;
    std::size_t n_dofs = 0;
    std::size_t total_inner_parallel_work = 0;  // saturating sum
    std::size_t max_inner_parallel_work = 0;
    std::size_t total_scatter_dofs = 0;  // saturating sum of index counts

    // From the entries (also used when reading a pickled preconditioner).
    static AdditiveStats of_entries(const std::vector<FeEntry>& entries, std::size_t n_dofs);
};

// The nested test and the strategy for `workers` threads (0 counts as 1):
//   nested: max work >= 200,000 and workers·0.75 > total work / max work;
//   strategy: 1 AtomicScatter, 2 ParallelReduction, 0 (Auto) ParallelReduction
//   when overlap = scatter dofs / n_dofs >= 4, or capacity = n_dofs·min(n_sub,
//   workers) / scatter dofs <= 1.1, or (capacity <= 6 and nested).
AdditiveDecision decide_additive(const AdditiveStats& stats, ReductionStrategy reduction, std::size_t workers);

// How the stored values of a preconditioner move when the weights are
// multiplied by 2^exponent (exponent even): sums of weights (cross-tabulation
// blocks and diagonals, the multiplicative Gramian) by 2^exponent, their
// inverses (inverse diagonals, the approximate factor's inverse pivots) by
// 2^-exponent, the dense Cholesky factor by 2^(exponent/2); ratios (partition
// weights, the approximate factor's column values) stay.
struct WeightScale {
    int exponent = 0;
    int sums() const { return exponent; }
    int inverses() const { return -exponent; }
    int cholesky() const { return exponent / 2; }

    // The scale of stored values whose total weight at one level is `stored`
    // against weights whose total there is `held`: the power of four nearest
    // to stored / held on a logarithmic scale, so that the ratio divided by
    // it lies in [1/2, 2) (a ratio of exactly 2^k, k odd, takes 2^(k+1)).
    // Found from the binary exponents, so that no quotient can overflow.
    // std::nullopt unless both totals are positive and finite.
    static std::optional<WeightScale> nearest(double stored, double held);
};

class FePreconditioner final : public morvell::Operator {
public:
    // The additive variant: executor, statistics and reduction strategy
    // (defined in vexal/operator/preconditioner_variants.hpp).
    struct Additive;
    using Multiplicative = FeMultiplicative;

    // Additive over shared entries with a new, empty buffer pool; the
    // statistics are computed from the entries.
    static FePreconditioner additive(std::shared_ptr<const std::vector<FeEntry>> entries, std::size_t n_dofs,
                                     std::size_t scratch_max, ReductionStrategy reduction);
    explicit FePreconditioner(Additive additive);
    explicit FePreconditioner(Multiplicative multiplicative);

    // A copy of an Additive preconditioner shares its entries and buffer
    // pool; a copy of a Multiplicative one is a deep copy (the Gramian stays
    // shared), which fails with the synchronization failure of its updater
    // lock when that lock is poisoned. Copies are made only through clone().
    std::expected<FePreconditioner, morvell::ApplyError> clone() const;
    FePreconditioner(const FePreconditioner&) = delete;
    FePreconditioner& operator=(const FePreconditioner&) = delete;
    FePreconditioner(FePreconditioner&&) noexcept;
    FePreconditioner& operator=(FePreconditioner&&) noexcept;
    ~FePreconditioner() override;

    bool is_additive() const { return std::holds_alternative<std::unique_ptr<Additive>>(value_); }
    const Additive* as_additive() const {
        const auto* p = std::get_if<std::unique_ptr<Additive>>(&value_);
        return p ? p->get() : nullptr;
    }
    const Multiplicative* as_multiplicative() const {
        const auto* p = std::get_if<std::unique_ptr<Multiplicative>>(&value_);
        return p ? p->get() : nullptr;
    }

    std::size_t n_dofs() const;
    std::size_t n_subdomains() const;
    const std::vector<FeEntry>& entries() const;
    // The inner parallel work of every entry, in entry order.
    std::vector<std::size_t> subdomain_inner_parallel_work() const;
    // What an application by the calling thread would decide now (additive only).
    AdditiveDecision current_decision() const;
    // The statistics and the configured reduction strategy (additive only).
    AdditiveStats additive_stats() const;
    ReductionStrategy reduction() const;

    // The build runs on the weights multiplied by a power of four (largest in
    // [1, 4), see vexal/observation.hpp): the stored values are those of the
    // weights as given times 2^weight_exponent() in the weights' power (a
    // cross-tabulation times 2^e, an inverse diagonal times 2^-e, a Cholesky
    // factor times 2^(e/2)), and an application gives 2^-e times the
    // caller's M·x. Internal solves use the stored values as they are.
    int weight_exponent() const { return weight_exponent_; }
    // The exponent by which the caller's view (apply from Python, the
    // pickle) brings the stored values back: weight_exponent() when every
    // stored value stays a normal number (or zero) at the weights' own
    // scale, else 0 (the values of the scaled weights are then shown as
    // they are).
    int restored_exponent() const { return restored_exponent_; }
    // Records that the stored values are those of weights times 2^exponent
    // (the build road; a Solver around a prebuilt preconditioner) and
    // decides restored_exponent() from them.
    void set_weight_exponent(int exponent);
    // False for a preconditioner read from a pickle until a Solver has
    // matched it to its weights: the stream holds the values of the weights
    // as given, or (written from weights far from unit scale, or by the
    // version that pickled the values of the scaled weights) of the scaled
    // weights, and cannot say which. Such a preconditioner is applied as read.
    bool scale_known() const { return scale_known_; }
    // A copy whose stored values are those of the weights times 2^exponent
    // (even) when these are of the weights (a sum of weights times
    // 2^exponent, an inverse times 2^-exponent, a Cholesky factor times
    // 2^(exponent/2)); std::nullopt when a value would leave the normal
    // range. Exact, value by value. The copy's scale is not known.
    std::optional<FePreconditioner> rescaled(int exponent) const;
    // For a preconditioner read from a pickle: the scale of its stored
    // values against weights at hand, whose total at a level (given by its
    // DOF) `held_total` gives. For the weights the values were built from,
    // the two totals of any level are the same sum in the same order (up to
    // a power of four), so the scale is exact; for other weights it is the
    // power of four nearest to the ratio of the totals. Read at the level
    // with the smallest positive stored total (the first in entry order on
    // ties) whose held total is positive too: held_total is asked level by
    // level in that order until one is (a level of several subdomains may
    // be asked for again), so a level seen only in zero-weight rows, of the
    // build's weights or of those at hand, never decides it.
    // std::nullopt without such a level, or when its held total is not
    // finite.
    std::optional<WeightScale> stored_scale(const std::function<double(std::size_t dof)>& held_total) const;
    // A preconditioner as read from a pickle, ready to apply. Values of
    // weights of large scale (a level total of 2^48 or more) are held brought
    // down by a power of four, recorded as weight and restored exponent, so
    // that apply and the writer give the values as read: the approximate
    // factor's solve leaves its never-eliminated vertex at the scale of the
    // right-hand side while every other value scales with the inverse
    // weights, and at such scales the rounding of that vertex would swamp
    // the result. Its scale stays unknown (a Solver matches it to its weights).
    static FePreconditioner as_read(FePreconditioner read);

    // y = M·x; x and y hold n_dofs values.
    std::expected<void, morvell::ApplyError> try_apply(std::span<const double> x,
                                                       std::span<double> y) const override;
    // As try_apply; on failure every element of y is NaN.
    void apply(std::span<const double> x, std::span<double> y) const override;

private:
    // Both behind pointers, so that this class is complete where the
    // variants' definitions are not visible.
    std::variant<std::unique_ptr<Additive>, std::unique_ptr<Multiplicative>> value_;
    int weight_exponent_ = 0;
    int restored_exponent_ = 0;
    bool scale_known_ = false;
};

}  // namespace vexal
