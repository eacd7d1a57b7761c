/*
 * Builds and applies a preconditioner made of per-subdomain local solvers, held either as an
 * additive executor or as a multiplicative sweep that updates its residual through a Gramian
 * matrix. For the additive variant, statistics are gathered from the entries once, and
 * decide_additive turns them into a reduction and nesting choice at every apply. A second path
 * rescales every stored value by a power of two. value_ranges collects the magnitude ranges of the
 * values for each power of the weights, and rescaled and set_weight_exponent accept a scale only
 * if every value stays a normal number. build_from_domains builds the entries, then
 * assemble_from_entries checks their indices and picks the variant from the config.
 */
#include "vexal/operator/preconditioner.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "pool/pool.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "vexal/operator/preconditioner_variants.hpp"
#include "vexal/operator/subdomain_solvers.hpp"
#include "vexal/power_of_two.hpp"

namespace vexal {

namespace {

// Ceiling that both saturating helpers clamp to instead of wrapping.
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// The nested test lets local solves use the pool only above this much work.
constexpr std::size_t kNestedMinWork = 200'000;

// The comparison a > kSizeMax - b detects overflow before adding, e.g. a = kSizeMax - 1, b = 2
// yields kSizeMax.
std::size_t saturating_add(std::size_t a, std::size_t b) { return a > kSizeMax - b ? kSizeMax : a + b; }

// Tests b against kSizeMax / a before multiplying. With a = 0 the product is 0 and the division is
// never reached.
std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > kSizeMax / a) return kSizeMax;
    return a * b;
}

}  // namespace

// Returns 0 when the larger side of the cross block has at most kInnerParallelRows rows. Otherwise
// it returns twice the block's stored entries plus the solver's n_local(). Entries of value 0 make
// no contribution to the totals and cannot become the maximum.
std::size_t inner_parallel_work(const FeEntry& entry) {
    const CsrBlock& block = entry.solver().cross_tab()->block;
    if (std::max(block.nrows, block.ncols) <= kInnerParallelRows) return 0;
    // Unsigned arithmetic wraps modulo 2^64, as the estimate is defined.
    return 2 * block.nnz() + entry.solver().n_local();
}

// Sums saturate at kSizeMax. total_scatter_dofs counts a degree of freedom once per entry that
// lists it, so a dof shared by three subdomains adds 3.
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

// A worker count of 0 is treated as 1. Inner parallelism is considered only when the heaviest
// entry reaches kNestedMinWork. If so, it is allowed when 0.75·t exceeds total/max work: t = 8,
// total = 1,000,000 and max = 400,000 give 6 > 2.5, so it is allowed. Below the threshold the flag
// keeps AdditiveDecision's default.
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
        // Auto example: n_dofs = 1000, total_scatter_dofs = 3000, 8 subdomains and t = 4 give
        // overlap 3 and capacity 4000 / 3000 ≈ 1.33. So parallel reduction is chosen only if inner
        // parallelism was allowed.
        case ReductionStrategy::Auto: {
            const double overlap =
                static_cast<double>(s.total_scatter_dofs) / static_cast<double>(std::max<std::size_t>(s.n_dofs, 1));
            // Threads can never exceed the subdomain count, and are at least 1 even with no
            // subdomains.
            const std::size_t threads = std::max<std::size_t>(std::min(s.n_subdomains, t), 1);
            // Saturates so that a huge n_dofs times threads cannot wrap into a small capacity.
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
    // Computed before the entries pointer is moved into the executor.
    const AdditiveStats s = AdditiveStats::of_entries(*entries, n_dofs);
    // Each preconditioner built here gets a new buffer pool; copies from clone share it.
    FeAdditiveExecutor executor(std::move(entries), std::make_shared<morvell::BufferPool>(), n_dofs, scratch_max);
    return FePreconditioner(Additive{std::move(executor), s.n_subdomains, s.n_dofs, s.total_inner_parallel_work,
                                     s.max_inner_parallel_work, s.total_scatter_dofs, reduction});
}

FePreconditioner::FePreconditioner(Additive additive) : value_(std::make_unique<Additive>(std::move(additive))) {}

FePreconditioner::FePreconditioner(Multiplicative multiplicative)
    : value_(std::make_unique<Multiplicative>(std::move(multiplicative))) {}

// The multiplicative clone can fail, and its error is passed on. The scale fields are copied only
// onto a successful copy.
std::expected<FePreconditioner, morvell::ApplyError> FePreconditioner::clone() const {
    auto copy = [&]() -> std::expected<FePreconditioner, morvell::ApplyError> {
        if (const Additive* a = as_additive()) return FePreconditioner(Additive(*a));  // shares entries and pool
        auto m = as_multiplicative()->clone();
        if (!m) return support::error_of(std::move(m));
        return FePreconditioner(std::move(*m));
    }();
    if (copy) {
        copy->weight_exponent_ = weight_exponent_;
        copy->restored_exponent_ = restored_exponent_;
        copy->scale_known_ = scale_known_;
    }
    return copy;
}

namespace {

// Smallest nonzero and largest finite magnitude of the stored values of one
// power of the weights. Zeros and non-finite values scale to themselves.
struct MagnitudeRange {
    // Starts at infinity and 0, so a range that saw no nonzero finite value keeps largest = 0 and
    // stays_normal accepts any exponent.
    double smallest = std::numeric_limits<double>::infinity();
    double largest = 0.0;

    void add(std::span<const double> values) {
        constexpr double kInf = std::numeric_limits<double>::infinity();
        constexpr double kMax = std::numeric_limits<double>::max();
        double lo = smallest;
        double hi = largest;
        for (const double v : values) {
            const double a = std::fabs(v);
            // Zeros map to infinity and drop out of the minimum. Infinities and NaN map to 0 and
            // drop out of the maximum. A NaN passed to std::min loses the comparison and leaves lo
            // unchanged.
            lo = std::min(lo, a == 0.0 ? kInf : a);
            hi = std::max(hi, a <= kMax ? a : 0.0);
        }
        smallest = lo;
        largest = hi;
    }

    // Joining is order-free, so the pool's split of the entries cannot change the result.
    void join(const MagnitudeRange& o) {
        smallest = std::min(smallest, o.smallest);
        largest = std::max(largest, o.largest);
    }

    // Whether every value times 2^exponent is a normal number.
    bool stays_normal(int exponent) const {
        if (largest == 0.0) return true;
        return std::ldexp(smallest, exponent) >= std::numeric_limits<double>::min() &&
               std::ldexp(largest, exponent) <= std::numeric_limits<double>::max();
    }
};

// The stored values by their power of the weights: sums of weights (1),
// their inverses (-1) and Cholesky factors (1/2). Partition weights and the
// approximate factor's column values are ratios (0).
struct ValueRanges {
    // Values with power 0 (partition weights, the approximate factor's column values) are not
    // tracked, because scaling the weights leaves them unchanged.
    MagnitudeRange linear, inverse, root;

    void join(const ValueRanges& o) {
        linear.join(o.linear);
        inverse.join(o.inverse);
        root.join(o.root);
    }

    // Whether every value stays normal when the weights are scaled so.
    bool stay_normal(WeightScale scale) const {
        // Each range is checked against the exponent WeightScale reports for its power. All three
        // must pass.
        return linear.stays_normal(scale.sums()) && inverse.stays_normal(scale.inverses()) &&
               root.stays_normal(scale.cholesky());
    }
};

// False when a multiplicative preconditioner's updater lock is poisoned.
// Runs on the pool (as many values as the build wrote); minima and maxima do
// not depend on the order.
bool value_ranges(const FePreconditioner& p, ValueRanges& r) {
    // The per-entry ranges are reduced on the pool and joined into r. For a multiplicative
    // preconditioner, the Gramian's values are then added to the linear range.
    const std::vector<FeEntry>& entries = p.entries();
    const auto join = [](ValueRanges a, const ValueRanges& b) {
        a.join(b);
        return a;
    };
    r.join(pool::parallel_reduce<ValueRanges>(
        entries.size(), [] { return ValueRanges{}; },
        [&](ValueRanges& acc, std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                const BlockElimSolver& solver = entries[k].solver();
                const CrossTab& ct = *solver.cross_tab();
                acc.linear.add(ct.block.data);
                acc.linear.add(ct.block_t.data);
                acc.linear.add(ct.diag_q);
                acc.linear.add(ct.diag_r);
                acc.inverse.add(solver.inv_diag());
                // An approximate reduced factor contributes its inverse diagonal to the inverse
                // range. Otherwise the dense factor is read as a Cholesky factor and goes to the
                // root range.
                if (const auto* a = std::get_if<ReducedFactor::Approx>(&solver.reduced_factor().value))
                    acc.inverse.add(a->sequence.inv_diag);
                else
                    acc.root.add(std::get<ReducedFactor::Dense>(solver.reduced_factor().value).factor);
            }
        },
        join));
    if (const FeMultiplicative* m = p.as_multiplicative()) {
        // The matrix never changes: read outside the updater's lock, which
        // no parallel loop may hold.
        std::shared_ptr<const morvell::SparseMatrix> matrix;
        // Only the shared matrix pointer is taken under the lock. The scan runs afterwards on the
        // pool. A failed with_updater returns false and leaves r with the entries' ranges only.
        if (!m->with_updater([&](const GramianResidualUpdater& u) { matrix = u.matrix(); })) return false;
        const std::span<const double> data(matrix->data());
        r.linear.join(pool::parallel_reduce<MagnitudeRange>(
            data.size(), [] { return MagnitudeRange{}; },
            [&](MagnitudeRange& acc, std::size_t begin, std::size_t end) {
                acc.add(data.subspan(begin, end - begin));
            },
            [](MagnitudeRange a, const MagnitudeRange& b) {
                a.join(b);
                return a;
            },
            pool::kChunk));
    }
    return true;
}

// Scales a copy and leaves the source untouched.
template <class Vector>
Vector times_power_of_two(const Vector& v, int exponent) {
    Vector out(v);
    scale_by_power_of_two(out, exponent);
    return out;
}

CsrBlock rescaled_block(const CsrBlock& b, int exponent) {
    CsrBlock out = b;
    scale_by_power_of_two(out.data, exponent);
    return out;
}

// Builds a new CrossTab whose block, transpose and diagonals are scaled by the sums exponent. The
// copied reduced factor is scaled by the inverse or Cholesky exponent according to its kind, and
// the solver's inverse diagonal by the inverse exponent. Sizes and the eliminate_first flag are
// carried over unchanged, which is why FeEntry::create is expected to succeed.
FeEntry rescaled_entry(const FeEntry& e, WeightScale scale) {
    const BlockElimSolver& solver = e.solver();
    const CrossTab& ct = *solver.cross_tab();
    auto cross_tab = std::make_shared<CrossTab>();
    cross_tab->block = rescaled_block(ct.block, scale.sums());
    cross_tab->block_t = rescaled_block(ct.block_t, scale.sums());
    cross_tab->diag_q = times_power_of_two(ct.diag_q, scale.sums());
    cross_tab->diag_r = times_power_of_two(ct.diag_r, scale.sums());
    ReducedFactor factor = solver.reduced_factor();
    if (auto* a = std::get_if<ReducedFactor::Approx>(&factor.value))
        scale_by_power_of_two(a->sequence.inv_diag, scale.inverses());
    else
        scale_by_power_of_two(std::get<ReducedFactor::Dense>(factor.value).factor, scale.cholesky());
    BlockElimSolver scaled(std::move(cross_tab), times_power_of_two(solver.inv_diag(), scale.inverses()),
                           std::move(factor), solver.eliminate_first(), solver.n_local(), solver.n_reduced());
    auto entry = FeEntry::create(e.core(), std::move(scaled));
    SUPPORT_CHECK(entry.has_value(), "a rescaled subdomain entry has the sizes of its source");
    return std::move(*entry);
}

}  // namespace

// Records the exponent and resets restored_exponent_ to 0. restored_exponent_ becomes the exponent
// only if the values can be read and every value stays normal when scaled back by 2^-exponent.
// Exponent 0 skips the check.
void FePreconditioner::set_weight_exponent(int exponent) {
    weight_exponent_ = exponent;
    restored_exponent_ = 0;
    scale_known_ = true;
    if (exponent == 0) return;
    // Back to the weights as given: times 2^-exponent.
    ValueRanges ranges;
    if (value_ranges(*this, ranges) && ranges.stay_normal(WeightScale{-exponent})) restored_exponent_ = exponent;
}

// Requires an even exponent. Returns nullopt when the updater lock cannot be taken or any value
// would leave the normal range. An additive result is rebuilt through additive(), which recomputes
// its statistics from the new entries. A multiplicative result gets a copy of the Gramian with
// scaled values and keeps symmetric().
std::optional<FePreconditioner> FePreconditioner::rescaled(int exponent) const {
    SUPPORT_CHECK(exponent % 2 == 0, "preconditioner values are rescaled by a power of four");
    const WeightScale scale{exponent};
    ValueRanges ranges;
    if (!value_ranges(*this, ranges) || !ranges.stay_normal(scale)) return std::nullopt;
    std::vector<FeEntry> entries;
    entries.reserve(this->entries().size());
    for (const FeEntry& e : this->entries()) entries.push_back(rescaled_entry(e, scale));
    if (const Additive* a = as_additive())
        return additive(std::make_shared<const std::vector<FeEntry>>(std::move(entries)), a->n_dofs,
                        a->executor.scratch_max(), a->reduction);
    const Multiplicative& m = *as_multiplicative();
    std::shared_ptr<const morvell::SparseMatrix> matrix;
    // The matrix is copied with scaled data inside the lock. A failed read gives nullopt.
    const bool read = m.with_updater([&](const GramianResidualUpdater& u) {
        const morvell::SparseMatrix& g = *u.matrix();
        matrix = std::make_shared<const morvell::SparseMatrix>(g.indptr(), g.indices(),
                                                               times_power_of_two(g.data(), scale.sums()), g.dim());
    });
    if (!read) return std::nullopt;
    return FePreconditioner(Multiplicative(std::move(entries), GramianResidualUpdater(std::move(matrix)), m.n_dofs(),
                                           m.symmetric()));
}

// Rejects non-positive, infinite and NaN inputs. Example: stored = 12, held = 1. frexp gives
// 0.75·2^4 and 0.5·2^1, the mantissa quotient 1.5 has ilogb 0, so k = 4 - 1 + 0 = 3. That k is
// odd, so k becomes 4, i.e. 16, the power of four nearest 12.
std::optional<WeightScale> WeightScale::nearest(double stored, double held) {
    constexpr double kMax = std::numeric_limits<double>::max();
    if (!(stored > 0.0 && stored <= kMax && held > 0.0 && held <= kMax)) return std::nullopt;
    int stored_exp = 0;
    int held_exp = 0;
    const double stored_mantissa = std::frexp(stored, &stored_exp);
    const double held_mantissa = std::frexp(held, &held_exp);
    // stored / held = (quotient of the mantissas, in (1/2, 2))·2^(difference
    // of the exponents) lies in [2^k, 2^(k+1)).
    int k = stored_exp - held_exp + std::ilogb(stored_mantissa / held_mantissa);
    // k odd: the ratio lies within a factor of 2 below 2^(k+1), and at least
    // a factor of 2 above 2^(k-1): the former is the nearer power of four.
    if (k % 2 != 0) ++k;
    return WeightScale{k};
}

// Collects every positive finite diagonal total with its global index, then pops the smallest. The
// first candidate whose held total is positive decides the scale. A held value of zero, a negative
// value or NaN moves on to the next candidate, and nullopt means none qualified.
std::optional<WeightScale> FePreconditioner::stored_scale(
    const std::function<double(std::size_t dof)>& held_total) const {
    // Every positive, finite stored total with its level, keyed by its place
    // in entry order as well, so that equal totals keep that order.
    struct Candidate {
        double stored;
        std::size_t order;
        std::size_t dof;
        // Totals that compare equal fall back to order, so the earlier entry's level comes out
        // first.
        auto operator<=>(const Candidate&) const = default;
    };
    std::vector<Candidate> candidates;
    for (const FeEntry& e : entries()) {
        const CrossTab& ct = *e.solver().cross_tab();
        const auto& indices = e.core().global_indices();
        // The entry's indices list its q levels (diag_q), then its r levels.
        const auto collect = [&](const std::vector<double>& totals, std::size_t first) {
            // Stops at the end of the global indices as well, so a diagonal longer than the
            // remaining indices does not read past them.
            for (std::size_t i = 0; i < totals.size() && first + i < indices.size(); ++i)
                if (totals[i] > 0.0 && totals[i] <= std::numeric_limits<double>::max())
                    candidates.push_back({totals[i], candidates.size(), indices[first + i]});
        };
        collect(ct.diag_q, 0);
        collect(ct.diag_r, ct.diag_q.size());
    }
    // Smallest first. A heap, not a sort: as a rule the first level decides.
    const auto later = std::greater<>{};
    // std::greater turns the heap into a min-heap, so pop_heap moves the smallest candidate to the
    // back.
    std::ranges::make_heap(candidates, later);
    while (!candidates.empty()) {
        std::ranges::pop_heap(candidates, later);
        const Candidate c = candidates.back();
        candidates.pop_back();
        const double held = held_total(c.dof);
        if (held > 0.0) return WeightScale::nearest(c.stored, held);
    }
    return std::nullopt;
}

// Finds the largest diagonal magnitude. If it is below 2^48 or not finite, the input is returned
// unchanged. Otherwise it rescales so that this total lands in [1, 4). For example, largest =
// 1.5·2^51 gives ilogb 51, exponent -51 becomes -50, and the total becomes 3. If rescaled fails,
// the input is returned unscaled.
FePreconditioner FePreconditioner::as_read(FePreconditioner read) {
    // Level totals of weights whose largest magnitude lies in [1, 4) stay
    // far below 2^48 (every observation adds at most 4).
    constexpr double kLargeTotal = 0x1p48;
    double largest = 0.0;
    for (const FeEntry& e : read.entries()) {
        const CrossTab& ct = *e.solver().cross_tab();
        for (const double d : ct.diag_q) largest = std::max(largest, std::fabs(d));
        for (const double d : ct.diag_r) largest = std::max(largest, std::fabs(d));
    }
    if (!(largest >= kLargeTotal && largest <= std::numeric_limits<double>::max())) return read;
    int exponent = -std::ilogb(largest);
    if (exponent % 2 != 0) exponent += 1;  // even: the largest total lands in [1, 4)
    auto scaled = read.rescaled(exponent);
    if (!scaled) return read;
    // Both exponents are set, since rescaled has already checked that every value stays normal at
    // this scale.
    scaled->weight_exponent_ = exponent;
    scaled->restored_exponent_ = exponent;
    return std::move(*scaled);
}

FePreconditioner::FePreconditioner(FePreconditioner&&) noexcept = default;
FePreconditioner& FePreconditioner::operator=(FePreconditioner&&) noexcept = default;
FePreconditioner::~FePreconditioner() = default;

std::size_t FePreconditioner::n_dofs() const {
    if (const Additive* a = as_additive()) return a->executor.n_dofs();
    return as_multiplicative()->n_dofs();
}

// Counts the entries of whichever variant is held.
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

// Uses the pool's current worker count, so the result can differ between calls.
AdditiveDecision FePreconditioner::current_decision() const {
    const Additive* a = as_additive();
    // Aborts through SUPPORT_CHECK when the preconditioner is multiplicative, as do the two
    // accessors below.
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

// The additive decision is recomputed here from the stored statistics and the live worker count.
// The multiplicative sweep takes no decision.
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
    // On failure every output value is set to quiet NaN, so the failure shows up in whatever the
    // caller computes next.
    if (!try_apply(x, y)) std::fill(y.begin(), y.end(), std::numeric_limits<double>::quiet_NaN());
}

// ---------------------------------------------------------------------------

std::expected<FePreconditioner, VexalError> build_from_domains(factor_pairs::DomainList domains, std::size_t n_dofs,
                                                               const Gramian* gramian,
                                                               const PreconditionerConfig& config) {
    // The multiplicative sweep updates its residual through the Gramian.
    if (config.is_multiplicative() && gramian == nullptr) {
        // Replaced by an empty list before the error is returned, so the domains are released here
        // and no local solver is built.
        domains = decltype(domains){};
        return std::unexpected(
            VexalError::LocalSolverBuild{"multiplicative preconditioner requires an explicit Gramian"});
    }

    // The local solvers.
    auto built = build_entries_from_pairs(std::move(domains), config.local());
    // An error from building any local solver is passed on unchanged.
    if (!built) return support::error_of(std::move(built));
    return assemble_from_entries(std::move(*built), n_dofs, gramian, config);
}

std::expected<FePreconditioner, VexalError> assemble_from_entries(std::vector<FeEntry> entries, std::size_t n_dofs,
                                                                  const Gramian* gramian,
                                                                  const PreconditionerConfig& config) {
    // Repeated here because this function can also be called directly with ready entries.
    if (config.is_multiplicative() && gramian == nullptr)
        return std::unexpected(
            VexalError::LocalSolverBuild{"multiplicative preconditioner requires an explicit Gramian"});

    // Every global index below n_dofs.
    for (std::size_t s = 0; s < entries.size(); ++s) {
        // Entries and their indices are scanned in order. The error reports the first subdomain s
        // and position j whose index reaches n_dofs.
        const auto& indices = entries[s].core().global_indices();
        for (std::size_t j = 0; j < indices.size(); ++j)
            if (indices[j] >= n_dofs)
                return std::unexpected(VexalError::SubdomainIndexOutOfBounds{s, j, n_dofs, indices[j]});
    }

    // The largest scratch size over all entries, or 0 when there are none. It is handed to the
    // additive executor.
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
