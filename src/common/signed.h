// Functions that help() and inspect.signature can read.
//
// nanobind's function objects carry their docstring but no
// __text_signature__, so inspect.signature cannot read them (3.11 refuses,
// 3.14 reports (*args, **kwargs)). sign() puts in their place builtin
// functions of the C API whose docstring starts with a text signature and
// that hand every call on unchanged, arguments and errors alike, to the
// nanobind function. Module functions are bound to their module, as the
// C API's own module functions are, so help() lists them as functions;
// methods are method descriptors of their class, as a C type's own methods
// are, so inspect (and stubtest) see the class's own __init__.
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <array>
#include <utility>

namespace kivra {
namespace {  // every translation unit that signs functions has its own table

// The nanobind functions behind the builtin ones, kept for the process's
// life like the modules themselves. Each builtin function gets a forwarder
// of its own index, since a builtin function's C code learns nothing but
// its bound object.
constexpr int kMaxSigned = 16;
PyObject *signed_targets[kMaxSigned];
int signed_count = 0;

template <int I>
PyObject *forward_call(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    return PyObject_Vectorcall(signed_targets[I], args, static_cast<size_t>(nargs), kwnames);
}

// A method: the instance goes first, as the nanobind method takes it.
template <int I>
PyObject *forward_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    PyObject *small[8];
    PyObject **stack = total < 8 ? small : static_cast<PyObject **>(PyMem_Malloc((total + 1) * sizeof(PyObject *)));
    if (!stack)
        return PyErr_NoMemory();
    stack[0] = self;
    for (Py_ssize_t i = 0; i < total; i++)
        stack[i + 1] = args[i];
    PyObject *r = PyObject_Vectorcall(signed_targets[I], stack, static_cast<size_t>(nargs + 1), kwnames);
    if (stack != small)
        PyMem_Free(stack);
    return r;
}

template <auto Forward>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Forward));
}

template <int... I>
std::array<PyCFunction, sizeof...(I)> make_forwarders(std::integer_sequence<int, I...>) {
    return {as_cfunction<&forward_call<I>>()...};
}

template <int... I>
std::array<PyCFunction, sizeof...(I)> make_method_forwarders(std::integer_sequence<int, I...>) {
    return {as_cfunction<&forward_method<I>>()...};
}

const std::array<PyCFunction, kMaxSigned> kForwarders = make_forwarders(std::make_integer_sequence<int, kMaxSigned>());
const std::array<PyCFunction, kMaxSigned> kMethodForwarders =
    make_method_forwarders(std::make_integer_sequence<int, kMaxSigned>());

// defs: static storage, ml_name and ml_doc set (the doc as
// "name($module, ...)\n--\n\ntext" for a module function,
// "name($self, ...)\n--\n\ntext" for a method), ended by an entry with
// ml_name nullptr. Each owner.<ml_name> is replaced; methods: owner is a
// class.
inline void sign(nanobind::handle owner, PyMethodDef *defs, bool methods) {
    namespace nb = nanobind;
    nb::object module_name = owner.attr("__name__");
    for (PyMethodDef *def = defs; def->ml_name; ++def) {
        if (signed_count == kMaxSigned) {
            PyErr_SetString(PyExc_SystemError, "too many signed functions in one source file");
            throw nb::python_error();
        }
        nb::object target = owner.attr(def->ml_name);
        def->ml_meth = (methods ? kMethodForwarders : kForwarders)[signed_count];
        def->ml_flags = METH_FASTCALL | METH_KEYWORDS;
        nb::object fn = nb::steal(methods ? PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(owner.ptr()), def)
                                          : PyCFunction_NewEx(def, owner.ptr(), module_name.ptr()));
        // Bound through an instance-method wrapper, as a Python function
        // binds: 3.13's inspect binds a method descriptor of __init__ to
        // the class itself, which the descriptor refuses; the wrapper still
        // hands the descriptor (and its __objclass__) to class access.
        if (fn.is_valid() && methods)
            fn = nb::steal(PyInstanceMethod_New(fn.ptr()));
        if (!fn.is_valid())
            throw nb::python_error();
        signed_targets[signed_count++] = target.release().ptr();
        if (PyObject_SetAttrString(owner.ptr(), def->ml_name, fn.ptr()) < 0)
            throw nb::python_error();
    }
}

}  // namespace
}  // namespace kivra
