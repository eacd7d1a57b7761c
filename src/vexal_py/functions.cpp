// The one-shot module functions solve and solve_batch: arguments and
// configuration are taken with the interpreter lock held; the solver is
// built, used and released without it.
#include "vexal_py/classes.hpp"

#include <chrono>
#include <string>

namespace vexal::py {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// What solve and solve_batch bind: categories, the response, and the three
// optional arguments (null when absent or None).
struct Common {
    Categories categories;
    Ref weights_array;
    Values weights;  // a copy when the array was strided; else a view the core copies
    PyObject* config = nullptr;
    PyObject* preconditioner = nullptr;
};

std::optional<std::span<const double>> weights_span(const Common& c) {
    if (!c.weights_array) return std::nullopt;
    return c.weights.values;
}

}  // namespace

PyObject* solve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"categories", "y", "config", "weights", "preconditioner"};
        PyObject* a[5];
        if (!bind_fastcall({"solve()", names, 2}, args, nargs, kwnames, a)) return py_err();
        Common c;
        auto categories = extract_categories(a[0]);
        if (!categories) return py_err();
        c.categories = std::move(*categories);
        auto y_array = extract_f64_array(a[1], "y", 1);
        if (!y_array) return py_err();
        if (!is_absent(a[3])) {
            auto w = extract_f64_array(a[3], "weights", 1);
            if (!w) return py_err();
            c.weights_array = std::move(*w);
        }
        if (!warn_c_contiguous(c.categories)) return py_err();
        const Values y = read_values(as_array(*y_array));
        if (c.weights_array) c.weights = read_values(as_array(c.weights_array));
        auto config = extract_and_validate_config(is_absent(a[2]) ? nullptr : a[2], is_absent(a[4]) ? nullptr : a[4]);
        if (!config) return py_err();
        const std::size_t n_obs = c.categories.view.n_obs;
        if (y.values.size() != n_obs)
            return raise(PyExc_ValueError,
                         "y has length " + std::to_string(y.values.size()) + ", expected " + std::to_string(n_obs));

        auto outcome = without_gil([&]() -> std::expected<SolveResult, VexalError> {
            const Clock::time_point t0 = Clock::now();
            auto solver = Solver<ArrayStore>::create(c.categories.view, weights_span(c), config->first,
                                                     config->second);
            if (!solver) return std::unexpected(std::move(solver.error()));
            const double setup = seconds_since(t0);
            auto result = solver->solve(y.values);
            if (result) {
                result->time_setup += setup;
                result->time_total = seconds_since(t0);
            }
            return result;  // the solver is released here, still without the lock
        });
        if (!outcome) return value_err(outcome.error());
        return into_py_result(std::move(*outcome));
    });
}

PyObject* solve_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"categories", "Y", "config", "weights", "preconditioner"};
        PyObject* a[5];
        if (!bind_fastcall({"solve_batch()", names, 2}, args, nargs, kwnames, a)) return py_err();
        Common c;
        auto categories = extract_categories(a[0]);
        if (!categories) return py_err();
        c.categories = std::move(*categories);
        auto y_array = extract_f64_array(a[1], "Y", 2);
        if (!y_array) return py_err();
        if (!is_absent(a[3])) {
            auto w = extract_f64_array(a[3], "weights", 1);
            if (!w) return py_err();
            c.weights_array = std::move(*w);
        }
        if (!warn_c_contiguous(c.categories)) return py_err();
        const std::vector<std::vector<double>> columns = extract_columns(as_array(*y_array));
        const std::vector<std::span<const double>> slices = column_slices(columns);
        const std::size_t n_rows = static_cast<std::size_t>(PyArray_DIM(as_array(*y_array), 0));
        if (c.weights_array) c.weights = read_values(as_array(c.weights_array));
        auto config = extract_and_validate_config(is_absent(a[2]) ? nullptr : a[2], is_absent(a[4]) ? nullptr : a[4]);
        if (!config) return py_err();
        const std::size_t n_obs = c.categories.view.n_obs;
        if (n_rows != n_obs)
            return raise(PyExc_ValueError,
                         "Y has " + std::to_string(n_rows) + " rows, expected " + std::to_string(n_obs));

        auto outcome = without_gil([&]() -> std::expected<BatchSolveResult, VexalError> {
            const Clock::time_point t0 = Clock::now();
            auto solver = Solver<ArrayStore>::create(c.categories.view, weights_span(c), config->first,
                                                     config->second);
            if (!solver) return std::unexpected(std::move(solver.error()));
            auto result = solver->solve_batch(slices);
            if (result) result->time_total = seconds_since(t0);
            return result;
        });
        if (!outcome) return value_err(outcome.error());
        const std::size_t k = outcome->converged.size();
        const std::size_t n_dofs = k == 0 ? 0 : outcome->x.size() / k;
        return into_py_batch_result(std::move(*outcome), n_dofs, n_rows);
    });
}

}  // namespace vexal::py
