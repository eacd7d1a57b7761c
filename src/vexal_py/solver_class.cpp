// The persistent Solver class: built once over a factor-major copy of the
// categories, then serving any number of solves, from several Python threads
// at once. The object never changes after construction, so its methods read
// it without locking; the core serialises what it shares.
#include "vexal_py/classes.hpp"

#include <algorithm>
#include <string>

namespace vexal::py {
namespace {

using CoreSolver = vexal::Solver<FactorMajorStore>;

// Every method and getter below reaches the built core solver through this; solver_new places it
// in the object with new_object, and dealloc_object<CoreSolver> destroys it.
CoreSolver& core_of(PyObject* self) { return payload<CoreSolver>(self); }

PyObject* solver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The work runs in two stages. First, with the interpreter lock held, the arguments are
    // checked and copied into owned data. Then the solver is built or assembled without the lock.
    // A failed step returns at once, with the Python error already set, or it raises through
    // value_err or raise.
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"categories", "config", "weights", "preconditioner"};
        PyObject* a[4];
        if (!bind_tuple({"Solver()", names, 1}, args, kwargs, a)) return py_err();
        // An absent config or preconditioner becomes nullptr, so the later branches need to test
        // only that one value.
        PyObject* const config = is_absent(a[1]) ? nullptr : a[1];
        PyObject* const preconditioner = is_absent(a[3]) ? nullptr : a[3];

        // Arguments, the row-stride warning, the solver parameters.
        auto categories = extract_categories(a[0]);
        if (!categories) return py_err();
        Ref weights_array;
        // Weights are optional. When given, they must convert to a 1-D float64 array; the
        // converted array stays alive in weights_array until the copy below.
        if (!is_absent(a[2])) {
            auto w = extract_f64_array(a[2], "weights", 1);
            if (!w) return py_err();
            weights_array = std::move(*w);
        }
        // A false result is passed on as a Python error, in the same way as a failed extraction
        // above.
        if (!warn_c_contiguous(*categories)) return py_err();
        // Without a config the default parameters are used; with one, extract_solver_params may
        // reject it.
        auto params = config == nullptr ? PyResult<SolverParams>(default_solver_params())
                                        : extract_solver_params(config);
        if (!params) return py_err();

        // The design over owned copies, with the interpreter lock held: the
        // copy reads the caller's array.
        std::optional<std::vector<double>> weights;
        if (weights_array) weights = copy_values(as_array(weights_array));
        // create checks the copied columns, weights and n_obs together, and its error becomes a
        // ValueError through value_err.
        auto store = FactorMajorStore::create(copy_factor_columns(*categories), std::move(weights),
                                              categories->n_obs);
        if (!store) return value_err(store.error());
        // Zero observations are refused even when the store itself was accepted.
        if (store->n_obs() == 0) return value_err(VexalError::NoObservations{});
        WeightedDesign<FactorMajorStore> design(std::move(*store));

        // The preconditioner: a prebuilt one (its build is skipped), or a
        // configuration for the build road.
        std::optional<FePreconditioner> prebuilt;
        std::optional<PreconditionerConfig> precond_config;
        // Only an object of the FePreconditioner type takes the prebuilt road. Anything else,
        // including nullptr when no preconditioner was given, goes to
        // extract_preconditioner_config.
        if (preconditioner != nullptr && PyObject_TypeCheck(preconditioner, fe_preconditioner_type())) {
            const FePreconditioner& given = fe_preconditioner_of(preconditioner);
            // One of another size would index outside the model at its first application.
            if (given.n_dofs() != design.n_dofs())
                return raise(PyExc_ValueError, "preconditioner has " + std::to_string(given.n_dofs()) +
                                                   " degrees of freedom, the model has " +
                                                   std::to_string(design.n_dofs()));
            // Shares additive entries; deep copy of a multiplicative one.
            auto copy = copy_fe_preconditioner(given);
            if (!copy) return py_err();
            prebuilt.emplace(std::move(*copy));
        } else {
            auto pc = extract_preconditioner_config(preconditioner);
            if (!pc) return py_err();
            // The CG symmetry check runs only on the build road; a prebuilt preconditioner skips
            // it.
            if (!check_cg_symmetric(*params, *pc)) return py_err();
            precond_config = std::move(*pc);
        }

        // Both branches return the same result type. The design and the prebuilt copy are moved
        // in, so nothing here still refers to the caller's arrays.
        auto solver = without_gil([&] {
            if (prebuilt) return CoreSolver::with_preconditioner(std::move(design), *params, std::move(*prebuilt));
            return CoreSolver::build(std::move(design), *params, precond_config);
        });
        if (!solver) return value_err(solver.error());
        return new_object(type, std::move(*solver));
    });
}

// The length of y is checked against n_obs while the interpreter lock is held, so a mismatch
// raises ValueError before any solve starts.
PyObject* solver_solve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"y"};
        PyObject* a[1];
        if (!bind_fastcall({"solve()", names, 1}, args, nargs, kwnames, a)) return py_err();
        const CoreSolver& solver = core_of(self);
        auto y_array = extract_f64_array(a[0], "y", 1);
        if (!y_array) return py_err();
        const Values y = read_values(as_array(*y_array));
        if (y.values.size() != solver.n_obs())
            return raise(PyExc_ValueError, "y has length " + std::to_string(y.values.size()) + ", expected " +
                                               std::to_string(solver.n_obs()));
        // The call goes through the const reference, which matches the object never changing after
        // construction.
        auto result = without_gil([&] { return solver.solve(y.values); });
        if (!result) return value_err(result.error());
        return into_py_result(std::move(*result));
    });
}

// A y_matrix with shape (1000, 3) on a solver with n_obs 1000 passes the row check. It becomes
// three owned columns of 1000 values each, plus three spans over them, and only those spans are
// solved without the lock.
PyObject* solver_solve_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"y_matrix"};
        PyObject* a[1];
        if (!bind_fastcall({"solve_batch()", names, 1}, args, nargs, kwnames, a)) return py_err();
        const CoreSolver& solver = core_of(self);
        auto matrix = extract_f64_array(a[0], "y_matrix", 2);
        if (!matrix) return py_err();
        const std::size_t n_rows = static_cast<std::size_t>(PyArray_DIM(as_array(*matrix), 0));
        if (n_rows != solver.n_obs())
            return raise(PyExc_ValueError, "y_matrix has " + std::to_string(n_rows) + " rows, expected " +
                                               std::to_string(solver.n_obs()));
        const std::vector<std::vector<double>> columns = extract_columns(as_array(*matrix));
        // The spans point into columns, which outlives the solve_batch call because both are
        // locals of this lambda.
        const std::vector<std::span<const double>> slices = column_slices(columns);
        auto result = without_gil([&] { return solver.solve_batch(slices); });
        if (!result) return value_err(result.error());
        // The result is shaped with the solver's n_dofs and n_obs.
        return into_py_batch_result(std::move(*result), solver.n_dofs(), solver.n_obs());
    });
}

// Returns None when the core solver holds no preconditioner. Otherwise it returns a new Python
// wrapper around a copy.
PyObject* solver_preconditioner(PyObject* self, PyObject*) {
    return entry([&]() -> PyResult<PyObject*> {
        const std::optional<FePreconditioner>& p = core_of(self).preconditioner();
        if (!p) Py_RETURN_NONE;
        // Additive: shares the entries and buffer pool; multiplicative: a
        // deep copy, made with the interpreter lock held.
        auto copy = copy_fe_preconditioner(*p);
        if (!copy) return py_err();
        return wrap_fe_preconditioner(std::move(*copy));
    });
}

// Read-only getters that report the core solver's sizes as Python ints.
PyObject* solver_n_dofs(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromSize_t(core_of(self).n_dofs()); });
}
PyObject* solver_n_obs(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return PyLong_FromSize_t(core_of(self).n_obs()); });
}

// The fastcall functions are cast through a plain function-pointer type because their signatures
// differ from PyCFunction. The METH_FASTCALL | METH_KEYWORDS flags tell Python how to call them.
// The null row ends the table.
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

// A null setter in each row makes both attributes read-only. The null row ends the table.
PyGetSetDef g_solver_getset[] = {
    {"n_dofs", solver_n_dofs, nullptr, "Number of DOFs (coefficients) in the model.", nullptr},
    {"n_obs", solver_n_obs, nullptr, "Number of observations.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type object is filled in by type_cell on the first call to solver_type(). The static string
// is passed to build(), so whatever build stores in it outlives that call.
PyTypeObject* g_solver = nullptr;
std::string g_solver_doc;

}  // namespace

// The object size is that of Object<CoreSolver>, so the core solver is stored inside the Python
// object; dealloc_object<CoreSolver> destroys it when the object is freed.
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
