// The configuration classes CG, GMRES, AdditiveSchwarz, MultiplicativeSchwarz,
// SchurComplement, TanrelConfig and ApproxSchurConfig: plain immutable value
// holders. Each constructor converts its arguments in signature order,
// stopping at the first failure, and stores them.
#include "vexal_py/configs.hpp"

#include <string>

namespace vexal::py {
namespace {

// Defaults for arguments left out. The text signatures passed to make_config below repeat the same
// numbers, so changing a value here means changing those strings too.
constexpr double kDefaultTol = 1e-8;
constexpr std::uint64_t kDefaultMaxiter = 1000;
constexpr std::uint64_t kDefaultMaxRefinements = 2;
constexpr std::uint64_t kDefaultRestart = 30;
constexpr std::uint64_t kDefaultDenseThreshold = 24;

// An optional argument converted by `conv`, or `fallback` when absent.
template <class T, class Conv>
PyResult<T> optional_arg(const char* name, PyObject* value, T fallback, Conv&& conv) {
    // Only null counts as absent here. An explicit None still goes to `conv`, so callers that
    // accept None must map it to null first, as dense_threshold does.
    if (value == nullptr) return fallback;
    return convert_arg(name, value, conv);
}

// to_instance has already set the Python exception when `o` is not an OperatorRepr. Otherwise the
// stored uint8 is cast back to the enumeration.
PyResult<OperatorRepr> to_operator_repr(PyObject* o) {
    if (!to_instance(o, operator_repr_type())) return py_err();
    return static_cast<OperatorRepr>(payload<EnumValue>(o).value);
}

// Same as to_operator_repr, but checked against the ReductionStrategy class.
PyResult<ReductionStrategy> to_reduction(PyObject* o) {
    if (!to_instance(o, reduction_strategy_type())) return py_err();
    return static_cast<ReductionStrategy>(payload<EnumValue>(o).value);
}

// None (absent) or an instance of `type`, as an owned reference.
auto optional_instance(PyTypeObject* (*type)()) {
    // The lambda holds the type-access function, not the type. The type is therefore created only
    // when a value is actually checked. None yields an empty Ref, and an instance yields a new
    // owned reference, so the stored field keeps it alive.
    return [type](PyObject* o) -> PyResult<Ref> {
        if (o == Py_None) return Ref();
        if (!to_instance(o, type())) return py_err();
        return Ref::borrow(o);
    };
}

// ------------------------------------------------------------------- CG, GMRES

PyObject* cg_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // Arguments are converted in signature order and the first failure returns at once.
    // CG(tol="x", maxiter=-1) therefore reports only tol.
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"tol", "maxiter", "operator", "max_refinements"};
        PyObject* a[4];
        if (!bind_tuple({"CG()", names, 0}, args, kwargs, a)) return py_err();
        auto tol = optional_arg("tol", a[0], kDefaultTol, to_f64);
        if (!tol) return py_err();
        auto maxiter = optional_arg("maxiter", a[1], kDefaultMaxiter, to_u64);
        if (!maxiter) return py_err();
        auto op = optional_arg("operator", a[2], OperatorRepr::Implicit, to_operator_repr);
        if (!op) return py_err();
        auto refinements = optional_arg("max_refinements", a[3], kDefaultMaxRefinements, to_u64);
        if (!refinements) return py_err();
        // Brace initialisation follows CgFields' member order, so the order of the values here
        // must match the struct.
        return new_object(type, CgFields{*tol, *maxiter, *op, *refinements});
    });
}

PyObject* gmres_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"tol", "maxiter", "restart", "operator", "max_refinements"};
        PyObject* a[5];
        // Every conversion runs before the restart check. GMRES(restart=0, operator=5) therefore
        // reports the bad operator, not the zero restart.
        if (!bind_tuple({"GMRES()", names, 0}, args, kwargs, a)) return py_err();
        auto tol = optional_arg("tol", a[0], kDefaultTol, to_f64);
        if (!tol) return py_err();
        auto maxiter = optional_arg("maxiter", a[1], kDefaultMaxiter, to_u64);
        if (!maxiter) return py_err();
        auto restart = optional_arg("restart", a[2], kDefaultRestart, to_u64);
        if (!restart) return py_err();
        auto op = optional_arg("operator", a[3], OperatorRepr::Implicit, to_operator_repr);
        if (!op) return py_err();
        auto refinements = optional_arg("max_refinements", a[4], kDefaultMaxRefinements, to_u64);
        if (!refinements) return py_err();
        // A cycle without Arnoldi steps cannot make progress.
        if (*restart == 0) return raise(PyExc_ValueError, "restart must be >= 1");
        // Values are stored exactly as converted. No tolerance or iteration bounds are checked
        // beyond restart.
        return new_object(type, GmresFields{*tol, *maxiter, *restart, *op, *refinements});
    });
}

// ------------------------------------------------------- Schwarz choices

PyObject* additive_schwarz_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"local_solver", "reduction"};
        PyObject* a[2];
        // Both arguments are optional; the reduction defaults to ReductionStrategy::Auto.
        if (!bind_tuple({"AdditiveSchwarz()", names, 0}, args, kwargs, a)) return py_err();
        // The local solver is not type-checked here. is_absent decides whether the field stays an
        // empty Ref; any other object is kept as a new reference.
        Ref local = is_absent(a[0]) ? Ref() : Ref::borrow(a[0]);
        auto reduction = optional_arg("reduction", a[1], ReductionStrategy::Auto, to_reduction);
        if (!reduction) return py_err();
        return new_object(type, AdditiveSchwarzFields{std::move(local), *reduction});
    });
}

PyObject* multiplicative_schwarz_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"local_solver"};
        PyObject* a[1];
        if (!bind_tuple({"MultiplicativeSchwarz()", names, 0}, args, kwargs, a)) return py_err();
        // Same handling of local_solver as in AdditiveSchwarz. This class has no reduction
        // argument.
        Ref local = is_absent(a[0]) ? Ref() : Ref::borrow(a[0]);
        return new_object(type, MultiplicativeSchwarzFields{std::move(local)});
    });
}

// ------------------------------------------------------- local solver settings

PyObject* schur_complement_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"tanrel", "approx_schur", "dense_threshold"};
        PyObject* a[3];
        if (!bind_tuple({"SchurComplement()", names, 0}, args, kwargs, a)) return py_err();
        // An absent tanrel and an explicit None both become an empty Ref. Any other value must be
        // a TanrelConfig instance, or a TypeError is raised.
        auto tanrel = optional_arg("tanrel", a[0], Ref(), optional_instance(tanrel_config_type));
        if (!tanrel) return py_err();
        auto approx = optional_arg("approx_schur", a[1], Ref(), optional_instance(approx_schur_config_type));
        if (!approx) return py_err();
        // is_absent is applied before optional_arg so that dense_threshold=None, as the text
        // signature advertises, falls back to 24 instead of reaching to_u64.
        auto dense = optional_arg("dense_threshold", is_absent(a[2]) ? nullptr : a[2], kDefaultDenseThreshold, to_u64);
        if (!dense) return py_err();
        return new_object(type, SchurComplementFields{std::move(*tanrel), std::move(*approx), *dense});
    });
}

// TanrelConfig and ApproxSchurConfig; `callee` names the class in binding errors.
PyObject* seed_split_new(const char* callee, PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // `callee` replaces the static name list's owner in binding errors. A bad keyword passed to
    // TanrelConfig therefore names TanrelConfig, not ApproxSchurConfig.
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"seed", "split"};
        PyObject* a[2];
        if (!bind_tuple({callee, names, 0}, args, kwargs, a)) return py_err();
        auto seed = optional_arg("seed", a[0], std::uint64_t{0}, to_u64);
        if (!seed) return py_err();
        // split is a 32-bit count defaulting to 1, and 0 is rejected after both conversions
        // succeed. For example, split=0 gives ValueError, and seed=-1, split=0 reports the seed
        // first.
        auto split = optional_arg("split", a[1], std::uint32_t{1}, to_u32);
        if (!split) return py_err();
        if (*split == 0) return raise(PyExc_ValueError, "split must be >= 1");
        return new_object(type, SeedSplitFields{*seed, *split});
    });
}

// TanrelConfig and ApproxSchurConfig share one constructor body and one payload type; only the
// name used in errors differs.
PyObject* tanrel_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return seed_split_new("TanrelConfig()", type, args, kwargs);
}
PyObject* approx_schur_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return seed_split_new("ApproxSchurConfig()", type, args, kwargs);
}

// ------------------------------------------------------------------ types

#define VEXAL_GETTER(Fields, field) \
    {#field, getter<&Fields::field>, nullptr, nullptr, nullptr}
// VEXAL_GETTER uses the C++ member name as the Python attribute. VEXAL_GETTER_AS supplies a
// different attribute name, needed where the member is operator_repr but Python sees "operator".
// Both give read-only attributes with no setter.
#define VEXAL_GETTER_AS(name, Fields, field) \
    {name, getter<&Fields::field>, nullptr, nullptr, nullptr}

// Each table ends with an all-null entry, the sentinel CPython scans for. Removing it would make
// the type read past the array.
PyGetSetDef g_cg_getset[] = {
    VEXAL_GETTER(CgFields, tol),
    VEXAL_GETTER(CgFields, maxiter),
    VEXAL_GETTER_AS("operator", CgFields, operator_repr),
    VEXAL_GETTER(CgFields, max_refinements),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The GMRES attributes are CG's plus restart, in the same order as the constructor signature.
PyGetSetDef g_gmres_getset[] = {
    VEXAL_GETTER(GmresFields, tol),
    VEXAL_GETTER(GmresFields, maxiter),
    VEXAL_GETTER(GmresFields, restart),
    VEXAL_GETTER_AS("operator", GmresFields, operator_repr),
    VEXAL_GETTER(GmresFields, max_refinements),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// local_solver returns whatever the constructor stored, which is the empty Ref's Python form when
// it was absent.
PyGetSetDef g_additive_getset[] = {
    VEXAL_GETTER(AdditiveSchwarzFields, local_solver),
    VEXAL_GETTER(AdditiveSchwarzFields, reduction),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyGetSetDef g_multiplicative_getset[] = {
    VEXAL_GETTER(MultiplicativeSchwarzFields, local_solver),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The stored SchurComplementFields expose tanrel, approx_schur and dense_threshold.
// dense_threshold always reads as an integer, 24 by default, never None.
PyGetSetDef g_schur_getset[] = {
    VEXAL_GETTER(SchurComplementFields, tanrel),
    VEXAL_GETTER(SchurComplementFields, approx_schur),
    VEXAL_GETTER(SchurComplementFields, dense_threshold),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// This table is shared by both seed/split classes because they use the same SeedSplitFields
// payload.
PyGetSetDef g_seed_split_getset[] = {
    VEXAL_GETTER(SeedSplitFields, seed),
    VEXAL_GETTER(SeedSplitFields, split),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each configuration class is built the same way: the object size comes from Object<Fields>, the
// doc holds only the text signature, dealloc_object<Fields> destroys the payload, and the
// constructor and getters come from above. `doc_cell` receives the built docstring and must live
// as long as the type.
template <class Fields>
PyResult<PyTypeObject*> make_config(const char* name, const char* signature, newfunc ctor, PyGetSetDef* getset,
                                    std::string& doc_cell) {
    return TypeBuilder(name, name, sizeof(Object<Fields>))
        .doc(signature, "")
        .dealloc(dealloc_object<Fields>)
        .constructor(ctor)
        .getset(getset)
        .build(doc_cell);
}

// These stay null until the first call of the matching type-access function, which fills them
// through type_cell. Later calls return the same type.
PyTypeObject *g_cg, *g_gmres, *g_additive, *g_multiplicative, *g_schur, *g_tanrel, *g_approx;
// The docstring storage lives in globals because the built type refers to it for as long as the
// type exists.
std::string g_cg_doc, g_gmres_doc, g_additive_doc, g_multiplicative_doc, g_schur_doc, g_tanrel_doc, g_approx_doc;

}  // namespace

// Its text signature must list the kDefault values by hand.
PyTypeObject* cg_type() {
    return type_cell(g_cg, [] {
        return make_config<CgFields>("CG", "(tol=1e-8, maxiter=1000, operator=..., max_refinements=2)", cg_new,
                                     g_cg_getset, g_cg_doc);
    });
}
PyTypeObject* gmres_type() {
    return type_cell(g_gmres, [] {
        return make_config<GmresFields>("GMRES",
                                        "(tol=1e-8, maxiter=1000, restart=30, operator=..., max_refinements=2)",
                                        gmres_new, g_gmres_getset, g_gmres_doc);
    });
}
PyTypeObject* additive_schwarz_type() {
    return type_cell(g_additive, [] {
        return make_config<AdditiveSchwarzFields>("AdditiveSchwarz", "(local_solver=None, reduction=...)",
                                                  additive_schwarz_new, g_additive_getset, g_additive_doc);
    });
}
PyTypeObject* multiplicative_schwarz_type() {
    return type_cell(g_multiplicative, [] {
        return make_config<MultiplicativeSchwarzFields>("MultiplicativeSchwarz", "(local_solver=None)",
                                                        multiplicative_schwarz_new, g_multiplicative_getset,
                                                        g_multiplicative_doc);
    });
}
// TanrelConfig and ApproxSchurConfig are two distinct types with identical fields. An instance of
// one is rejected where the other is required, as in SchurComplement's optional_instance checks.
PyTypeObject* tanrel_config_type() {
    return type_cell(g_tanrel, [] {
        return make_config<SeedSplitFields>("TanrelConfig", "(seed=0, split=1)", tanrel_config_new,
                                            g_seed_split_getset, g_tanrel_doc);
    });
}
PyTypeObject* approx_schur_config_type() {
    return type_cell(g_approx, [] {
        return make_config<SeedSplitFields>("ApproxSchurConfig", "(seed=0, split=1)", approx_schur_config_new,
                                            g_seed_split_getset, g_approx_doc);
    });
}
// Its signature shows dense_threshold=None because None is mapped to the default before
// conversion.
PyTypeObject* schur_complement_type() {
    return type_cell(g_schur, [] {
        return make_config<SchurComplementFields>("SchurComplement",
                                                  "(tanrel=None, approx_schur=None, dense_threshold=None)",
                                                  schur_complement_new, g_schur_getset, g_schur_doc);
    });
}

}  // namespace vexal::py
