// The persistent Solver class: built once over a factor-major copy of the
// categories, then serving any number of solves.
#include "vexal_py/classes.hpp"

#include <string>

namespace vexal::py {
namespace {

using CoreSolver = vexal::Solver<FactorMajorStore>;

PyObject* solver_new(PyTypeObject*, PyObject*, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> {
        return raise(PyExc_NotImplementedError, "Solver is not available yet");
    });
}

PyObject* solver_solve(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> { return raise(PyExc_NotImplementedError, "solve"); });
}
PyObject* solver_solve_batch(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> { return raise(PyExc_NotImplementedError, "solve_batch"); });
}
PyObject* solver_preconditioner(PyObject*, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> { return raise(PyExc_NotImplementedError, "preconditioner"); });
}

PyObject* solver_n_dofs(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromSize_t(payload<CoreSolver>(self).n_dofs()); });
}
PyObject* solver_n_obs(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromSize_t(payload<CoreSolver>(self).n_obs()); });
}

PyMethodDef g_solver_methods[] = {
    {"solve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&solver_solve)),
     METH_FASTCALL | METH_KEYWORDS, "solve($self, y)\n--\n\nSolve for a single response vector."},
    {"solve_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&solver_solve_batch)),
     METH_FASTCALL | METH_KEYWORDS,
     "solve_batch($self, y_matrix)\n--\n\nSolve for multiple response vectors in parallel.\n\n"
     "`Y` is a 2-D array of shape `(n_obs, k)` where each column is a\nseparate response vector."},
    {"preconditioner", solver_preconditioner, METH_NOARGS,
     "preconditioner($self)\n--\n\nReturn the built preconditioner, or ``None`` if unconfigured.\n\n"
     "The returned object is picklable and can be passed to a new\n"
     "``Solver(\u2026, preconditioner=p)`` to skip the expensive build step."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_solver_getset[] = {
    {"n_dofs", solver_n_dofs, nullptr, "Number of DOFs (coefficients) in the model.", nullptr},
    {"n_obs", solver_n_obs, nullptr, "Number of observations.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* g_solver = nullptr;
std::string g_solver_doc;

}  // namespace

PyTypeObject* solver_type() {
    return type_cell(g_solver, [] {
        return TypeBuilder("Solver", "Solver", sizeof(Object<CoreSolver>))
            .doc("(categories, config=None, weights=None, preconditioner=None)",
                 "Persistent solver that reuses preconditioners across multiple solves.\n\n"
                 "Build once with `Solver(categories, ...)`, then call `solve()` or\n"
                 "`solve_batch()` repeatedly. The expensive preconditioner factorization\n"
                 "happens only at construction time.")
            .dealloc(dealloc_object<CoreSolver>)
            .constructor(solver_new)
            .methods(g_solver_methods)
            .getset(g_solver_getset)
            .build(g_solver_doc);
    });
}

}  // namespace vexal::py
