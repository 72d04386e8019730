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
//
// A builtin function's C code learns nothing but its bound object, so each
// one gets a forwarder of its own index into the module's table of nanobind
// functions (SignedFunctions, part of the module's State).
#pragma once

#include <Python.h>

#include <nanobind/nanobind.h>

#include <array>
#include <utility>

namespace kivra {

// The nanobind functions behind one module's signed functions, by index:
// strong references, reported by the module's traverse and let go of by its
// clear (a signed function called after that raises RuntimeError).
struct SignedFunctions {
    static constexpr int kMax = 16;
    PyObject *targets[kMax] = {};
    int count = 0;

    int traverse(visitproc visit, void *arg) const;
    void clear();
};

namespace detail {

using Forwarders = std::array<PyCFunction, SignedFunctions::kMax>;

// RuntimeError: the target was let go of.
PyObject *signed_cleared();
// target(self, *args, **kw) for a forwarded method call.
PyObject *call_as_method(PyObject *target, PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames);
void sign(nanobind::handle owner, PyMethodDef *defs, bool methods, SignedFunctions &table,
          const Forwarders &forwarders);

template <SignedFunctions &Table, int I>
PyObject *forward_call(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *target = Table.targets[I];
    if (!target)
        return signed_cleared();
    return PyObject_Vectorcall(target, args, static_cast<size_t>(nargs), kwnames);
}

// A method: the instance goes first, as the nanobind method takes it.
template <SignedFunctions &Table, int I>
PyObject *forward_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                         PyObject *kwnames) {
    return call_as_method(Table.targets[I], self, args, nargs, kwnames);
}

template <auto Forward>
PyCFunction as_cfunction() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Forward));
}

template <SignedFunctions &Table, bool Methods, int... I>
Forwarders make_forwarders(std::integer_sequence<int, I...>) {
    if constexpr (Methods)
        return {as_cfunction<&forward_method<Table, I>>()...};
    else
        return {as_cfunction<&forward_call<Table, I>>()...};
}

}  // namespace detail

// defs: static storage, ml_name and ml_doc set (the doc as
// "name($module, ...)\n--\n\ntext" for a module function,
// "name($self, ...)\n--\n\ntext" for a method), ended by an entry with
// ml_name nullptr. Each owner.<ml_name> is replaced; methods: owner is a
// class. Table: the module's SignedFunctions.
template <SignedFunctions &Table>
void sign(nanobind::handle owner, PyMethodDef *defs, bool methods) {
    static const detail::Forwarders calls = detail::make_forwarders<Table, false>(
        std::make_integer_sequence<int, SignedFunctions::kMax>());
    static const detail::Forwarders method_calls = detail::make_forwarders<Table, true>(
        std::make_integer_sequence<int, SignedFunctions::kMax>());
    detail::sign(owner, defs, methods, Table, methods ? method_calls : calls);
}

}  // namespace kivra
