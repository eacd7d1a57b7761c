// What the files of the module share: the type access of every class and
// the conversions several entry points need.
//
// Adding a class: give it a payload struct (an Object<Payload> is a Python
// object holding it, see support.hpp), a type-access function below that
// fills a static PyTypeObject* cell through type_cell(cell, make) with a
// TypeBuilder (type name, doc/text signature, dealloc_object<Payload>, the
// constructor or none, getter<&Payload::field> getters, methods), and list it
// in module.cpp's registration table in its place. Every entry point
// (constructor, method, getter, slot) runs its body inside entry(...), binds
// its arguments with bind_tuple/bind_fastcall and a Signature, converts each
// with convert_arg(name, value, to_...), returns PyResult<PyObject*> (py_err()
// once a Python exception is set), and wraps core work that may run without
// the interpreter lock in without_gil(...).
#pragma once

#include "vexal_py/numpy_api.hpp"
#include "vexal_py/support.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vexal/vexal.hpp"

namespace vexal::py {

// ----------------------------------------------------------------- type access
// The heap type of each class, created on first call (registration order).
PyTypeObject* solve_result_type();
PyTypeObject* batch_solve_result_type();
PyTypeObject* cg_type();
PyTypeObject* gmres_type();
PyTypeObject* additive_schwarz_type();
PyTypeObject* additive_schwarz_diagnostics_type();
PyTypeObject* multiplicative_schwarz_type();
PyTypeObject* reduction_strategy_type();
PyTypeObject* operator_repr_type();
PyTypeObject* preconditioner_type();
PyTypeObject* tanrel_config_type();
PyTypeObject* approx_schur_config_type();
PyTypeObject* schur_complement_type();
PyTypeObject* fe_preconditioner_type();
PyTypeObject* solver_type();

// ------------------------------------------------------------------ enumerations
// Payload of the three enumeration classes: the member's value.
struct EnumValue {
    std::uint8_t value;
};
// The bare member name ("Auto", "AtomicScatter", "ParallelReduction"), the
// diagnostics' textual form.
const char* reduction_strategy_name(ReductionStrategy v);
// (to_py(OperatorRepr) and to_py(ReductionStrategy) make new instances; support.hpp.)

// ------------------------------------------------------------------ FePreconditioner
// A new Python FePreconditioner holding `p`; the core object it holds.
PyResult<PyObject*> wrap_fe_preconditioner(FePreconditioner p);
// A copy of `p` (FePreconditioner::clone): ValueError with the
// synchronization failure when a multiplicative one's updater lock is
// poisoned, as after a fork while another thread was applying it.
PyResult<FePreconditioner> copy_fe_preconditioner(const FePreconditioner& p);
const FePreconditioner& fe_preconditioner_of(PyObject* self);

// ------------------------------------------------------------------ mapping
// The defaults of an absent config: CG, 1e-8, 1000 iterations, 2 refinements, implicit.
SolverParams default_solver_params();
// CG or GMRES; TypeError "config must be CG or GMRES" otherwise.
PyResult<SolverParams> extract_solver_params(PyObject* config);
// `preconditioner` null (absent) or an object; absent result = no preconditioner.
PyResult<std::optional<PreconditionerConfig>> extract_preconditioner_config(PyObject* preconditioner);
// ValueError "CG requires a symmetric preconditioner; ..." for CG with a multiplicative configuration.
PyResult<void> check_cg_symmetric(const SolverParams& params, const std::optional<PreconditionerConfig>& config);
// All three in order; null arguments are absent.
PyResult<std::pair<SolverParams, std::optional<PreconditionerConfig>>> extract_and_validate_config(
    PyObject* config, PyObject* preconditioner);

// ------------------------------------------------------------------ arrays
// An argument array held as a read-only borrow: the owned reference keeps it
// alive for the whole call; the module never writes into it.
// `categories`: 2-D uint32. Its codes are read only by copying them, with
// the interpreter lock held: another Python thread may change the array
// once the lock is released, and the core must only ever see the codes
// whose level counts it has scanned.
struct Categories {
    Ref array;
    std::size_t n_obs = 0;
    std::size_t n_factors = 0;
    // Byte stride between rows equals 0 or one element (warn_c_contiguous's test).
    bool rows_unit_stride = true;
};
PyResult<Categories> extract_categories(PyObject* obj, const char* name = "categories");
// Copies the n_obs codes of every factor f, in observation order, to
// columns[f]: one run per factor when the rows are one element apart, else
// in blocks of rows, so that each stretch of the array is read once for all
// factors. Any strides (zero, negative, misaligned) are read safely.
void copy_codes(const Categories& categories, std::span<std::uint32_t* const> columns);
// Every copy of an argument below that cannot be allocated throws
// support::OutOfMemory naming the array as NumPy does ("Unable to allocate
// 64.00 GiB for an array with shape (8589934592, 2) and data type uint32").
//
// The persistent solver's own copy of the codes: one owned column per factor,
// in observation order, so that every later design product reads contiguous
// columns whatever the caller's memory order.
std::vector<std::vector<std::uint32_t>> copy_factor_columns(const Categories& categories);
// The one-shot functions' own copy of the codes, column-major, and the view
// the core reads it through (observation stride 1: every factor one run).
class ColumnMajorCodes {
public:
    explicit ColumnMajorCodes(const Categories& categories);
    CategoriesView view() const;

private:
    std::unique_ptr<std::uint32_t[]> codes_;
    std::size_t n_obs_;
    std::size_t n_factors_;
};

// A 1-D or 2-D float64 argument array; TypeError naming `name` otherwise.
PyResult<Ref> extract_f64_array(PyObject* obj, const char* name, int ndim);
inline PyArrayObject* as_array(const Ref& r) { return reinterpret_cast<PyArrayObject*>(r.get()); }

// A 1-D float64 array's values, read in place when contiguous (stride of
// one element, or fewer than 2 elements) and aligned, else copied.
struct Values {
    std::span<const double> values;
    std::vector<double> copy;  // holds the values when copied
};
Values read_values(PyArrayObject* a);
// Always a copy (weights).
std::vector<double> copy_values(PyArrayObject* a);

// The UserWarning for categories whose rows are not one element apart.
PyResult<void> warn_c_contiguous(const Categories& categories);

// One owned vector per column of a 2-D float64 array, and read-only slices of them.
std::vector<std::vector<double>> extract_columns(PyArrayObject* matrix);
std::vector<std::span<const double>> column_slices(const std::vector<std::vector<double>>& columns);

// ------------------------------------------------------------------ results
// A 1-D float64 array owning the vector's buffer (no copy).
PyResult<PyObject*> array_from_vector(std::vector<double> v);
PyResult<PyObject*> into_py_result(SolveResult result);
PyResult<PyObject*> into_py_batch_result(BatchSolveResult result, std::size_t n_dofs, std::size_t n_obs);
// Raises ValueError with the core message.
std::unexpected<PyErrSet> value_err(const VexalError& error);

// ------------------------------------------------------------------ functions
PyObject* solve(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* solve_batch(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace vexal::py
