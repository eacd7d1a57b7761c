// The Python classes FePreconditioner (a built preconditioner, picklable)
// and AdditiveSchwarzDiagnostics.
#include "vexal_py/classes.hpp"

#include <string>

namespace vexal::py {
namespace {

// ------------------------------------------------------------ diagnostics

struct DiagnosticsFields {
    ReductionStrategy reduction_strategy;
    ReductionStrategy resolved_reduction_strategy;
    std::uint64_t total_inner_parallel_work;
    std::uint64_t max_inner_parallel_work;
    std::uint64_t total_scatter_dofs;
    double outer_parallel_capacity;
    double scatter_overlap;
};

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

PyObject* fe_new(PyTypeObject*, PyObject*, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> {
        return raise(PyExc_NotImplementedError, "FePreconditioner(data) is not available yet");
    });
}

PyObject* fe_apply(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> { return raise(PyExc_NotImplementedError, "apply"); });
}
PyObject* fe_diagnostics(PyObject*, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> { return raise(PyExc_NotImplementedError, "diagnostics"); });
}
PyObject* fe_reduce(PyObject*, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> { return raise(PyExc_NotImplementedError, "__reduce__"); });
}

PyObject* fe_nrows(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromSize_t(fe_preconditioner_of(self).n_dofs()); });
}
PyObject* fe_n_subdomains(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromSize_t(fe_preconditioner_of(self).n_subdomains()); });
}
PyObject* fe_inner_work(PyObject*, void*) {
    return entry([&]() -> PyResult<PyObject*> { return raise(PyExc_NotImplementedError, "work"); });
}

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

PyTypeObject* g_fe = nullptr;
PyTypeObject* g_diagnostics = nullptr;
std::string g_fe_doc, g_diagnostics_doc;

}  // namespace

PyTypeObject* fe_preconditioner_type() {
    return type_cell(g_fe, [] {
        return TypeBuilder("vexal._vexal.FePreconditioner", "FePreconditioner", sizeof(Object<FePreconditioner>))
            .doc("(data)",
                 "A pre-built preconditioner that can be pickled and reused.\n\n"
                 "Obtained via ``Solver.preconditioner()``.  Pass it back to a new\n"
                 "``Solver(\u2026, preconditioner=p)`` to skip the expensive factorisation.")
            .dealloc(dealloc_object<FePreconditioner>)
            .constructor(fe_new)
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
            .getset(g_diagnostics_getset)
            .build(g_diagnostics_doc);
    });
}

PyResult<PyObject*> wrap_fe_preconditioner(FePreconditioner p) {
    PyResult<PyTypeObject*> type = require_type(fe_preconditioner_type());
    if (!type) return py_err();
    return new_object(*type, std::move(p));
}

const FePreconditioner& fe_preconditioner_of(PyObject* self) { return payload<FePreconditioner>(self); }

}  // namespace vexal::py
