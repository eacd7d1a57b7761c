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

// The arguments solve and solve_batch share: categories, the response (y or
// Y), and the optional config, weights and preconditioner (null when absent
// or None).
struct Call {
    // Read only by copying, just before the interpreter lock is released.
    Categories categories;
    Ref response;
    // Copied while the interpreter lock is held, as the codes are: the
    // caller may change the arrays once the call has started.
    std::optional<std::vector<double>> weights;
    PyObject* config = nullptr;
    PyObject* preconditioner = nullptr;

    std::optional<std::span<const double>> weights_span() const {
        if (!weights) return std::nullopt;
        return std::span<const double>(*weights);
    }
};

// Binds the five parameters, extracts the arrays (the response as a float64
// array of `response_ndim` dimensions) and issues the row-stride warning.
PyResult<Call> take_arguments(const Signature& sig, int response_ndim, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyObject* a[5];
    if (!bind_fastcall(sig, args, nargs, kwnames, a)) return py_err();
    Call c;
    auto categories = extract_categories(a[0]);
    if (!categories) return py_err();
    c.categories = std::move(*categories);
    auto response = extract_f64_array(a[1], sig.names[1], response_ndim);
    if (!response) return py_err();
    c.response = std::move(*response);
    Ref weights_array;
    if (!is_absent(a[3])) {
        auto w = extract_f64_array(a[3], "weights", 1);
        if (!w) return py_err();
        weights_array = std::move(*w);
    }
    if (!warn_c_contiguous(c.categories)) return py_err();
    if (weights_array) c.weights = copy_values(as_array(weights_array));
    c.config = is_absent(a[2]) ? nullptr : a[2];
    c.preconditioner = is_absent(a[4]) ? nullptr : a[4];
    return c;
}

}  // namespace

PyObject* solve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return entry([&]() -> PyResult<PyObject*> {
        static constexpr const char* names[] = {"categories", "y", "config", "weights", "preconditioner"};
        auto call = take_arguments({"solve()", names, 2}, 1, args, nargs, kwnames);
        if (!call) return py_err();
        Call& c = *call;
        const Values y = read_values(as_array(c.response));
        auto config = extract_and_validate_config(c.config, c.preconditioner);
        if (!config) return py_err();
        const std::size_t n_obs = c.categories.n_obs;
        if (y.values.size() != n_obs)
            return raise(PyExc_ValueError,
                         "y has length " + std::to_string(y.values.size()) + ", expected " + std::to_string(n_obs));

        // The codes the solve uses, validated by its own level scan: a copy
        // taken now, which no other thread can change.
        const ColumnMajorCodes codes(c.categories);
        auto outcome = without_gil([&]() -> std::expected<SolveResult, VexalError> {
            const Clock::time_point t0 = Clock::now();
            auto solver = Solver<ArrayStore>::create(codes.view(), c.weights_span(), config->first,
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
        auto call = take_arguments({"solve_batch()", names, 2}, 2, args, nargs, kwnames);
        if (!call) return py_err();
        Call& c = *call;
        const std::vector<std::vector<double>> columns = extract_columns(as_array(c.response));
        const std::vector<std::span<const double>> slices = column_slices(columns);
        const std::size_t n_rows = static_cast<std::size_t>(PyArray_DIM(as_array(c.response), 0));
        auto config = extract_and_validate_config(c.config, c.preconditioner);
        if (!config) return py_err();
        const std::size_t n_obs = c.categories.n_obs;
        if (n_rows != n_obs)
            return raise(PyExc_ValueError,
                         "Y has " + std::to_string(n_rows) + " rows, expected " + std::to_string(n_obs));

        const ColumnMajorCodes codes(c.categories);  // as in solve
        auto outcome = without_gil([&]() -> std::expected<BatchSolveResult, VexalError> {
            const Clock::time_point t0 = Clock::now();
            auto solver = Solver<ArrayStore>::create(codes.view(), c.weights_span(), config->first,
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
