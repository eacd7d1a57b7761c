// The small C-API kit every entry point of the module is written with:
// owned references, the "a Python exception is set" result, argument binding
// with CPython's own wording, argument conversions with their exact errors,
// object layouts for C++ payloads, the heap-type builder, and the entry guard
// that turns C++ exceptions into Python ones.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pool/workers.hpp"
#include "support/internal_error.hpp"
#include "support/out_of_memory.hpp"

namespace vexal {
enum class OperatorRepr : std::uint8_t;
enum class ReductionStrategy : std::uint8_t;
}  // namespace vexal

namespace vexal::py {

// ---------------------------------------------------------------- references

// An owned (strong) reference; null when empty.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* p) { return Ref(p); }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller.
    PyObject* release() { return std::exchange(p_, nullptr); }
    // A new reference to the object, or to None when empty.
    PyObject* new_ref_or_none() const {
        PyObject* o = p_ ? p_ : Py_None;
        Py_INCREF(o);
        return o;
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// ------------------------------------------------------------------- results

// The error of a PyResult: a Python exception has been set.
struct PyErrSet {};
template <class T>
using PyResult = std::expected<T, PyErrSet>;
inline std::unexpected<PyErrSet> py_err() { return std::unexpected(PyErrSet{}); }

// Sets `type` with `message` and returns the error marker.
std::unexpected<PyErrSet> raise(PyObject* type, const std::string& message);

// ------------------------------------------------------------------ binding

// A callee's parameters: all positional-or-keyword, the first n_required
// required. `callee` names it in binding errors ("solve()", "CG()").
struct Signature {
    const char* callee;
    std::span<const char* const> names;
    std::size_t n_required;
};

// Fills one borrowed slot per parameter (null when absent) from a fast call.
// Too many positional arguments, an unknown or repeated keyword and a missing
// required argument raise TypeError worded as CPython's own functions do.
PyResult<void> bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                             std::span<PyObject*> slots);
// The same from an argument tuple and keyword dict (constructors).
PyResult<void> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> slots);

// A slot that is absent or holds None.
inline bool is_absent(PyObject* slot) { return slot == nullptr || slot == Py_None; }

// -------------------------------------------------------------- conversions

// When a TypeError is set, replaces it by TypeError "argument '{name}': {message}".
void prefix_type_error(const char* name);

// Converts the argument of parameter `name` with `conv`; a TypeError of the
// conversion is re-raised naming the parameter, anything else unchanged.
template <class Conv>
auto convert_arg(const char* name, PyObject* value, Conv&& conv) -> decltype(conv(value)) {
    auto r = conv(value);
    if (!r) prefix_type_error(name);
    return r;
}

// float, or anything the interpreter converts to one.
PyResult<double> to_f64(PyObject* o);
// int (or subclass), or anything with __index__, in 0..2^64-1.
PyResult<std::uint64_t> to_u64(PyObject* o);
// int or __index__, through a signed 64-bit integer, then fitted into u32:
// OverflowError "out of range integral type conversion attempted" outside it.
PyResult<std::uint32_t> to_u32(PyObject* o);
// `o` when it is an instance of `type`; TypeError "'{}' object cannot be
// converted to '{}'" otherwise.
PyResult<PyObject*> to_instance(PyObject* o, PyTypeObject* type);

// The qualified name of an object's type, for messages.
std::string type_qualname(PyObject* o);

// ------------------------------------------------------------ object layout

// A Python object whose payload is one C++ value.
template <class T>
struct Object {
    PyObject_HEAD
    T value;
};

template <class T>
T& payload(PyObject* self) {
    return reinterpret_cast<Object<T>*>(self)->value;
}

// A new instance of `type` holding `value`.
template <class T>
PyResult<PyObject*> new_object(PyTypeObject* type, T value) {
    PyObject* o = type->tp_alloc(type, 0);
    if (o == nullptr) return py_err();
    new (&payload<T>(o)) T(std::move(value));
    return o;
}

// The deallocator of Object<T>: destroys the payload (releasing what it
// owns), frees the object and drops the heap type's reference.
template <class T>
void dealloc_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    payload<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// ----------------------------------------------------------------- entry guard

// The module's internal-error exception (derives from BaseException).
PyObject* internal_error_type();
// Creates it; called once by module initialisation.
PyResult<PyObject*> create_internal_error_type();

// Writes the short report to standard error and raises the internal-error exception.
void raise_internal_error(const char* what);

namespace detail {
// The callee of the entry point running on this thread as its argument
// binding names it ("solve()"), for the text of a MemoryError; null in an
// entry point that binds no arguments.
inline thread_local const char* tl_callee = nullptr;

// Clears the callee for one entry point and restores the enclosing one's (an
// entry point may run Python code that calls into the module again).
struct CalleeScope {
    const char* saved = tl_callee;
    CalleeScope() { tl_callee = nullptr; }
    ~CalleeScope() { tl_callee = saved; }
    CalleeScope(const CalleeScope&) = delete;
    CalleeScope& operator=(const CalleeScope&) = delete;
};
}  // namespace detail

// Raises MemoryError for a memory failure: with the text of a
// support::OutOfMemory (what could not be allocated, and how much), else
// "Unable to allocate memory during {callee}".
void raise_memory_error(const std::exception& e);

// Runs the body of an entry point with the interpreter lock held. A body
// returns its result, or `fail` with a Python exception set. C++ exceptions
// never cross into the interpreter: an allocation that cannot be served (or
// a size no container can hold) becomes MemoryError, a broken invariant the
// internal-error exception.
template <class R, class F>
R guard_entry(R fail, F&& body) noexcept {
    // A failing call meets its first exception exactly when memory is short.
    pool::touch_thread_locals();
    const detail::CalleeScope callee;
    try {
        return body();
    } catch (const support::InternalError& e) {
        raise_internal_error(e.what());
    } catch (const std::bad_alloc& e) {
        raise_memory_error(e);
    } catch (const std::length_error& e) {
        raise_memory_error(e);
    } catch (const std::exception& e) {
        raise_internal_error(e.what());
    } catch (...) {
        raise_internal_error("unknown exception");
    }
    return fail;
}

// guard_entry for the common PyObject* entry points; the body may return a
// PyObject* or a PyResult<PyObject*>.
template <class F>
PyObject* entry(F&& body) noexcept {
    return guard_entry<PyObject*>(nullptr, [&]() -> PyObject* {
        auto r = body();
        if constexpr (std::is_same_v<decltype(r), PyObject*>) {
            return r;
        } else {
            return r ? *r : nullptr;
        }
    });
}

// Takes the interpreter lock back after without_gil. When the interpreter
// has finalised meanwhile (a daemon thread still inside a call as the program
// ends), it ends the calling thread by unwinding its stack; that unwind must
// not run the destructors of the frames above, which would release Python
// objects without the lock and pass through the entry guard, which may not
// swallow it. The thread is parked for good instead, holding nothing, until
// the process exits.
void restore_thread(PyThreadState* state);

// Runs f with the interpreter lock released and re-acquires it before
// returning or rethrowing: whatever f built is released inside f, before the
// lock comes back, and exceptions are turned into Python ones by the
// enclosing entry guard, with the lock held.
//
// Nothing that runs on the pool ever takes the interpreter lock, so calls
// that keep it (FePreconditioner.apply, pickling, Solver.preconditioner())
// may wait for the pool, or for a preconditioner lock a solve holds: neither
// ever waits for the interpreter lock in turn.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    using R = decltype(f());
    std::optional<R> out;
    std::exception_ptr failure;
    PyThreadState* state = PyEval_SaveThread();
    try {
        out.emplace(f());
    } catch (...) {
        failure = std::current_exception();
    }
    restore_thread(state);
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
}

// ---------------------------------------------------------- heap-type builder

// Builds one heap type: derives from object only, default flags (no
// subclassing, no instance dict, no weak references, not GC-tracked).
class TypeBuilder {
public:
    // `type_name` is what the type reports as its name (may hold a module
    // path); `py_name` is the bare name used in the doc's text signature.
    TypeBuilder(const char* type_name, const char* py_name, int basicsize);

    // Doc of a class with a constructor: name, text signature, separator,
    // then `text` (may be empty). Without signature: `text` alone.
    TypeBuilder& doc(const char* text_signature, const char* text);
    TypeBuilder& dealloc(destructor f) { return slot(Py_tp_dealloc, reinterpret_cast<void*>(f)); }
    // The constructor; a type built without one raises "No constructor defined for ...".
    TypeBuilder& constructor(newfunc f) { return slot(Py_tp_new, reinterpret_cast<void*>(f)); }
    TypeBuilder& methods(PyMethodDef* defs) { return slot(Py_tp_methods, defs); }
    TypeBuilder& getset(PyGetSetDef* defs) { return slot(Py_tp_getset, defs); }
    TypeBuilder& slot(int id, void* f);

    // Creates the type; `doc_cell` keeps the built doc for the process.
    PyResult<PyTypeObject*> build(std::string& doc_cell);

private:
    const char* type_name_;
    const char* py_name_;
    int basicsize_;
    const char* text_signature_ = nullptr;
    const char* text_ = nullptr;
    bool has_doc_ = false;
    bool has_new_ = false;
    std::vector<PyType_Slot> slots_;
};

// A type cell: the type created once on first access, kept for the process.
// `make` builds it (TypeBuilder plus class attributes). A failure after
// import is a broken invariant: reported, then the internal error.
template <class Make>
PyTypeObject* type_cell(PyTypeObject*& cell, Make&& make) {
    if (cell == nullptr) {
        PyResult<PyTypeObject*> t = make();
        if (!t) return nullptr;
        if (cell == nullptr) cell = *t;
        else Py_DECREF(reinterpret_cast<PyObject*>(*t));  // a racing fill won
    }
    return cell;
}

// Type access that must succeed (after import every type exists).
PyResult<PyTypeObject*> require_type(PyTypeObject* t);

// --------------------------------------------------------- attribute getters

// A getter converting the stored field anew on every read; M is a pointer
// to a member of the payload type.
template <class T>
struct member_class;
template <class C, class V>
struct member_class<V C::*> {
    using type = C;
    using value = V;
};

// Conversions of stored fields (defined with the types they need).
inline PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_py(bool v) { return PyBool_FromLong(v); }
inline PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_py(std::uint32_t v) { return PyLong_FromUnsignedLong(v); }
inline PyObject* to_py(const Ref& r) { return r.new_ref_or_none(); }
// A new instance of the enumeration class (enums.cpp).
PyObject* to_py(OperatorRepr v);
PyObject* to_py(ReductionStrategy v);

// A new list of the values, each converted as its type is.
template <class T>
PyObject* list_of(const std::vector<T>& values) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = to_py(static_cast<T>(values[i]));
        if (item == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

template <auto M>
PyObject* getter(PyObject* self, void*) {
    using C = typename member_class<decltype(M)>::type;
    return entry([&]() -> PyObject* { return to_py(payload<C>(self).*M); });
}

}  // namespace vexal::py
