/*
 * Implements the out-of-line parts of the module's C-API kit: raising with a message, binding
 * arguments into per-parameter slots, converting arguments with CPython-style errors, the
 * internal-error exception, MemoryError text, re-taking the interpreter lock, and building heap
 * types. Each fallible function returns a PyResult whose error only means a Python exception is
 * already set, so callers pass py_err() upward without setting another. Binding stores the callee
 * in the thread-local tl_callee, which raise_memory_error reads if an allocation later fails in
 * the same entry point. Until create_internal_error_type has run, raise_internal_error sets
 * SystemError instead of the module's own exception.
 */
#include "vexal_py/support.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

namespace vexal::py {

// Sets the exception and returns the marker in one expression, so any PyResult-returning function
// can write `return raise(...)`.
std::unexpected<PyErrSet> raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return py_err();
}

// ------------------------------------------------------------------ binding

namespace {

// `given` counts positional plus keyword arguments; e.g. a two-parameter signature called with 3
// positional and 1 keyword reports "takes at most 2 arguments (4 given)".
PyResult<void> too_many(const Signature& sig, Py_ssize_t given) {
    return raise(PyExc_TypeError, std::string(sig.callee) + " takes at most " + std::to_string(sig.names.size()) +
                                      (sig.names.size() == 1 ? " argument (" : " arguments (") +
                                      std::to_string(given) + " given)");
}

// Places keyword `key` = `value`; checks it is known and not given twice.
PyResult<void> place_keyword(const Signature& sig, PyObject* key, PyObject* value, std::span<PyObject*> slots) {
    if (!PyUnicode_Check(key)) return raise(PyExc_TypeError, std::string(sig.callee) + " keywords must be strings");
    // A name already filled by a positional argument or an earlier keyword raises the "multiple
    // values" error instead of being overwritten.
    for (std::size_t i = 0; i < sig.names.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
            if (slots[i] != nullptr)
                return raise(PyExc_TypeError, std::string(sig.callee) + " got multiple values for argument '" +
                                                  sig.names[i] + "'");
            slots[i] = value;
            return {};
        }
    }
    // Reached only for an unknown keyword; if the UTF-8 conversion fails, its own exception stays
    // set instead.
    const char* k = PyUnicode_AsUTF8(key);
    if (k == nullptr) return py_err();
    return raise(PyExc_TypeError, std::string(sig.callee) + " got an unexpected keyword argument '" + k + "'");
}

PyResult<void> check_required(const Signature& sig, std::span<PyObject*> slots) {
    // Only the first n_required slots are checked; later ones may stay null, which is_absent
    // treats as not given.
    for (std::size_t i = 0; i < sig.n_required; ++i)
        if (slots[i] == nullptr)
            return raise(PyExc_TypeError, std::string(sig.callee) + " missing required argument '" + sig.names[i] +
                                              "' (pos " + std::to_string(i + 1) + ")");
    return {};
}

}  // namespace

PyResult<void> bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             std::span<PyObject*> slots) {
    // Recorded before anything can fail, so a MemoryError later in this entry point can name the
    // callee.
    detail::tl_callee = sig.callee;
    // Slots must start null: place_keyword reads non-null as a duplicate and check_required reads
    // null as missing.
    for (auto& s : slots) s = nullptr;
    // Checked before copying so slots[i] stays in range, given slots spans at least
    // sig.names.size() entries.
    if (static_cast<std::size_t>(nargs) > sig.names.size()) return too_many(sig, nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0));
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        // In the fast-call convention the keyword values follow the nargs positional ones in args,
        // in the order of kwnames.
        for (Py_ssize_t i = 0; i < nk; ++i)
            if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots)) return py_err();
    }
    return check_required(sig, slots);
}

PyResult<void> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots) {
    detail::tl_callee = sig.callee;
    for (auto& s : slots) s = nullptr;
    // PyTuple_GET_SIZE does no type check; args must be a tuple, as a type's constructor receives.
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (static_cast<std::size_t>(nargs) > sig.names.size())
        return too_many(sig, nargs + (kwargs ? PyDict_GET_SIZE(kwargs) : 0));
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        // PyDict_Next yields borrowed pairs; the slots borrow them too, valid while kwargs lives.
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!place_keyword(sig, key, value, slots)) return py_err();
    }
    return check_required(sig, slots);
}

// -------------------------------------------------------------- conversions

void prefix_type_error(const char* name) {
    // Other exceptions are left untouched, so an OverflowError from to_u32 keeps its message.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // Normalising makes `value` an instance whose str() is the message; with no value the message
    // is empty.
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    // If str() fails, its exception is the one left set.
    Ref text = Ref::steal(v ? PyObject_Str(v.get()) : PyUnicode_FromString(""));
    if (!text) return;
    // The fetched exception is released by the Refs only after the new TypeError is set.
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
}

PyResult<double> to_f64(PyObject* o) {
    // Exact floats take the fast path; anything else goes through the interpreter's float
    // conversion.
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    // -1.0 is also a legal result, so only PyErr_Occurred tells failure apart.
    if (v == -1.0 && PyErr_Occurred()) return py_err();
    return v;
}

PyResult<std::uint64_t> to_u64(PyObject* o) {
    Ref index;
    // Non-int objects are first turned into an int through __index__; `index` keeps that int alive
    // until the conversion below finishes.
    if (!PyLong_Check(o)) {
        index = Ref::steal(PyNumber_Index(o));
        if (!index) return py_err();
        o = index.get();
    }
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // Negative values and values above 2^64-1 raise OverflowError; all-ones is a legal result too,
    // hence the PyErr_Occurred check.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_err();
    return static_cast<std::uint64_t>(v);
}

PyResult<std::uint32_t> to_u32(PyObject* o) {
    // Read as signed so a negative value fails with the same message as a too-large one: -1 and
    // 4294967296 fail, 4294967295 passes.
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return py_err();
    if (v < 0 || v > static_cast<long long>(std::numeric_limits<std::uint32_t>::max()))
        return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return static_cast<std::uint32_t>(v);
}

std::string type_qualname(PyObject* o) {
    // If the qualified name cannot be had, the error is cleared and tp_name used, so building a
    // message never fails here.
    Ref name = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
    const char* s = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (s == nullptr) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return s;
}

PyResult<PyObject*> to_instance(PyObject* o, PyTypeObject* type) {
    // Subclass instances pass; the same borrowed pointer is returned.
    if (PyObject_TypeCheck(o, type)) return o;
    Ref expected = Ref::steal(PyType_GetName(type));
    const char* e = expected ? PyUnicode_AsUTF8(expected.get()) : nullptr;
    if (e == nullptr) return py_err();
    // Appended piece by piece: the one-expression form trips a false
    // -Wrestrict warning of g++ 12.
    std::string message = "'";
    message += type_qualname(o);
    message += "' object cannot be converted to '";
    message += e;
    message += "'";
    return raise(PyExc_TypeError, message);
}

// ----------------------------------------------------------------- internal error

namespace {
// Kept for the process; null until module initialisation creates it.
PyObject* g_internal_error = nullptr;
}

PyObject* internal_error_type() { return g_internal_error; }

PyResult<PyObject*> create_internal_error_type() {
    // A repeated call returns the existing type rather than creating a second one.
    if (g_internal_error == nullptr) {
        // Deriving from BaseException keeps `except Exception` handlers from catching it.
        g_internal_error = PyErr_NewException("vexal._vexal.InternalError", PyExc_BaseException, nullptr);
        if (g_internal_error == nullptr) return py_err();
    }
    return g_internal_error;
}

void raise_internal_error(const char* what) {
    // Reported on stderr first, so the message shows even if the Python exception is later caught.
    std::fprintf(stderr, "vexal: internal error: %s\n", what);
    std::fflush(stderr);
    PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, what);
}

// ------------------------------------------------------------------ memory

void raise_memory_error(const std::exception& e) {
    // An OutOfMemory carries its own text; bad_alloc and length_error fall back to naming the
    // callee.
    if (dynamic_cast<const support::OutOfMemory*>(&e) != nullptr) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } else if (detail::tl_callee != nullptr) {
        // Formatted on the stack: the heap is what ran out.
        char text[support::OutOfMemory::kCapacity];
        // snprintf truncates at kCapacity, so a long callee name cannot overrun the buffer.
        std::snprintf(text, sizeof text, "Unable to allocate memory during %s", detail::tl_callee);
        PyErr_SetString(PyExc_MemoryError, text);
    } else {
        PyErr_SetString(PyExc_MemoryError, "Unable to allocate memory");
    }
}

// ----------------------------------------------------------- interpreter lock

void restore_thread(PyThreadState* state) {
    try {
        // On a normal return the lock is held again.
        PyEval_RestoreThread(state);
    } catch (...) {
        // The interpreter's C code throws nothing else than that unwind
        // (named here by catch-all: it carries no C++ object). Only the
        // interpreter's own frames have been unwound; never leaving this
        // handler means neither ours are nor the unwind is swallowed.
        for (;;) pause();
    }
}

// ---------------------------------------------------------- heap-type builder

namespace {
// Installed when no constructor was given, so calling the class raises TypeError instead of making
// an object with an unbuilt payload.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
    return nullptr;
}
}  // namespace

TypeBuilder::TypeBuilder(const char* type_name, const char* py_name, int basicsize)
    : type_name_(type_name), py_name_(py_name), basicsize_(basicsize) {}

TypeBuilder& TypeBuilder::doc(const char* text_signature, const char* text) {
    text_signature_ = text_signature;
    text_ = text;
    has_doc_ = true;
    return *this;
}

// Records a constructor so build knows not to add no_constructor; slots keep the order they were
// added in.
TypeBuilder& TypeBuilder::slot(int id, void* f) {
    if (id == Py_tp_new) has_new_ = true;
    slots_.push_back({id, f});
    return *this;
}

PyResult<PyTypeObject*> TypeBuilder::build(std::string& doc_cell) {
    // Copied so extra doc, tp_new and terminator entries never accumulate in the builder's own
    // list.
    std::vector<PyType_Slot> slots = slots_;
    if (has_doc_) {
        // A non-empty doc_cell is reused as it is; the text is assembled only on the first build
        // with that cell.
        if (doc_cell.empty()) {
            std::string d;
            // E.g. py_name "CG" with signature "(a, b)" gives "CG(a, b)\n--\n\n" followed by the
            // text.
            if (text_signature_ != nullptr) d = std::string(py_name_) + text_signature_ + "\n--\n\n";
            d += text_ ? text_ : "";
            // tp_doc is a C string, so an embedded nul would silently cut the doc short.
            if (d.find('\0') != std::string::npos) return raise(PyExc_ValueError, "class doc cannot contain nul bytes");
            doc_cell = std::move(d);
        }
        // Points into doc_cell, which the caller keeps for the process.
        slots.push_back({Py_tp_doc, const_cast<char*>(doc_cell.c_str())});
    }
    if (!has_new_) slots.push_back({Py_tp_new, reinterpret_cast<void*>(no_constructor)});
    // The {0, nullptr} entry ends the slot array for PyType_FromSpec.
    slots.push_back({0, nullptr});
    // Item size 0 and only default flags: no GC tracking, no subclassing.
    PyType_Spec spec{type_name_, basicsize_, 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject* t = PyType_FromSpec(&spec);
    if (t == nullptr) return py_err();
    return reinterpret_cast<PyTypeObject*>(t);
}

PyResult<PyTypeObject*> require_type(PyTypeObject* t) {
    if (t == nullptr) {
        // Every type exists after import; one that cannot be made now is a broken invariant.
        if (PyErr_Occurred()) PyErr_Print();
        raise_internal_error("a class of the module could not be created");
        return py_err();
    }
    return t;
}

}  // namespace vexal::py
