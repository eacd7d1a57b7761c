// The enumeration classes OperatorRepr, Preconditioner and ReductionStrategy:
// closed integer enumerations whose members are class attributes made once,
// which convert to int, compare equal to their integer and are unhashable.
#include "vexal_py/classes.hpp"

#include <climits>
#include <string>

namespace vexal::py {
namespace {

// Describes one enumeration class: member i of `members` is the instance whose stored EnumValue is
// i, so the array order fixes each member's integer (Preconditioner.Off is 2, for example).
struct EnumClass {
    const char* name;
    const char* doc;  // null: no docstring
    std::span<const char* const> members;
};

// The order is the integer value: Implicit is 0 and Explicit is 1. to_py casts the core
// OperatorRepr to this index, so the two orders must agree.
constexpr const char* kOperatorReprMembers[] = {"Implicit", "Explicit"};
constexpr const char* kPreconditionerMembers[] = {"Additive", "Multiplicative", "Off"};
// reduction_strategy_name indexes this array directly with the ReductionStrategy value, so the
// order must match the core enumeration's.
constexpr const char* kReductionMembers[] = {"Auto", "AtomicScatter", "ParallelReduction"};

const EnumClass kOperatorRepr{"OperatorRepr", nullptr, kOperatorReprMembers};
const EnumClass kPreconditioner{
    "Preconditioner",
    "Preconditioner selection for CG / GMRES solvers.\n\n"
    "- ``Preconditioner.Additive`` \u2014 additive Schwarz (default, symmetric)\n"
    "- ``Preconditioner.Multiplicative`` \u2014 multiplicative Schwarz (GMRES only)\n"
    "- ``Preconditioner.Off`` \u2014 no preconditioner",
    kPreconditionerMembers};
const EnumClass kReduction{"ReductionStrategy", nullptr, kReductionMembers};

// The class description of an enumeration instance's type.
const EnumClass* class_of(PyTypeObject* type) {
    // Compares exact type pointers, so any other type yields null. Each accessor may build its
    // type on first use.
    if (type == operator_repr_type()) return &kOperatorRepr;
    if (type == preconditioner_type()) return &kPreconditioner;
    if (type == reduction_strategy_type()) return &kReduction;
    return nullptr;
}

// Produces "ClassName.Member", for example "Preconditioner.Additive". An unknown type or a stored
// value past the member list is an internal error, not a Python exception.
PyObject* enum_repr(PyObject* self) {
    return entry([&]() -> PyResult<PyObject*> {
        const EnumClass* c = class_of(Py_TYPE(self));
        const std::uint8_t v = payload<EnumValue>(self).value;
        if (c == nullptr || v >= c->members.size()) support::internal_error("enumeration value out of range");
        return PyUnicode_FromFormat("%s.%s", c->name, c->members[v]);
    });
}

// int(member) is the stored index, so int(Preconditioner.Multiplicative) is 1.
PyObject* enum_int(PyObject* self) {
    return entry([&]() -> PyObject* { return PyLong_FromLong(payload<EnumValue>(self).value); });
}

// Only == and != are answered. A member of the same type (or a subclass) compares by stored value;
// anything else is converted with PyLong_AsLongLong, so Preconditioner.Off == 2 is True.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    return entry([&]() -> PyObject* {
        if (class_of(Py_TYPE(self)) == nullptr) Py_RETURN_NOTIMPLEMENTED;
        const std::uint8_t v = payload<EnumValue>(self).value;
        if (op != Py_EQ && op != Py_NE) {
            // Orderings are not defined; the six codes are all Python has.
            Py_RETURN_NOTIMPLEMENTED;
        }
        long long n;
        if (PyObject_TypeCheck(other, Py_TYPE(self))) {
            n = payload<EnumValue>(other).value;
        } else {
            // A non-integer such as a str, or an integer too large for long long, fails here. The
            // error is cleared and NotImplemented lets Python fall back to its default comparison.
            n = PyLong_AsLongLong(other);
            if (n == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
        }
        // Any n outside 0..255 can never equal the uint8 value.
        const bool equal = n == static_cast<long long>(v);
        return PyBool_FromLong(op == Py_EQ ? equal : !equal);
    });
}

// Builds the heap type, then attaches one instance per member as a class attribute. Each
// enumeration passes its own global doc_cell string to the builder.
PyResult<PyTypeObject*> make_enum(const EnumClass& c, std::string& doc_cell) {
    TypeBuilder b(c.name, c.name, sizeof(Object<EnumValue>));
    if (c.doc != nullptr) b.doc(nullptr, c.doc);
    b.dealloc(dealloc_object<EnumValue>)
        .slot(Py_tp_repr, reinterpret_cast<void*>(enum_repr))
        .slot(Py_nb_int, reinterpret_cast<void*>(enum_int))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(enum_richcompare));
    PyResult<PyTypeObject*> t = b.build(doc_cell);
    if (!t) return t;
    // Owning the new type through a Ref means an error return inside the loop drops it.
    Ref type = Ref::steal(reinterpret_cast<PyObject*>(*t));
    // Each member is made once here and lives as a class attribute for the process.
    for (std::size_t i = 0; i < c.members.size(); ++i) {
        // The index fits in uint8 because every member list has two or three entries.
        PyResult<PyObject*> m = new_object(*t, EnumValue{static_cast<std::uint8_t>(i)});
        if (!m) return py_err();
        Ref member = Ref::steal(*m);
        if (PyObject_SetAttrString(type.get(), c.members[i], member.get()) < 0) return py_err();
    }
    // Ownership of the type passes to the caller, type_cell.
    return reinterpret_cast<PyTypeObject*>(type.release());
}

// Cells handed to type_cell by the public accessors below; null until a type has been built.
PyTypeObject* g_operator_repr = nullptr;
PyTypeObject* g_preconditioner = nullptr;
PyTypeObject* g_reduction = nullptr;
std::string g_operator_repr_doc, g_preconditioner_doc, g_reduction_doc;

// Makes a fresh instance on each call rather than returning the class attribute. It compares equal
// to the attribute through enum_richcompare, but `is` is false.
PyObject* new_member_instance(PyTypeObject* (*type)(), std::uint8_t v) {
    PyResult<PyTypeObject*> t = require_type(type());
    if (!t) return nullptr;
    PyResult<PyObject*> o = new_object(*t, EnumValue{v});
    return o ? *o : nullptr;
}

}  // namespace

// Passes this type's cell and a builder that makes the type from kOperatorRepr.
PyTypeObject* operator_repr_type() {
    return type_cell(g_operator_repr, [] { return make_enum(kOperatorRepr, g_operator_repr_doc); });
}
PyTypeObject* preconditioner_type() {
    return type_cell(g_preconditioner, [] { return make_enum(kPreconditioner, g_preconditioner_doc); });
}
PyTypeObject* reduction_strategy_type() {
    return type_cell(g_reduction, [] { return make_enum(kReduction, g_reduction_doc); });
}

// Used by the diagnostics repr, so names appear unqualified, as in "Auto". A value past the three
// members is an internal error.
const char* reduction_strategy_name(ReductionStrategy v) {
    const auto i = static_cast<std::uint8_t>(v);
    if (i >= std::size(kReductionMembers)) support::internal_error("reduction strategy out of range");
    return kReductionMembers[i];
}

PyObject* to_py(OperatorRepr v) { return new_member_instance(operator_repr_type, static_cast<std::uint8_t>(v)); }
PyObject* to_py(ReductionStrategy v) {
    return new_member_instance(reduction_strategy_type, static_cast<std::uint8_t>(v));
}

}  // namespace vexal::py
