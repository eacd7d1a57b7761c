// Argument arrays, the result classes SolveResult and BatchSolveResult, and
// the conversion of core errors. Arguments are taken as they are (no dtype or
// dimension conversion) and never written; results hand their buffers to
// NumPy with an owner object as the array's base.
#include "vexal_py/classes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace vexal::py {
namespace {

const char* dtype_label(int typenum) { return typenum == NPY_UINT32 ? "uint32" : "float64"; }

// The argument as an array of `ndim` dimensions and an element type equivalent
// to `typenum` (native byte order); TypeError naming the argument otherwise.
PyResult<Ref> extract_array(PyObject* obj, const char* name, int ndim, int typenum) {
    // Subclasses of ndarray pass this check. Lists and other sequences are rejected rather than
    // converted, so the caller sees a TypeError instead of a silent copy.
    if (!PyArray_Check(obj))
        return raise(PyExc_TypeError, std::string("argument '") + name + "': expected a numpy.ndarray, got '" +
                                          type_qualname(obj) + "'");
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    // The dimension count must match exactly: a 1-D array passed where a 2-D one is wanted fails
    // here and is not reshaped.
    if (PyArray_NDIM(a) != ndim)
        return raise(PyExc_TypeError, std::string("argument '") + name + "': expected a " + std::to_string(ndim) +
                                          "-dimensional array, got " + std::to_string(PyArray_NDIM(a)) +
                                          " dimension(s)");
    // PyArray_DescrFromType hands back a new reference, hence the Py_DECREF right after the
    // comparison. EquivTypes also compares byte order, so a byte-swapped float64 is rejected.
    PyArray_Descr* want = PyArray_DescrFromType(typenum);
    const bool same = PyArray_EquivTypes(PyArray_DESCR(a), want);
    Py_DECREF(want);
    if (!same) {
        // If either the str() of the dtype or its UTF-8 form fails, a Python error is already set,
        // and py_err passes it on instead of raising a TypeError.
        Ref got = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        const char* g = got ? PyUnicode_AsUTF8(got.get()) : nullptr;
        if (g == nullptr) return py_err();
        return raise(PyExc_TypeError, std::string("argument '") + name + "': expected an array of dtype " +
                                          dtype_label(typenum) + ", got " + g);
    }
    // The argument object itself is returned, not a converted copy. Later readers work on the
    // caller's memory through its strides.
    return Ref::borrow(obj);
}

// Element i of a 1-D (or column of a 2-D) array at byte stride `stride`:
// memcpy, so that misaligned data is read safely.
template <class T>
T element_at(const char* base, npy_intp stride, npy_intp i) {
    // The stride may be negative or not a multiple of sizeof(T), since NumPy allows both. The
    // memcpy reads the bytes wherever they fall, and `base` is the address of element 0.
    T v;
    std::memcpy(&v, base + stride * i, sizeof(T));
    return v;
}

// Allocates the module's own copy of an argument array of shape (rows, cols)
// (one dimension when cols < 0) through `allocate`. A copy that cannot be had,
// whether no size_t holds its size or the system refuses it, raises
// MemoryError in NumPy's words: "Unable to allocate 64.00 GiB for an array
// with shape (8589934592, 2) and data type uint32". NumPy keeps an array's
// size in bytes within npy_intp, broadcast views too; the size is checked
// anyway, so that no product can wrap.
template <class Allocate>
auto allocate_copy(std::size_t rows, std::ptrdiff_t cols, int typenum, Allocate&& allocate) -> decltype(allocate()) {
    // Only the two dtypes used here are sized; any typenum other than NPY_UINT32 is taken as
    // 8-byte float64.
    const std::size_t itemsize = typenum == NPY_UINT32 ? sizeof(std::uint32_t) : sizeof(double);
    const std::size_t width = cols < 0 ? 1 : static_cast<std::size_t>(cols);
    const auto out_of_memory = [&] {
        // The size is computed in double so that a request larger than size_t can hold is still
        // reported. For example, rows 8589934592, width 2 and itemsize 4 give 2^36 bytes, the
        // 64.00 GiB of the message.
        const double bytes = static_cast<double>(rows) * static_cast<double>(width) * static_cast<double>(itemsize);
        // A negative `cols` marks a one-dimensional shape, so the message prints `(rows,)` without
        // a second extent.
        if (cols < 0)
            support::throw_out_of_memory(bytes, "an array with shape (%zu,) and data type %s", rows,
                                         dtype_label(typenum));
        support::throw_out_of_memory(bytes, "an array with shape (%zu, %td) and data type %s", rows, cols,
                                     dtype_label(typenum));
    };
    // rows*width*itemsize exceeds SIZE_MAX exactly when rows exceeds the floored quotient
    // SIZE_MAX/itemsize/width. A width of 0 skips the test because the product is then 0.
    if (width != 0 && rows > std::numeric_limits<std::size_t>::max() / itemsize / width) out_of_memory();
    try {
        // Every allocation happens inside `allocate`, including nested vectors, so any bad_alloc
        // from it gets the same MemoryError.
        return allocate();
    } catch (const std::bad_alloc&) {
        out_of_memory();
    }
    // Both paths above end in out_of_memory, which must not return; control never reaches this
    // point.
    std::unreachable();
}

// Owner of a result buffer: the base object of the array over it.
template <class Vector>
PyObject* make_owner(Vector* v) {
    // The name passed to PyCapsule_GetPointer must equal the one given to PyCapsule_New. The
    // lambda captures nothing, so it converts to the destructor function pointer. The destructor
    // frees the heap vector when the array's base is released.
    return PyCapsule_New(v, "vexal._vexal.buffer", [](PyObject* capsule) {
        delete static_cast<Vector*>(PyCapsule_GetPointer(capsule, "vexal._vexal.buffer"));
    });
}

// A float64 array of `nd` dimensions over the vector's buffer, owning it.
template <class Vector>
PyResult<PyObject*> array_over(Vector values, int nd, npy_intp* dims, bool fortran) {
    // An empty vector's data() may be null. Zero-size results therefore get an array that NumPy
    // allocates itself, with no owner capsule.
    if (values.empty()) {
        PyObject* a = PyArray_ZEROS(nd, dims, NPY_FLOAT64, fortran ? 1 : 0);
        if (a == nullptr) return py_err();
        return a;
    }
    // The vector moves to the heap so that its buffer stays alive exactly as long as the capsule
    // that deletes it.
    auto* held = new Vector(std::move(values));
    Ref owner = Ref::steal(make_owner(held));
    // The capsule was not created, so no destructor will run for `held`; it is freed here instead.
    if (!owner) {
        delete held;
        return py_err();
    }
    // The array does not own `data`. With null strides NumPy lays out the dims contiguously in the
    // order the flag names: F order when `fortran` is set, C order otherwise.
    Ref array = Ref::steal(PyArray_New(&PyArray_Type, nd, dims, NPY_FLOAT64, nullptr, held->data(), 0,
                                       NPY_ARRAY_WRITEABLE | (fortran ? NPY_ARRAY_F_CONTIGUOUS : NPY_ARRAY_C_CONTIGUOUS),
                                       nullptr));
    // On failure, `owner` still holds the capsule, and the buffer goes with it.
    if (!array) return py_err();
    // PyArray_SetBaseObject takes over the reference it is given, even when it fails, which is why
    // ownership is released before the call.
    if (PyArray_SetBaseObject(as_array(array), owner.release()) < 0) return py_err();
    return array.release();
}

// ------------------------------------------------------------------ result classes

struct SolveResultFields {
    // This is the payload of a Python SolveResult. The two arrays already own their buffers; the
    // rest are plain values exposed read-only by the getters.
    Ref x;
    Ref demeaned;
    bool converged;
    std::uint64_t iterations;
    double residual;
    double time_total;
    double time_setup;
    double time_solve;
};

// The per-column vectors stay as C++ containers and are turned into Python lists only when an
// attribute is read.
struct BatchSolveResultFields {
    Ref x;
    Ref demeaned;
    std::vector<bool> converged;
    std::vector<std::uint64_t> iterations;
    std::vector<double> residual;
    std::vector<double> time_solve;
    double time_total;
};

// Each read builds a new list from the member M, so changing the returned list does not change the
// result object.
template <auto M>
PyObject* list_getter(PyObject* self, void*) {
    return entry([&]() -> PyObject* { return list_of(payload<BatchSolveResultFields>(self).*M); });
}

// Every setter is null, so all attributes are read-only. The all-null entry ends the table as
// CPython requires.
PyGetSetDef g_solve_result_getset[] = {
    {"x", getter<&SolveResultFields::x>, nullptr, nullptr, nullptr},
    {"demeaned", getter<&SolveResultFields::demeaned>, nullptr, nullptr, nullptr},
    {"converged", getter<&SolveResultFields::converged>, nullptr, nullptr, nullptr},
    {"iterations", getter<&SolveResultFields::iterations>, nullptr, nullptr, nullptr},
    {"residual", getter<&SolveResultFields::residual>, nullptr, nullptr, nullptr},
    {"time_total", getter<&SolveResultFields::time_total>, nullptr, nullptr, nullptr},
    {"time_setup", getter<&SolveResultFields::time_setup>, nullptr, nullptr, nullptr},
    {"time_solve", getter<&SolveResultFields::time_solve>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef g_batch_result_getset[] = {
    {"x", getter<&BatchSolveResultFields::x>, nullptr, nullptr, nullptr},
    {"demeaned", getter<&BatchSolveResultFields::demeaned>, nullptr, nullptr, nullptr},
    {"converged", list_getter<&BatchSolveResultFields::converged>, nullptr, nullptr, nullptr},
    {"iterations", list_getter<&BatchSolveResultFields::iterations>, nullptr, nullptr, nullptr},
    {"residual", list_getter<&BatchSolveResultFields::residual>, nullptr, nullptr, nullptr},
    {"time_solve", list_getter<&BatchSolveResultFields::time_solve>, nullptr, nullptr, nullptr},
    {"time_total", getter<&BatchSolveResultFields::time_total>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* g_solve_result = nullptr;
PyTypeObject* g_batch_result = nullptr;
std::string g_solve_result_doc, g_batch_result_doc;

}  // namespace

// Built through type_cell into g_solve_result, with the payload size of Object<SolveResultFields>
// and a dealloc that releases the fields.
PyTypeObject* solve_result_type() {
    return type_cell(g_solve_result, [] {
        return TypeBuilder("SolveResult", "SolveResult", sizeof(Object<SolveResultFields>))
            .dealloc(dealloc_object<SolveResultFields>)
            .getset(g_solve_result_getset)
            .build(g_solve_result_doc);
    });
}

PyTypeObject* batch_solve_result_type() {
    return type_cell(g_batch_result, [] {
        return TypeBuilder("BatchSolveResult", "BatchSolveResult", sizeof(Object<BatchSolveResultFields>))
            .dealloc(dealloc_object<BatchSolveResultFields>)
            .getset(g_batch_result_getset)
            .build(g_batch_result_doc);
    });
}

// ------------------------------------------------------------------ arguments

PyResult<Categories> extract_categories(PyObject* obj, const char* name) {
    // Categories must be a 2-D uint32 array of shape (n_obs, n_factors).
    PyResult<Ref> array = extract_array(obj, name, 2, NPY_UINT32);
    if (!array) return py_err();
    PyArrayObject* a = as_array(*array);
    const npy_intp row_stride = PyArray_STRIDE(a, 0);
    Categories c;
    c.n_obs = static_cast<std::size_t>(PyArray_DIM(a, 0));
    c.n_factors = static_cast<std::size_t>(PyArray_DIM(a, 1));
    // This is true when one factor's codes lie next to each other, as in an F-contiguous array, or
    // when the row stride is 0. A C-contiguous (n, 3) array has row stride 12, so it gets false
    // and warn_c_contiguous warns.
    c.rows_unit_stride = row_stride == 0 || row_stride == sizeof(std::uint32_t);
    // The array reference is kept in `c`, so the codes stay readable while the Categories lives;
    // nothing is copied here.
    c.array = std::move(*array);
    return c;
}

// Each columns[f] must have room for n_obs codes. Factor f is written to columns[f] in observation
// order.
void copy_codes(const Categories& categories, std::span<std::uint32_t* const> columns) {
    SUPPORT_CHECK(columns.size() == categories.n_factors, "copy_codes: one destination per factor");
    const std::size_t n_obs = categories.n_obs;
    // With no observations nothing is read, not even the data pointer.
    if (n_obs == 0) return;
    PyArrayObject* a = as_array(categories.array);
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    const npy_intp row_stride = PyArray_STRIDE(a, 0);
    const npy_intp factor_stride = PyArray_STRIDE(a, 1);
    constexpr npy_intp item = sizeof(std::uint32_t);
    // Each factor column is contiguous, so one memcpy per factor suffices. With fewer than two
    // rows only element 0 is read, so the row stride does not matter. A broadcast row stride of 0
    // takes the loop below, which repeats the single value.
    if (row_stride == item || n_obs < 2) {
        for (std::size_t f = 0; f < columns.size(); ++f)
            std::memcpy(columns[f], base + factor_stride * static_cast<npy_intp>(f), n_obs * sizeof(std::uint32_t));
        return;
    }
    // Row-major and other strided layouts: a block of rows at a time, so that
    // the rows a block spans stay in cache while every factor is taken out.
    constexpr std::size_t kBlockRows = 2048;
    // For example, n_obs = 5000 gives the blocks [0,2048), [2048,4096) and [4096,5000).
    for (std::size_t begin = 0; begin < n_obs; begin += kBlockRows) {
        const std::size_t end = std::min(n_obs, begin + kBlockRows);
        for (std::size_t f = 0; f < columns.size(); ++f) {
            const char* column = base + factor_stride * static_cast<npy_intp>(f);
            std::uint32_t* out = columns[f];
            for (std::size_t i = begin; i < end; ++i)
                out[i] = element_at<std::uint32_t>(column, row_stride, static_cast<npy_intp>(i));
        }
    }
}

// Returns one vector of n_obs codes per factor. The size check in allocate_copy covers
// n_obs*n_factors uint32 values before any vector is made.
std::vector<std::vector<std::uint32_t>> copy_factor_columns(const Categories& categories) {
    const std::size_t n_obs = categories.n_obs;
    const std::size_t n_factors = categories.n_factors;
    auto columns = allocate_copy(n_obs, static_cast<std::ptrdiff_t>(n_factors), NPY_UINT32, [&] {
        std::vector<std::vector<std::uint32_t>> c(n_factors);
        for (std::vector<std::uint32_t>& column : c) column.resize(n_obs);
        return c;
    });
    std::vector<std::uint32_t*> out(n_factors);
    for (std::size_t f = 0; f < n_factors; ++f) out[f] = columns[f].data();
    copy_codes(categories, out);
    return columns;
}

// Factor f occupies [f*n_obs_, (f+1)*n_obs_) of one buffer. allocate_copy checks
// n_obs_*n_factors_*4 before the product is used. The buffer is left uninitialized because
// copy_codes writes every slot.
ColumnMajorCodes::ColumnMajorCodes(const Categories& categories)
    : n_obs_(categories.n_obs), n_factors_(categories.n_factors) {
    codes_ = allocate_copy(n_obs_, static_cast<std::ptrdiff_t>(n_factors_), NPY_UINT32, [&] {
        return std::make_unique_for_overwrite<std::uint32_t[]>(n_obs_ * n_factors_);
    });
    std::vector<std::uint32_t*> columns(n_factors_);
    for (std::size_t f = 0; f < n_factors_; ++f) columns[f] = codes_.get() + f * n_obs_;
    copy_codes(categories, columns);
}

// The last two values give element steps of 1 and n_obs_, matching the column-by-column layout the
// constructor filled.
CategoriesView ColumnMajorCodes::view() const {
    return CategoriesView{codes_.get(), n_obs_, n_factors_, 1, static_cast<std::ptrdiff_t>(n_obs_)};
}

PyResult<Ref> extract_f64_array(PyObject* obj, const char* name, int ndim) {
    return extract_array(obj, name, ndim, NPY_FLOAT64);
}

// When the data is contiguous and aligned, `values` points into the caller's array, which must
// outlive the result. Otherwise the elements are copied into `copy` and `values` points there.
Values read_values(PyArrayObject* a) {
    const npy_intp n = PyArray_DIM(a, 0);
    const npy_intp stride = PyArray_STRIDE(a, 0);
    const char* base = static_cast<const char*>(PyArray_DATA(a));
    Values v;
    // A direct double span needs alignment as well as unit stride. An unaligned contiguous array
    // takes the copy path.
    if ((stride == sizeof(double) || n < 2) && PyArray_ISALIGNED(a)) {
        v.values = {reinterpret_cast<const double*>(base), static_cast<std::size_t>(n)};
        return v;
    }
    v.copy = allocate_copy(static_cast<std::size_t>(n), -1, NPY_FLOAT64,
                           [&] { return std::vector<double>(static_cast<std::size_t>(n)); });
    for (npy_intp i = 0; i < n; ++i) v.copy[static_cast<std::size_t>(i)] = element_at<double>(base, stride, i);
    v.values = v.copy;
    return v;
}

std::vector<double> copy_values(PyArrayObject* a) {
    Values v = read_values(a);
    // A copy made by read_values is reused. An empty input returns an empty vector. A borrowed
    // span is copied, so the result never refers to the array.
    if (!v.copy.empty() || v.values.empty()) return std::move(v.copy);
    return allocate_copy(v.values.size(), -1, NPY_FLOAT64,
                         [&] { return std::vector<double>(v.values.begin(), v.values.end()); });
}

// If warnings are turned into errors, PyErr_WarnEx returns -1, and the exception is passed on as a
// failure.
PyResult<void> warn_c_contiguous(const Categories& categories) {
    if (categories.rows_unit_stride) return {};
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "categories array is not F-contiguous (column-major). Use np.asfortranarray(categories) "
                     "for faster solves.",
                     1) < 0)
        return py_err();
    return {};
}

// Returns k vectors of n_rows values, column j holding matrix[:, j]. The sizes are checked once
// for the whole n_rows*k block.
std::vector<std::vector<double>> extract_columns(PyArrayObject* matrix) {
    const npy_intp n_rows = PyArray_DIM(matrix, 0);
    const npy_intp k = PyArray_DIM(matrix, 1);
    const npy_intp row_stride = PyArray_STRIDE(matrix, 0);
    const npy_intp col_stride = PyArray_STRIDE(matrix, 1);
    const char* base = static_cast<const char*>(PyArray_DATA(matrix));
    const bool aligned = PyArray_ISALIGNED(matrix);
    std::vector<std::vector<double>> columns =
        allocate_copy(static_cast<std::size_t>(n_rows), static_cast<std::ptrdiff_t>(k), NPY_FLOAT64, [&] {
            std::vector<std::vector<double>> c;
            c.reserve(static_cast<std::size_t>(k));
            for (npy_intp j = 0; j < k; ++j) c.emplace_back(static_cast<std::size_t>(n_rows));
            return c;
        });
    for (npy_intp j = 0; j < k; ++j) {
        const char* col = base + col_stride * j;
        std::vector<double>& c = columns[static_cast<std::size_t>(j)];
        // This is the same fast-path rule as read_values, applied to each column: a unit row
        // stride or fewer than two rows, and an aligned array.
        if ((row_stride == sizeof(double) || n_rows < 2) && aligned) {
            if (n_rows > 0) std::memcpy(c.data(), col, static_cast<std::size_t>(n_rows) * sizeof(double));
        } else {
            for (npy_intp i = 0; i < n_rows; ++i) c[static_cast<std::size_t>(i)] = element_at<double>(col, row_stride, i);
        }
    }
    return columns;
}

// The spans point into `columns` and are valid only while it lives unresized.
std::vector<std::span<const double>> column_slices(const std::vector<std::vector<double>>& columns) {
    return {columns.begin(), columns.end()};
}

// ------------------------------------------------------------------ results

// A one-dimensional array over the vector's buffer, owning it.
template <class Vector>
PyResult<PyObject*> array_1d(Vector v) {
    npy_intp dims[1] = {static_cast<npy_intp>(v.size())};
    return array_over(std::move(v), 1, dims, false);
}

PyResult<PyObject*> array_from_vector(std::vector<double> v) { return array_1d(std::move(v)); }

// x is wrapped first. If wrapping demeaned or getting the type fails, x_ref still holds x and the
// early return drops it.
PyResult<PyObject*> into_py_result(SolveResult result) {
    PyResult<PyObject*> x = array_1d(std::move(result.x));
    if (!x) return py_err();
    Ref x_ref = Ref::steal(*x);
    PyResult<PyObject*> d = array_1d(std::move(result.demeaned));
    if (!d) return py_err();
    Ref d_ref = Ref::steal(*d);
    PyResult<PyTypeObject*> type = require_type(solve_result_type());
    if (!type) return py_err();
    return new_object(*type, SolveResultFields{std::move(x_ref), std::move(d_ref), result.converged,
                                               result.iterations, result.residual, result.time_total,
                                               result.time_setup, result.time_solve});
}

// k is taken from the converged list. The checks make sure x and demeaned hold k full columns
// before the buffers are viewed as matrices.
PyResult<PyObject*> into_py_batch_result(BatchSolveResult result, std::size_t n_dofs, std::size_t n_obs) {
    const std::size_t k = result.converged.size();
    SUPPORT_CHECK(result.x.size() == n_dofs * k, "batch x has the wrong length");
    SUPPORT_CHECK(result.demeaned.size() == n_obs * k, "batch demeaned has the wrong length");
    // The concatenated columns are already the column-major layout: the
    // arrays take the buffers over.
    npy_intp x_dims[2] = {static_cast<npy_intp>(n_dofs), static_cast<npy_intp>(k)};
    // Column j starts at j*n_dofs, which is F order for shape (n_dofs, k). For example, with
    // n_dofs 3 and k 2, x[4] is row 1 of column 1.
    PyResult<PyObject*> x = array_over(std::move(result.x), 2, x_dims, true);
    if (!x) return py_err();
    Ref x_ref = Ref::steal(*x);
    npy_intp d_dims[2] = {static_cast<npy_intp>(n_obs), static_cast<npy_intp>(k)};
    PyResult<PyObject*> d = array_over(std::move(result.demeaned), 2, d_dims, true);
    if (!d) return py_err();
    Ref d_ref = Ref::steal(*d);
    PyResult<PyTypeObject*> type = require_type(batch_solve_result_type());
    if (!type) return py_err();
    // The size_t counts are widened element by element to the uint64 the payload stores.
    std::vector<std::uint64_t> iterations(result.iterations.begin(), result.iterations.end());
    return new_object(*type, BatchSolveResultFields{std::move(x_ref), std::move(d_ref), std::move(result.converged),
                                                    std::move(iterations), std::move(result.residual),
                                                    std::move(result.time_solve), result.time_total});
}

// A core error reaches Python as a ValueError carrying the core's message.
std::unexpected<PyErrSet> value_err(const VexalError& error) { return raise(PyExc_ValueError, error.message()); }

}  // namespace vexal::py
