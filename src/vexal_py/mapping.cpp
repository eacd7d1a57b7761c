// From the Python configuration objects to the core's configuration records,
// every default filled in. Reads the objects' fields directly.
#include "vexal_py/configs.hpp"

namespace vexal::py {
namespace {

// The local solver used when none is given: sampled Schur complement (seed 0,
// split 1), the multi-edge factorisation (split 2, seed 0), dense threshold 24.
LocalSolverConfig default_local_solver() {
    // Serves every preconditioner that is given without a SchurComplement: the three
    // Preconditioner members, and AdditiveSchwarz or MultiplicativeSchwarz with an empty
    // local_solver.
    LocalSolverConfig c;
    c.tanrel.split_merge = 2;
    c.tanrel.seed = 0;
    c.approx_schur = vexal::ApproxSchurConfig{0, 1};
    c.dense_threshold = 24;
    return c;
}

// `fallback` is returned only when no local solver was given. Any other object must be a
// SchurComplement, or a subclass, or a TypeError results.
PyResult<LocalSolverConfig> extract_local_solver_or_default(const Ref& local_solver, LocalSolverConfig fallback) {
    if (!local_solver) return fallback;
    PyObject* s = local_solver.get();
    if (!PyObject_TypeCheck(s, schur_complement_type()))
        return raise(PyExc_TypeError, "local_solver must be SchurComplement or None");
    // A SchurComplement's omitted fields take its own defaults, not `fallback`.
    const auto& fields = payload<SchurComplementFields>(s);
    // Starts from LocalSolverConfig's own defaults, so an empty tanrel or approx_schur leaves that
    // part as constructed.
    LocalSolverConfig c;
    if (fields.approx_schur) {
        const auto& a = payload<SeedSplitFields>(fields.approx_schur.get());
        c.approx_schur = vexal::ApproxSchurConfig{a.seed, a.split};
    }
    if (fields.tanrel) {
        const auto& t = payload<SeedSplitFields>(fields.tanrel.get());
        c.tanrel.seed = t.seed;
        // A split of 0 or 1 keeps the constructed split_merge. TanrelConfig with split 1 keeps the
        // default, while split 4 sets 4.
        if (t.split > 1) c.tanrel.split_merge = t.split;
    }
    // Always copied, whether or not the other two fields were given.
    c.dense_threshold = fields.dense_threshold;
    return c;
}

}  // namespace

// The parameters used when config is None: CG with tol 1e-8, at most 1000 iterations, 2
// refinements and the implicit operator.
SolverParams default_solver_params() {
    SolverParams p;
    p.method = KrylovMethod::cg();
    p.tol = 1e-8;
    p.maxiter = 1000;
    p.max_refinements = 2;
    p.operator_repr = OperatorRepr::Implicit;
    return p;
}

// CG is checked before GMRES. Each accepts subclasses, and their fields are copied as stored, with
// GMRES also passing its restart length.
PyResult<SolverParams> extract_solver_params(PyObject* config) {
    SolverParams p;
    if (PyObject_TypeCheck(config, cg_type())) {
        const auto& c = payload<CgFields>(config);
        p.method = KrylovMethod::cg();
        p.tol = c.tol;
        p.maxiter = c.maxiter;
        p.max_refinements = c.max_refinements;
        p.operator_repr = c.operator_repr;
        return p;
    }
    if (PyObject_TypeCheck(config, gmres_type())) {
        const auto& g = payload<GmresFields>(config);
        p.method = KrylovMethod::gmres(g.restart);
        p.tol = g.tol;
        p.maxiter = g.maxiter;
        p.max_refinements = g.max_refinements;
        p.operator_repr = g.operator_repr;
        return p;
    }
    return raise(PyExc_TypeError, "config must be CG or GMRES");
}

// `preconditioner` is null when the argument was absent or None; that case gets additive Schwarz
// with Auto reduction.
PyResult<std::optional<PreconditionerConfig>> extract_preconditioner_config(PyObject* preconditioner) {
    using Result = std::optional<PreconditionerConfig>;
    if (preconditioner == nullptr)
        return Result(PreconditionerConfig::additive(default_local_solver(), ReductionStrategy::Auto));
    if (PyObject_TypeCheck(preconditioner, preconditioner_type())) {
        // The cases follow kPreconditionerMembers' order: 0 Additive, 1 Multiplicative, 2 Off.
        switch (payload<EnumValue>(preconditioner).value) {
            case 0:
                return Result(PreconditionerConfig::additive(default_local_solver(), ReductionStrategy::Auto));
            case 1:
                return Result(PreconditionerConfig::multiplicative(default_local_solver()));
            case 2:
                // An empty optional means no preconditioner at all.
                return Result();
            default:
                support::internal_error("Preconditioner value out of range");
        }
    }
    if (PyObject_TypeCheck(preconditioner, additive_schwarz_type())) {
        const auto& a = payload<AdditiveSchwarzFields>(preconditioner);
        auto local = extract_local_solver_or_default(a.local_solver, default_local_solver());
        if (!local) return py_err();
        // The AdditiveSchwarz object's reduction strategy is passed through as stored, possibly
        // Auto.
        return Result(PreconditionerConfig::additive(std::move(*local), a.reduction));
    }
    if (PyObject_TypeCheck(preconditioner, multiplicative_schwarz_type())) {
        const auto& m = payload<MultiplicativeSchwarzFields>(preconditioner);
        auto local = extract_local_solver_or_default(m.local_solver, default_local_solver());
        if (!local) return py_err();
        return Result(PreconditionerConfig::multiplicative(std::move(*local)));
    }
    return raise(PyExc_TypeError,
                 "preconditioner must be Preconditioner.Additive, Preconditioner.Multiplicative, "
                 "Preconditioner.Off, AdditiveSchwarz(...), MultiplicativeSchwarz(...), or None");
}

// Only CG combined with multiplicative Schwarz is refused. Additive, Off and any GMRES combination
// pass.
PyResult<void> check_cg_symmetric(const SolverParams& params, const std::optional<PreconditionerConfig>& config) {
    if (params.method.is_cg() && config && config->is_multiplicative())
        return raise(PyExc_ValueError, "CG requires a symmetric preconditioner; use 'additive' or switch to GMRES");
    return {};
}

PyResult<std::pair<SolverParams, std::optional<PreconditionerConfig>>> extract_and_validate_config(
    PyObject* config, PyObject* preconditioner) {
    // Errors surface in order: a bad config type, then a bad preconditioner, then the CG symmetry
    // check.
    PyResult<SolverParams> params = config == nullptr ? default_solver_params() : extract_solver_params(config);
    if (!params) return py_err();
    auto pc = extract_preconditioner_config(preconditioner);
    if (!pc) return py_err();
    if (!check_cg_symmetric(*params, *pc)) return py_err();
    return std::pair{std::move(*params), std::move(*pc)};
}

}  // namespace vexal::py
