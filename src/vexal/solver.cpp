#include "vexal/solver.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "morvell/solve/gmres.hpp"
#include "pool/pool.hpp"
#include "support/expected.hpp"
#include "support/internal_error.hpp"
#include "vexal/index_limits.hpp"
#include "vexal/operator/implicit_gramian.hpp"
#include "vexal/orchestrate.hpp"
#include "vexal/power_of_two.hpp"

namespace vexal {

namespace {

// Floor of the right-hand side's norm and cap of a refinement tolerance.
constexpr double kNormFloor = 1e-15;
constexpr double kTolCap = 1.0;

using Clock = std::chrono::steady_clock;

// Whole seconds plus nanoseconds / 1e9; a negative span counts as 0.0.
double seconds_between(Clock::time_point from, Clock::time_point to) {
    if (to <= from) return 0.0;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    const auto whole = ns / 1'000'000'000;
    const auto rest = ns % 1'000'000'000;
    return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

// Sum of squares from +0.0 in index order, on the calling thread.
double norm(std::span<const double> v) {
    double s = 0.0;
    for (double e : v) s += e * e;
    return std::sqrt(s);
}

// The response as the solve sees it: values[i]·factor for observation i,
// which is y·2^exponent. A power of two only moves the binary exponent, so
// every value of the solve scales exactly and the solution is the scaled one.
struct Response {
    std::span<const double> values;
    double factor = 1.0;
    int exponent = 0;
    std::vector<double> copy;  // holds `values` when y itself had to be scaled
};

// Right-hand sides whose norm lies in [2^-20, 2^20] are solved as given: all
// ordinary data. Outside it the absolute thresholds of the solve would
// answer for the data's units instead of its content: the zero test and the
// floor of ‖b‖ for tiny responses, the triangular-solve cut-off of GMRES for
// large ones, and overflowing squares for huge ones.
constexpr double kRhsLow = 0x1p-20;
constexpr double kRhsHigh = 0x1p20;
// Below this largest entry, b may have lost digits to underflow.
constexpr double kRhsExact = 0x1p-900;

// The largest finite double.
constexpr double kFiniteMax = std::numeric_limits<double>::max();

// Largest |v_i|; NaN when an entry is not finite.
double largest_magnitude(std::span<const double> v) {
    double m = 0.0;
    for (double e : v) {
        if (!std::isfinite(e)) return std::numeric_limits<double>::quiet_NaN();
        m = std::max(m, std::fabs(e));
    }
    return m;
}

// Chooses the power of two for y from b = D'W·y and its norm, and scales b
// and b_norm with it. Ordinary data and responses that cannot be scaled (not
// finite, or orthogonal to every level) come back as given.
template <ObservationStore S>
Response bring_into_range(const WeightedDesign<S>& design, std::span<const double> y, std::span<double> b,
                          double& b_norm) {
    Response r;
    r.values = y;
    if (b_norm >= kRhsLow && b_norm <= kRhsHigh) return r;
    double b_max = largest_magnitude(b);
    if (b_max == 0.0) return r;  // b = 0 exactly: x = 0 solves it
    if (!(b_max >= kRhsExact)) {
        // b overflowed or underflowed: form it anew from y scaled so that its
        // largest entry lies in [1, 2). A response that is not finite stays
        // as it is (the solve reports it not converged).
        const double y_max = largest_magnitude(y);
        if (!(y_max > 0.0)) return r;
        const int e = std::clamp(-std::ilogb(y_max), -kMaxScaleStep, kMaxScaleStep);
        r.copy.assign(y.begin(), y.end());
        scale_by_power_of_two(r.copy, e);
        r.values = r.copy;
        r.exponent = e;
        design.rmatvec_wdt(r.copy, b);
        b_max = largest_magnitude(b);
        if (!(b_max > 0.0)) {
            b_norm = norm(b);
            return r;
        }
    }
    // Scaled by its largest entry first, so that the norm cannot overflow,
    // then by the norm: ‖b‖ lands in [1, 2).
    int e = std::clamp(-std::ilogb(b_max), -kMaxScaleStep, kMaxScaleStep);
    scale_by_power_of_two(b, e);
    const int e_norm = std::clamp(-std::ilogb(norm(b)), -kMaxScaleStep - e, kMaxScaleStep - e);
    scale_by_power_of_two(b, e_norm);
    e += e_norm;
    b_norm = norm(b);
    r.factor = std::ldexp(1.0, e);
    r.exponent += e;
    return r;
}

// The totals of the held weights at the levels of a design, for matching a
// loaded preconditioner to them. Each level's total is summed in observation
// order from 0.0 as a cross-tabulation sums its diagonal: for the weights a
// preconditioner was built from, its stored total exactly. A factor's totals
// come from one pass over its codes, made when one of its levels is first
// asked for; NaN for a DOF outside the design.
template <ObservationStore S>
class HeldLevelTotals {
public:
    explicit HeldLevelTotals(const WeightedDesign<S>& design) : design_(design), totals_(design.factors().size()) {}

    double operator()(std::size_t dof) {
        const auto& factors = design_.factors();
        std::size_t f = 0;
        while (f < factors.size() && !(dof >= factors[f].offset && dof - factors[f].offset < factors[f].n_levels)) ++f;
        if (f == factors.size()) return std::numeric_limits<double>::quiet_NaN();
        if (!totals_[f]) totals_[f] = factor_totals(f);
        return (*totals_[f])[dof - factors[f].offset];
    }

private:
    std::vector<double> factor_totals(std::size_t f) const {
        std::vector<double> totals(design_.factors()[f].n_levels, 0.0);
        const std::size_t n_obs = design_.n_obs();
        const auto weights = design_.store().weights();
        design_.with_codes(f, [&](auto code) {
            if (weights) {
                const double* w = weights->data();
                for (std::size_t i = 0; i < n_obs; ++i) totals[code(i)] += w[i];
            } else {
                for (std::size_t i = 0; i < n_obs; ++i) totals[code(i)] += 1.0;
            }
        });
        return totals;
    }

    const WeightedDesign<S>& design_;
    std::vector<std::optional<std::vector<double>>> totals_;  // by factor, once fetched
};

// Whether two matrices hold the same entries, bit for bit.
bool same_bits(const morvell::SparseMatrix& a, const morvell::SparseMatrix& b) {
    const auto bits_equal = [](double u, double v) {
        return std::bit_cast<std::uint64_t>(u) == std::bit_cast<std::uint64_t>(v);
    };
    return a.dim() == b.dim() && a.indptr() == b.indptr() && a.indices() == b.indices() &&
           std::ranges::equal(a.data(), b.data(), bits_equal);
}

template <ObservationStore S>
std::expected<void, VexalError> check_dof_count(const WeightedDesign<S>& design) {
    // Every DOF index must fit a u32: subdomains, cross-tabulations and the
    // explicit Gramian store them that way.
    if (design.n_dofs() > kU32Max + 1)
        return std::unexpected(VexalError::NumericOverflow{
            "n_dofs " + std::to_string(design.n_dofs()) + " exceeds the " + std::to_string(kU32Max + 1) +
            " degrees of freedom that u32 indices can address"});
    return {};
}

}  // namespace

namespace detail {

std::expected<BatchSolveResult, VexalError> assemble_batch(std::vector<std::expected<SolveResult, VexalError>> results,
                                                           std::size_t n_dofs, std::size_t n_obs) {
    const std::size_t k = results.size();
    BatchSolveResult out;
    out.x.reserve(k * n_dofs);
    out.demeaned.reserve(k * n_obs);
    out.converged.reserve(k);
    out.iterations.reserve(k);
    out.residual.reserve(k);
    out.time_solve.reserve(k);
    for (std::size_t j = 0; j < k; ++j) {
        auto& r = results[j];
        if (!r) return support::error_of(std::move(r));
        SUPPORT_CHECK(r->x.size() == n_dofs && r->demeaned.size() == n_obs, "batch column of the wrong size");
        out.x.insert(out.x.end(), r->x.begin(), r->x.end());
        out.demeaned.insert(out.demeaned.end(), r->demeaned.begin(), r->demeaned.end());
        out.converged.push_back(r->converged);
        out.iterations.push_back(r->iterations);
        out.residual.push_back(r->residual);
        out.time_solve.push_back(r->time_solve);
        // Release the column's vectors as soon as they are copied.
        decltype(r->x)().swap(r->x);
        decltype(r->demeaned)().swap(r->demeaned);
    }
    return out;
}

}  // namespace detail

template <ObservationStore S>
Solver<S>::Solver(const SolverParams& params, WeightedDesign<S> design, BuildOutput built)
    : method_(params.method),
      design_(std::make_unique<const WeightedDesign<S>>(std::move(design))),
      preconditioner_(std::move(built.preconditioner)),
      gramian_(std::move(built.gramian)),
      tol_(params.tol),
      maxiter_(params.maxiter),
      max_refinements_(params.max_refinements),
      diagonal_(std::move(built.diagonal)) {}

template <ObservationStore S>
std::expected<Solver<S>, VexalError> Solver<S>::create(CategoriesView categories,
                                                       std::optional<std::span<const double>> weights,
                                                       const SolverParams& params,
                                                       const std::optional<PreconditionerConfig>& config)
    requires std::same_as<S, ArrayStore>
{
    // The weights (copied) and their length, before anything else.
    auto store = ArrayStore::create(categories, weights);
    if (!store) return support::error_of(std::move(store));
    // At least one observation.
    if (categories.n_obs == 0) return std::unexpected(VexalError::NoObservations{});
    // Level counts and DOF offsets.
    WeightedDesign<ArrayStore> design(std::move(*store));
    // The road, then the Solver.
    return build(std::move(design), params, config);
}

template <ObservationStore S>
std::expected<Solver<S>, VexalError> Solver<S>::build(WeightedDesign<S> design, const SolverParams& params,
                                                      const std::optional<PreconditionerConfig>& config) {
    if (auto ok = check_dof_count(design); !ok) return support::error_of(std::move(ok));
    auto built = run_build_road(design, params.operator_repr, config);
    if (!built) return support::error_of(std::move(built));
    return Solver(params, std::move(design), std::move(*built));
}

template <ObservationStore S>
std::expected<Solver<S>, VexalError> Solver<S>::with_preconditioner(WeightedDesign<S> design,
                                                                    const SolverParams& params,
                                                                    FePreconditioner preconditioner) {
    if (auto ok = check_dof_count(design); !ok) return support::error_of(std::move(ok));
    // The solves must see the values of the weights as this design holds
    // them, bit for bit as if it had built the preconditioner itself. A
    // Solver's own preconditioner (and a live copy) holds those already; one
    // read from a pickle holds the values of the weights as given, or of the
    // scaled weights (written far from unit scale, or by an earlier
    // version): its values are brought to the design's scale, exactly, and
    // those of other weights (still a preconditioner) to the power of four
    // nearest to it. Where a value would leave the normal range, they are
    // applied as read.
    const int held = design.store().weight_exponent();
    if (!preconditioner.scale_known()) {
        HeldLevelTotals<S> held_totals(design);
        const auto stored = preconditioner.stored_scale(std::ref(held_totals));
        if (stored && stored->exponent != 0)
            if (auto scaled = preconditioner.rescaled(-stored->exponent)) preconditioner = std::move(*scaled);
    }
    if (!preconditioner.scale_known() || preconditioner.weight_exponent() != held)
        preconditioner.set_weight_exponent(held);
    // The operator of the Solver that built such a preconditioner: with a
    // multiplicative one (either operator) or the explicit operator, the
    // Gramian from the pair blocks.
    auto gramian = gramian_for_prebuilt(design, params.operator_repr, !preconditioner.is_additive());
    if (!gramian) return support::error_of(std::move(gramian));
    BuildOutput built;
    built.gramian = std::move(*gramian);
    // A multiplicative preconditioner of these weights sweeps over the same
    // matrix: held once.
    if (const auto* m = preconditioner.as_multiplicative(); m && built.gramian)
        m->with_updater([&](const GramianResidualUpdater& u) {
            if (same_bits(*u.matrix(), built.gramian->matrix())) built.gramian.emplace(u.matrix());
        });
    built.preconditioner = std::move(preconditioner);
    return Solver(params, std::move(design), std::move(built));
}

template <ObservationStore S>
std::expected<morvell::KrylovOutcome, VexalError> Solver<S>::krylov_solve_with_tol(std::span<const double> b,
                                                                                   double tol) const {
    SUPPORT_CHECK(b.size() == design_->n_dofs(), "right-hand side must have n_dofs entries");
    std::expected<morvell::KrylovOutcome, morvell::ApplyError> outcome =
        gramian_ ? dispatch_krylov(gramian_->matrix(), b, tol)
                 : [&] {
                       // A fresh matrix-free operator for this solve alone.
                       const ImplicitGramian<S> op(*design_);
                       return dispatch_krylov(op, b, tol);
                   }();
    if (!outcome) return std::unexpected(VexalError::OperatorApply{std::move(outcome).error()});
    return std::move(*outcome);
}

template <ObservationStore S>
std::expected<morvell::KrylovOutcome, morvell::ApplyError> Solver<S>::dispatch_krylov(const morvell::Operator& op,
                                                                                      std::span<const double> b,
                                                                                      double tol) const {
    const std::size_t n = design_->n_dofs();
    // The preconditioner: the Schwarz one when held, else the diagonal one
    // of a model without factor pairs, else none.
    const morvell::Operator* precond = nullptr;
    if (preconditioner_) precond = &*preconditioner_;
    else if (diagonal_) precond = diagonal_.get();

    if (const auto* g = std::get_if<KrylovMethod::GMRES>(&method_.value))
        return morvell::gmres(op, n, precond, b, tol, maxiter_, g->restart);
    return morvell::cg(op, n, precond, b, tol, maxiter_);
}

template <ObservationStore S>
std::expected<SolveResult, VexalError> Solver<S>::solve(std::span<const double> y) const {
    const std::size_t n_obs = design_->n_obs();
    const std::size_t n_dofs = design_->n_dofs();
    SUPPORT_CHECK(y.size() == n_obs, "y must have n_obs entries");

    // t0 for the whole call, t1 for the setup.
    const auto t0 = Clock::now();
    const auto t1 = Clock::now();

    // b = D'W·y and its norm, y scaled by a power of two when that norm is
    // far from unit scale, and the absolute target of the refinement.
    support::MappedVector<double> b(n_dofs, 0.0);
    design_->rmatvec_wdt(y, b);
    double b_norm = norm(b);
    const Response response = bring_into_range(*design_, y, b, b_norm);
    const double rhs_norm = std::isnan(b_norm) ? kNormFloor : std::max(b_norm, kNormFloor);
    const double target = tol_ * rhs_norm;

    const auto t2 = Clock::now();

    // The first solve, at the configured tolerance.
    auto first = krylov_solve_with_tol(b, tol_);
    if (!first) return support::error_of(std::move(first));
    std::vector<double> x = std::move(first->x);
    std::size_t iterations = first->iterations;
    bool converged = first->converged;
    b = decltype(b){};  // released (not "= {}", which would keep the capacity)

    // Work vectors shared by every refinement pass (u also for the result),
    // mapped like b: a batch makes them on the pool's threads.
    support::MappedVector<double> u(n_obs, 0.0);
    support::MappedVector<double> g(n_dofs, 0.0);

    // u = y - D·x, for the response as scaled (a factor of 1.0 changes
    // nothing); whether every entry of u is finite, found in the same pass.
    auto residual_obs = [&] {
        std::fill(u.begin(), u.end(), 0.0);
        design_->gather_add(x, u);
        const double* v = response.values.data();
        const double f = response.factor;
        unsigned not_finite = 0;
        for (std::size_t i = 0; i < n_obs; ++i) {
            u[i] = v[i] * f - u[i];
            not_finite |= !(std::fabs(u[i]) <= kFiniteMax);
        }
        return not_finite == 0;
    };

    // Refinement on the true residual g = D'W·(y - D·x). The residual need
    // not fall at every correction (CG minimises another norm, and a solve at
    // round-off level can return a correction far larger than x), so the
    // result is the iterate with the smallest true residual: the last one
    // unless an earlier one is strictly smaller, which is then reported not
    // converged.
    auto true_residual_norm = [&] {
        residual_obs();
        design_->rmatvec_wdt(u, g);
        return norm(g);
    };
    // a is a smaller residual than b; a NaN is never smaller, and every
    // number is smaller than NaN.
    auto smaller = [](double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); };
    std::vector<double> best;  // the best iterate before the current x, once a correction was made
    double best_norm = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t pass = 1; pass <= max_refinements_; ++pass) {
        const double g_norm = true_residual_norm();
        if (target >= g_norm) break;  // a NaN norm never stops the loop
        const double q = target / g_norm;
        const double corr_tol = std::isnan(q) ? kTolCap : std::min(q, kTolCap);
        auto corr = krylov_solve_with_tol(g, corr_tol);
        if (!corr) return support::error_of(std::move(corr));
        // x is about to change: keep it when no earlier iterate beats it.
        if (best.empty() || !smaller(best_norm, g_norm)) {
            best.assign(x.begin(), x.end());
            best_norm = g_norm;
        }
        for (std::size_t i = 0; i < n_dofs; ++i) x[i] += corr->x[i];
        iterations += corr->iterations;
        converged = corr->converged;
    }

    // The demeaned response, a fresh product.
    bool demeaned_finite = residual_obs();

    const auto t3 = Clock::now();

    // The relative residual of the result; an earlier iterate with a
    // strictly smaller one replaces it.
    design_->rmatvec_wdt(u, g);
    double residual_norm = norm(g);
    if (!best.empty() && smaller(best_norm, residual_norm)) {
        x.swap(best);
        converged = false;
        residual_norm = true_residual_norm();
    }
    g = decltype(g){};
    best = decltype(best){};
    const double residual = residual_norm / rhs_norm;
    // Converged only when the result meets the tolerance: the Krylov
    // solvers test their own residual (CG's recurrence, GMRES's estimate),
    // which can differ from the true one; a NaN or negative tol is never met.
    if (!(residual <= tol_)) converged = false;

    // Back to the units of y, where a response near the largest double can
    // overflow (y - D·x may be twice as large as y).
    if (response.exponent != 0) {
        scale_by_power_of_two(x, -response.exponent);
        scale_by_power_of_two(u, -response.exponent);
        demeaned_finite = largest_magnitude(u) <= kFiniteMax;
    }
    // Converged only with a finite result (the residual need not show an
    // overflow: a design without factors has none to show).
    if (!demeaned_finite || !(largest_magnitude(x) <= kFiniteMax)) converged = false;

    SolveResult result;
    result.x = std::move(x);
    result.demeaned = std::move(u);
    result.iterations = iterations;
    result.residual = residual;
    result.time_setup = seconds_between(t1, t2);
    result.time_solve = seconds_between(t2, t3);
    result.converged = converged;
    result.time_total = seconds_between(t0, Clock::now());
    return result;
}

template <ObservationStore S>
std::expected<BatchSolveResult, VexalError> Solver<S>::solve_batch(
    std::span<const std::span<const double>> columns) const {
    const auto t0 = Clock::now();
    const std::size_t k = columns.size();
    const std::size_t n_obs = design_->n_obs();
    const std::size_t n_dofs = design_->n_dofs();
    for (const auto& c : columns) SUPPORT_CHECK(c.size() == n_obs, "every batch column must have n_obs entries");

    // Every column is solved, one task per column; an error in one does not
    // stop the others.
    std::vector<std::optional<std::expected<SolveResult, VexalError>>> results(k);
    // A multiplicative preconditioner holds its lock across parallel loops;
    // it takes the lock only inside an isolated region, so the holder keeps
    // its own thread of the pool however many columns block on the lock, and
    // while it waits in those loops it never picks up another column's task.
    pool::parallel_for(k, [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) results[j].emplace(solve(columns[j]));
    });

    std::vector<std::expected<SolveResult, VexalError>> collected;
    collected.reserve(k);
    for (auto& r : results) collected.push_back(std::move(*r));
    results = decltype(results){};
    auto out = detail::assemble_batch(std::move(collected), n_dofs, n_obs);
    if (!out) return out;
    out->time_total = seconds_between(t0, Clock::now());
    return out;
}

template class Solver<ArrayStore>;
template class Solver<FactorMajorStore>;

}  // namespace vexal
