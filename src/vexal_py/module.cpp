// Module initialisation: the one exported symbol, PyInit__vexal, and the
// registration of the classes and functions under their Python names.
#define VEXAL_PY_IMPORT_ARRAY
#include "vexal_py/classes.hpp"

#include <atomic>

namespace vexal::py {
namespace {

// The first importing interpreter; the module serves no other.
std::atomic<std::int64_t> g_interpreter_id{-1};
// The module object, once a registration has succeeded.
PyObject* g_module = nullptr;

// m_size 0 gives no per-module state. The one module object is kept in g_module and returned on
// re-import.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_vexal",  // m_name
    "",        // m_doc
    0,         // m_size
    nullptr,   // m_methods: the functions are added by register_all
    nullptr, nullptr, nullptr, nullptr,
};

// The "name(sig)\n--\n\n" docstring form gives the function its __text_signature__.
PyMethodDef g_solve_def = {
    "solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&solve)), METH_FASTCALL | METH_KEYWORDS,
    "solve(categories, y, config=None, weights=None, preconditioner=None)\n--\n\n"};
PyMethodDef g_solve_batch_def = {
    "solve_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&solve_batch)),
    METH_FASTCALL | METH_KEYWORDS,
    "solve_batch(categories, Y, config=None, weights=None, preconditioner=None)\n--\n\n"};

// Appends `name` to the module's __all__ (made on first use) and sets the attribute.
PyResult<void> add_object(PyObject* module, const char* name, PyObject* object) {
    // Only AttributeError counts as a missing __all__; any other lookup error is passed on.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py_err();
        PyErr_Clear();
        all = Ref::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return py_err();
    }
    // An __all__ that something else set to a non-list is refused.
    if (!PyList_Check(all.get())) return raise(PyExc_TypeError, "__all__ must be a list");
    Ref py_name = Ref::steal(PyUnicode_FromString(name));
    // The Python error is cleared and replaced with the module's internal error.
    if (!py_name || PyList_Append(all.get(), py_name.get()) < 0) {
        PyErr_Clear();
        raise_internal_error("could not append to __all__");
        return py_err();
    }
    // The attribute is set after the name is appended, so a failure here leaves the name listed in
    // __all__.
    if (PyObject_SetAttrString(module, name, object) < 0) return py_err();
    return {};
}

// Binds the definition to the module, so the function's __module__ is the module's name. The name
// used for __all__ is then read back from the function's __name__.
PyResult<void> add_function(PyObject* module, PyMethodDef* def) {
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return py_err();
    Ref f = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
    if (!f) return py_err();
    Ref name = Ref::steal(PyObject_GetAttrString(f.get(), "__name__"));
    if (!name) return py_err();
    if (!PyUnicode_Check(name.get())) return raise(PyExc_TypeError, "function __name__ must be a str");
    const char* n = PyUnicode_AsUTF8(name.get());
    if (n == nullptr) return py_err();
    return add_object(module, n, f.get());
}

// Each accessor builds its type on first call. The classes are registered in this order, then the
// two functions, then InternalError.
PyResult<void> register_all(PyObject* module) {
    struct Entry {
        const char* name;
        PyTypeObject* (*type)();
    };
    static constexpr Entry classes[] = {
        {"SolveResult", solve_result_type},
        {"BatchSolveResult", batch_solve_result_type},
        {"CG", cg_type},
        {"GMRES", gmres_type},
        {"AdditiveSchwarz", additive_schwarz_type},
        {"AdditiveSchwarzDiagnostics", additive_schwarz_diagnostics_type},
        {"MultiplicativeSchwarz", multiplicative_schwarz_type},
        {"ReductionStrategy", reduction_strategy_type},
        {"OperatorRepr", operator_repr_type},
        {"Preconditioner", preconditioner_type},
        {"TanrelConfig", tanrel_config_type},
        {"ApproxSchurConfig", approx_schur_config_type},
        {"SchurComplement", schur_complement_type},
        {"FePreconditioner", fe_preconditioner_type},
        {"Solver", solver_type},
    };
    for (const Entry& c : classes) {
        PyTypeObject* t = c.type();
        // A null type means building it failed, with the Python error already set.
        if (t == nullptr) return py_err();
        if (!add_object(module, c.name, reinterpret_cast<PyObject*>(t))) return py_err();
    }
    if (!add_function(module, &g_solve_def)) return py_err();
    if (!add_function(module, &g_solve_batch_def)) return py_err();
    // Reachable as an attribute, deliberately not in __all__.
    PyResult<PyObject*> internal = create_internal_error_type();
    if (!internal || PyObject_SetAttrString(module, "InternalError", *internal) < 0) return py_err();
    return {};
}

PyObject* init_module() {
    PyInterpreterState* interp = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interp);
    // An ID of -1 signals failure; a SystemError is set only if no error was raised.
    if (id == -1) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        return nullptr;
    }
    std::int64_t expected = -1;
    // The first importer stores its ID. A repeat from that interpreter finds expected == id and
    // continues, while any other interpreter gets ImportError.
    if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
        PyErr_SetString(PyExc_ImportError,
                        "vexal._vexal cannot be used from more than one interpreter in a process");
        return nullptr;
    }
    // A re-import returns the same module object with a new reference.
    if (g_module != nullptr) {
        Py_INCREF(g_module);
        return g_module;
    }
    // NumPy's C API table is imported once for the process.
    if (PyArray_API == nullptr && _import_array() < 0) return nullptr;
    Ref module = Ref::steal(PyModule_Create2(&g_module_def, 1013));
    if (!module) return nullptr;
    if (!register_all(module.get())) return nullptr;
    // g_module keeps a reference of its own for the process, and the caller receives the other.
    if (g_module == nullptr) g_module = Ref::borrow(module.get()).release();
    return module.release();
}

}  // namespace
}  // namespace vexal::py

PyMODINIT_FUNC PyInit__vexal() {
    // Runs init_module through guard_entry, with nullptr as the value given on failure.
    return vexal::py::guard_entry<PyObject*>(nullptr, [] { return vexal::py::init_module(); });
}
