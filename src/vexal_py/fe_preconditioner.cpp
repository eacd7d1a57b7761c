// The Python classes FePreconditioner (a built preconditioner: applied,
// inspected, pickled) and AdditiveSchwarzDiagnostics. Nothing here releases
// the interpreter lock; the parallel parts of an application run on the
// pool's workers meanwhile.
#include "vexal/power_of_two.hpp"
#include "vexal_py/classes.hpp"
#include "vexal_py/pickle.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace vexal::py {
namespace {

// ------------------------------------------------------------ diagnostics

struct DiagnosticsFields {
    // The configured strategy, which may be Auto. The resolved one is only ever AtomicScatter or
    // ParallelReduction, as fe_diagnostics sets it.
    ReductionStrategy reduction_strategy;
    ReductionStrategy resolved_reduction_strategy;
    std::uint64_t total_inner_parallel_work;
    std::uint64_t max_inner_parallel_work;
    std::uint64_t total_scatter_dofs;
    // Total over maximum inner parallel work, set to 0.0 when the maximum is 0. For example, 120
    // over 40 gives 3.0.
    double outer_parallel_capacity;
    // Scatter DOFs per DOF of the preconditioner. For example, 150 over 100 gives 1.5.
    double scatter_overlap;
};

// A ratio with exactly three digits after the decimal point.
std::string three_decimals(double v) {
    // When snprintf fails or its output would not fit (a value like 1e300 prints over 300 digits),
    // std::to_string is used instead, with six decimals.
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.3f", v);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, static_cast<std::size_t>(n))
                                                             : std::to_string(v);
}

// A null result from a failed conversion goes back through entry as the Python error.
PyObject* unicode(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Builds a repr listing all seven fields. Strategies appear by bare member name and the two ratios
// with three decimals, for example "outer_parallel_capacity=3.000".
PyObject* diagnostics_repr(PyObject* self) {
    return entry([&]() -> PyObject* {
        const DiagnosticsFields& d = payload<DiagnosticsFields>(self);
        return unicode(std::string("AdditiveSchwarzDiagnostics(reduction_strategy=") +
                       reduction_strategy_name(d.reduction_strategy) +
                       ", resolved_reduction_strategy=" + reduction_strategy_name(d.resolved_reduction_strategy) +
                       ", total_inner_parallel_work=" + std::to_string(d.total_inner_parallel_work) +
                       ", max_inner_parallel_work=" + std::to_string(d.max_inner_parallel_work) +
                       ", total_scatter_dofs=" + std::to_string(d.total_scatter_dofs) +
                       ", outer_parallel_capacity=" + three_decimals(d.outer_parallel_capacity) +
                       ", scatter_overlap=" + three_decimals(d.scatter_overlap) + ")");
    });
}

// Read-only attributes: every setter is null, so assignment raises AttributeError.
PyGetSetDef g_diagnostics_getset[] = {
    {"reduction_strategy", getter<&DiagnosticsFields::reduction_strategy>, nullptr, nullptr, nullptr},
    {"resolved_reduction_strategy", getter<&DiagnosticsFields::resolved_reduction_strategy>, nullptr, nullptr,
     nullptr},
    {"total_inner_parallel_work", getter<&DiagnosticsFields::total_inner_parallel_work>, nullptr, nullptr, nullptr},
    {"max_inner_parallel_work", getter<&DiagnosticsFields::max_inner_parallel_work>, nullptr, nullptr, nullptr},
    {"total_scatter_dofs", getter<&DiagnosticsFields::total_scatter_dofs>, nullptr, nullptr, nullptr},
    {"outer_parallel_capacity", getter<&DiagnosticsFields::outer_parallel_capacity>, nullptr, nullptr, nullptr},
    {"scatter_overlap", getter<&DiagnosticsFields::scatter_overlap>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------ FePreconditioner

// The constructor reads a pickled stream: `data` must be bytes (or a
// subclass), so that what is read cannot change while it is read.
PyObject* fe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The constructor binds the single `data` argument, decodes it into a FePreconditioner and
    // moves that into a new instance of `type`, which may be a subclass.
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"data"};
        PyObject* a[1];
        if (!bind_tuple({"FePreconditioner()", names, 1}, args, kwargs, a)) return py_err();
        // PyBytes_Check accepts bytes subclasses, but bytearray and memoryview are rejected with
        // TypeError.
        if (!PyBytes_Check(a[0]))
            return raise(PyExc_TypeError, "argument 'data': expected bytes, got '" + type_qualname(a[0]) + "'");
        // The span views the bytes object's own buffer without copying. It is only used while the
        // argument is held by the call.
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])),
                                                  static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])));
        // Any decode failure becomes a ValueError carrying the decoder's message.
        auto p = decode_preconditioner(bytes);
        if (!p) return raise(PyExc_ValueError, "failed to deserialize preconditioner: " + p.error().message);
        return new_object(type, std::move(*p));
    });
}

// __reduce__: (FePreconditioner, (stream,)), so that pickle finds the class
// by its module path and calls it with the stream.
PyObject* fe_reduce(PyObject* self, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> {
        // The stream is re-encoded on every pickle. An encoding failure is reported as
        // RuntimeError.
        auto stream = encode_preconditioner(fe_preconditioner_of(self));
        if (!stream) return raise(PyExc_RuntimeError, stream.error().message);
        Ref data = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(stream->data()),
                                                        static_cast<Py_ssize_t>(stream->size())));
        if (!data) return py_err();
        // Py_TYPE(self) makes a subclass instance pickle as that subclass. Py_BuildValue takes its
        // own references, so the `data` Ref may be dropped afterwards.
        PyObject* result = Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), data.get());
        if (result == nullptr) return py_err();
        return result;
    });
}

// Takes a one-dimensional float64 array whose length equals the DOF count and returns a new array
// holding M⁻¹x.
PyObject* fe_apply(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"x"};
        PyObject* a[1];
        if (!bind_fastcall({"apply()", names, 1}, args, nargs, kwnames, a)) return py_err();
        auto x_array = extract_f64_array(a[0], "x", 1);
        if (!x_array) return py_err();
        PyArrayObject* x = as_array(*x_array);
        // A strided view such as x[::2] is rejected here rather than copied.
        if (!PyArray_IS_C_CONTIGUOUS(x) && !PyArray_IS_F_CONTIGUOUS(x))
            return raise(PyExc_ValueError, "x must be contiguous");
        const FePreconditioner& p = fe_preconditioner_of(self);
        const std::size_t n = p.n_dofs();
        const Values values = read_values(x);  // in place unless misaligned
        // For example, a length-99 x against a 100-DOF preconditioner raises "x has length 99 but
        // preconditioner expects 100".
        if (values.values.size() != n)
            return raise(PyExc_ValueError, "x has length " + std::to_string(values.values.size()) +
                                               " but preconditioner expects " + std::to_string(n));
        // The output starts at zero and is filled by apply.
        std::vector<double> y(n, 0.0);
        p.apply(values.values, y);  // all NaN when the application fails
        // The stored values are those of the weights brought to unit scale:
        // the caller's M·x is 2^e times their output, exactly.
        if (const int e = p.restored_exponent(); e != 0) scale_by_power_of_two(y, e);
        return array_from_vector(std::move(y));
    });
}

// Returns None for a multiplicative preconditioner. Otherwise it packs the configured and resolved
// strategies and the work statistics into a new AdditiveSchwarzDiagnostics.
PyObject* fe_diagnostics(PyObject* self, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> {
        const FePreconditioner& p = fe_preconditioner_of(self);
        if (!p.is_additive()) Py_RETURN_NONE;
        // The strategy an application by this thread would choose now.
        const AdditiveDecision decision = p.current_decision();
        const AdditiveStats s = p.additive_stats();
        // The field order matches DiagnosticsFields. With zero DOFs the divisor is clamped to 1,
        // so scatter_overlap is then total_scatter_dofs itself.
        DiagnosticsFields d{
            p.reduction(),
            decision.use_parallel_reduction ? ReductionStrategy::ParallelReduction : ReductionStrategy::AtomicScatter,
            s.total_inner_parallel_work,
            s.max_inner_parallel_work,
            s.total_scatter_dofs,
            s.max_inner_parallel_work == 0
                ? 0.0
                : static_cast<double>(s.total_inner_parallel_work) / static_cast<double>(s.max_inner_parallel_work),
            static_cast<double>(s.total_scatter_dofs) / static_cast<double>(std::max<std::size_t>(s.n_dofs, 1)),
        };
        PyResult<PyTypeObject*> type = require_type(additive_schwarz_diagnostics_type());
        if (!type) return py_err();
        return new_object(*type, d);
    });
}

// Shows the Schwarz kind and the DOF count, for example "FePreconditioner(Additive, n=1000)".
PyObject* fe_repr(PyObject* self) {
    return entry([&]() -> PyObject* {
        const FePreconditioner& p = fe_preconditioner_of(self);
        return unicode(std::string("FePreconditioner(") + (p.is_additive() ? "Additive" : "Multiplicative") +
                       ", n=" + std::to_string(p.n_dofs()) + ")");
    });
}

// Also serves ncols, because the operator is square with one row and one column per DOF.
PyObject* fe_nrows(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromSize_t(fe_preconditioner_of(self).n_dofs()); });
}
PyObject* fe_n_subdomains(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromSize_t(fe_preconditioner_of(self).n_subdomains()); });
}
PyObject* fe_inner_work(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        const std::vector<std::size_t> work = fe_preconditioner_of(self).subdomain_inner_parallel_work();
        // size_t counts are widened to uint64 for list_of.
        return list_of(std::vector<std::uint64_t>(work.begin(), work.end()));
    });
}

// The fastcall function is cast through a plain function pointer to fit PyCFunction. The
// METH_FASTCALL | METH_KEYWORDS flags tell Python its real signature. The "name(sig)\n--\n\n"
// prefix of each docstring supplies __text_signature__.
PyMethodDef g_fe_methods[] = {
    {"apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fe_apply)), METH_FASTCALL | METH_KEYWORDS,
     "apply($self, x)\n--\n\nApply the preconditioner: ``y = M\u207b\u00b9 x``."},
    {"additive_schwarz_diagnostics", fe_diagnostics, METH_NOARGS,
     "additive_schwarz_diagnostics($self)\n--\n\nAdditive Schwarz diagnostics, if this is an additive "
     "preconditioner."},
    {"__reduce__", fe_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\nPickle support: serialize to ``(bytes,)`` constructor arg."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_fe_getset[] = {
    {"nrows", fe_nrows, nullptr, "Number of rows (DOFs).", nullptr},
    {"ncols", fe_nrows, nullptr, "Number of columns (DOFs).", nullptr},
    {"n_subdomains", fe_n_subdomains, nullptr, "Number of Schwarz subdomains in the built preconditioner.", nullptr},
    {"subdomain_inner_parallel_work", fe_inner_work, nullptr, "Estimated nested-parallel work per subdomain.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Filled by type_cell on the first call to each accessor.
PyTypeObject* g_fe = nullptr;
PyTypeObject* g_diagnostics = nullptr;
std::string g_fe_doc, g_diagnostics_doc;

}  // namespace

// The dotted name sets __module__ to "vexal._vexal", where pickle looks up the class that
// fe_reduce returns.
PyTypeObject* fe_preconditioner_type() {
    return type_cell(g_fe, [] {
        return TypeBuilder("vexal._vexal.FePreconditioner", "FePreconditioner", sizeof(Object<FePreconditioner>))
            .doc("(data)",
                 "A pre-built preconditioner that can be pickled and reused.\n\n"
                 "Obtained via ``Solver.preconditioner()``.  Pass it back to a new\n"
                 "``Solver(\u2026, preconditioner=p)`` to skip the expensive factorisation.")
            .dealloc(dealloc_object<FePreconditioner>)
            .constructor(fe_new)
            .slot(Py_tp_repr, reinterpret_cast<void*>(fe_repr))
            .methods(g_fe_methods)
            .getset(g_fe_getset)
            .build(g_fe_doc);
    });
}

PyTypeObject* additive_schwarz_diagnostics_type() {
    return type_cell(g_diagnostics, [] {
        return TypeBuilder("AdditiveSchwarzDiagnostics", "AdditiveSchwarzDiagnostics",
                           sizeof(Object<DiagnosticsFields>))
            .dealloc(dealloc_object<DiagnosticsFields>)
            .slot(Py_tp_repr, reinterpret_cast<void*>(diagnostics_repr))
            .getset(g_diagnostics_getset)
            .build(g_diagnostics_doc);
    });
}

// Moves the built preconditioner into a new Python object. A null type means building the type
// failed and its error is already set.
PyResult<PyObject*> wrap_fe_preconditioner(FePreconditioner p) {
    PyResult<PyTypeObject*> type = require_type(fe_preconditioner_type());
    if (!type) return py_err();
    return new_object(*type, std::move(p));
}

// A failed clone becomes a ValueError carrying its message.
PyResult<FePreconditioner> copy_fe_preconditioner(const FePreconditioner& p) {
    auto copy = p.clone();
    if (!copy) return raise(PyExc_ValueError, copy.error().message());
    return std::move(*copy);
}

// The returned reference is valid only as long as `self` is alive.
const FePreconditioner& fe_preconditioner_of(PyObject* self) { return payload<FePreconditioner>(self); }

}  // namespace vexal::py
