// The Solver: Krylov settings, the weighted design over the observations, and
// what the build road produced (a fixed-effects preconditioner and/or an
// explicit Gramian). Built once, it serves any number of solves, also from
// several threads at once.
//
//   Solver<ArrayStore>::create     the one-shot road over the caller's array
//   Solver<S>::build               the build road on a ready design (both stores)
//   Solver<S>::with_preconditioner a prebuilt preconditioner: only its operator is built
//   solve / solve_batch            normal equations D'WD·x = D'W·y with refinement
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "morvell/operator.hpp"
#include "morvell/solve/cg.hpp"
#include "vexal/config.hpp"
#include "vexal/design.hpp"
#include "vexal/error.hpp"
#include "vexal/observation.hpp"
#include "support/mapped_allocator.hpp"
#include "vexal/operator/gramian.hpp"
#include "vexal/operator/preconditioner.hpp"

namespace vexal {

// From the build roads (vexal/orchestrate.hpp).
class InverseDiagonal;
struct BuildOutput;

// The result of one solve.
struct SolveResult {
    std::vector<double> x;         // n_dofs coefficients, DOF order of the design
    // n_obs values y - D·x; mapped, as a batch makes it on the pool's threads
    support::MappedVector<double> demeaned;
    std::size_t iterations = 0;    // first solve plus every refinement solve that ran
    double residual = 0.0;         // ‖D'W·demeaned‖ / max(‖D'W·y‖, 1e-15)
    double time_total = 0.0;       // seconds, entry to after the residual
    double time_setup = 0.0;       // seconds, forming D'W·y and its norm
    double time_solve = 0.0;       // seconds, Krylov solves, refinement, demeaned
    bool converged = false;        // flag of the last Krylov solve that ran; false when an
                                   // earlier iterate with a smaller residual is returned
};

// The result of k solves, column after column.
struct BatchSolveResult {
    std::vector<double> x;         // k * n_dofs, column j at j * n_dofs
    std::vector<double> demeaned;  // k * n_obs
    std::vector<bool> converged;
    std::vector<std::size_t> iterations;
    std::vector<double> residual;
    std::vector<double> time_solve;
    double time_total = 0.0;  // seconds, the whole batch including its assembly
};

namespace detail {
// Joins per-column results in column order: the first error ends the walk
// and is returned; otherwise x and demeaned are concatenated (reserved at
// their final size first) and the per-column figures collected. time_total
// is left to the caller.
std::expected<BatchSolveResult, VexalError> assemble_batch(std::vector<std::expected<SolveResult, VexalError>> results,
                                                           std::size_t n_dofs, std::size_t n_obs);
}  // namespace detail

template <ObservationStore S>
class Solver {
public:
    // The one-shot road: checks the weights length (WeightsLengthMismatch),
    // then n_obs > 0 (NoObservations), counts the levels, rejects more DOFs
    // than u32 indices can address (NumericOverflow) and runs the build road
    // chosen by params.operator_repr and config. The Solver reads `categories`
    // in place: it must not outlive the array.
    static std::expected<Solver, VexalError> create(CategoriesView categories,
                                                    std::optional<std::span<const double>> weights,
                                                    const SolverParams& params,
                                                    const std::optional<PreconditionerConfig>& config)
        requires std::same_as<S, ArrayStore>;

    // The build step on a design made by the caller (n_obs >= 1): the DOF
    // check, then the build road.
    static std::expected<Solver, VexalError> build(WeightedDesign<S> design, const SolverParams& params,
                                                   const std::optional<PreconditionerConfig>& config);

    // A Solver around a preconditioner built earlier: no subdomains or local
    // solvers are made. It multiplies with the operator of the Solver that
    // builds such a preconditioner: with a multiplicative one, or on the
    // explicit operator, the Gramian from the pairs' cross-tabulations (held
    // once with a multiplicative preconditioner's matrix of the same bits).
    // The preconditioner must come from a design with the same DOF numbering.
    static std::expected<Solver, VexalError> with_preconditioner(WeightedDesign<S> design,
                                                                 const SolverParams& params,
                                                                 FePreconditioner preconditioner);

    // One Krylov solve of D'WD·x = b from x = 0 with relative tolerance tol,
    // on the explicit Gramian when held, else on a fresh implicit operator.
    // b has n_dofs entries. An apply failure becomes OperatorApply.
    std::expected<morvell::KrylovOutcome, VexalError> krylov_solve_with_tol(std::span<const double> b,
                                                                            double tol) const;

    // Solves for one response y of n_obs entries, with iterative refinement.
    // The result is the iterate with the smallest true residual (the last
    // one unless an earlier one is strictly smaller, which is then reported
    // not converged).
    std::expected<SolveResult, VexalError> solve(std::span<const double> y) const;

    // Solves every column (n_obs entries each) in parallel; the error of the
    // lowest-numbered failing column wins.
    std::expected<BatchSolveResult, VexalError> solve_batch(std::span<const std::span<const double>> columns) const;

    const WeightedDesign<S>& design() const { return *design_; }
    std::size_t n_obs() const { return design_->n_obs(); }
    std::size_t n_dofs() const { return design_->n_dofs(); }
    const KrylovMethod& method() const { return method_; }
    double tol() const { return tol_; }
    std::size_t maxiter() const { return maxiter_; }
    std::size_t max_refinements() const { return max_refinements_; }
    // The built (or given) Schwarz preconditioner; absent when none was
    // configured, or when the model has fewer than two factors.
    const std::optional<FePreconditioner>& preconditioner() const { return preconditioner_; }
    // The explicit Gramian every Krylov solve multiplies with, when held.
    const std::optional<Gramian>& gramian() const { return gramian_; }
    // True when the Krylov solves use the internal diagonal preconditioner
    // (a Schwarz preconditioner was asked for, but the model has no factor pair).
    bool uses_diagonal_preconditioner() const { return diagonal_ != nullptr; }

private:
    Solver(const SolverParams& params, WeightedDesign<S> design, BuildOutput built);

    // Runs the configured method with the held preconditioner on `op`.
    std::expected<morvell::KrylovOutcome, morvell::ApplyError> dispatch_krylov(const morvell::Operator& op,
                                                                               std::span<const double> b,
                                                                               double tol) const;

    KrylovMethod method_;
    // Behind a pointer so that a moved Solver keeps the address the implicit
    // operators of running solves refer to stable (they live only inside one
    // call, but the design must never move under them).
    std::unique_ptr<const WeightedDesign<S>> design_;
    std::optional<FePreconditioner> preconditioner_;
    std::optional<Gramian> gramian_;
    double tol_ = 0.0;
    std::size_t maxiter_ = 0;
    std::size_t max_refinements_ = 0;
    std::shared_ptr<const InverseDiagonal> diagonal_;
};

extern template class Solver<ArrayStore>;
extern template class Solver<FactorMajorStore>;

}  // namespace vexal
