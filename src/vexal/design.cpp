#include "vexal/design.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "pool/pool.hpp"
#include "support/internal_error.hpp"

namespace vexal {

static_assert(sizeof(std::size_t) >= 8, "level and DOF counts need 64-bit arithmetic");

namespace {

// Factors with at least this many levels add into one shared buffer by atomic
// adds instead of one private buffer per task.
constexpr std::size_t kAtomicMinLevels = 100'000;
// Shortest task of the per-task-buffer regime, in observations.
constexpr std::size_t kBufferMinTask = 1'024;
// How many observations ahead the atomic adds fetch their cells.
constexpr std::size_t kPrefetchDistance = 16;


}  // namespace

void code_out_of_range(std::size_t f, std::uint32_t code) {
    support::internal_error("level code " + std::to_string(code) + " of factor " + std::to_string(f) +
                         " is at or beyond the factor's level count");
}

// ---- construction ----

template <ObservationStore S>
WeightedDesign<S>::WeightedDesign(S store) : store_(std::move(store)) {
    n_obs_ = store_.n_obs();
    SUPPORT_CHECK(n_obs_ >= 1, "WeightedDesign: the store holds no observation");
    const std::size_t n_factors = store_.n_factors();
    factors_.reserve(n_factors);
    std::size_t offset = 0;
    for (std::size_t f = 0; f < n_factors; ++f) {
        std::uint32_t max_code = 0;
        if (const auto column = store_.factor_column(f)) {
            for (std::uint32_t c : column->first(n_obs_)) max_code = std::max(max_code, c);
        } else {
            for (std::size_t i = 0; i < n_obs_; ++i) max_code = std::max(max_code, store_.level_unchecked(i, f));
        }
        // Widened before the + 1: the largest u32 code gives 2^32 levels.
        const std::size_t n_levels = std::size_t{max_code} + 1;
        factors_.push_back(FactorMeta{n_levels, offset});
        // Saturating, not wrapping: a sum past 2^64 takes some 2^32 factors
        // of 2^32 levels each, and the solver refuses it (NumericOverflow),
        // as every count above 2^32, before any offset is used.
        constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
        offset = n_levels > kMax - offset ? kMax : offset + n_levels;
    }
    n_dofs_ = offset;
}

template <ObservationStore S>
std::vector<std::optional<std::span<const std::uint32_t>>> WeightedDesign<S>::factor_columns() const {
    std::vector<std::optional<std::span<const std::uint32_t>>> columns;
    columns.reserve(factors_.size());
    for (std::size_t f = 0; f < factors_.size(); ++f) columns.push_back(store_.factor_column(f));
    return columns;
}

// ---- y += D·x ----

template <ObservationStore S>
void WeightedDesign<S>::gather_add(std::span<const double> x, std::span<double> y) const {
    SUPPORT_CHECK(x.size() >= n_dofs_, "gather_add: x is shorter than n_dofs");
    SUPPORT_CHECK(y.size() >= n_obs_, "gather_add: y is shorter than n_obs");
    double* const yp = y.data();
    // Serial up to 10,000 observations, else chunks of 4,096 in parallel. Each
    // y[i] receives its terms in factor order in both regimes, so the result
    // does not depend on the threads.
    pool::chunked(n_obs_, [&](std::size_t begin, std::size_t end) {
        for (std::size_t f = 0; f < factors_.size(); ++f) {
            const double* const xf = x.data() + factors_[f].offset;
            with_codes(f, [&](auto code) {
                for (std::size_t i = begin; i < end; ++i) yp[i] += xf[code(i)];
            });
        }
    });
}

// ---- out = D'W·v ----

namespace {

// segment[code(i)] += value(i) for every observation i < n_obs, where segment
// is one factor's slice of the output (its n_levels entries).
template <class Code, class Value>
void scatter_add_single_factor(std::span<double> segment, std::size_t n_obs, Code code,
                               Value value) {
    double* const seg = segment.data();
    const std::size_t n_levels = segment.size();

    if (n_obs <= pool::kSerialMax) {
        for (std::size_t i = 0; i < n_obs; ++i) seg[code(i)] += value(i);
        return;
    }

    if (n_levels < kAtomicMinLevels) {
        // Per-task buffers: each task sums its consecutive observations into a
        // private zeroed buffer; buffers are combined pairwise (left receives
        // right), and the final one is added into the segment. The minimum task
        // length keeps the number of buffers near the number of workers.
        const std::size_t workers = std::max<std::size_t>(pool::worker_count(), 1);
        const std::size_t min_task = std::max(n_obs / workers, kBufferMinTask);
        const std::vector<double> total = pool::parallel_reduce<std::vector<double>>(
            n_obs, [n_levels] { return std::vector<double>(n_levels, 0.0); },
            [&](std::vector<double>& buffer, std::size_t begin, std::size_t end) {
                double* const buf = buffer.data();
                for (std::size_t i = begin; i < end; ++i) buf[code(i)] += value(i);
            },
            [n_levels](std::vector<double> left, std::vector<double> right) {
                for (std::size_t k = 0; k < n_levels; ++k) left[k] += right[k];
                return left;
            },
            min_task);
        for (std::size_t k = 0; k < n_levels; ++k) seg[k] += total[k];
        return;
    }

    // Many levels: a buffer per task would cost more than the observations
    // themselves, so every task adds into the one segment atomically. The
    // segment already holds the values a separate scratch copy would start
    // from, so the adds go to it directly.
    pool::parallel_for(n_obs, [&](std::size_t begin, std::size_t end) {
        // A locked read-modify-write stalls until its cache line arrives, so
        // the misses of consecutive adds would not overlap: fetch the cells
        // of later observations ahead. Consecutive observations of one level
        // (a panel sorted by unit) go in with one swap: their values are
        // added one by one onto the cell's value, the order a swap per
        // observation would give.
        std::size_t i = begin;
        while (i < end) {
            if (i + kPrefetchDistance < end) __builtin_prefetch(seg + code(i + kPrefetchDistance), 1);
            const std::size_t c = code(i);
            std::size_t run_end = i + 1;
            while (run_end < end && code(run_end) == c) ++run_end;
            std::atomic_ref<double> cell(seg[c]);
            double seen = cell.load(std::memory_order_relaxed);
            for (;;) {
                double sum = seen;
                for (std::size_t k = i; k < run_end; ++k) sum = sum + value(k);
                if (cell.compare_exchange_weak(seen, sum, std::memory_order_relaxed, std::memory_order_relaxed))
                    break;
            }
            i = run_end;
        }
    });
}

}  // namespace

template <ObservationStore S>
template <class Value>
void WeightedDesign<S>::rmatvec_with(std::span<const double> v, std::span<double> out,
                                     Value value) const {
    SUPPORT_CHECK(v.size() >= n_obs_, "rmatvec: v is shorter than n_obs");
    SUPPORT_CHECK(out.size() >= n_dofs_, "rmatvec: out is shorter than n_dofs");
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t f = 0; f < factors_.size(); ++f) {
        const std::span<double> segment = out.subspan(factors_[f].offset, factors_[f].n_levels);
        with_codes(f, [&](auto code) {
            scatter_add_single_factor(segment, n_obs_, code, value);
        });
    }
}

template <ObservationStore S>
void WeightedDesign<S>::rmatvec_wdt(std::span<const double> v, std::span<double> out) const {
    const auto weights = store_.weights();
    if (!weights) {
        rmatvec_dt(v, out);
        return;
    }
    const double* const w = weights->data();
    const double* const vp = v.data();
    rmatvec_with(v, out, [w, vp](std::size_t i) { return w[i] * vp[i]; });
}

template <ObservationStore S>
void WeightedDesign<S>::rmatvec_dt(std::span<const double> v, std::span<double> out) const {
    const double* const vp = v.data();
    rmatvec_with(v, out, [vp](std::size_t i) { return vp[i]; });
}

template class WeightedDesign<ArrayStore>;
template class WeightedDesign<FactorMajorStore>;

}  // namespace vexal
